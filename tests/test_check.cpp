/*
 * Tests the check engine end to end: how item values read for a person, how values turn into text,
 * how a check builds its identity, tags and final severity, how the hysteresis and frequency
 * records kept in PERSIST decide alerts and runs, how console lines and the report summary look,
 * and how the state file is encoded, loaded and saved. The Engine tests work on the CONF and
 * PERSIST globals, and settings changed in CONF take effect only after load_settings. The state
 * file tests build their own Persist on a temporary directory and set ARGS themselves, since
 * saving depends on its flags.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <sys/stat.h>

#include "engine/check.hpp"
#include "check_helpers.hpp"
#include "engine/persist.hpp"
#include "engine/report.hpp"
#include "support.hpp"
#include "core/value.hpp"

using namespace hvk;
using hvk::test::strip_colours;
using hvk::test::TempDir;

namespace {

// Current time in whole epoch seconds, the unit of the lastrun and frequency records.
long long now() { return static_cast<long long>(std::time(nullptr)); }

using Engine = hvk::test::EngineFixture;

}  // namespace

// Bytes scale by 1000 with one decimal, so 999950 becomes "1000.0 KB" instead of moving up to MB,
// and the scale stops at YB (1.5e27 is "1500.0 YB"); seconds read like a time delta, as 611308 is
// 7 days and 6508 seconds, that is 1:48:28; text that is not a number, or any other unit, gives an
// empty string.
TEST(CheckItemHuman, bytes_and_seconds_forms) {
    struct Case {
        json value;
        const char* unit;
        const char* human;
    } cases[] = {
        {0, "bytes", "0.0 B"},
        {1500, "bytes", "1.5 KB"},
        {3.9e12, "bytes", "3.9 TB"},
        {-1500, "bytes", "-1.5 KB"},
        {999950, "bytes", "1000.0 KB"},
        {"1500", "bytes", "1.5 KB"},
        {1.5e24, "bytes", "1.5 YB"}, {1.5e27, "bytes", "1500.0 YB"},
        {59, "seconds", "0:00:59"},
        {86400, "seconds", "1 day, 0:00:00"},
        {611308, "seconds", "7 days, 1:48:28"},
        {-1, "seconds", "-1 day, 23:59:59"},
        {11274, "seconds", "3:07:54"},
        {"abc", "bytes", ""},
        {42, "%", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckItem("x", c.value, "", c.unit).human(), c.human) << c.value.dump() << " " << c.unit;
}

// Floats keep at least one decimal and print with the fewest digits that read back the same value,
// large ones in exponent form; booleans are capitalised.
TEST(ValueText, numbers_booleans_and_texts) {
    EXPECT_EQ(to_text(12.0), "12.0");
    EXPECT_EQ(to_text(0.77294921875), "0.77294921875");
    EXPECT_EQ(to_text(61.5), "61.5");
    EXPECT_EQ(to_text(7), "7");
    EXPECT_EQ(to_text(true), "True");
    EXPECT_EQ(to_text(false), "False");
    EXPECT_EQ(to_text("text"), "text");
    EXPECT_EQ(to_text(1e16), "1e+16");
    EXPECT_EQ(to_text(0.1 + 0.2), "0.30000000000000004");
}

// Without global settings each of the group, environment and node parts of the id has a
// placeholder; messages join with " ; ".
TEST_F(Engine, id_messages_and_default_identity) {
    Check c("load", "load15");
    EXPECT_EQ(c.get_id(), "nogroup.noenv.nonode.load.load15");
    EXPECT_EQ(c.get_message_as_str(), "");
    c.add_message("a");
    c.add_message("b");
    EXPECT_EQ(c.get_message_as_str(), "a ; b");
    CONF["global"] = {{"hvk_group", "shop"}, {"hvk_node", "vm1"}, {"hvk_node_env", "prod"}};
    // Changes to CONF reach new checks only after load_settings is called.
    load_settings();
    EXPECT_EQ(Check("load", "x").get_id(), "shop.prod.vm1.load.x");
}

// Words split on runs of blanks; a word without "=" gets the value 1, the split is at the first
// "=" (so "a=b=c" gives "b=c"), and an empty key or value is kept as it is.
TEST_F(Engine, tags_come_global_first_then_the_check_ones) {
    CONF["global"]["tags"] = "os=linux  demo";
    Check c("cpu", "c", {{"tag", "sla=99.9 =x k= a=b=c"}});
    c.add_tags();
    std::vector<std::pair<std::string, json>> got;
    for (const auto& i : c.checkitems) got.emplace_back(i.name, i.value);
    std::vector<std::pair<std::string, json>> want = {
        {"tag_os", "linux"}, {"tag_demo", 1}, {"tag_sla", "99.9"}, {"tag_", "x"}, {"tag_k", ""}, {"tag_a", "b=c"}};
    EXPECT_EQ(got, want);
}

// Reversing runs before capping: a critical reversal turns none into critical and the warning cap
// then lowers it to warning. An unknown name, as severity_max "Warning" (the match is
// case-sensitive) or reverse_severity "bogus", prints a notice and falls back to critical.
TEST_F(Engine, severity_shaping_reverses_then_caps) {
    struct Case {
        json conf;
        int module_severity;
        int expected;
    } cases[] = {
        {json::object(), SEVERITY_CRITICAL, SEVERITY_CRITICAL},
        {{{"severity_max", "warning"}}, SEVERITY_CRITICAL, SEVERITY_WARNING},
        {{{"severity_max", "Warning"}}, SEVERITY_CRITICAL, SEVERITY_CRITICAL},
        {{{"severity_max", "none"}}, SEVERITY_CRITICAL, SEVERITY_NONE},
        {{{"severity_max", "notice"}}, SEVERITY_WARNING, SEVERITY_NOTICE},
        {{{"reverse_severity", "warning"}}, SEVERITY_NONE, SEVERITY_WARNING},
        {{{"reverse_severity", "warning"}}, SEVERITY_CRITICAL, SEVERITY_NONE},
        {{{"reverse_severity", "not_configured"}}, SEVERITY_NONE, SEVERITY_NONE},
        {{{"reverse_severity", "bogus"}}, SEVERITY_NONE, SEVERITY_CRITICAL},
        {{{"reverse_severity", "critical"}, {"severity_max", "warning"}}, SEVERITY_NONE, SEVERITY_WARNING},
    };
    for (const auto& c : cases) {
        // Stdout is captured around both calls so the fallback notices can be checked.
        testing::internal::CaptureStdout();
        Check chk("load", "l", c.conf);
        chk.severity = c.module_severity;
        chk.reverse_severity();
        chk.adjust_severity();
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(chk.severity, c.expected) << c.conf.dump();
        if (c.conf.value("severity_max", "") == "Warning") {
            EXPECT_NE(printed.find("Unknown severity_max Warning in (load,l) - default to critical."), std::string::npos);
        }
        if (c.conf.value("reverse_severity", "") == "bogus") {
            EXPECT_NE(printed.find("Unknown reverse_severity bogus in (l) - default to critical."), std::string::npos);
        }
    }
}

// Each failing pass adds the 60 seconds since lastrun to duration_alert; the state turns to alert
// only once the duration passes the delay of 120, so at 180, not at 120, and the first passing
// check after an alert gives ALERT_DOWN once and resets the duration.
TEST_F(Engine, hysteresis_goes_to_alert_after_delay_and_down_once) {
    // One pass every 60 seconds with the default delay of 120.
    const std::string id = "nogroup.noenv.nonode.load.l";
    struct Pass {
        bool failing;
        long long duration;
        const char* state;
        int alert;
    } passes[] = {
        {false, 0, "normal", ALERT_NONE},   {true, 60, "normal", ALERT_NONE},
        {true, 120, "normal", ALERT_NONE},  {true, 180, "alert", ALERT_NEW},
        {true, 240, "alert", ALERT_ACTIVE}, {false, 0, "normal", ALERT_DOWN},
        {false, 0, "normal", ALERT_NONE},
    };
    json record = {{"lastrun", now() - 60}, {"duration_alert", 0}, {"state", "normal"}};
    int pass_no = 0;
    struct Outcome {
        json record;
        int alert;
        bool pager;
    };
    for (const auto& p : passes) {
        // The durations are whole seconds since lastrun: a pass over which
        // the clock ticks is run again from the same record.
        Outcome o = hvk::test::in_one_second([&](long long t) {
            json seeded = record;
            seeded["lastrun"] = t - 60;
            // The whole hysteresis key is replaced, so the record holds only this check's id.
            PERSIST->set_key("hysteresis", {{id, seeded}});
            Check c("load", "l", {{"enable_pager", "yes"}});
            c.severity = p.failing ? SEVERITY_CRITICAL : SEVERITY_NONE;
            c.compute_alert();
            c.compute_pager();
            return Outcome{PERSIST->get_key("hysteresis")[id], c.alert, c.pager};
        });
        record = o.record;
        EXPECT_EQ(record["duration_alert"], p.duration) << "pass " << pass_no;
        EXPECT_EQ(record["state"], p.state) << "pass " << pass_no;
        EXPECT_EQ(o.alert, p.alert) << "pass " << pass_no;
        // With enable_pager set, the pager goes with any alert other than ALERT_NONE, including
        // ALERT_DOWN.
        EXPECT_EQ(o.pager, p.alert != ALERT_NONE) << "pass " << pass_no;
        ++pass_no;
    }
}

// With no stored record the first failure alerts at once; a state other than "normal" counts as an
// alert, so a passing check reports ALERT_DOWN; and a check's own alert_delay of 10 overrides the
// global 600, so 11 seconds of failure already alert.
TEST_F(Engine, hysteresis_first_failure_alerts_at_once_and_odd_states_count_as_alert) {
    Check first("load", "a");
    first.severity = SEVERITY_ERROR;
    first.compute_alert();
    EXPECT_EQ(first.alert, ALERT_NEW);

    PERSIST->set_key("hysteresis", {{"nogroup.noenv.nonode.load.b", {{"state", "weird"}, {"lastrun", now()}}}});
    Check odd("load", "b");
    odd.severity = SEVERITY_NONE;
    odd.compute_alert();
    EXPECT_EQ(odd.alert, ALERT_DOWN);

    CONF["global"]["alert_delay"] = "600";
    Check delayed("load", "c", {{"alert_delay", 10}});
    PERSIST->set_key("hysteresis", {{"nogroup.noenv.nonode.load.c", {{"lastrun", now() - 11}}}});
    delayed.severity = SEVERITY_WARNING;
    delayed.compute_alert();
    EXPECT_EQ(delayed.alert, ALERT_NEW);
}

// The current time is stored only when a run is allowed: 60 seconds after the last run with a
// frequency of 300 is refused and leaves the stored time alone, 301 seconds is allowed; without a
// frequency every run is allowed, and a value that is not a number throws.
TEST_F(Engine, frequency_gate_stores_the_time_only_when_allowed) {
    const std::string id = "nogroup.noenv.nonode.load.f";
    Check c("load", "f", {{"frequency", 300}});
    EXPECT_TRUE(c.frequency());  // no stored time: always allowed
    long long stored = PERSIST->get_key("frequency")[id];
    EXPECT_NEAR(static_cast<double>(stored), static_cast<double>(now()), 2);

    const long long t = now();  // taken once: a tick between two readings must not matter
    PERSIST->set_key("frequency", {{id, t - 60}});
    EXPECT_FALSE(c.frequency());
    EXPECT_EQ(PERSIST->get_key("frequency")[id], t - 60);
    PERSIST->set_key("frequency", {{id, t - 301}});
    EXPECT_TRUE(c.frequency());

    Check none("load", "n");
    EXPECT_TRUE(none.frequency());
    Check bad("load", "b", {{"frequency", "often"}});
    EXPECT_THROW(bad.frequency(), std::exception);
}

// Detail lines show the prefixed item name, the value, the unit, the readable form in brackets
// when there is one and the description after " - "; the short and skipped lines pad the kind into
// a column, and the skipped one puts the check's name before its reason.
TEST_F(Engine, console_lines_have_their_exact_layout) {
    Check c("disk", "root");
    c.add_item(CheckItem("disk_free", 1500, "Free (Bytes)", "bytes"));
    c.add_item(CheckItem("disk_percent", 61.5, "", "%"));
    c.add_message("all good");
    testing::internal::CaptureStdout();
    c.print_to_cli_detail();
    c.print_to_cli_short();
    c.result_info = "must run as root";
    c.print_to_cli_skipped();
    std::string text = testing::internal::GetCapturedStdout();
    auto lines = hvk::test::lines_of(text);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "hvk_disk_free            1500 bytes  [1.5 KB] - Free (Bytes)");
    EXPECT_EQ(lines[1], "hvk_disk_percent         61.5 % ");
    EXPECT_EQ(lines[2], "\033[92mOK \033[0m : all good");
    EXPECT_EQ(lines[3], "\033[92mOK      \033[0m disk         all good");
    EXPECT_EQ(lines[4], "\033[97mSKIPPED\033[0m  disk         root must run as root");
}

// The percentage of passing checks is truncated, so 2 of 3 gives 66, and an empty report gives 100
// with severity NONE; the down check counts as passing here, yet its pager flag sets the report's
// pager.
TEST_F(Engine, report_counts_truncate_the_percentage) {
    Report r;
    for (int sev : {SEVERITY_NONE, SEVERITY_NONE, SEVERITY_WARNING}) {
        Check c("load", "x");
        c.severity = sev;
        r.add_check(c);
    }
    Check down("load", "d");
    down.alert = ALERT_DOWN;
    down.pager = true;
    r.add_check(down);
    testing::internal::CaptureStdout();
    r.print_line_summary();
    std::string text = strip_colours(testing::internal::GetCapturedStdout());
    EXPECT_NE(text.find(" : SEVERITY=WARNING - 3/4 OK (75 %) - 1 NOK : 0 criticial - 0 error - 1 warning - 0 notice."),
              std::string::npos)
        << text;
    EXPECT_TRUE(r.pager);
    EXPECT_EQ(r.severity, SEVERITY_WARNING);

    Report thirds;
    for (int sev : {SEVERITY_NONE, SEVERITY_NONE, SEVERITY_CRITICAL}) {
        Check c("load", "x");
        c.severity = sev;
        thirds.add_check(c);
    }
    testing::internal::CaptureStdout();
    thirds.print_line_summary();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("2/3 OK (66 %)"), std::string::npos);

    Report empty;
    testing::internal::CaptureStdout();
    empty.print_line_summary();
    std::string e = testing::internal::GetCapturedStdout();
    EXPECT_NE(e.find("SEVERITY=\033[97m\033[1mNONE\033[0m - 0/0 OK (100 %) - 0 NOK"), std::string::npos) << e;
}

TEST(StateFile, encoding_is_ascii_indented_and_has_no_final_newline) {
    json content = json::object();
    content["hvk_last_run"] = 1700000000;
    content["x"] = {{"f", 12.0}, {"t", "caf\xc3\xa9"}, {"e", json::object()}, {"l", json::array({1, 2})}};
    std::string text = encode_state(content);
    EXPECT_EQ(text,
              "{\n  \"hvk_last_run\": 1700000000,\n  \"x\": {\n    \"f\": 12.0,\n    \"t\": \"caf\\u00e9\",\n"
              "    \"e\": {},\n    \"l\": [\n      1,\n      2\n    ]\n  }\n}");
}

// A file that is missing, empty, broken or not a JSON object loads as an empty object; a good file
// keeps its key order.
TEST(StateFile, load_tolerates_missing_empty_broken_and_non_object_files) {
    TempDir dir;
    // Cleared so that no cron or persist flag is left from an earlier test.
    ARGS = json::object();
    struct Case {
        const char* name;
        const char* text;
        size_t keys;
    } cases[] = {{"missing.json", nullptr, 0}, {"empty.json", "", 0}, {"broken.json", "{\"a\": ", 0},
                 {"list.json", "[1, 2]", 0},   {"obj.json", "{}", 0},  {"good.json", "{\"b\": 1, \"a\": 2}", 2}};
    for (const auto& c : cases) {
        if (c.text) dir.write(c.name, c.text);
        Persist p(dir.file(c.name));
        EXPECT_TRUE(p.contents().is_object()) << c.name;
        EXPECT_EQ(p.contents().size(), c.keys) << c.name;
    }
    Persist good(dir.file("good.json"));
    EXPECT_EQ(good.contents().begin().key(), "b");  // file order kept
}

// save writes nothing until ARGS holds persist (or cron); then the file carries the old and new
// keys, has mode 0600, and no temporary file is left beside it.
TEST(StateFile, save_is_atomic_private_and_only_with_cron_or_persist) {
    TempDir dir;
    ARGS = json::object();
    dir.write("persist.json", "{\"old\": 1}");
    Persist p(dir.file("persist.json"));
    p.set_key("new", 2);
    p.save();
    EXPECT_EQ(dir.read("persist.json"), "{\"old\": 1}");
    ARGS["persist"] = true;
    p.save();
    EXPECT_EQ(dir.read("persist.json"), "{\n  \"old\": 1,\n  \"new\": 2\n}");
    struct stat st{};
    ASSERT_EQ(stat(dir.file("persist.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the state file is left beside it.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename(), "persist.json");
    // Clears ARGS again so the persist flag does not reach later tests.
    ARGS = json::object();
}
