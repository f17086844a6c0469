#!/bin/sh
# Builds the Debian package from a build directory and checks it as an
# administrator would meet it: lintian, control fields, files and modes, the
# manual page, the cron line's guard, remove and purge.
#
# As root, on a host where HVK is not installed (no hvk package, no /opt/hvk,
# no /var/log/hvk.log), the package is installed with dpkg and purged at the
# end, leaving the host as it was. Otherwise it is unpacked into a scratch root
# and its maintainer scripts run there through DPKG_ROOT.
# Exit status 77: the tools are missing, the test is skipped.
set -eu
build=$1

for tool in cpack dpkg-deb dpkg-shlibdeps lintian man; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool not found: packaging test skipped"
        exit 77
    fi
done

work=$(mktemp -d)
installed=no
made_home=no
cleanup() {
    if [ "$installed" = yes ]; then
        dpkg --purge hvk >/dev/null 2>&1 || true
    fi
    if [ "$made_home" = yes ]; then
        rm -rf /opt/hvk
        rm -f /var/log/hvk.log /var/log/hvk.log.*
    fi
    rm -rf "$work"
}
trap cleanup EXIT
# A test killed on its time-out still purges what it installed.
trap 'exit 1' HUP INT TERM
fail() { echo "FAIL: $*"; exit 1; }

cmake --build "$build" --target hvk hvk_package_files >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$work/cpack.log"; fail "no .deb produced"; }
echo "package: $deb"

# ---------------------------------------------------------------- lintian
# Every tag at warning level or above fails; the overrides shipped in the
# package carry their reasons.
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1 \
    || { cat "$work/lintian.log"; fail "lintian"; }
cat "$work/lintian.log"

# ---------------------------------------------------------------- control fields
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = hvk ] || fail "Package field"
[ "$(field Version)" = 3.1-1 ] || fail "Version field: $(field Version)"
maintainer=$(field Maintainer)
echo "Maintainer: $maintainer"
case "$maintainer" in
    *localhost* | *root@*) fail "maintainer $maintainer is not a project address" ;;
    *" <"*@*">") ;;
    *) fail "maintainer $maintainer is not a name and an address" ;;
esac
[ "$(field Description | sed -n '2,$p' | grep -c .)" -ge 3 ] || fail "no extended description"
depends=$(field Depends)
echo "Depends: $depends"
has_dep() { echo "$depends" | tr ',|' '\n\n' | sed 's/^ *//; s/ .*//' | grep -qx "$1"; }
# Computed by dpkg-shlibdeps, hence versioned.
echo "$depends" | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' || fail "no versioned libc6 dependency"
# Loaded at run time: never in the binary's own list of needed libraries.
for dep in libcurl4 libssl3 libmariadb3 iputils-ping; do
    has_dep "$dep" || fail "dependency $dep missing"
done
field Recommends | grep -q 'cron | cron-daemon | systemd-sysv' || fail "no scheduler recommended"
dpkg-deb -x "$deb" "$work/needed"
# Every library the binary is linked against comes from a package it depends on.
for lib in $(readelf -d "$work/needed/usr/bin/hvk" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l { print $NF; exit }')
    [ -n "$path" ] || fail "needed library $lib not found on this host"
    pkg=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n1 | cut -d: -f1)
    [ -n "$pkg" ] || pkg=$(dpkg -S "$path" 2>/dev/null | head -n1 | cut -d: -f1)
    case "$pkg" in libasan* | libubsan*) continue ;; esac  # sanitizer runtimes: test builds only
    has_dep "$pkg" || fail "needed library $lib comes from $pkg, which is not a dependency"
done
for conffile in /etc/cron.d/hvk /etc/logrotate.d/hvk; do
    dpkg-deb -I "$deb" conffiles | grep -qx "$conffile" || fail "$conffile is not a conffile"
done

# ---------------------------------------------------------------- files and modes
dpkg-deb -c "$deb" >"$work/contents"
cat "$work/contents"
# mode, owner/group, path
while read -r mode owner path; do
    grep -Eq "^$mode $owner +[0-9]+ [0-9-]+ [0-9:]+ \\.$path\$" "$work/contents" \
        || fail "$path missing or not $mode $owner"
done <<EOF
-rwxr-xr-x root/root /usr/bin/hvk
-rw-r--r-- root/root /opt/hvk/conf.yml.example
-rw-r--r-- root/root /opt/hvk/conf.yml.starter
-rw-r--r-- root/root /etc/cron.d/hvk
-rw-r--r-- root/root /etc/logrotate.d/hvk
-rw-r--r-- root/root /lib/systemd/system/hvk.service
-rw-r--r-- root/root /lib/systemd/system/hvk.timer
-rw-r--r-- root/root /usr/share/man/man1/hvk.1.gz
-rw-r--r-- root/root /usr/share/doc/hvk/copyright
-rw-r--r-- root/root /usr/share/doc/hvk/changelog.Debian.gz
-rw-r--r-- root/root /usr/share/doc/hvk/README.md.gz
-rw-r--r-- root/root /usr/share/lintian/overrides/hvk
EOF
grep -Eq ' \./opt/hvk/(conf\.yml|conf\.d/?|persist\.json)$' "$work/contents" \
    && fail "the package must not ship the configuration or the state"

mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
root=$work/root
mkdir "$root"
dpkg-deb -x "$deb" "$root"

# The operator's README: the first-run recipe, the cron line, where files live.
readme=$(gzip -dc "$root/usr/share/doc/hvk/README.md.gz") || fail "README.md.gz does not unpack"
for word in "conf.yml.starter" "conf.yml.new" "--checkconfig" "/etc/cron.d/hvk" "/var/log/hvk.log" "/opt/hvk/persist.json"; do
    printf '%s' "$readme" | grep -qF -- "$word" || fail "the installed README does not mention $word"
done
cmp -s "$root/opt/hvk/conf.yml.starter" "$(dirname "$0")/../examples/conf.yml.starter" || fail "conf.yml.starter differs from examples/"

# ---------------------------------------------------------------- manual page
page=$root/usr/share/man/man1/hvk.1.gz
warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || fail "man -l fails"
[ -z "$warnings" ] || fail "groff warnings in the manual page: $warnings"
LC_ALL=C.UTF-8 MANWIDTH=250 man -l "$page" 2>/dev/null | col -b >"$work/man.txt"
[ -s "$work/man.txt" ] || fail "the manual page renders empty"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES "EXIT STATUS" ENVIRONMENT EXAMPLES "SEE ALSO"; do
    grep -qx "$section" "$work/man.txt" || fail "manual page: no $section section"
done
for word in /opt/hvk/conf.yml /opt/hvk/conf.d persist.json HVK_HOME NO_COLOR https_proxy SSL_CERT_FILE \
            "hvk --template" "hvk --doc"; do
    grep -qF -- "$word" "$work/man.txt" || fail "manual page does not mention $word"
done
# Every option of --help, long and short, stands in the page.
"$root/usr/bin/hvk" --help >"$work/help.txt"
options=$(grep -oE -- '(^|[ [,])--?[A-Za-z0-9][A-Za-z0-9_-]*' "$work/help.txt" | sed 's/^[ [,]//' | sort -u)
[ "$(echo "$options" | grep -c -- '^--')" -ge 20 ] || fail "too few options read from --help: $options"
for option in $options; do
    grep -qE -- "(^|[^A-Za-z0-9_-])$option([^A-Za-z0-9_-]|\$)" "$work/man.txt" \
        || fail "option $option of --help is not in the manual page"
done

# ---------------------------------------------------------------- install
if [ "$(id -u)" = 0 ] && ! dpkg -s hvk >/dev/null 2>&1 && [ ! -e /opt/hvk ] \
        && [ ! -e /var/log/hvk.log ] && [ -z "${HVK_PACKAGE_TEST_SCRATCH:-}" ]; then
    mode=system
    prefix=
    installed=yes
    made_home=yes
    dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
    if [ -f /usr/share/man/man1/hvk.1.gz ]; then
        [ "$(man -w hvk)" = /usr/share/man/man1/hvk.1.gz ] || fail "man hvk does not find the page"
        man hvk 2>/dev/null | grep -q 'hvk --cron' || fail "man hvk does not render"
    fi
    [ -L /etc/systemd/system/timers.target.wants/hvk.timer ] || fail "the timer is not enabled"
else
    # Scratch root: what postinst does, then the same checks under $root.
    mode=scratch
    prefix=$root
    mkdir -p "$root/var/log"
    install -m 0640 /dev/null "$root/var/log/hvk.log"
fi
echo "install mode: $mode"
home=$prefix/opt/hvk
log=$prefix/var/log/hvk.log
mode_of() { stat -c '%a %U:%G' "$1"; }
[ "$(mode_of "$prefix/usr/bin/hvk" | cut -d' ' -f1)" = 755 ] || fail "hvk mode"
[ "$(mode_of "$home/conf.yml.example" | cut -d' ' -f1)" = 644 ] || fail "conf.yml.example mode"
if [ "$mode" = system ]; then
    [ "$(mode_of "$log")" = "640 root:adm" ] || fail "log created as $(mode_of "$log"), not 640 root:adm"
fi

HVK_HOME=$work "$prefix/usr/bin/hvk" --template | cmp -s - "$home/conf.yml.example" \
    || fail "conf.yml.example differs from hvk --template"

rotate=$prefix/etc/logrotate.d/hvk
grep -q '^/var/log/hvk.log {$' "$rotate" || fail "logrotate file does not name /var/log/hvk.log"
grep -Eq '^[[:space:]]*create 0640 root adm$' "$rotate" || fail "logrotate does not recreate the log 0640 root:adm"
# Where logrotate is installed, it reads the file as it would from /etc (dry run).
if command -v logrotate >/dev/null 2>&1; then
    logrotate -d -s "$work/logrotate.state" "$rotate" >"$work/logrotate.log" 2>&1 \
        || { cat "$work/logrotate.log"; fail "logrotate rejects its file"; }
fi

# ---------------------------------------------------------------- cron line
# The line's command, run as cron would run it; in a scratch root its paths
# point into the scratch root and HVK_HOME takes the agent there too.
cron=$prefix/etc/cron.d/hvk
[ "$(grep -Ec '^[^#[:space:]]' "$cron" | tr -d ' ')" -ge 1 ] || fail "no active line in /etc/cron.d/hvk"
command=$(sed -n 's/^\* \* \* \* \* root //p' "$cron")
[ -n "$command" ] || fail "no every-minute line run as root"
case "$command" in *%*) fail "a % in the cron line is cut by cron" ;; esac
case "$command" in *NO_COLOR=1*) ;; *) fail "the cron line does not set NO_COLOR" ;; esac
if [ "$mode" = scratch ]; then
    command=$(echo "$command" | sed "s#/usr/bin/hvk#$root/usr/bin/hvk#g; s#/opt/hvk#$root/opt/hvk#g; s#/var/log/#$root/var/log/#g")
fi
run_cron() { (cd / && HVK_HOME=$home PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -c "$command") }
# systemd hosts: the timer runs the passes and the line stays silent.
if [ -d /run/systemd/system ]; then cron_runs=no; else cron_runs=yes; fi

# Without conf.yml: exit status 0, nothing run, nothing written.
run_cron || fail "the cron line fails when conf.yml is missing"
[ ! -s "$log" ] || fail "the cron line ran a pass without conf.yml: $(cat "$log")"
[ ! -e "$home/persist.json" ] || fail "the cron line wrote the state without conf.yml"

# With a configuration: one pass, plain text appended to the log.
cat >"$home/conf.yml" <<EOF
global:
  enable: yes
  start_offset: 0
  hvk_group: pkgtest
  hvk_node: pkgtest
EOF
mkdir "$home/conf.d"
echo '{}' >"$home/conf.d/local.yml"
run_cron || fail "the cron line fails with conf.yml"
if [ "$cron_runs" = yes ]; then
    [ -s "$log" ] || fail "the cron line ran no pass with conf.yml"
    [ -s "$home/persist.json" ] || fail "the cron pass saved no state"
    if grep -q "$(printf '\033')" "$log"; then fail "colour sequences in the log: $(cat -v "$log")"; fi
    [ "$(mode_of "$log" | cut -d' ' -f1)" = 640 ] || fail "log mode after a pass: $(mode_of "$log")"
fi

# ---------------------------------------------------------------- upgrade
if [ "$mode" = system ]; then
    # Installing over itself takes the upgrade path: no question asked (stdin is
    # closed), the configuration, the state and the timer stay.
    cp "$home/conf.yml" "$work/conf.before"
    dpkg -i "$deb" </dev/null >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "upgrade"; }
    cmp -s "$home/conf.yml" "$work/conf.before" || fail "the upgrade changed conf.yml"
    [ -L /etc/systemd/system/timers.target.wants/hvk.timer ] || fail "the upgrade disabled the timer"
    # Upgrading from a release that let the log be created world-readable.
    chmod 0644 "$log"
    DPKG_MAINTSCRIPT_PACKAGE=hvk DPKG_MAINTSCRIPT_NAME=postinst sh "$work/control/postinst" configure 3.1 \
        || fail "postinst configure 3.1"
    [ "$(mode_of "$log")" = "640 root:adm" ] || fail "upgrade left the log $(mode_of "$log")"
fi

# ---------------------------------------------------------------- remove, purge
# What the agent writes beside the state and the log, and rotated logs.
for f in persist.json persist.json.tmp persist.json.tmp.a1B2c3 persist.lock; do
    [ -e "$home/$f" ] || echo '{}' >"$home/$f"
done
mkdir -p "$home/spool/influx"
echo 'line' >"$home/spool/influx/1.batch"
touch "$log.1" "$log.2.gz"
kept="$home/conf.yml $home/conf.d/local.yml"
agent_files="$home/persist.json $home/persist.json.tmp $home/persist.json.tmp.a1B2c3 $home/persist.lock $home/spool $log $log.1 $log.2.gz"
if [ "$mode" = system ]; then
    dpkg -r hvk >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
else
    DPKG_ROOT=$root sh "$work/control/postrm" remove || fail "postrm remove"
    rm -f "$root/usr/bin/hvk"
fi
for f in $kept $agent_files; do
    [ -e "$f" ] || fail "remove deleted $f"
done
[ -e "$prefix/etc/cron.d/hvk" ] || fail "remove deleted the cron conffile"
# The binary is gone: the line left behind does nothing, whatever conf.yml says.
: >"$log"
run_cron || fail "the cron line fails once the package is removed"
[ ! -s "$log" ] || fail "the cron line ran after remove: $(cat "$log")"

if [ "$mode" = system ]; then
    dpkg -P hvk >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P"; }
    installed=no
    [ ! -e /etc/cron.d/hvk ] || fail "purge left /etc/cron.d/hvk"
    [ ! -e /etc/systemd/system/timers.target.wants/hvk.timer ] || fail "purge left the timer link"
    if grep -rqs hvk /var/lib/systemd/deb-systemd-helper-enabled; then
        fail "purge left the timer in deb-systemd-helper's state"
    fi
else
    DPKG_ROOT=$root sh "$work/control/postrm" purge || fail "postrm purge"
fi
for f in $agent_files; do
    [ ! -e "$f" ] || fail "purge left $f"
done
for f in $kept; do
    [ -e "$f" ] || fail "purge deleted $f"
done
echo "package OK ($mode)"
