// Documentation from the command line, and the template used as a configuration.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "support.hpp"
#include "text_helpers.hpp"

using namespace hvk::test;
using json = nlohmann::ordered_json;

namespace {


// Module sections of the template with their check names, in file order.
std::vector<std::pair<std::string, std::vector<std::string>>> template_checks(const std::string& text) {
    static const std::vector<std::string> not_modules = {"global", "metrology_servers", "pagers", "modules", "checks"};
    std::vector<std::pair<std::string, std::vector<std::string>>> found;
    YAML::Node t = YAML::Load(text);
    for (auto it = t.begin(); it != t.end(); ++it) {
        std::string section = it->first.as<std::string>();
        if (std::find(not_modules.begin(), not_modules.end(), section) != not_modules.end()) continue;
        std::vector<std::string> names;
        for (auto c = it->second.begin(); c != it->second.end(); ++c) names.push_back(c->first.as<std::string>());
        found.emplace_back(section, names);
    }
    return found;
}

}  // namespace

TEST(DocCommandLine, pages_need_no_configuration) {
    TempDir home;  // no conf.yml at all
    RunResult t = run_hvk({"--template"}, home.path());
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out.rfind("---\n", 0), 0u);
    RunResult d = run_hvk({"--doc", "template"}, home.path());
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.out, t.out);

    for (std::string name : {"global", "module", "timerange", "metrology", "metro", "pager", "pagers", "cert",
                             "load", "mysqldata", "sendfile"}) {
        RunResult r = run_hvk({"--doc=" + name}, home.path());
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_FALSE(contains(r.out, "Config file not found")) << name;
        EXPECT_FALSE(contains(r.out, "No DOC for")) << name;
        EXPECT_GT(lines_of(r.out).size(), 5u) << name;
    }
    EXPECT_EQ(run_hvk({"--doc", "metro"}, home.path()).out, run_hvk({"--doc", "metrology"}, home.path()).out);

    RunResult unknown = run_hvk({"--doc", "Global"}, home.path());
    EXPECT_EQ(unknown.status, 0);
    auto lines = lines_of(unknown.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "No DOC for Global");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "    hvk --doc DOC is available for the following DOC values:");
    EXPECT_EQ(lines[lines.size() - 2], "        send, sendfile");
    EXPECT_EQ(lines.back(), "        (cert is the short form of certificate)");
    // The page the operator asked for with "list" is this one, after the specified first line.
    EXPECT_EQ(run_hvk({"--doc", "list"}, home.path()).out, "No DOC for list\n" + unknown.out.substr(unknown.out.find('\n') + 1));
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "documentation writes no state";
}

TEST(DocTemplate, is_a_working_configuration) {
    TempDir home;
    std::string text = run_hvk({"--template"}, home.path()).out;
    home.write("template.yml", text);
    auto checks = template_checks(text);
    ASSERT_FALSE(checks.empty());

    // Every section loads and the merged tree prints as JSON.
    RunResult cfg = run_hvk({"--conf", home.file("template.yml"), "--checkconfig"}, home.path());
    EXPECT_EQ(cfg.status, 0);
    ASSERT_NE(cfg.out.rfind("config OK."), std::string::npos) << cfg.out;
    // Warning lines may stand between the tree and the verdict.
    auto end = cfg.out.rfind("\n}\n");
    ASSERT_NE(end, std::string::npos) << cfg.out;
    end += 2;
    auto start = cfg.out.find("{\n");
    ASSERT_LT(start, end) << cfg.out;
    json tree = json::parse(cfg.out.substr(start, end - start));
    for (const char* section : {"global", "metrology_servers", "pagers"})
        EXPECT_TRUE(tree[section].is_object() && !tree[section].empty()) << section;
    EXPECT_EQ(tree["metrology_servers"].size(), 4u);
    EXPECT_EQ(tree["pagers"].size(), 2u);
    for (const auto& [module, names] : checks) {
        ASSERT_TRUE(tree[module].is_object()) << module;
        std::vector<std::string> loaded;
        for (auto it = tree[module].begin(); it != tree[module].end(); ++it) loaded.push_back(it.key());
        EXPECT_EQ(loaded, names) << module;
    }

    // A pass over it ends normally: every check prints one line, run or
    // skipped, with a message. The template names private addresses, which
    // tests never probe: the pass runs in a namespace that holds only
    // loopback, so its network checks fail at once.
    if (!can_isolate_network()) GTEST_SKIP() << "no private network namespace here";
    RunResult pass = run_hvk_isolated({"--conf", home.file("template.yml"), "--short"}, home.path(), {}, "", 110);
    EXPECT_EQ(pass.status, 0);
    std::string out = strip_colours(pass.out);
    EXPECT_FALSE(contains(out, "Timed out")) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(" : SEVERITY=\\w+ - \\d+/\\d+ OK"))) << out;

    std::map<std::string, size_t> lines_per_module;
    size_t skipped = 0;
    std::regex check_line("^(CRITICAL|ERROR|WARNING|NOTICE|OK|SKIPPED) +([a-z]+) +(\\S.*)$");
    for (const auto& l : lines_of(out)) {
        std::smatch m;
        if (!std::regex_match(l, m, check_line)) continue;
        ++lines_per_module[m[2]];
        if (m[1] == "SKIPPED") ++skipped;
    }
    size_t total = 0;
    for (const auto& [module, names] : checks) {
        EXPECT_EQ(lines_per_module[module], names.size()) << module << "\n" << out;
        total += names.size();
    }
    // The summary counts the checks that ran, not the skipped ones.
    EXPECT_TRUE(contains(out, "/" + std::to_string(total - skipped) + " OK (")) << out;
}
