// The mysql module against MySQL 8.4 replicas (a stand-in client that has
// only "show replica status"), the client's own errors, and rates of a check
// run less often than the agent, against the test servers
// (scripts/servers/mariadb.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <regex>
#include <sys/stat.h>
#include <thread>

#include "platform/mysql.hpp"
#include "support.hpp"
#include "text_helpers.hpp"

using namespace hvk::test;
using hvk::platform::MysqlConnection;

namespace {

const char* env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

#define REQUIRE_SERVERS()                                                                                 \
    HVK_SKIP_UNLESS_SERVER(*env_or_empty("HVK_TEST_MYSQL_PORT") && *env_or_empty("HVK_TEST_MYSQL_REPLICA_PORT"), \
                           "HVK_TEST_MYSQL_* not set", "no test MariaDB servers (scripts/servers/mariadb.sh)")

std::string option_file(const char* port_var) {
    return std::string("[client]\nhost=127.0.0.1\nport=") + env_or_empty(port_var) +
           "\nuser=" + env_or_empty("HVK_TEST_MYSQL_USER") + "\npassword=" + env_or_empty("HVK_TEST_MYSQL_PASSWORD") +
           "\n";
}

struct Home {
    TempDir dir;
    explicit Home(const std::string& conf) {
        dir.write("mysql.cnf", option_file("HVK_TEST_MYSQL_PORT"));
        dir.write("replica.cnf", option_file("HVK_TEST_MYSQL_REPLICA_PORT"));
        std::string text = "global:\n  enable: yes\n  start_offset: 0\n" + conf;
        for (size_t p; (p = text.find("HOME/")) != std::string::npos;) text.replace(p, 5, dir.path() + "/");
        dir.write("conf.yml", text);
    }
    RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        return run_hvk(args, dir.path(), env, "", 120);
    }
};

// The lines of out (colours removed) that start with prefix.
std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& l : lines_of(strip_colours(out)))
        if (l.rfind(prefix, 0) == 0) found.push_back(l);
    return found;
}

// A stand-in command-line client on PATH: script is the body of a case on
// the statement ($3).
struct FakeClient {
    TempDir bin;
    explicit FakeClient(const std::string& cases) {
        bin.write("mysql", "#!/bin/sh\ncase \"$3\" in\n" + cases + "esac\n");
        ::chmod(bin.file("mysql").c_str(), 0755);
    }
    std::string path() const { return "PATH=" + bin.path() + ":" + env_or_empty("PATH"); }
};

const std::string OLD_NAMES =
    "'show slave status\\G') printf '*************************** 1. row ***************************\\n"
    "  Slave_IO_Running: Yes\\n Slave_SQL_Running: Yes\\n Seconds_Behind_Master: 42\\n"
    " Master_Log_File: bin.000007\\n Relay_Master_Log_File: bin.000006\\n Read_Master_Log_Pos: 1234\\n"
    " Exec_Master_Log_Pos: 1200\\n';;\n";
// MySQL 8.4: the old statement is a syntax error, the new one has new names.
const std::string MYSQL84 =
    "'show slave status\\G') echo 'ERROR 1064 (42000) at line 1: You have an error in your SQL syntax' >&2; exit 1;;\n"
    "'show replica status\\G') printf '*************************** 1. row ***************************\\n"
    "  Replica_IO_Running: Yes\\n Replica_SQL_Running: Yes\\n Seconds_Behind_Source: 42\\n"
    " Source_Log_File: bin.000007\\n Relay_Source_Log_File: bin.000006\\n Read_Source_Log_Pos: 1234\\n"
    " Exec_Source_Log_Pos: 1200\\n';;\n";

}  // namespace

TEST(MysqlReplica, mysql84_stand_in_gives_the_same_points_and_message_as_the_old_statement) {
    REQUIRE_SERVERS();
    Home home("mysql:\n  rep:\n    is_slave: yes\n");
    FakeClient old_client(OLD_NAMES), new_client(MYSQL84);
    RunResult before = home.run({"mysql", "--debug"}, {old_client.path()});
    RunResult after = home.run({"mysql", "--debug"}, {new_client.path()});

    std::vector<std::string> points = lines_starting(before.out, "hvk_mysql_slave");
    EXPECT_EQ(points, (std::vector<std::string>{"hvk_mysql_slave_io_run   Yes - Slave_IO_Running",
                                                "hvk_mysql_slave_sql_run  Yes - Slave_SQL_Running",
                                                "hvk_mysql_slave_mpos     bin.000007 - Master_Log_File",
                                                "hvk_mysql_slave_rpos     bin.000006 - Relay_Master_Log_File",
                                                "hvk_mysql_slave_behind   42 - Seconds_Behind_Master"}))
        << before.out;
    EXPECT_EQ(lines_starting(after.out, "hvk_mysql_slave"), points) << after.out;
    for (const RunResult* r : {&before, &after})
        EXPECT_EQ(lines_starting(r->out, "OK  : rep - slave 42 sec. behind (limit = 900) - cx=").size(), 1u) << r->out;

    EXPECT_EQ(lines_starting(before.out, "DEBUG : mysql - replication status from : show slave status").size(), 1u);
    EXPECT_EQ(lines_starting(after.out, "DEBUG : mysql - replication status from : show replica status").size(), 1u)
        << after.out;
    // The client's error goes to the agent's standard error, not into what is parsed or printed.
    EXPECT_NE(after.err.find("ERROR 1064 (42000) at line 1"), std::string::npos) << after.err;
    EXPECT_EQ(after.out.find("ERROR 1064"), std::string::npos) << after.out;
}

TEST(MysqlReplica, mysql84_stand_in_failures_read_as_with_the_old_statement) {
    REQUIRE_SERVERS();
    Home home("mysql:\n  rep:\n    is_slave: yes\n");
    struct Case {
        std::string answer;  // what "show replica status" prints
        const char* message;
    } cases[] = {
        {"printf ' Replica_IO_Running: Connecting\\n Replica_SQL_Running: Yes\\n Seconds_Behind_Source: 0\\n'",
         "CRITICAL  : rep - slave IO not running"},
        {"printf ' Replica_IO_Running: Yes\\n Replica_SQL_Running: No\\n Seconds_Behind_Source: NULL\\n'",
         "CRITICAL  : rep - slave SQL not running"},
        {"printf ' Replica_IO_Running: Yes\\n Replica_SQL_Running: Yes\\n Seconds_Behind_Source: NULL\\n'",
         "CRITICAL  : rep - slave too late behind master 999999999 > 900 secs"},
        {"true", "CRITICAL  : rep - slave IO not running"},  // not a replica: nothing printed
    };
    for (const auto& k : cases) {
        FakeClient client("'show slave status\\G') echo 'ERROR 1064' >&2; exit 1;;\n'show replica status\\G') " +
                          k.answer + ";;\n");
        RunResult r = home.run({"mysql"}, {client.path()});
        EXPECT_EQ(lines_starting(r.out, k.message).size(), 1u) << k.message << "\n" << r.out;
    }
}

TEST(MysqlReplica, real_mariadb_replica_answers_the_old_statement) {
    REQUIRE_SERVERS();
    Home home("mysql:\n  rep:\n    defaults_file: HOME/replica.cnf\n    is_slave: yes\n    max_behind: 10000000\n");
    RunResult r = home.run({"mysql", "--debug"});
    EXPECT_EQ(lines_starting(r.out, "OK  : rep - slave ").size(), 1u) << r.out;
    EXPECT_EQ(lines_starting(r.out, "DEBUG : mysql - replication status from : show slave status").size(), 1u)
        << r.out;
    EXPECT_EQ(lines_starting(r.out, "hvk_mysql_slave_io_run   Yes").size(), 1u) << r.out;
}

// A check with a frequency runs less often than the agent: its rates divide
// the change since its own previous run by the time since then, not by the
// time since the agent's previous pass.
TEST(MysqlReplica, rate_of_a_check_with_a_frequency_matches_the_true_rate) {
    REQUIRE_SERVERS();
    Home home("mysql:\n  db1:\n    frequency: 17\n");
    MysqlConnection load_cx(home.dir.file("mysql.cnf"));
    MysqlConnection probe(home.dir.file("mysql.cnf"));
    auto queries = [&] {
        auto r = probe.query("SHOW GLOBAL STATUS LIKE 'Queries'");
        return std::stoll(*r.rows.at(0).at(1));
    };
    auto now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // A steady load of about 100 statements a second, bounded to 60 s.
    std::atomic<bool> stop{false};
    std::thread load([&] {
        for (int i = 0; i < 6000 && !stop; ++i) {
            load_cx.execute("DO 1");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Joiner() {
            stop = true;
            t.join();
        }
    } joiner{stop, load};

    // The agent ran a moment ago: the first run of the check stores its counters.
    home.dir.write("persist.json", "{\"hvk_last_run\": " + std::to_string(std::time(nullptr) - 4) + "}");
    const long long qa = queries(), ta = now_ms();
    RunResult r = home.run({"--cron", "mysql"});
    ASSERT_NE(strip_colours(r.out).find("db1 - cx="), std::string::npos) << r.out;
    // Passes every 4 s skip the check until its 17 s have passed.
    RunResult last;
    for (int pass = 0; pass < 8; ++pass) {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        last = home.run({"--cron", "--debug", "mysql"});
        if (strip_colours(last.out).find("db1 - cx=") != std::string::npos) break;
    }
    const long long qb = queries(), tb = now_ms();
    std::smatch m;
    std::string out = strip_colours(last.out);
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(db1 - cx=\d+ cx/s=\S+ r/s=\S+ w/s=\S+ q/s=(\S+))"))) << out;
    const double reported = std::stod(m[1]);
    const double truth = static_cast<double>(qb - qa) * 1000.0 / static_cast<double>(tb - ta);
    EXPECT_NEAR(reported, truth, truth * 0.10) << "reported " << reported << " q/s, true " << truth << " q/s";
}
