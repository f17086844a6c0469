// mysql and mysqldata through the real binary against the test servers
// (scripts/servers/mariadb.sh): a primary, and a replica that replicates
// from it with a long delay so that its lag is real and stable.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/globals.hpp"
#include "engine/persist.hpp"
#include "platform/mysql.hpp"
#include "support.hpp"
#include "text_helpers.hpp"
#include "core/value.hpp"

using namespace hvk::test;
using hvk::json;
using hvk::platform::MysqlConnection;

namespace {

// Returns an empty string instead of null for an unset variable, so callers can test the first
// character or concatenate without a null check.
const char* env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// True only when all four variables are set and non-empty. An empty value counts as unset because
// only the first character is tested.
bool have_servers() {
    return *env_or_empty("HVK_TEST_MYSQL_PORT") && *env_or_empty("HVK_TEST_MYSQL_REPLICA_PORT") &&
           *env_or_empty("HVK_TEST_MYSQL_USER") && *env_or_empty("HVK_TEST_MYSQL_PASSWORD");
}

// Every test begins with this, so a machine without the test servers skips these tests rather than
// failing them.
#define REQUIRE_SERVERS() \
    HVK_SKIP_UNLESS_SERVER(have_servers(), "HVK_TEST_MYSQL_* not set", "no test MariaDB servers (scripts/servers/mariadb.sh)")

std::string option_file(const char* port_var, const std::string& password) {
    return std::string("[client]\nhost=127.0.0.1\nport=") + env_or_empty(port_var) +
           "\nuser=" + env_or_empty("HVK_TEST_MYSQL_USER") + "\npassword=" + password + "\n";
}

// Prefix of the keys under which the persisted state holds each mysql check's counters. The check
// name is appended, e.g. "nogroup.noenv.nonode.mysql.db1".
const std::string CHECK_ID = "nogroup.noenv.nonode.mysql.";

// A home with option files for the primary (mysql.cnf, the default), the
// replica and a wrong password.
struct Home {
    TempDir dir;
    // conf is appended after a global section that enables checks. Each HOME/ in it becomes this
    // directory's path, so "defaults_file: HOME/wrong.cnf" points at the file written just above.
    Home(const std::string& conf) {
        const std::string password = env_or_empty("HVK_TEST_MYSQL_PASSWORD");
        dir.write("mysql.cnf", option_file("HVK_TEST_MYSQL_PORT", password));
        dir.write("replica.cnf", option_file("HVK_TEST_MYSQL_REPLICA_PORT", password));
        dir.write("wrong.cnf", option_file("HVK_TEST_MYSQL_PORT", "not-the-password"));
        std::string text = "global:\n  enable: yes\n" + conf;
        // The search restarts from the beginning after every replacement, so each occurrence is
        // replaced.
        for (size_t p; (p = text.find("HOME/")) != std::string::npos;) text.replace(p, 5, dir.path() + "/");
        dir.write("conf.yml", text);
    }
    // Runs the binary with this home as its directory; extra environment entries such as a
    // PATH=... setting are passed through.
    RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        return run_hvk(args, dir.path(), env, "", 120);
    }
    // Reads the state the binary wrote under --persist; parsing throws if the file is missing or
    // not JSON.
    json state() { return json::parse(dir.read("persist.json")); }
    // Replaces the state file before a run, which is how a test sets the previous pass time and
    // the stored counters.
    void seed(const json& state) { dir.write("persist.json", state.dump(2)); }
};

// Compares whole lines after colour codes are stripped, so a line that merely contains the text
// does not count.
bool has_line(const std::string& out, const std::string& line) {
    for (const auto& l : lines_of(strip_colours(out)))
        if (l == line) return true;
    return false;
}

// The first line matching re, its groups; empty when none.
std::smatch find_line(const std::string& out, const std::string& re, std::vector<std::string>& keep) {
    // keep owns the line strings. A std::smatch holds iterators into the string it matched, so the
    // lines must outlive the returned match; that is why the caller supplies the vector.
    keep = lines_of(strip_colours(out));
    std::smatch m;
    for (const auto& l : keep)
        if (std::regex_match(l, m, std::regex(re))) return m;
    return {};
}

// Whole seconds since the epoch, the unit of hvk_last_run and counters_time in the seeded state.
long long now() { return static_cast<long long>(std::time(nullptr)); }

// Truncates to two decimals. For example, a change of 100 over 30 s gives 3.333…; times 100 is
// 333.3, truncated to 333, giving 3.33.
double truncated_rate(double change, long long seconds) { return std::trunc(change / seconds * 100) / 100; }

// True when the printed rate is the change divided by one of the intervals a
// pass can have seen (the clock may tick between seeding and the check).
bool rate_matches(const std::string& printed, double change, long long seconds) {
    // Tries the interval plus up to three more seconds, since the binary reads its clock a little
    // later than the test's now().
    for (long long s = seconds; s <= seconds + 3; ++s)
        if (printed == hvk::format_float(truncated_rate(change, s))) return true;
    return false;
}

// The write rate is the sum of the insert, update and delete rates, each truncated before summing.
// record_field is given 0 as the fallback for a counter the old record lacks.
bool write_rate_matches(const std::string& printed, const json& now_c, const json& old_c, long long seconds) {
    for (long long s = seconds; s <= seconds + 3; ++s) {
        double w = 0;
        for (const char* k : {"Com_insert", "Com_update", "Com_delete"})
            w += truncated_rate(now_c[k].get<double>() - hvk::record_field(old_c, k, 0).get<double>(), s);
        if (printed == hvk::format_float(w)) return true;
    }
    return false;
}

// Groups: 1 connections, 2 cx/s, 3 r/s, 4 w/s, 5 q/s, 6 memory. The tests recompute groups 2 to 5
// from counter differences.
const std::string FIGURES = R"(cx=(\d+) cx/s=(\S+) r/s=(\S+) w/s=(\S+) q/s=(\S+) mem=(\d+))";

}  // namespace

// Two passes, with the state edited between them, so the second pass sees a known 30-second
// interval and its printed rates can be recomputed from the stored counters.
TEST(MysqlE2E, rates_against_the_previous_pass_over_two_passes) {
    REQUIRE_SERVERS();
    Home home("mysql:\n  db1: {}\n");
    const char* COUNTERS[] = {"Com_select", "Com_insert", "Com_update", "Com_delete", "Queries", "Connections"};

    // First pass of the check, the agent's previous pass a minute ago: with
    // no stored counters there is no rate (the whole counters over 60 s would
    // be the server's lifetime total); the counters are stored for the next.
    home.seed({{"hvk_last_run", now() - 60}});
    RunResult r = home.run({"--persist", "mysql"});
    json first = home.state()[CHECK_ID + "db1"];
    for (const char* k : COUNTERS) ASSERT_TRUE(first[k].is_number_integer()) << k << " " << first;
    EXPECT_TRUE(first["counters_time"].is_number_integer()) << first;
    std::vector<std::string> lines;
    // Every rate is zero on a first pass, and the next assertion shows no rate data points are
    // printed at all.
    std::smatch m = find_line(r.out, R"(OK  : db1 - cx=\d+ cx/s=0 r/s=0 w/s=0 q/s=0 mem=\d+)", lines);
    EXPECT_FALSE(m.empty()) << r.out;
    EXPECT_EQ(strip_colours(r.out).find("rate"), std::string::npos) << r.out;

    // Second pass, the previous one (and the stored counters) 30 s ago: the
    // change since the stored values.
    json state = home.state();
    // Both the previous-pass time and the counters' time move back 30 s, making the interval
    // known. counters_time is checked to exist first, so the overwrite cannot be what creates it.
    state["hvk_last_run"] = now() - 30;
    EXPECT_TRUE(state[CHECK_ID + "db1"]["counters_time"].is_number_integer()) << state;
    state[CHECK_ID + "db1"]["counters_time"] = now() - 30;
    home.seed(state);
    r = home.run({"--persist", "mysql"});
    json second = home.state()[CHECK_ID + "db1"];
    m = find_line(r.out, "OK  : db1 - " + FIGURES, lines);
    ASSERT_FALSE(m.empty()) << r.out;
    // The check's own queries alone make Queries grow between passes, so the change is positive.
    EXPECT_GT(second["Queries"].get<long long>(), first["Queries"].get<long long>());
    EXPECT_TRUE(rate_matches(m[2], second["Connections"].get<double>() - first["Connections"].get<double>(), 30)) << m[0];
    EXPECT_TRUE(rate_matches(m[3], second["Com_select"].get<double>() - first["Com_select"].get<double>(), 30)) << m[0];
    EXPECT_TRUE(write_rate_matches(m[4], second, first, 30)) << m[0];
    EXPECT_TRUE(rate_matches(m[5], second["Queries"].get<double>() - first["Queries"].get<double>(), 30)) << m[0];
    // Each name is padded to the width the output aligns names to, so it is searched together with
    // its padding.
    for (const char* item : {"hvk_mysql_read_rate ", "hvk_mysql_write_rate", "hvk_mysql_query_rate",
                             "hvk_mysql_cx_rate   "})
        EXPECT_NE(strip_colours(r.out).find(item), std::string::npos) << item;
    EXPECT_NE(strip_colours(r.out).find(" - connection/sec\n"), std::string::npos);
}

TEST(MysqlE2E, no_stored_counters_give_no_rate_and_are_stored_whatever_the_previous_pass) {
    REQUIRE_SERVERS();
    Home home("mysql:\n  db1: {}\n");
    // Three previous passes: recent, long ago, and none. The state is seeded fresh each time,
    // erasing the counters the prior iteration stored.
    for (const json& last : {json(now() - 6), json(now() - 900), json(nullptr)}) {
        json state = json::object();
        if (!last.is_null()) state["hvk_last_run"] = last;
        home.seed(state);
        RunResult r = home.run({"--persist", "mysql"});
        std::vector<std::string> lines;
        std::smatch m = find_line(r.out, R"(OK  : db1 - cx=\d+ cx/s=0 r/s=0 w/s=0 q/s=0 mem=\d+)", lines);
        EXPECT_FALSE(m.empty()) << r.out;
        EXPECT_EQ(strip_colours(r.out).find("rate"), std::string::npos) << r.out;
        json saved = home.state()[CHECK_ID + "db1"];
        for (const char* k : {"Com_select", "Com_insert", "Com_update", "Com_delete", "Queries", "Connections"})
            EXPECT_TRUE(saved[k].is_number_integer()) << k << " " << saved;
        // Queries is above zero, since the server has at least served the check's own statements.
        EXPECT_GT(saved["Queries"].get<long long>(), 0);
    }
}

// Counters are stored, but the previous pass is long ago or absent. There are no rates, and the
// stored record stays exactly as seeded rather than being replaced.
TEST(MysqlE2E, long_or_no_previous_pass_gives_no_rates_and_keeps_the_counters) {
    REQUIRE_SERVERS();
    Home home("mysql:\n  db1: {}\n");
    for (const json& last : {json(now() - 900), json(nullptr)}) {
        json state = {{CHECK_ID + "db1", {{"Com_select", 5}}}};
        if (!last.is_null()) state["hvk_last_run"] = last;
        home.seed(state);
        RunResult r = home.run({"--persist", "mysql"});
        std::vector<std::string> lines;
        std::smatch m = find_line(r.out, R"(OK  : db1 - cx=\d+ cx/s=0 r/s=0 w/s=0 q/s=0 mem=\d+)", lines);
        EXPECT_FALSE(m.empty()) << r.out;
        EXPECT_EQ(strip_colours(r.out).find("rate"), std::string::npos) << r.out;
        // Comparing with the whole seeded object shows nothing was added, not even counters_time.
        EXPECT_EQ(home.state()[CHECK_ID + "db1"], json({{"Com_select", 5}}));
    }
}

TEST(MysqlE2E, status_data_points_in_order) {
    REQUIRE_SERVERS();
    Home home("mysql:\n  db1: {}\n");
    // Without --persist; the assertion below shows these are the only hvk_mysql items and the
    // order they come in.
    RunResult r = home.run({"mysql"});
    std::vector<std::string> names;
    for (const auto& l : lines_of(strip_colours(r.out)))
        if (l.rfind("hvk_mysql", 0) == 0) names.push_back(l.substr(0, l.find(' ')));
    EXPECT_EQ(names, (std::vector<std::string>{"hvk_mysql_version", "hvk_mysql_connection", "hvk_mysql_runner",
                                               "hvk_mysql_memory"}))
        << r.out;
    EXPECT_NE(strip_colours(r.out).find("hvk_mysql_version        10."), std::string::npos) << r.out;
    std::vector<std::string> lines;
    // Memory prints in bytes, followed by a bracketed readable size with an optional K, M or G
    // prefix.
    EXPECT_FALSE(find_line(r.out, R"(hvk_mysql_memory +\d+ bytes  \[[0-9.]+ [KMG]?B\])", lines).empty()) << r.out;
}

TEST(MysqlE2E, connection_failures_give_one_critical_message) {
    REQUIRE_SERVERS();
    // A missing option file and a wrong password, each under both modules. Each must give exactly
    // one CRITICAL line that names only the option file.
    Home home(
        "mysql:\n"
        "  nofile:\n    defaults_file: HOME/absent.cnf\n"
        "  badpw:\n    defaults_file: HOME/wrong.cnf\n"
        "mysqldata:\n"
        "  nofile:\n    defaults_file: HOME/absent.cnf\n    query: SELECT 1\n"
        "  badpw:\n    defaults_file: HOME/wrong.cnf\n    query: SELECT 1\n");
    // --debug makes the underlying causes appear as DEBUG lines; --short gives one line per check.
    RunResult r = home.run({"--short", "--debug"});
    const std::string out = strip_colours(r.out);
    // The alert text names the option file only; the cause is in a debug line.
    const std::string missing = "mysql - can't connect with conf " + home.dir.file("absent.cnf");
    const std::string refused = "mysql - can't connect with conf " + home.dir.file("wrong.cnf");
    EXPECT_TRUE(has_line(out, "CRITICAL mysql        " + missing)) << out;
    EXPECT_TRUE(has_line(out, "CRITICAL mysql        " + refused)) << out;
    EXPECT_TRUE(has_line(out, "CRITICAL mysqldata    " + missing)) << out;
    EXPECT_TRUE(has_line(out, "CRITICAL mysqldata    " + refused)) << out;
    EXPECT_NE(out.find("DEBUG : Error ERROR 1045 (28000): Access denied for user"), std::string::npos) << out;
    EXPECT_NE(out.find("DEBUG : Error option file not readable: No such file or directory"), std::string::npos) << out;
    // The cause is never appended in parentheses to the alert text.
    EXPECT_EQ(out.find("(option file not readable"), std::string::npos) << out;
    // The password in the option file appears nowhere in the output.
    EXPECT_EQ(out.find("not-the-password"), std::string::npos);
}

TEST(MysqlE2E, replica_with_both_threads_running_then_with_io_stopped) {
    REQUIRE_SERVERS();
    // rep_ok's limit is far above the replica's delay and rep_late's is below it; afterwards,
    // stopping the IO thread turns both critical.
    Home home(
        "mysql:\n"
        "  rep_ok:\n    defaults_file: HOME/replica.cnf\n    is_slave: yes\n    max_behind: 10000000\n"
        "  rep_late:\n    defaults_file: HOME/replica.cnf\n    is_slave: yes\n    max_behind: 300\n");
    RunResult r = home.run({"mysql"});
    std::vector<std::string> lines;
    std::smatch m = find_line(r.out, R"(OK  : rep_ok - slave (\d+) sec\. behind \(limit = 10000000\) - )" + FIGURES, lines);
    ASSERT_FALSE(m.empty()) << r.out;
    // The replica replicates with a long delay, so its reported lag is at least 600 s.
    EXPECT_GE(std::stoll(m[1]), 600);
    m = find_line(r.out, R"(CRITICAL  : rep_late - slave too late behind master (\d+) > 300 secs)", lines);
    ASSERT_FALSE(m.empty()) << r.out;
    const std::string out = strip_colours(r.out);
    // Both replica threads run, and both positions are on the primary's first binary log.
    EXPECT_NE(out.find("hvk_mysql_slave_io_run   Yes - Slave_IO_Running\n"), std::string::npos) << out;
    EXPECT_NE(out.find("hvk_mysql_slave_sql_run  Yes - Slave_SQL_Running\n"), std::string::npos);
    EXPECT_NE(out.find("hvk_mysql_slave_mpos     primary-bin.000001 - Master_Log_File\n"), std::string::npos);
    EXPECT_NE(out.find("hvk_mysql_slave_rpos     primary-bin.000001 - Relay_Master_Log_File\n"), std::string::npos);

    // An admin connection to the replica, used to stop its IO thread and, through the guard, to
    // start it again.
    MysqlConnection admin(home.dir.file("replica.cnf"));
    // Other tests query the same replica: it is restarted on every way out of
    // this test, the guard standing before the stop so that no path (a failed
    // stop, an assertion, an exception) can leave it stopped.
    struct Restart {
        MysqlConnection& cx;
        // Waits (bounded) until the IO thread has reconnected.
        ~Restart() {
            // Errors are swallowed because the destructor runs during unwinding. Polling gives up
            // after 100 tries 100 ms apart, about ten seconds.
            try {
                cx.execute("START SLAVE IO_THREAD");
                for (int i = 0; i < 100; ++i) {
                    auto r = cx.query("SHOW SLAVE STATUS");
                    // SHOW SLAVE STATUS can return no row, hence the empty check. The column is
                    // found by name, not by position.
                    for (size_t k = 0; k < r.columns.size() && !r.rows.empty(); ++k)
                        if (r.columns[k] == "Slave_IO_Running" && r.rows[0][k] == std::optional<std::string>("Yes"))
                            return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            } catch (...) {
            }
        }
    } restart{admin};
    // This stop comes after restart is constructed, so the guard already covers it.
    admin.execute("STOP SLAVE IO_THREAD");
    r = home.run({"mysql"});
    // With the IO thread stopped, the lag limit no longer decides; both checks report the same
    // failure.
    EXPECT_TRUE(has_line(r.out, "CRITICAL  : rep_ok - slave IO not running")) << r.out;
    EXPECT_TRUE(has_line(r.out, "CRITICAL  : rep_late - slave IO not running")) << r.out;
    EXPECT_NE(strip_colours(r.out).find("hvk_mysql_slave_io_run   No - Slave_IO_Running\n"), std::string::npos);
}

TEST(MysqlE2E, server_that_is_no_replica_shows_io_not_running) {
    REQUIRE_SERVERS();
    // db1 uses the primary, which replicates from nothing. The check shows both threads as No,
    // positions as n/a and a lag of 999999999.
    Home home("mysql:\n  db1:\n    is_slave: yes\n");
    RunResult r = home.run({"mysql"});
    const std::string out = strip_colours(r.out);
    EXPECT_TRUE(has_line(out, "CRITICAL  : db1 - slave IO not running")) << out;
    for (const char* line : {"hvk_mysql_slave_io_run   No - Slave_IO_Running",
                             "hvk_mysql_slave_sql_run  No - Slave_SQL_Running",
                             "hvk_mysql_slave_mpos     n/a - Master_Log_File",
                             "hvk_mysql_slave_rpos     n/a - Relay_Master_Log_File",
                             "hvk_mysql_slave_behind   999999999 - Seconds_Behind_Master"})
        EXPECT_TRUE(has_line(out, line)) << line << "\n" << out;
}

// A stand-in for the command-line client shows what it was given.
TEST(MysqlE2E, client_gets_the_option_file_and_never_the_password) {
    REQUIRE_SERVERS();
    Home home("mysql:\n  rep:\n    is_slave: yes\n");
    TempDir bin;
    // The stub writes its arguments one per line into args, sleeps 30 s when the file slow exists,
    // then prints a status whose lag is NULL.
    bin.write("mysql",
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > " + bin.file("args") + "\n"
              "[ -f " + bin.file("slow") + " ] && sleep 30\n"
              "printf '*** 1. row ***\\n Slave_IO_Running: Yes\\n Slave_SQL_Running: Yes\\n"
              " Seconds_Behind_Master: NULL\\n'\n");
    ::chmod(bin.file("mysql").c_str(), 0755);
    // The stub's directory goes first on PATH, so this mysql is found before any other.
    const std::string path = "PATH=" + bin.path() + ":" + env_or_empty("PATH");

    RunResult r = home.run({"mysql"}, {path});
    // The client receives the default option file through --defaults-file and the statement
    // through -e; the password is not among its arguments.
    EXPECT_EQ(bin.read("args"), "--defaults-file=" + home.dir.file("mysql.cnf") + "\n-e\nshow slave status\\G\n");
    // A NULL lag is shown as 999999999, above the 900 s limit that applies when max_behind is
    // unset.
    EXPECT_TRUE(has_line(r.out, "CRITICAL  : rep - slave too late behind master 999999999 > 900 secs")) << r.out;

    // A client that hangs is killed after its 5 seconds; only this check fails.
    bin.write("slow", "");
    r = home.run({"mysql"}, {path});
    EXPECT_TRUE(has_line(r.out, "CRITICAL  : mysql check rep failed : mysql -e \"show slave status\\G\" killed after 5 s"))
        << r.out;
}

TEST(MysqldataE2E, rows_limits_and_statement_failures) {
    REQUIRE_SERVERS();
    // The process id in the database name keeps runs that share the server apart.
    const std::string db = "hvk_e2e_" + std::to_string(::getpid());
    Home home(
        "mysqldata:\n"
        "  q500:\n    query: SELECT n FROM " + db + ".seq\n"
        "  q3:\n    query: SELECT n FROM " + db + ".seq WHERE n <= 3\n    maxlines: 3\n"
        "  none:\n    query: SELECT n FROM " + db + ".seq WHERE n < 0\n"
        "  upd:\n    query: UPDATE " + db + ".seq SET n = n WHERE n < 0\n"
        "  syntax:\n    query: SELEC n FROM nowhere\n"
        "  noquery: {}\n");
    MysqlConnection admin(home.dir.file("mysql.cnf"));
    admin.execute("CREATE DATABASE " + db);
    // The guard is declared right after the database is created, so the database is dropped on
    // every way out of the test.
    struct Drop {
        MysqlConnection& cx;
        std::string db;
        ~Drop() {
            try {
                cx.execute("DROP DATABASE IF EXISTS " + db);
            } catch (...) {
            }
        }
    } drop{admin, db};
    admin.execute("CREATE TABLE " + db + ".seq (n INT)");
    // seq_1_to_500 is a table of MariaDB's Sequence engine, yielding the integers 1 to 500.
    admin.execute("INSERT INTO " + db + ".seq SELECT seq FROM " + db + ".seq_1_to_500");

    // q500 is capped at 200 lines with no maxlines set; q3 gives 3 and none gives 0. The UPDATE
    // yields no result set, and noquery gives an empty-query error.
    RunResult r = home.run({"--short", "mysqldata"});
    const std::string out = strip_colours(r.out);
    for (const char* line : {"OK       mysqldata    q500 - 200 lines collected",
                             "OK       mysqldata    q3 - 3 lines collected",
                             "OK       mysqldata    none - 0 lines collected",
                             "CRITICAL mysqldata    mysql - couldn't fetch result (the statement returned no result set)",
                             "CRITICAL mysqldata    mysql - couldn't execute query (ERROR 1065 (42000): Query was empty)"})
        EXPECT_TRUE(has_line(out, line)) << line << "\n" << out;
    // Only the start of the syntax error is compared, since the server's message goes on with
    // details of the statement.
    EXPECT_NE(out.find("CRITICAL mysqldata    mysql - couldn't execute query (ERROR 1064 (42000): You have an error "
                       "in your SQL syntax"),
              std::string::npos)
        << out;
}
