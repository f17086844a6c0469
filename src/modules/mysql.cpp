// MySQL / MariaDB server: version, a few status values, per-second rates of
// the busy counters against the previous pass, and the replication threads
// and lag of a replica.
#include <cmath>
#include <ctime>
#include <map>
#include <memory>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/fs.hpp"
#include "engine/persist.hpp"
#include "platform/mysql.hpp"
#include "platform/io.hpp"
#include "platform/spawn.hpp"
#include "core/value.hpp"

namespace hvk::modules::mysql {

// The keys of a mysql check.
// defaults_file: the option file under the home directory when absent.
const schema::Table KEYS{"mysql", {
    {"defaults_file", schema::Kind::text, nullptr},
    {"is_slave", schema::Kind::flag, false},
    {"max_behind", schema::Kind::number, 900},
}};

using Vars = std::map<std::string, std::string>;

constexpr long long MYSQL_RATE_MAX_ELAPSED = 900;
constexpr long long MYSQL_SLAVE_BEHIND_UNKNOWN = 999999999;
constexpr int MYSQL_CLIENT_TIMEOUT_MS = 5000;
// Beside the counters in the check's persistent map: when they were read, so
// that a check run less often than the agent (frequency) divides by its own
// interval.
const char* const MYSQL_COUNTERS_TIME = "counters_time";

using platform::now_seconds;

static long long last_run() {
    if (!PERSIST) return 0;
    return stored_time(PERSIST->get_key("hvk_last_run", 0), now_seconds());
}

// "show variables" and "show global status" as name -> value, logged under tag.
static Vars fetch_map(platform::MysqlConnection& cx, const std::string& statement, const Check& c,
                      const char* tag) {
    platform::MysqlResult r = cx.query(statement);
    Vars vars;
    for (const auto& row : r.rows) {
        if (row.size() < 2 || !row[0]) continue;
        std::string name = platform::decode_utf8(*row[0]);
        std::string value = row[1] ? platform::decode_utf8(*row[1]) : "";
        debug2(tag, c.check, ":", name, "=", value);
        vars[name] = std::move(value);
    }
    return vars;
}

// A status value as a whole number, 0 when the server does not report it.
static long long status_int(const Vars& vars, const std::string& name) {
    auto it = vars.find(name);
    if (it == vars.end()) return 0;
    auto v = as_integer(it->second);
    if (!v) throw Error("status " + name + " : " + it->second + " is not a whole number");
    return *v;
}

// When the stored counters were read: their own time stamp, or for a state
// written without one, the agent's previous pass.
static long long counters_time(const Check& c) {
    auto t = as_integer(record_field(c.persist, MYSQL_COUNTERS_TIME));
    return t ? *t : last_run();
}

/// Rate per second of the counter name since the stored value was read,
/// truncated toward zero to two decimals; stores the new counter value in the
/// check's persistent map (check() stores the time beside them).
double get_derivative(Check& c, const Vars& vars, const std::string& name) {
    long long divisor = saturating_sub(now_seconds(), counters_time(c));
    double now_value = static_cast<double>(status_int(vars, name));
    double old_value = as_number(record_field(c.persist, name, 0)).value_or(0);
    // Two passes in the same second, or a clock set back: there is no
    // interval to divide by, so the rate reads 0 instead of inf or garbage.
    double rate = 0.0;
    if (divisor > 0) rate = std::trunc((now_value - old_value) / static_cast<double>(divisor) * 100) / 100;
    c.persist[name] = status_int(vars, name);
    debug("mysql - derivative : ", name, ":", format_float(rate));
    return rate;
}

/// The statement q run by the command-line client with the check's option
/// file: its exit status and standard output. The password stays in the
/// option file; the client's error messages go to the agent's standard error.
static platform::SpawnResult run_client(const std::string& defaults_file, const std::string& q) {
    platform::SpawnResult r = platform::spawn_capture({"mysql", "--defaults-file=" + defaults_file, "-e", q},
                                                      MYSQL_CLIENT_TIMEOUT_MS, platform::Stderr::inherited);
    if (!r.started) throw Error("cannot run mysql : " + r.error);
    if (r.timed_out) throw Error("mysql -e \"" + q + "\" killed after 5 s");
    if (r.exit_code != 0) debug("mysql -e \"" + q + "\" exit status " + std::to_string(r.exit_code));
    return r;
}

/// The standard output of the statement q run by the command-line client.
std::string subprocess_query(const std::string& defaults_file, const std::string& q) {
    return run_client(defaults_file, q).output;
}

static std::string trim(const std::string& s) {
    const char* ws = " \t\n\r\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

/// The "key: value" lines of the client's vertical output. A value keeps only
/// the text up to a second colon.
Vars parse_slave_status(const std::string& output, const Check& c) {
    Vars fields;
    std::string text = platform::decode_utf8(output);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t second = line.find(':', colon + 1);
        std::string key = trim(line.substr(0, colon));
        std::string value =
            trim(line.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1));
        debug2("mysql-slave : ", c.check, ":", key, "=", value);
        fields[key] = value;
    }
    return fields;
}

// Replica_IO_Running -> Slave_IO_Running, Seconds_Behind_Source ->
// Seconds_Behind_Master, Relay_Source_Log_File -> Relay_Master_Log_File...
static std::string old_field_name(std::string key) {
    for (auto [from, to] : {std::pair{"Replica", "Slave"}, std::pair{"Source", "Master"}})
        for (size_t p; (p = key.find(from)) != std::string::npos;) key.replace(p, std::string(from).size(), to);
    return key;
}

/// The replication status. MySQL 8.4 removed "show slave status": the client
/// then fails with nothing on standard output, and "show replica status"
/// answers with the new column names, read under the old ones.
Vars replica_status(const std::string& defaults_file, const Check& c) {
    platform::SpawnResult r = run_client(defaults_file, "show slave status\\G");
    if (r.exit_code == 0 || !r.output.empty()) {
        debug("mysql - replication status from : show slave status");
        return parse_slave_status(r.output, c);
    }
    debug("mysql - replication status from : show replica status");
    Vars fields;
    for (auto& [key, value] : parse_slave_status(subprocess_query(defaults_file, "show replica status\\G"), c))
        fields[old_field_name(key)] = value;
    return fields;
}

static std::string field_or(const Vars& fields, const std::string& key, const std::string& def) {
    auto it = fields.find(key);
    return it == fields.end() ? def : it->second;
}

Check& check(Check& c) {
    const std::string defaults_file = schema::text(KEYS, c.conf, "defaults_file", home_path("mysql.cnf"));
    const bool is_slave = schema::flag(KEYS, c.conf, "is_slave");
    const json max_behind = schema::number(KEYS, c.conf, "max_behind");

    std::unique_ptr<platform::MysqlConnection> cx;
    try {
        cx = std::make_unique<platform::MysqlConnection>(defaults_file);
    } catch (const platform::MysqlError& e) {
        c.severity = SEVERITY_CRITICAL;
        // The cause (an unreadable option file, host, login) is in the debug line.
        c.add_message("mysql - can't connect with conf " + defaults_file);
        debug(std::string("Error ") + e.what());
        if (std::string why = platform::link_refusal(defaults_file); !why.empty())
            logit("mysql - option file " + defaults_file + " : " + why);
        return c;
    }

    Vars vars = fetch_map(*cx, "show variables;", c, "mysql-conf : ");
    auto version = vars.find("version");
    c.add_item(CheckItem("mysql_version", version == vars.end() ? "n/a" : version->second));

    Vars status = fetch_map(*cx, "show global status;", c, "mysql-status : ");
    const long long connections = status_int(status, "Threads_connected");
    const long long memory = status_int(status, "Memory_used");
    c.add_item(CheckItem("mysql_connection", connections));
    c.add_item(CheckItem("mysql_runner", status_int(status, "Threads_running")));
    c.add_item(CheckItem("mysql_memory", memory, "", "bytes"));

    json read_rate = 0, write_rate = 0, query_rate = 0, cx_rate = 0;
    static const char* const counters[] = {"Com_select", "Com_insert", "Com_update", "Com_delete", "Queries",
                                           "Connections"};
    bool stored = false;
    for (const char* name : counters) stored = stored || c.persist.contains(name);
    if (!stored) {
        // Nothing to count from (a new check, a lost state file): a rate would
        // be the server's lifetime total over the interval. No rate this
        // pass; the counters are kept for the next one.
        for (const char* name : counters) c.persist[name] = status_int(status, name);
        c.persist[MYSQL_COUNTERS_TIME] = now_seconds();
        debug("mysql - no stored counters : no rate this pass");
    } else if (saturating_sub(now_seconds(), last_run()) < MYSQL_RATE_MAX_ELAPSED) {
        read_rate = get_derivative(c, status, "Com_select");
        c.add_item(CheckItem("mysql_read_rate", read_rate, "r/sec"));
        double w = get_derivative(c, status, "Com_insert");
        w += get_derivative(c, status, "Com_update");
        w += get_derivative(c, status, "Com_delete");
        write_rate = w;
        c.add_item(CheckItem("mysql_write_rate", write_rate, "w/sec"));
        query_rate = get_derivative(c, status, "Queries");
        c.add_item(CheckItem("mysql_query_rate", query_rate, "q/sec"));
        cx_rate = get_derivative(c, status, "Connections");
        c.add_item(CheckItem("mysql_cx_rate", cx_rate, "connection/sec"));
        c.persist[MYSQL_COUNTERS_TIME] = now_seconds();
    }
    const std::string figures = "cx=" + std::to_string(connections) + " cx/s=" + to_text(cx_rate) +
                                " r/s=" + to_text(read_rate) + " w/s=" + to_text(write_rate) +
                                " q/s=" + to_text(query_rate) + " mem=" + std::to_string(memory);

    if (!is_slave) {
        c.add_message(c.check + " - " + figures);
        return c;
    }

    Vars slave = replica_status(defaults_file, c);
    const std::string io_run = field_or(slave, "Slave_IO_Running", "No");
    const std::string sql_run = field_or(slave, "Slave_SQL_Running", "No");
    const long long behind =
        as_integer(json(field_or(slave, "Seconds_Behind_Master", ""))).value_or(MYSQL_SLAVE_BEHIND_UNKNOWN);
    c.add_item(CheckItem("mysql_slave_io_run", io_run, "Slave_IO_Running"));
    c.add_item(CheckItem("mysql_slave_sql_run", sql_run, "Slave_SQL_Running"));
    c.add_item(CheckItem("mysql_slave_mpos", field_or(slave, "Master_Log_File", "n/a"), "Master_Log_File"));
    c.add_item(CheckItem("mysql_slave_rpos", field_or(slave, "Relay_Master_Log_File", "n/a"), "Relay_Master_Log_File"));
    c.add_item(CheckItem("mysql_slave_behind", behind, "Seconds_Behind_Master"));

    if (io_run != "Yes") {
        c.severity = SEVERITY_CRITICAL;
        c.add_message(c.check + " - slave IO not running");
        return c;
    }
    if (sql_run != "Yes") {
        c.severity = SEVERITY_CRITICAL;
        c.add_message(c.check + " - slave SQL not running");
        return c;
    }
    if (static_cast<double>(behind) > *as_number(max_behind)) {
        c.severity = SEVERITY_CRITICAL;
        c.add_message(c.check + " - slave too late behind master " + std::to_string(behind) + " > " +
                      to_text(max_behind) + " secs");
        return c;
    }
    c.add_message(c.check + " - slave " + std::to_string(behind) + " sec. behind (limit = " +
                  to_text(max_behind) + ") - " + figures);
    return c;
}

void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module mysql : a MySQL / MariaDB server, rates and replication
# ------------------------------------------------------------------
# /opt/hvk/mysql.cnf : client option file, readable by the hvk user only
# [client]
# host=192.0.2.30
# user=MONITOR_USER
# password=PASSWORD

# conf.yml
mysql:
  db:
    defaults_file: /opt/hvk/mysql.cnf   # client option file ; default /opt/hvk/mysql.cnf
  replica:
    defaults_file: /opt/hvk/mysql-replica.cnf
    is_slave: yes                 # also check replication (both threads running, lag) ; default no
    max_behind: 900               # seconds of replication lag allowed ; default 900

# rates are per second since this check's previous run (none when hvk's previous pass
# is more than 900 seconds old, nor on the check's first run, which stores the
# counters and shows 0) ; a replica answers "show slave status", or on
# MySQL 8.4 and later "show replica status" (read under the same names)

# output
key                  mygroup.dev.vm1.mysql.db
module               mysql
check                db
message              db - cx=12 cx/s=0.2 r/s=1.5 w/s=0.42 q/s=4.8 mem=123456789
mysql_version        10.11.6-MariaDB
mysql_connection     12
mysql_runner         1
mysql_memory         123456789 bytes  [123.5 MB]
mysql_read_rate      1.5 - r/sec
mysql_write_rate     0.42 - w/sec
mysql_query_rate     4.8 - q/sec
mysql_cx_rate        0.2 - connection/sec
# and for a replica (is_slave: yes)
mysql_slave_io_run   Yes - Slave_IO_Running
mysql_slave_sql_run  Yes - Slave_SQL_Running
mysql_slave_mpos     mysql-bin.000042 - Master_Log_File
mysql_slave_rpos     mysql-bin.000042 - Relay_Master_Log_File
mysql_slave_behind   0 - Seconds_Behind_Master)HVK");
}

}  // namespace hvk::modules::mysql
