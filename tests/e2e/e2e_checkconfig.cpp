// --checkconfig as a configuration test: one line per mistake, status 1 when
// anything is wrong; the shipped samples pass. Also the pass-time notes on
// unusable switches and unmatched --check names, and NO_COLOR.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "config/conf.hpp"
#include "engine/map.hpp"
#include "support.hpp"
#include "text_helpers.hpp"

using namespace hvk::test;
using json = nlohmann::ordered_json;

namespace {

const char* const GLOBAL = "global:\n  enable: yes\n";

// A documentation page with its commented-out keys put back: every key it shows.
json every_key_of(const std::string& page) {
    std::string conf = page;
    size_t out = conf.find("\n# output");
    if (out != std::string::npos) conf.erase(out);
    static const std::regex commented(R"(^(\s+)#\s?([a-z_0-9]+:))", std::regex::multiline);
    return hvk::parse_yaml(std::regex_replace(conf, commented, "$1$2"), "page");
}

}  // namespace

TEST(CheckConfig, each_mistake_gives_its_problem_line_and_status_1) {
    struct Case {
        const char* what;
        std::string conf;
        std::vector<std::string> args;
        std::string expected;  // after "<file>:"
    } cases[] = {
        {"misspelt key", std::string(GLOBAL) + "cpu:\n  c1:\n    treshold: 95\n", {},
         "conf.yml:5: section cpu, check c1, key treshold: unknown key treshold, did you mean threshold?"},
        {"unknown section", std::string(GLOBAL) + "dsik:\n  d1: {path: /, alert: 90}\n", {},
         "conf.yml:3: section dsik: unknown section dsik, did you mean disk?"},
        {"key at the wrong indentation", std::string(GLOBAL) + "cpu:\n  c1:\n  threshold: 95\n", {},
         "conf.yml:5: section cpu, check threshold: check threshold is not a map of keys (a key at the wrong "
         "indentation?)"},
        {"missing mandatory key", std::string(GLOBAL) + "disk:\n  d1:\n    path: /\n", {},
         "conf.yml:4: section disk, check d1: missing mandatory key alert"},
        {"unusable switch", std::string(GLOBAL) + "load:\n  l1:\n    enable: business hours\n", {},
         "conf.yml:5: section load, check l1, key enable: unusable time switch 'business hours' : the check will "
         "never run"},
        {"misspelt global key", "global:\n  enable: yes\n  enabel: yes\n", {},
         "conf.yml:3: section global, key enabel: unknown key enabel, did you mean enable?"},
        {"wrong kind", std::string(GLOBAL) + "cpu:\n  c1: {threshold: high}\n", {},
         "conf.yml:4: section cpu, check c1, key threshold: value high is not a number"},
        {"quoted flag", std::string(GLOBAL) + "cpu:\n  c1: {root_required: 'yes'}\n", {},
         "section cpu, check c1, key root_required: value yes is quoted or a number: it counts as off"},
        {"unknown severity", std::string(GLOBAL) + "cpu:\n  c1: {severity_max: critcal}\n", {},
         "key severity_max: unknown value critcal, did you mean critical?"},
        {"unknown folder target", std::string(GLOBAL) + "folder:\n  f1:\n    path: /tmp\n    target:\n      age_mx: 60\n",
         {}, "conf.yml:7: section folder, check f1, key target.age_mx: unknown entry age_mx, did you mean age_max?"},
        {"unknown metrology type", std::string(GLOBAL) + "metrology_servers:\n  g:\n    type: graylog_udp_gef\n", {},
         "conf.yml:5: section metrology_servers, server g, key type: unknown value graylog_udp_gef, did you mean "
         "graylog_udp_gelf?"},
        {"metrology key of another type", std::string(GLOBAL) + "metrology_servers:\n  g:\n    type: graylog_udp_gelf\n    url: http://127.0.0.1/\n",
         {}, "server g, key url: unknown key url"},
        {"unknown pager type", std::string(GLOBAL) + "pagers:\n  p:\n    type: slack\n    url: https://h.example.com/\n",
         {}, "conf.yml:5: section pagers, pager p, key type: unknown value slack"},
        {"pager without url", std::string(GLOBAL) + "pagers:\n  p:\n    type: teams\n", {},
         "conf.yml:4: section pagers, pager p: missing mandatory key url"},
        {"pager list entry naming no pager",
         std::string(GLOBAL) + "pagers:\n  teams1:\n    type: teams\n    url: https://h.example.com/\n",
         {"--pager", "temas1"}, "section pagers: unknown pager temas1, did you mean teams1? (--pager)"},
        {"mistake in an extra file", "global:\n  enable: yes\n  load_confd: yes\n", {},
         "conf.d/x.yml:3: section cpu, check c9, key threshhold: unknown key threshhold, did you mean threshold?"},
    };
    for (const auto& c : cases) {
        TempDir home;
        home.write("conf.yml", c.conf);
        if (std::string(c.what) == "mistake in an extra file") home.write("conf.d/x.yml", "cpu:\n  c9:\n    threshhold: 1\n");
        std::vector<std::string> args = {"--checkconfig"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run_hvk(args, home.path());
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
        auto lines = lines_of(r.out);
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_EQ(lines.back(), "config has 1 problem(s).") << c.what << "\n" << r.out;
        ASSERT_GE(lines.size(), 2u);
        const std::string& problem = lines[lines.size() - 2];
        EXPECT_TRUE(contains(problem, c.expected)) << c.what << "\n" << problem;
        EXPECT_TRUE(problem.rfind(home.path() + "/", 0) == 0) << c.what << ": names the file\n" << problem;
    }
}

TEST(CheckConfig, unreadable_master_file_fails_the_test) {
    TempDir home;
    RunResult missing = run_hvk({"--checkconfig"}, home.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.out, "Config file not found")) << missing.out;
    home.write("conf.yml", "global: [enable: yes\n");
    RunResult broken = run_hvk({"--checkconfig"}, home.path());
    EXPECT_EQ(broken.status, 1);
    // Other runs keep their statuses.
    EXPECT_EQ(run_hvk({"--short"}, home.path()).status, 0);
}

TEST(CheckConfig, security_warnings_keep_status_0) {
    struct Case {
        std::string conf;
        mode_t mode;
        std::string warning;  // "" when none is expected
    } cases[] = {
        {"global:\n  enable: yes\n  conf_url: http://127.0.0.1:1/conf/\n", 0600,
         "warning: section global, key conf_url: conf_url uses plain http"},
        {std::string(GLOBAL) + "metrology_servers:\n  es:\n    type: elastic_http_json\n    ssl_verify: no\n", 0600,
         "warning: section metrology_servers, server es, key ssl_verify: TLS verification is turned off"},
        {std::string(GLOBAL) + "url:\n  u:\n    url: https://h.example.com/\n    ssl_verify: off\n", 0600,
         "key ssl_verify: TLS verification is turned off"},
        {std::string(GLOBAL) + "mysql:\n  db: {}\nmetrology_servers:\n  es:\n    type: elastic_http_json\n    password: pw\n",
         0644, "warning: the file is readable by other users and holds a password, token or key"},
        {std::string(GLOBAL) + "metrology_servers:\n  es:\n    type: elastic_http_json\n    password: pw\n", 0600, ""},
    };
    for (const auto& c : cases) {
        TempDir home;
        home.write("conf.yml", c.conf);
        ::chmod(home.file("conf.yml").c_str(), c.mode);
        RunResult r = run_hvk({"--checkconfig"}, home.path(), {"NO_COLOR=1"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(lines_of(r.out).back(), "config OK.") << r.out;
        if (c.warning.empty()) EXPECT_FALSE(contains(r.out, "warning:")) << r.out;
        else EXPECT_TRUE(contains(r.out, c.warning)) << r.out;
        EXPECT_FALSE(contains(r.out, ": pw")) << "masked";
    }
}

TEST(CheckConfig, shipped_samples_and_every_documented_key_pass) {
    TempDir home;
    std::vector<std::pair<std::string, std::string>> files = {
        {"template", run_hvk({"--template"}, home.path()).out},
        {"examples", read_file(std::string(HVK_FIXTURES) + "/../../examples/conf.yml")},
    };
    ASSERT_FALSE(files[1].second.empty());

    // One configuration holding every key of every page.
    json all = json::object();
    all["global"] = every_key_of(run_hvk({"--doc", "global"}, home.path()).out)["global"];
    all["global"]["enable"] = true;
    all["metrology_servers"] = every_key_of(run_hvk({"--doc", "metrology"}, home.path()).out)["metrology_servers"];
    all["pagers"] = every_key_of(run_hvk({"--doc", "pager"}, home.path()).out)["pagers"];
    json module_page = every_key_of(run_hvk({"--doc", "module"}, home.path()).out);
    for (auto it = module_page.begin(); it != module_page.end(); ++it)
        if (it.key() != "global") all[it.key()] = *it;
    for (const auto& [module, entry] : hvk::GLOBAL_MODULE_MAP_DOC) {
        json page = every_key_of(run_hvk({"--doc", module}, home.path()).out);
        ASSERT_TRUE(page.contains(module)) << module;
        for (auto it = page[module].begin(); it != page[module].end(); ++it) all[module][it.key()] = *it;
    }
    files.push_back({"every key", all.dump(2)});  // JSON is YAML too

    for (const auto& [name, text] : files) {
        home.write("conf.yml", text);
        ::chmod(home.file("conf.yml").c_str(), 0600);
        RunResult r = run_hvk({"--checkconfig"}, home.path());
        EXPECT_EQ(r.status, 0) << name << "\n" << r.out;
        EXPECT_EQ(lines_of(r.out).back(), "config OK.") << name;
    }
}

TEST(CheckConfig, pass_names_unusable_switches_and_unmatched_check_names) {
    TempDir home;
    home.write("conf.yml", std::string(GLOBAL) + "load:\n  l1:\n    enable: business hours\n  l2: {}\n"
                                                 "memory:\n  m1: {}\n");
    RunResult dbg = run_hvk({"--short", "--debug", "load"}, home.path());
    EXPECT_TRUE(contains(dbg.out, "DEBUG : check load l1 never runs : enable business hours - unusable time switch "
                                  "'business hours'"))
        << dbg.out;

    struct Case {
        std::vector<std::string> args;
        bool note;
    } cases[] = {
        {{"--short", "--check", "nosuch"}, true},
        {{"--short", "load", "--check", "m1"}, true},  // m1 exists, but not in the selected module
        {{"--short", "--check", "l2"}, false},
        {{"--short", "--check", "l1"}, false},  // exists; dropped by its switch
    };
    for (const auto& c : cases) {
        RunResult r = run_hvk(c.args, home.path());
        EXPECT_EQ(r.status, 0);
        auto lines = lines_of(strip_colours(r.out));
        const std::string note = "No check named " + c.args.back() + " in the selected modules.";
        EXPECT_EQ(contains(r.out, note), c.note) << r.out;
        if (c.note) {
            // One line, then the summary as usual.
            auto at = std::find(lines.begin(), lines.end(), note);
            ASSERT_NE(at, lines.end());
            EXPECT_EQ(std::count(lines.begin(), lines.end(), note), 1);
            bool summary_after = false;
            for (auto it = at; it != lines.end(); ++it) summary_after = summary_after || contains(*it, "0/0 OK (100 %)");
            EXPECT_TRUE(summary_after) << r.out;
        }
    }
}

TEST(CheckConfig, no_color_writes_no_escape_byte) {
    TempDir home;
    home.write("conf.yml", std::string(GLOBAL) + "load:\n  l1: {}\nmemory:\n  m1: {threshold: 0}\n"
                                                 "swap:\n  s1: {}\n");
    for (const auto& args : {std::vector<std::string>{"--short"}, {}, {"--debug2"}}) {
        RunResult plain = run_hvk(args, home.path(), {"NO_COLOR=1"});
        EXPECT_EQ(plain.status, 0);
        EXPECT_FALSE(contains(plain.out, "\x1b")) << plain.out;
        EXPECT_TRUE(contains(plain.out, "CRITICAL")) << plain.out;
        // Without it the colours stay, and only they differ.
        RunResult coloured = run_hvk(args, home.path(), {"NO_COLOR="});
        EXPECT_TRUE(contains(coloured.out, "\x1b["));
        EXPECT_EQ(lines_of(strip_colours(coloured.out)).size(), lines_of(plain.out).size());
    }
}

// Cron never runs --checkconfig: every pass logs the same problems itself.
TEST(PassProblems, each_mistake_is_logged_by_every_pass) {
    struct Case {
        const char* what;
        std::string conf;
        std::string problem;  // after "Config problem : <home>/"
        std::string skipped;  // the check's skipped line, "" when none
    } cases[] = {
        {"misspelt threshold", std::string(GLOBAL) + "cpu:\n  c1:\n    thresold: 95\n",
         "conf.yml:6: section cpu, check c1, key thresold: unknown key thresold, did you mean threshold?", ""},
        {"misspelt module section", std::string(GLOBAL) + "memroy:\n  m1: {}\n",
         "conf.yml:4: section memroy: unknown section memroy, did you mean memory?", ""},
        {"misspelt check switch", std::string(GLOBAL) + "load:\n  l1:\n    enable: hrnage 08:00:00 20:00:00\n",
         "conf.yml:6: section load, check l1, key enable: unusable time switch 'hrnage 08:00:00 20:00:00' : the check "
         "will never run",
         "SKIPPED  load         l1 enable unreadable : unusable time switch 'hrnage 08:00:00 20:00:00'"},
        {"empty check switch", std::string(GLOBAL) + "load:\n  l1:\n    enable:\n",
         "conf.yml:6: section load, check l1, key enable: empty time switch : the check will never run",
         "SKIPPED  load         l1 enable unreadable : empty time switch"},
        {"misspelt pager switch", std::string(GLOBAL) + "load:\n  l1:\n    enable_pager: bussiness_hours\n",
         "conf.yml:6: section load, check l1, key enable_pager: unusable time switch 'bussiness_hours' : the check "
         "will never page",
         ""},
        {"empty global pager switch", "global:\n  enable: yes\n  enable_pager:\nload:\n  l1: {}\n",
         "conf.yml:4: section global, key enable_pager: empty time switch : no pager will ever be notified", ""},
    };
    for (const auto& c : cases) {
        TempDir home;
        // No start offset: the cron pass starts at once.
        home.write("conf.yml", "global:\n  start_offset: 0\n" + c.conf.substr(std::string("global:\n").size()));
        for (const auto& args : {std::vector<std::string>{"--short"}, {"--cron", "--nopersist"}}) {
            RunResult r = run_hvk(args, home.path(), {"NO_COLOR=1"});
            EXPECT_EQ(r.status, 0) << c.what;
            const std::string line = " : Config problem : " + home.path() + "/" + c.problem + "\n";
            EXPECT_EQ(count_of(r.out, line), 1u) << c.what << "\n" << r.out;
            // Before the report header, with the time stamp of every log line.
            EXPECT_LT(r.out.find(line), r.out.find(std::string(60, '-'))) << c.what;
            if (!c.skipped.empty()) {
                EXPECT_EQ(count_of(r.out, c.skipped + "\n"), 1u) << c.what << "\n" << r.out;
            }
        }
        // The same text as the configuration test.
        RunResult test = run_hvk({"--checkconfig"}, home.path());
        EXPECT_EQ(test.status, 1) << c.what;
        EXPECT_TRUE(contains(test.out, "\n" + home.path() + "/" + c.problem + "\n")) << c.what << "\n" << test.out;
    }
}

TEST(PassProblems, skipped_line_only_for_the_checks_the_pass_selects) {
    TempDir home;
    home.write("conf.yml", std::string(GLOBAL) + "load:\n  l1:\n    enable:\n  l2: {}\nmemory:\n  m1: {}\n");
    RunResult other_module = run_hvk({"--short", "memory"}, home.path(), {"NO_COLOR=1"});
    RunResult other_check = run_hvk({"--short", "--check", "l2"}, home.path(), {"NO_COLOR=1"});
    for (const auto& r : {other_module, other_check}) {
        EXPECT_FALSE(contains(r.out, "SKIPPED")) << r.out;
        EXPECT_EQ(count_of(r.out, "Config problem : "), 1u) << r.out;
    }
    // Interactive: the check's head, then its skipped line.
    RunResult detail = run_hvk({"--check", "l1"}, home.path(), {"NO_COLOR=1"});
    EXPECT_TRUE(contains(detail.out, "load l1\n" + std::string(66, '-') + "\nSKIPPED  load         l1 enable unreadable")) << detail.out;
}

TEST(PassProblems, ten_lines_then_a_count) {
    TempDir home;
    std::string conf = std::string(GLOBAL) + "cpu:\n  c1:\n";
    for (int i = 0; i < 13; ++i) conf += "    nokey" + std::to_string(i) + ": 1\n";
    home.write("conf.yml", conf);
    RunResult r = run_hvk({"--short"}, home.path(), {"NO_COLOR=1"});
    EXPECT_EQ(count_of(r.out, " : Config problem : " + home.path() + "/conf.yml:"), 10u) << r.out;
    EXPECT_TRUE(contains(r.out, "nokey9: unknown key nokey9")) << r.out;
    EXPECT_FALSE(contains(r.out, "nokey10: unknown key")) << r.out;
    EXPECT_EQ(count_of(r.out, " : Config problem : \u2026 and 3 more (hvk --checkconfig)\n"), 1u) << r.out;
}

TEST(PassProblems, valid_configuration_logs_nothing_new) {
    // Warnings (verification off, a file others can read) are the operator's
    // choice and stay with --checkconfig.
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\n  start_offset: 0\n"
                           "load:\n  l1: {enable: hrange 00:00:00 23:59:59, enable_pager: business_hours}\n"
                           "  l2: {enable: no}\n"
                           "url:\n  u:\n    url: https://127.0.0.1:1/\n    ssl_verify: off\n    enable: before 2000-01-01\n");
    ::chmod(home.file("conf.yml").c_str(), 0644);
    for (const auto& args : {std::vector<std::string>{"--short"}, {}, {"--cron", "--nopersist"}}) {
        RunResult r = run_hvk(args, home.path(), {"NO_COLOR=1"});
        EXPECT_FALSE(contains(r.out, "Config problem")) << r.out;
        EXPECT_FALSE(contains(r.out, "SKIPPED")) << r.out;
        EXPECT_FALSE(contains(r.out, "warning:")) << r.out;
        // The header is the pass's first line, as before.
        EXPECT_EQ(r.out.rfind(std::string(60, '-') + "\n", 0), 0u) << r.out;
    }
}

TEST(CheckConfig, pager_key_readable_by_others_warns) {
    TempDir home;
    home.write("conf.yml", std::string(GLOBAL) +
                               "pagers:\n  pd:\n    type: pagerduty\n    url: https://127.0.0.1:1/\n    key: abc123\n");
    for (mode_t mode : {0644, 0600}) {
        ::chmod(home.file("conf.yml").c_str(), mode);
        RunResult r = run_hvk({"--checkconfig"}, home.path(), {"NO_COLOR=1"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(contains(r.out, "warning: the file is readable by other users and holds a password, token or key"),
                  mode == 0644)
            << r.out;
        EXPECT_FALSE(contains(r.out, "abc123")) << "masked";
    }
}

TEST(CheckConfig, teams_card_and_template_placeholders_warn) {
    struct Case {
        std::string conf;
        std::string warning;  // "" when none is expected
    } cases[] = {
        {"pagers:\n  t:\n    type: teams\n    url: https://prod-12.westeurope.logic.azure.com/workflows/x\n",
         "warning: section pagers, pager t, key url: not an Office 365 connector address: a Workflows webhook needs "
         "card: adaptive and answers 202"},
        {"pagers:\n  t:\n    type: team_channel\n    url: https://contoso.webhook.office.com/webhookb2/x\n", ""},
        {"pagers:\n  t:\n    type: teams\n    url: https://outlook.office.com/webhook/x\n", ""},
        {"pagers:\n  t:\n    type: teams\n    card: adaptive\n    url: https://h.example.com/workflows/x\n", ""},
        {"pagers:\n  p:\n    type: pagerduty\n    url: https://events.pagerduty.com/v2/enqueue\n    key: ROUTING_KEY\n",
         "warning: section pagers, pager p, key key: placeholder of the template still in place (ROUTING_KEY)"},
        {"metrology_servers:\n  i:\n    type: influxdb\n    url: http://192.0.2.52:8086/write?db=hvk&u=USER&p=PASSWORD\n",
         "key url: placeholder of the template still in place (USER, PASSWORD)"},
        {"pagers:\n  p:\n    type: pagerduty\n    url: https://pagerduty-events.invalid/v2/enqueue\n    key: k\n",
         "warning: section pagers, pager p, key url: placeholder of the template still in place (pagerduty-events.invalid)"},
        {"metrology_servers:\n  e:\n    type: elastic_http_json\n    username: USERNAME\n    url: https://es.example.com/\n", ""},
    };
    for (const auto& c : cases) {
        TempDir home;
        home.write("conf.yml", std::string(GLOBAL) + c.conf);
        ::chmod(home.file("conf.yml").c_str(), 0600);
        RunResult r = run_hvk({"--checkconfig"}, home.path(), {"NO_COLOR=1"});
        EXPECT_EQ(r.status, 0) << r.out;
        if (c.warning.empty()) EXPECT_FALSE(contains(r.out, "warning:")) << r.out;
        else EXPECT_TRUE(contains(r.out, c.warning)) << r.out;
        // Warnings are the operator's call: a pass stays quiet about them.
        EXPECT_FALSE(contains(run_hvk({"--short"}, home.path()).out, "Config problem")) << c.conf;
    }
}

// The shipped first configuration: no problem, no warning, and a first pass
// in which every check measures. Only a busy machine may push cpu or load over
// their thresholds: that is a measurement, never a configuration failure.
TEST(Starter, first_pass_is_all_ok) {
    if (!can_isolate_network()) GTEST_SKIP() << "no private network namespace here (unshare not permitted)";
    TempDir home;
    home.write("conf.yml.new", read_file(std::string(HVK_FIXTURES) + "/../../examples/conf.yml.starter"));
    ::chmod(home.file("conf.yml.new").c_str(), 0600);
    RunResult test = run_hvk({"--conf", home.file("conf.yml.new"), "--checkconfig"}, home.path(), {"NO_COLOR=1"});
    EXPECT_EQ(test.status, 0) << test.out;
    EXPECT_EQ(lines_of(test.out).back(), "config OK.");
    EXPECT_FALSE(contains(test.out, "warning:")) << test.out;

    RunResult pass = run_hvk_isolated({"--conf", home.file("conf.yml.new"), "--short"}, home.path(), {"NO_COLOR=1"});
    ASSERT_EQ(pass.status, 0) << pass.out;
    EXPECT_FALSE(contains(pass.out, "Config problem")) << pass.out;
    std::vector<std::string> modules;
    for (const auto& line : lines_of(pass.out)) {
        if (line.size() < 22 || line[8] != ' ' || line.find(" : ") == 0) continue;
        const std::string label = line.substr(0, 8), module = line.substr(9, 12);
        if (label == "SKIPPED ") ADD_FAILURE() << line;
        if (label.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ ") != std::string::npos) continue;
        modules.push_back(module.substr(0, module.find(' ')));
        const bool busy = contains(line, "above threshold") && (module.rfind("cpu ", 0) == 0 || module.rfind("load ", 0) == 0);
        EXPECT_TRUE(label == "OK      " || busy) << line;
    }
    EXPECT_EQ(modules, (std::vector<std::string>{"boottime", "cpu", "disk", "load", "memory", "swap"})) << pass.out;
}
