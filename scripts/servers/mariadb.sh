#!/usr/bin/env bash
# Starts (or stops) two MariaDB servers for the tests, as plain processes on
# 127.0.0.1 with temporary data directories: a primary and a replica that
# replicates from it with a one-day delay, so that "show slave status" shows
# a real lag of ten minutes and more.
#
#   mariadb.sh start WORKDIR   prints only "export VAR=value" lines
#   mariadb.sh stop WORKDIR
#
# Everything else the script has to say goes to standard error.
set -euo pipefail

cmd=${1:-}
work=${2:-}
if [ -z "$cmd" ] || [ -z "$work" ]; then
  echo "usage: $0 start|stop WORKDIR" >&2
  exit 2
fi
base="$work/mariadb"

TEST_USER=hvktest
TEST_PASSWORD=hvk-Test-pw1
REPL_USER=hvkrepl
REPL_PASSWORD=hvk-Repl-pw1

log() { echo "mariadb.sh: $*" >&2; }

free_port() {
  if command -v python3 >/dev/null 2>&1 &&
     python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null; then
    return
  fi
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 40000))
    if ! ss -ltnH 2>/dev/null | awk '{print $4}' | grep -q ":$p\$"; then
      echo "$p"
      return
    fi
  done
  echo "no free port found" >&2
  return 1
}

# Root login over the server's socket; name resolution is off on the servers.
sql() {
  local name=$1; shift
  mariadb --no-defaults --socket="$base/$name.sock" -uroot --batch --skip-column-names "$@"
}

stop_one() {
  local name=$1 pidfile="$base/$1.pid" pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile" 2>/dev/null || true)
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  log "$name did not stop within 30 s, killing it"
  kill -KILL "$pid" 2>/dev/null || true
}

# The install's bootstrap server has been seen to fail once on a busy machine
# ("Unknown table 'mysql.tmp_user_sys'") and pass when run again: a second
# try on a clean directory, then the log.
install_one() {
  local name=$1 d="$base/$1" try
  for try in 1 2; do
    rm -rf "$d"; mkdir -p "$d"
    mariadb-install-db --no-defaults --datadir="$d" --user=root \
      --auth-root-authentication-method=normal --skip-test-db >"$base/$name.install.log" 2>&1 && return 0
    log "install of $name failed (try $try):"; cat "$base/$name.install.log" >&2
  done
  return 1
}

start_one() {
  local name=$1 port=$2; shift 2
  local d="$base/$name"
  # The server must not keep this script's standard output open: the caller
  # reads it to its end.
  setsid /usr/sbin/mariadbd --no-defaults --datadir="$d" --socket="$base/$name.sock" \
    --port="$port" --bind-address=127.0.0.1 --user=root --pid-file="$base/$name.pid" \
    --log-error="$base/$name.err" --innodb-buffer-pool-size=32M --skip-name-resolve \
    --innodb-fast-shutdown=3 --innodb-buffer-pool-dump-at-shutdown=0 \
    --innodb-buffer-pool-load-at-startup=0 "$@" </dev/null >/dev/null 2>&1 &
  # Readiness is a real login: a ping answers even when logins still fail.
  for _ in $(seq 1 300); do
    if sql "$name" -e 'select 1' >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  log "$name not ready within 30 s:"; tail -n 20 "$base/$name.err" >&2 || true
  return 1
}

create_test_user() {
  # Kept out of the binary log: the replica gets its own copy at once instead
  # of an hour later.
  sql "$1" <<SQL
SET sql_log_bin = 0;
CREATE USER '$TEST_USER'@'127.0.0.1' IDENTIFIED BY '$TEST_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$TEST_USER'@'127.0.0.1' WITH GRANT OPTION;
CREATE USER '$REPL_USER'@'127.0.0.1' IDENTIFIED BY '$REPL_PASSWORD';
GRANT REPLICATION SLAVE ON *.* TO '$REPL_USER'@'127.0.0.1';
SQL
}

case "$cmd" in
start)
  stop_one replica; stop_one primary
  rm -rf "$base"
  mkdir -p "$base"
  primary_port=$(free_port)
  replica_port=$(free_port)
  while [ "$replica_port" = "$primary_port" ]; do replica_port=$(free_port); done

  # The two data directories are independent: build them side by side.
  install_one primary & ip=$!
  install_one replica & rp=$!
  wait "$ip"; wait "$rp"

  start_one primary "$primary_port" --server-id=1 --log-bin="$base/primary-bin" --binlog-format=ROW
  create_test_user primary
  start_one replica "$replica_port" --server-id=2 --relay-log="$base/replica-relay"
  create_test_user replica

  # The first replicated event carries a time ten minutes in the past and is
  # held back a day by MASTER_DELAY: the replica then shows a lag that starts
  # at about 600 s and grows with the clock, with both threads running, for
  # far longer than the tests last (an hour's delay would let the lag fall
  # back to 0 in the middle of a long run).
  sql replica <<SQL
CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=$primary_port,
  MASTER_USER='$REPL_USER', MASTER_PASSWORD='$REPL_PASSWORD',
  MASTER_USE_GTID=slave_pos, MASTER_DELAY=86400, MASTER_CONNECT_RETRY=1;
START SLAVE;
SQL
  sql primary <<SQL
SET TIMESTAMP = UNIX_TIMESTAMP() - 600;
CREATE DATABASE hvk_lag;
CREATE TABLE hvk_lag.t (id INT PRIMARY KEY);
INSERT INTO hvk_lag.t VALUES (1);
SQL
  # Wait (bounded) until the replica has received that event and shows a lag.
  for _ in $(seq 1 100); do
    lag=$(mariadb --no-defaults --socket="$base/replica.sock" -uroot -e 'show slave status\G' 2>/dev/null | awk -F': ' '/Seconds_Behind_Master/ {print $2}' || true)
    case "$lag" in ''|NULL|0) sleep 0.1 ;; *) break ;; esac
  done
  log "primary on 127.0.0.1:$primary_port, replica on 127.0.0.1:$replica_port (lag ${lag:-unknown})"

  echo "export HVK_TEST_MYSQL_HOST=127.0.0.1"
  echo "export HVK_TEST_MYSQL_PORT=$primary_port"
  echo "export HVK_TEST_MYSQL_SOCKET=$base/primary.sock"
  echo "export HVK_TEST_MYSQL_REPLICA_PORT=$replica_port"
  echo "export HVK_TEST_MYSQL_REPLICA_SOCKET=$base/replica.sock"
  echo "export HVK_TEST_MYSQL_USER=$TEST_USER"
  echo "export HVK_TEST_MYSQL_PASSWORD=$TEST_PASSWORD"
  ;;
stop)
  stop_one replica
  stop_one primary
  ;;
*)
  echo "usage: $0 start|stop WORKDIR" >&2
  exit 2
  ;;
esac
