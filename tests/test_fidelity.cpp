// Fidelity of values and of the check engine: the text forms of numbers and
// human forms, records that pass through unchanged, and the engine's reading
// of frequency, hysteresis states, reverse_severity and folder ages.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

#include "engine/check.hpp"
#include "check_helpers.hpp"
#include "engine/checkitem.hpp"
#include "core/jsonwriter.hpp"
#include "outputs/metrology.hpp"
#include "modules/modules.hpp"
#include "engine/persist.hpp"
#include "support.hpp"
#include "core/value.hpp"

using namespace hvk;
using hvk::test::TempDir;

namespace {

// Current wall-clock time in whole seconds. Tests store `now() - offset` as a last-run time, so
// the engine's delta equals the offset unless a second boundary passes between the two reads.
long long now() { return static_cast<long long>(std::time(nullptr)); }

using Fidelity = hvk::test::EngineFixture;

}  // namespace

// ---------------------------------------------------------------- text forms

TEST(FidelityTextForm, reals_use_plain_digits_below_1e16_and_an_exponent_from_there) {
    // Each value is paired with the exact text every writer must give. Whole numbers keep a ".0".
    // 9999999999999998.0 is the last listed value written in plain digits, and 1e16 is the first
    // written with an exponent. Small values switch to an exponent below 0.0001 with at least two
    // exponent digits, so 1.5e-5 becomes "1.5e-05".
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {5e15, "5000000000000000.0"},
        {-5e15, "-5000000000000000.0"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {123456.789, "123456.789"},
        {12.0, "12.0"},
        {0.0001, "0.0001"},
        {1.5e-5, "1.5e-05"},
        {2.5e-300, "2.5e-300"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
    };
    // The `<< c.text` on each assertion names the failing case, since the loop runs many values
    // through four writers.
    for (const auto& c : cases) {
        EXPECT_EQ(to_text(c.value), c.text) << c.text;
        // Every writer uses the same form: the state file, compact JSON and
        // the bare numbers of metrology messages.
        EXPECT_EQ(dump_compact(json{{"v", c.value}}), std::string("{\"v\":") + c.text + "}");
        // The pretty form indents members by two spaces and puts one space after the colon. The
        // number text itself is the same as in the compact form.
        EXPECT_EQ(dump_pretty(json{{"v", c.value}}), std::string("{\n  \"v\": ") + c.text + "\n}");
        // The JsonWriter builder must agree byte for byte with dump_compact.
        EXPECT_EQ(JsonWriter().data("v", c.value).str(), std::string("{\"v\":") + c.text + "}");
    }
}

TEST(FidelityTextForm, state_file_layout_is_kept_by_the_writer) {
    json state = json::object();
    state["hvk_last_run"] = 1700000000;
    state["empty"] = json::object();
    state["list"] = json::array({1, 2.5, "é"});
    state["none"] = json::array();
    state["nan"] = NAN;
    EXPECT_EQ(dump_pretty(state),
              "{\n  \"hvk_last_run\": 1700000000,\n  \"empty\": {},\n  \"list\": [\n    1,\n    2.5,\n"
              "    \"\\u00e9\"\n  ],\n  \"none\": [],\n  \"nan\": null\n}");
    EXPECT_EQ(dump_compact(state), "{\"hvk_last_run\":1700000000,\"empty\":{},\"list\":[1,2.5,\"\\u00e9\"],"
                                   "\"none\":[],\"nan\":null}");
}

// For bytes, -0.5 and -0.999 both show as "0.0 B", but -1.5 shows as "-1.0 B". For seconds, a
// negative value borrows one more day so the clock part stays positive: 17:46:40 for 1e19 plus
// 6:13:20 for -1e19 makes exactly one day. Huge values print every integer digit rather than an
// exponent.
TEST(FidelityTextForm, human_forms_of_small_negative_and_huge_values) {
    struct Case {
        double value;
        const char* unit;
        const char* human;
    } cases[] = {
        {-0.5, "bytes", "0.0 B"},
        {-0.999, "bytes", "0.0 B"},
        {-1.5, "bytes", "-1.0 B"},
        {1e90, "bytes", "1000000000000000132394543446603018655781305157705474440625207115776.0 YB"},
        {1e19, "seconds", "115740740740740 days, 17:46:40"},
        {-1e19, "seconds", "-115740740740741 days, 6:13:20"},
        {9.1e18, "seconds", "105324074074074 days, 1:46:40"},
        {-9.1e18, "seconds", "-105324074074075 days, 22:13:20"},
        {-0.5, "seconds", "0:00:00"},
        {1e300, "seconds",
         "11574074074074074681768058509310419545190608577640730959674237448053269189686437451231150174542220"
         "64865398661843615599741831624115000498351440731695354984933852300001072425698770636844669893622753"
         "89925142936435178828833222102736212971603326710664640576303100557876949402559683966689396627946689"
         "87 days, 17:36:00"},
    };
    // Only the unit selects the human form here; the value and unit are echoed when a case fails.
    for (const auto& c : cases)
        EXPECT_EQ(CheckItem("x", c.value, "", c.unit).human(), c.human) << c.value << " " << c.unit;
}

// ------------------------------------------------- records passed unchanged

TEST_F(Fidelity, sendfile_integers_of_any_size_reach_every_builder_as_their_digits) {
    // "big" and "neg" lie outside the signed 64-bit range and "max" is the largest unsigned 64-bit
    // value. The test asserts that each reaches the builders as the same digits it had in the
    // file.
    dir.write("records.json",
              "[{\"big\": 123456789012345678901, \"neg\": -123456789012345678901, \"max\": 18446744073709551615,"
              " \"real\": 1.5e300, \"small\": 7}]");
    // The jsonfile key names the file of records. One record in the file must become one entry of
    // multievent.
    Check c("sendfile", "recs", {{"jsonfile", dir.file("records.json")}});
    modules::sendfile::check(c);
    ASSERT_EQ(c.multievent.size(), 1u);
    const json& ev = c.multievent[0];
    struct Case {
        const char* field;
        const char* digits;
    } cases[] = {
        {"big", "123456789012345678901"},
        {"neg", "-123456789012345678901"},
        {"max", "18446744073709551615"},
        {"real", "1.5e+300"},
        {"small", "7"},
    };
    // Builds a metrology server named "s" of the given type, so each builder is exercised with its
    // own server kind.
    auto server = [](const char* type) { return metrology_server_of("s", json{{"type", type}}, hvk::CONF); };
    // All three builders read event 0. The line-protocol builder takes the server before the
    // index, unlike the other two.
    const std::string gelf = build_gelf_message(c, 0, server("graylog_http_gelf"));
    const std::string doc = build_json_message(c, 0, server("elastic_http_json"));
    const std::string line = build_influxdb_message(c, server("influxdb"), 0);
    for (const auto& k : cases) {
        EXPECT_EQ(to_text(ev[k.field]), k.digits) << k.field;
        // In the JSON-style messages a field appears as a member named "raw__", the check name
        // "recs", "_" and the field, holding the bare digits with no quotes.
        const std::string member = std::string("\"raw__recs_") + k.field + "\":" + k.digits;
        EXPECT_NE(gelf.find(member), std::string::npos) << gelf;
        EXPECT_NE(doc.find(member), std::string::npos) << doc;
        // The line protocol writes the same key with "=" instead of ":".
        EXPECT_NE(line.find(std::string("raw__recs_") + k.field + "=" + k.digits), std::string::npos) << line;
        // Besides the member, the GELF text also holds the plain field=digits pair.
        EXPECT_NE(gelf.find(std::string(k.field) + "=" + k.digits), std::string::npos) << gelf;
    }
}

// indent_json lays out the text without reparsing its numbers. The 21-digit integer survives, and
// commas, colons, braces and the escaped quote inside a string are not taken as structure. Empty
// brackets stay as [].
TEST(FidelityIndent, printout_keeps_every_token_as_written) {
    EXPECT_EQ(indent_json("{\"a\":123456789012345678901,\"b\":[],\"c\":{\"d\":\"x,y:{\\\"\"},\"e\":[1,2]}"),
              "{\n  \"a\": 123456789012345678901,\n  \"b\": [],\n  \"c\": {\n    \"d\": \"x,y:{\\\"\"\n  },\n"
              "  \"e\": [\n    1,\n    2\n  ]\n}");
    // Text that is not JSON comes back unchanged.
    EXPECT_EQ(indent_json("not json"), "not json");
}

// With devmode set, posting prints a DEVMODE line with the URL, the body and the header map. For a
// token, for a user and password, and for no credentials alike, no Authorization header appears in
// what is printed.
TEST_F(Fidelity, elastic_devmode_printout_shows_the_request_headers_only) {
    ARGS["devmode"] = true;
    for (const json& server : {json{{"url", "http://127.0.0.1:1/i/_doc"}, {"token", "ApiKey SECRET"}},
                               json{{"url", "http://127.0.0.1:1/i/_doc"}, {"username", "u"}, {"password", "p"}},
                               json{{"url", "http://127.0.0.1:1/i/_doc"}}}) {
        // Stdout is captured separately for each server so a match cannot come from an earlier
        // case.
        testing::internal::CaptureStdout();
        json conf = server;
        conf["type"] = "elastic_http_json";
        metrology_post(metrology_server_of("s", conf, hvk::CONF), "{\"a\":1}");
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("DEVMODE : elastic http : http://127.0.0.1:1/i/_doc {\"a\":1} "
                               "{'Content-type': 'application/json', 'Accept': 'text/plain'}\n"),
                  std::string::npos)
            << printed;
        EXPECT_EQ(printed.find("Authorization"), std::string::npos) << printed;
    }
}

// ------------------------------------------------------- engine readings

TEST_F(Fidelity, frequency_is_compared_and_printed_as_given) {
    // Both debug levels are turned on so the frequency decision and its f/delta values are
    // printed.
    ARGS["debug"] = true;
    ARGS["debug2"] = true;
    // The key under which the engine stores the last run of check "f" of module "load", with the
    // default group, environment and node parts.
    const std::string id = "nogroup.noenv.nonode.load.f";
    struct Case {
        json frequency;
        long long stored_age;  // seconds since the stored run
        bool allowed;
        const char* line;
    } cases[] = {
        {0.5, 1, true, "(f=0.5, delta=1)"},
        {0.5, 0, false, "Frequency: not allowed : f=0.5, delta=0"},
        {-0.5, 0, true, "(f=-0.5, delta=0)"},
        {-1.5, 0, true, "(f=-1.5, delta=0)"},
        {-1.0, 0, true, "Frequency: no Frequency at check level"},
        {-1, 0, true, "Frequency: no Frequency at check level"},
        {300, 60, false, "Frequency: not allowed : f=300, delta=60"},
        {"300", 301, true, "(f=300, delta=301)"},
    };
    // A check runs once delta reaches f: 0.5 with delta 0 is refused and with delta 1 is allowed.
    // Text "300" is read as a number and printed without quotes. -1 and -1.0 both mean no
    // frequency, while other negative values are compared and printed as given.
    for (const auto& k : cases) {
        // Sets the stored last run to stored_age seconds ago, which becomes the delta the engine
        // reports.
        PERSIST->set_key("frequency", {{id, now() - k.stored_age}});
        Check c("load", "f", {{"frequency", k.frequency}});
        testing::internal::CaptureStdout();
        bool allowed = c.frequency();
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(allowed, k.allowed) << k.frequency.dump();
        EXPECT_NE(printed.find(k.line), std::string::npos) << k.frequency.dump() << "\n" << printed;
    }
}

// A stored hysteresis state that is a number, a list, an unknown text or null is left exactly as
// stored while the check fails, and the alert is active. Once the check passes, the state becomes
// "normal" and the alert goes down.
TEST_F(Fidelity, stored_state_of_another_kind_stays_unchanged_while_failing) {
    const std::string id = "nogroup.noenv.nonode.load.h";
    struct Case {
        json state;
        bool failing;
        json new_state;
        int alert;
    } cases[] = {
        {5, true, 5, ALERT_ACTIVE},
        {json::array({"x"}), true, json::array({"x"}), ALERT_ACTIVE},
        {"weird", true, "weird", ALERT_ACTIVE},
        {5, false, "normal", ALERT_DOWN},
        {nullptr, true, nullptr, ALERT_ACTIVE},
    };
    for (const auto& k : cases) {
        // Seeds a record last run 60 seconds ago with duration_alert 600, carrying the state under
        // test.
        PERSIST->set_key("hysteresis",
                         {{id, {{"lastrun", now() - 60}, {"duration_alert", 600}, {"state", k.state}}}});
        Check c("load", "h");
        c.severity = k.failing ? SEVERITY_CRITICAL : SEVERITY_NONE;
        c.compute_alert();
        // The record is read back after compute_alert to see what the engine stored.
        json record = PERSIST->get_key("hysteresis")[id];
        EXPECT_EQ(record["state"], k.new_state) << k.state.dump();
        EXPECT_EQ(c.alert, k.alert) << k.state.dump();
    }
}

// A null reverse_severity is logged as the unknown value None and treated as critical. A passing
// module result flips to critical, while a warning flips to none with no log. Without the key,
// severity is unchanged.
TEST_F(Fidelity, reverse_severity_written_empty_is_an_unknown_value) {
    struct Case {
        json conf;
        int module_severity;
        int expected;
        const char* log;
    } cases[] = {
        {{{"reverse_severity", nullptr}}, SEVERITY_NONE, SEVERITY_CRITICAL,
         "Unknown reverse_severity None in (l) - default to critical."},
        {{{"reverse_severity", nullptr}}, SEVERITY_WARNING, SEVERITY_NONE, ""},
        {{{"reverse_severity", nullptr}, {"severity_max", "notice"}}, SEVERITY_NONE, SEVERITY_NOTICE,
         "Unknown reverse_severity None in (l) - default to critical."},
        {json::object(), SEVERITY_NONE, SEVERITY_NONE, ""},
    };
    for (const auto& k : cases) {
        Check c("load", "l", k.conf);
        c.severity = k.module_severity;
        testing::internal::CaptureStdout();
        // reverse_severity runs before adjust_severity, so severity_max "notice" caps the reversed
        // critical down to notice.
        c.reverse_severity();
        c.adjust_severity();
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.severity, k.expected) << k.conf.dump();
        // When no log is expected, the test also asserts that the unknown-value warning is absent.
        if (*k.log) EXPECT_NE(printed.find(k.log), std::string::npos) << printed;
        else EXPECT_EQ(printed.find("Unknown reverse_severity"), std::string::npos) << printed;
    }
}

// A file whose times are one day before the epoch must still get a correct age, about a day more
// than the current epoch seconds. Such an age passes age_min 60 but fails has_recent, age_max 60
// and age_min 1e12.
TEST_F(Fidelity, single_file_dated_before_1970_is_tested_for_its_young_age) {
    const std::string path = dir.file("old.txt");
    dir.write("old.txt", "x");
    // The access and modification times are both set to 86400 seconds before the epoch.
    timespec times[2] = {{-86400, 0}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (st.st_mtime != -86400) GTEST_SKIP() << "this file system keeps no time before 1970";
    const long long age = now() + 86400;
    struct Case {
        json target;
        int severity;
        std::string message;
    } cases[] = {
        {{{"has_recent", 60}}, SEVERITY_CRITICAL, "missing young file (min "},
        {{{"age_min", 1e12}}, SEVERITY_CRITICAL, "some files are too young ("},
        {{{"age_min", 60}}, SEVERITY_NONE, "OK - 1 files"},
        {{{"age_max", 60}}, SEVERITY_CRITICAL, "some files are too old ("},
    };
    for (const auto& k : cases) {
        Check c("folder", "old", {{"path", path}, {"target", k.target}});
        modules::folder::check(c);
        EXPECT_EQ(c.severity, k.severity) << k.target.dump();
        const std::string msg = c.get_message_as_str();
        EXPECT_NE(msg.find(k.message), std::string::npos) << msg;
        if (k.severity == SEVERITY_CRITICAL) {
            // The age in the message is the whole age, about a day more than now.
            long long shown = std::stoll(msg.substr(msg.find(k.message) + k.message.size()));
            // The five-second margin allows for time passing between computing age and running the
            // check.
            EXPECT_NEAR(static_cast<double>(shown), static_cast<double>(age), 5) << msg;
        }
        bool youngest_shown = false;
        for (const auto& i : c.checkitems) youngest_shown = youngest_shown || i.name == "folder_youngest";
        EXPECT_FALSE(youngest_shown);  // the data point needs a newest time above 0
    }
}
