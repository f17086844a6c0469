// The database modules in process: parsing and rates on their own, and the
// client library and mysqldata against the test server on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <unistd.h>

#include "engine/check.hpp"
#include "check_helpers.hpp"
#include "modules/modules.hpp"
#include "engine/persist.hpp"
#include "platform/mysql.hpp"
#include "support.hpp"
#include "core/value.hpp"

namespace hvk::modules::mysql {
// These module functions are declared here so that the tests can call them directly.
double get_derivative(Check& c, const std::map<std::string, std::string>& vars, const std::string& name);
std::map<std::string, std::string> parse_slave_status(const std::string& output, const Check& c);
}  // namespace hvk::modules::mysql

using namespace hvk;
using namespace hvk::test;
using platform::MysqlConnection;
using platform::MysqlError;

namespace {

struct Server {
    std::string port, user, password;
};

// The test server from the environment (scripts/servers/mariadb.sh); nullptr
// when it is not there, and the test is skipped unless servers are required.
const Server* server() {
    // The three environment variables are read once, on the first call. If any one of them is
    // missing, every call returns nullptr.
    static Server s;
    static bool found = [] {
        const char* port = std::getenv("HVK_TEST_MYSQL_PORT");
        const char* user = std::getenv("HVK_TEST_MYSQL_USER");
        const char* password = std::getenv("HVK_TEST_MYSQL_PASSWORD");
        if (!port || !user || !password) return false;
        s = {port, user, password};
        return true;
    }();
    return found ? &s : nullptr;
}

#define REQUIRE_SERVER() \
    HVK_SKIP_UNLESS_SERVER(server(), "HVK_TEST_MYSQL_* not set", "no test MariaDB server (scripts/servers/mariadb.sh)")

// Only the password varies, so that tests can write a file with a wrong one. This is called only
// after REQUIRE_SERVER, because it dereferences server().
std::string option_file(const std::string& password) {
    const Server* s = server();
    return "[client]\nhost=127.0.0.1\nport=" + s->port + "\nuser=" + s->user + "\npassword=" + password + "\n";
}

// A database of this test process only, dropped at the end.
class Scratch {
public:
    // The database name carries the process id, so parallel test processes on the same server use
    // separate databases.
    explicit Scratch(const TempDir& dir) : cnf_(dir.file("mysql.cnf")) {
        write_file(cnf_, option_file(server()->password));
        name_ = "hvk_unit_" + std::to_string(::getpid());
        MysqlConnection cx(cnf_);
        cx.execute("CREATE DATABASE " + name_);
    }
    // Errors are swallowed here because a throwing destructor would terminate the test run.
    ~Scratch() {
        try {
            MysqlConnection cx(cnf_);
            cx.execute("DROP DATABASE IF EXISTS " + name_);
        } catch (...) {
        }
    }
    // Each statement opens its own connection from the option file.
    void run(const std::string& sql) const {
        MysqlConnection cx(cnf_);
        cx.execute(sql);
    }
    const std::string& name() const { return name_; }
    const std::string& cnf() const { return cnf_; }

private:
    std::string cnf_, name_;
};

// The check is named "q", which is why success messages start with "q - ".
Check mysqldata_check(const json& conf) {
    Check c("mysqldata", "q", conf, RunOptions{false, false});
    return modules::mysqldata::check(c);
}

}  // namespace

// ---------------------------------------------------------------- decoding

TEST(Utf8, ill_formed_sequences_become_replacement_characters) {
    // R is U+FFFD in UTF-8. Each byte that cannot start or continue a valid sequence becomes one
    // R: the overlong form gives two, the surrogate three, and the code point above U+10FFFF four.
    // A NUL byte is kept, and the length 8 keeps it in the std::string.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF" "A", R + "A"},
        {"latin1 caf\xE9!", "latin1 caf" + R + "!"},
        {"cut \xE2\x82", "cut " + R},                   // truncated at the end
        {"\xC0\xAF", R + R},                            // overlong form of '/'
        {"\xED\xA0\x80", R + R + R},                    // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},            // above U+10FFFF
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::decode_utf8(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------- replica output

TEST(MysqlSlaveStatus, vertical_output_gives_trimmed_fields_up_to_a_second_colon) {
    Check c("mysql", "rep");
    // Field names end at the first colon and values end at the next one, so the Last_IO_Error
    // value stops before 3306. Values are trimmed, including the \r. The row banner and the line
    // without a colon give no field, which leaves 7 distinct fields.
    const std::string output =
        "*************************** 1. row ***************************\n"
        "                Slave_IO_State: Waiting for master to send event\n"
        "                   Master_Host: 127.0.0.1\n"
        "              Slave_IO_Running: Yes\r\n"
        "             Slave_SQL_Running: No\n"
        "                 Last_IO_Error: error connecting to master 'repl@127.0.0.1:3306' - retry\n"
        "         Seconds_Behind_Master: NULL\n"
        "a line without a separator\n"
        "                   Master_Host: 10.0.0.1\n"
        "                    Empty_Item:\n";
    auto f = modules::mysql::parse_slave_status(output, c);
    EXPECT_EQ(f["Slave_IO_State"], "Waiting for master to send event");
    EXPECT_EQ(f["Slave_IO_Running"], "Yes");
    EXPECT_EQ(f["Slave_SQL_Running"], "No");
    EXPECT_EQ(f["Last_IO_Error"], "error connecting to master 'repl@127.0.0.1");
    EXPECT_EQ(f["Seconds_Behind_Master"], "NULL");
    EXPECT_EQ(f["Master_Host"], "10.0.0.1");  // a later line replaces an earlier one
    EXPECT_EQ(f["Empty_Item"], "");
    EXPECT_EQ(f.count("a line without a separator"), 0u);
    EXPECT_EQ(f.size(), 7u);
}

TEST(MysqlSlaveStatus, empty_output_gives_no_field) {
    Check c("mysql", "rep");
    EXPECT_TRUE(modules::mysql::parse_slave_status("", c).empty());
}

// ---------------------------------------------------------------- rates

class MysqlRate : public ::testing::Test {
protected:
    // PERSIST is the global store that get_derivative reads hvk_last_run from. TearDown clears it
    // so that no pointer to the freed store outlives the test.
    TempDir dir;
    std::unique_ptr<Persist> store;
    void SetUp() override {
        store = std::make_unique<Persist>(dir.file("persist.json"));
        PERSIST = store.get();
    }
    void TearDown() override { PERSIST = nullptr; }
    void last_run_ago(long long seconds) {
        store->set_key("hvk_last_run", static_cast<long long>(std::time(nullptr)) - seconds);
    }
};

TEST_F(MysqlRate, change_over_the_interval_truncated_to_two_decimals) {
    struct Case {
        const char* now;
        json stored;
        long long ago;
        double rate;
    } cases[] = {
        {"7", 0, 60, 0.11},              // 0.1166... truncates
        {"100", json(), 60, 1.66},       // nothing stored: the whole counter
        {"1000", 1060, 60, -1.0},        // server restarted: negative
        {"6000", 0, 120, 50.0},
        {"10", 3, 7, 1.0},
    };
    for (const auto& k : cases) {
        // The interval is whole seconds: a computation over which the clock
        // ticks is done again.
        auto [rate, stored] = in_one_second([&](long long t) {
            Check c("mysql", "db");
            if (!k.stored.is_null()) c.persist["Com_select"] = k.stored;
            // hvk_last_run is set relative to the t handed in by in_one_second, so the interval is
            // exactly `ago` within the same second.
            store->set_key("hvk_last_run", t - k.ago);
            double r = modules::mysql::get_derivative(c, {{"Com_select", k.now}}, "Com_select");
            return std::make_pair(r, c.persist["Com_select"]);
        });
        EXPECT_DOUBLE_EQ(rate, k.rate) << k.now;
        EXPECT_EQ(stored, std::atoll(k.now)) << "the new value is stored as a number";
    }
}

TEST_F(MysqlRate, interval_is_the_time_of_the_stored_counters_when_the_state_has_it) {
    // A check with a frequency of 300 in an agent run every 60 seconds.
    struct Case {
        json stored_time;  // null: a state written without it
        double rate;
    } cases[] = {
        {static_cast<long long>(std::time(nullptr)) - 300, 1.0},
        {json(), 5.0},  // falls back to the agent's previous pass
    };
    for (const auto& k : cases) {
        Check c("mysql", "db");
        c.persist["Queries"] = 1000;
        if (!k.stored_time.is_null()) c.persist["counters_time"] = k.stored_time;
        last_run_ago(60);
        EXPECT_NEAR(modules::mysql::get_derivative(c, {{"Queries", "1300"}}, "Queries"), k.rate, k.rate * 0.02)
            << k.stored_time;
    }
}

TEST_F(MysqlRate, counter_the_server_does_not_report_counts_as_zero) {
    Check c("mysql", "db");
    c.persist["Com_delete"] = 0;
    last_run_ago(60);
    // The absent counter is read as 0, so 0 − 0 gives a rate of 0, and 0 is stored.
    EXPECT_DOUBLE_EQ(modules::mysql::get_derivative(c, {}, "Com_delete"), 0.0);
    EXPECT_EQ(c.persist["Com_delete"], 0);
}

TEST_F(MysqlRate, no_interval_gives_a_zero_rate_without_dividing) {
    Check c("mysql", "db");
    // The last run is 100 s in the future, so the interval is negative. The rate is 0, yet the
    // current value 500 is still stored.
    last_run_ago(-100);  // a clock set back
    EXPECT_DOUBLE_EQ(modules::mysql::get_derivative(c, {{"Queries", "500"}}, "Queries"), 0.0);
    EXPECT_EQ(c.persist["Queries"], 500);
    // Same second: retried when the clock ticks between the two readings.
    for (int attempt = 0; attempt < 5; ++attempt) {
        long long before = std::time(nullptr);
        store->set_key("hvk_last_run", before);
        double rate = modules::mysql::get_derivative(c, {{"Queries", "900"}}, "Queries");
        if (std::time(nullptr) != before) continue;
        EXPECT_DOUBLE_EQ(rate, 0.0);
        break;
    }
}

// ---------------------------------------------------------------- client library

TEST(MysqlClient, missing_option_file_is_reported_before_any_connection) {
    TempDir dir;
    try {
        // The constructor throws before any network use. The code is 0 because no server error
        // number exists.
        MysqlConnection cx(dir.file("absent.cnf"));
        FAIL() << "connected without an option file";
    } catch (const MysqlError& e) {
        EXPECT_EQ(e.code, 0u);
        EXPECT_EQ(e.text, "option file not readable: No such file or directory");
    }
}

TEST(MysqlClient, wrong_password_gives_the_servers_error_number) {
    REQUIRE_SERVER();
    TempDir dir;
    write_file(dir.file("bad.cnf"), option_file("not-the-password"));
    try {
        MysqlConnection cx(dir.file("bad.cnf"));
        FAIL() << "connected with a wrong password";
    } catch (const MysqlError& e) {
        EXPECT_EQ(e.code, 1045u);
        // The message starts with the server's error line, and the wrong password must not be
        // echoed in it.
        EXPECT_EQ(std::string(e.what()).rfind("ERROR 1045 (28000): Access denied", 0), 0u) << e.what();
        EXPECT_EQ(std::string(e.what()).find("not-the-password"), std::string::npos);
    }
}

TEST(MysqlClient, rows_keep_column_order_bytes_and_null) {
    REQUIRE_SERVER();
    TempDir dir;
    write_file(dir.file("my.cnf"), option_file(server()->password));
    MysqlConnection cx(dir.file("my.cnf"));
    // Columns are named out of alphabetical order, to show that the result keeps SELECT order
    // rather than sorting.
    auto r = cx.query("SELECT 'b' AS zeta, NULL AS alpha, X'00FF41' AS raw, 42 AS n");
    ASSERT_EQ(r.columns, (std::vector<std::string>{"zeta", "alpha", "raw", "n"}));
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0], std::optional<std::string>("b"));
    EXPECT_EQ(r.rows[0][1], std::nullopt);
    // Binary values are returned byte for byte, including NUL and 0xFF. Here no UTF-8 replacement
    // happens, unlike the mysqldata events.
    EXPECT_EQ(r.rows[0][2], std::optional<std::string>(std::string("\0\xFF" "A", 3)));
    // Numbers come back as text.
    EXPECT_EQ(r.rows[0][3], std::optional<std::string>("42"));
}

TEST(MysqlClient, statement_without_result_set_fails_at_fetch) {
    REQUIRE_SERVER();
    TempDir dir;
    write_file(dir.file("my.cnf"), option_file(server()->password));
    MysqlConnection cx(dir.file("my.cnf"));
    // A statement without a result set succeeds at execute, and only fetch_all throws. A syntax
    // error already throws at execute.
    cx.execute("SET @hvk_unit = 1");
    EXPECT_THROW(cx.fetch_all(), MysqlError);
    EXPECT_THROW(cx.execute("SELEC 1"), MysqlError);
}

// ---------------------------------------------------------------- mysqldata

TEST(Mysqldata, rows_become_events_in_column_order_with_renaming_and_null) {
    REQUIRE_SERVER();
    TempDir dir;
    Scratch db(dir);
    db.run("CREATE TABLE " + db.name() + ".users (id INT, user VARCHAR(20), note VARBINARY(20))");
    db.run("INSERT INTO " + db.name() + ".users VALUES (1,'ann','x'),(2,'bob',NULL),(3,'cy',X'E9')");
    // The columns map renames user to username while keeping its place. Values are strings, SQL
    // NULL becomes JSON null, and the 0xE9 byte becomes U+FFFD.
    Check c = mysqldata_check({{"defaults_file", db.cnf()},
                               {"query", "SELECT id, user, note FROM " + db.name() + ".users ORDER BY id"},
                               {"columns", {{"user", "username"}}}});
    EXPECT_EQ(c.severity, SEVERITY_NONE);
    ASSERT_EQ(c.multievent.size(), 3u);
    EXPECT_EQ(c.multievent[0].dump(), R"({"id":"1","username":"ann","note":"x"})");
    EXPECT_TRUE(c.multievent[1]["note"].is_null());
    EXPECT_EQ(c.multievent[2]["note"], "\xEF\xBF\xBD") << "a byte that is no UTF-8 is replaced";
    ASSERT_EQ(c.checkitems.size(), 1u);
    EXPECT_EQ(c.checkitems[0].name, "mysqldata_count");
    EXPECT_EQ(c.checkitems[0].value, 3);
    EXPECT_EQ(c.get_message_as_str(), "q - 3 lines collected");
}

TEST(Mysqldata, maxlines_bounds_the_events) {
    REQUIRE_SERVER();
    TempDir dir;
    Scratch db(dir);
    db.run("CREATE TABLE " + db.name() + ".seq (n INT)");
    // seq_1_to_500 is a MariaDB sequence table, so this fills rows with n = 1..500.
    db.run("INSERT INTO " + db.name() + ".seq SELECT seq FROM " + db.name() + ".seq_1_to_500");
    const std::string q = "SELECT n FROM " + db.name() + ".seq ORDER BY n";
    struct Case {
        json maxlines;
        size_t events;
    } cases[] = {{json(), 200}, {500, 500}, {0, 0}, {"3", 3}, {-1, 0}};
    for (const auto& k : cases) {
        json conf = {{"defaults_file", db.cnf()}, {"query", q}};
        if (!k.maxlines.is_null()) conf["maxlines"] = k.maxlines;
        Check c = mysqldata_check(conf);
        EXPECT_EQ(c.multievent.size(), k.events) << k.maxlines;
        // The count item always equals the number of events kept.
        EXPECT_EQ(c.checkitems.at(0).value, k.events);
        if (k.events) {
            EXPECT_EQ(c.multievent[0]["n"], "1");
            // With ORDER BY n, the last kept event's n equals the count.
            EXPECT_EQ(c.multievent[k.events - 1]["n"], std::to_string(k.events));
        }
    }
}

TEST(Mysqldata, duplicate_field_names_keep_the_later_value_at_the_first_place) {
    REQUIRE_SERVER();
    TempDir dir;
    write_file(dir.file("my.cnf"), option_file(server()->password));
    // The columns come out as a=1, b=2, a=3 and c→b=4. A repeated name overwrites the value but
    // keeps the place where the name first appeared, giving a="3" then b="4".
    Check c = mysqldata_check({{"defaults_file", dir.file("my.cnf")},
                               {"query", "SELECT 1 AS a, 2 AS b, 3 AS a, 4 AS c"},
                               {"columns", {{"c", "b"}}}});
    ASSERT_EQ(c.multievent.size(), 1u);
    EXPECT_EQ(c.multievent[0].dump(), R"({"a":"3","b":"4"})");
}

TEST(Mysqldata, failures_give_one_critical_message_and_nothing_else) {
    REQUIRE_SERVER();
    TempDir dir;
    write_file(dir.file("my.cnf"), option_file(server()->password));
    write_file(dir.file("bad.cnf"), option_file("wrong"));
    struct Case {
        std::string cnf, query, message_start;
    } cases[] = {
        {dir.file("bad.cnf"), "SELECT 1", "mysql - can't connect with conf " + dir.file("bad.cnf")},
        {dir.file("none.cnf"), "SELECT 1", "mysql - can't connect with conf " + dir.file("none.cnf")},
        {dir.file("my.cnf"), "SELEC 1", "mysql - couldn't execute query (ERROR 1064 (42000): You have an error"},
        {dir.file("my.cnf"), "", "mysql - couldn't execute query (ERROR 1065 (42000): Query was empty)"},
        {dir.file("my.cnf"), "SET @x = 1",
         "mysql - couldn't fetch result (the statement returned no result set)"},
    };
    for (const auto& k : cases) {
        Check c = mysqldata_check({{"defaults_file", k.cnf}, {"query", k.query}});
        EXPECT_EQ(c.severity, SEVERITY_CRITICAL) << k.query;
        EXPECT_EQ(c.message.size(), 1u);
        EXPECT_EQ(c.get_message_as_str().rfind(k.message_start, 0), 0u) << c.get_message_as_str();
        if (k.message_start.find("can't connect") != std::string::npos) {
            EXPECT_EQ(c.get_message_as_str(), k.message_start) << "the cause is only in the debug line";
        }
        // A failed check carries no count item and no event, not even a zero count.
        EXPECT_TRUE(c.checkitems.empty());
        EXPECT_TRUE(c.multievent.empty());
    }
}
