// The run sequence end to end: early exits, configuration, state file, time-out.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "text_helpers.hpp"
#include "test_metrology_receivers.hpp"

using namespace hvk::test;
using json = nlohmann::ordered_json;

namespace {

// The smallest configuration that enables the agent. Other configurations append lines indented by
// two spaces, which then land in the global section.
const char* const ENABLED = "global:\n  enable: yes\n";


// The JSON printed by --checkconfig: everything up to the line "}" that ends
// it (problem lines and the verdict follow).
json checkconfig_json(const std::string& out) {
    EXPECT_TRUE(out.find("config OK.") != std::string::npos || out.find("config has ") != std::string::npos) << out;
    // The last line holding "}" alone closes the tree. Adding 3 takes the end past that "}" and
    // its newline.
    auto pos = out.rfind("\n}\n");
    EXPECT_NE(pos, std::string::npos) << out;
    pos += 3;
    // Log and debug lines may come first: the tree starts at a line holding "{" alone.
    size_t start = out.rfind("\n{\n", pos);
    // With no "{" line after a newline, the output starts with the tree, so parsing begins at
    // offset 0. Otherwise parsing skips the newline before the "{".
    start = start == std::string::npos ? 0 : start + 1;
    return json::parse(out.substr(start, pos - start));
}

}  // namespace

TEST(RunSequence, early_exits_need_no_configuration) {
    TempDir home;
    RunResult v = run_hvk({"--version"}, home.path());
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "HVK - Velmoran Monitoring - Version 3.1 - 2023/04/23\n");

    // Unknown names are reported joined by commas, while the known module load is dropped from the
    // message. Exit status is 0.
    RunResult bad = run_hvk({"foo", "load", "bar"}, home.path());
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(bad.out, "ERR - Unknow module(s)  : foo,bar\n");

    RunResult missing = run_hvk({"--listmodules"}, home.path());
    EXPECT_EQ(missing.status, 0);
    // Without conf.yml, --listmodules prints one line naming the missing path, and no state file
    // is created.
    EXPECT_TRUE(contains(missing.out, " : Config file not found : " + home.file("conf.yml"))) << missing.out;
    EXPECT_EQ(lines_of(missing.out).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(home.file("persist.json")));
}

TEST(RunSequence, global_switch_off_ends_the_pass_before_anything_else) {
    TempDir home;
    // This configuration has no enable key in global, which turns the agent off.
    home.write("conf.yml", "load:\n  l1: {}\n");
    // Even --persist saves nothing when the agent is off.
    for (auto args : {std::vector<std::string>{"--persist"}, {"--listmodules", "--nopersist"}}) {
        RunResult r = run_hvk(args, home.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
        EXPECT_TRUE(contains(r.out, " : HVK globally disabled by conf")) << r.out;
    }
    // A configuration test validates whatever the switch says, and says the agent is off.
    RunResult check = run_hvk({"--checkconfig"}, home.path());
    EXPECT_EQ(check.status, 0);
    EXPECT_TRUE(contains(check.out, "warning: section global: no enable key")) << check.out;
    EXPECT_TRUE(contains(check.out, "\nconfig OK.\n")) << check.out;
    EXPECT_FALSE(std::filesystem::exists(home.file("persist.json")));
}

TEST(RunSequence, first_early_exit_wins_and_listmodules_keeps_registry_order) {
    TempDir home;
    home.write("conf.yml", ENABLED);
    RunResult both = run_hvk({"--version", "--checkconfig"}, home.path());
    // --version comes first, so only its one line is printed.
    EXPECT_EQ(lines_of(both.out).size(), 1u);

    RunResult list = run_hvk({"--listmodules", "--checkconfig"}, home.path());
    // --checkconfig still answers when --listmodules comes before it, so this precedence does not
    // follow argument order.
    EXPECT_TRUE(contains(list.out, "config OK."));
    EXPECT_FALSE(contains(list.out, "Available modules"));

    RunResult mods = run_hvk({"--listmodules"}, home.path());
    auto lines = lines_of(mods.out);
    // A header line and 18 modules, in the registry's order rather than alphabetical order.
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_EQ(lines[0], "Available modules: ");
    EXPECT_EQ(lines[1], "  -  boottime");
    EXPECT_EQ(lines[3], "  -  cpu");
    EXPECT_EQ(lines[4], "  -  cert");
    EXPECT_EQ(lines[18], "  -  url");
}

TEST(RunSequence, checkconfig_prints_the_merged_tree_with_secrets_masked) {
    TempDir home;
    home.write("conf.yml",
               "global:\n  enable: yes\n  load_confd: 'false'\n  name: caf\xc3\xa9\n"
               "cpu:\n  c1: {threshold: 50}\n"
               "mysql:\n  db: {password: hunter2, url: 'http://u:pw@h/?token=t'}\n"
               "extra: [1, 2]\n");
    // load_confd is the quoted string 'false', yet conf.d/a.yml is merged: c2 is added and c1 gets
    // threshold 90. The enable: no in conf.d does not turn global off.
    home.write("conf.d/a.yml", "cpu:\n  c2: {}\n  c1: {threshold: 90}\nglobal:\n  enable: no\n");
    RunResult r = run_hvk({"--checkconfig"}, home.path());
    // The unknown keys and section are problems: the tree is still printed whole.
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "config has 4 problem(s).")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"name\": \"caf\\u00e9\"")) << r.out;
    // The password and the credentials in the URL are masked.
    EXPECT_FALSE(contains(r.out, "hunter2"));
    EXPECT_FALSE(contains(r.out, ":pw@"));
    json tree = checkconfig_json(r.out);
    EXPECT_EQ(tree["global"]["enable"], true);
    EXPECT_EQ(tree["cpu"]["c1"]["threshold"], 90);
    EXPECT_TRUE(tree["cpu"].contains("c2"));
    EXPECT_EQ(tree["extra"], json::array({1, 2}));
    EXPECT_EQ(tree["__config_file"], home.file("conf.yml"));
    std::vector<std::string> keys;
    for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
    // The configuration's sections come first in file order (global, cpu, mysql, extra), then
    // __config_file and modules.
    EXPECT_EQ(keys[0], "global");
    EXPECT_EQ(keys[4], "__config_file");
    EXPECT_EQ(keys[5], "modules");
}

TEST(RunSequence, bad_master_file_is_reported_and_bad_extra_file_skipped) {
    TempDir home;
    // The flow map is never closed, so parsing fails and the error names the file and a line.
    home.write("conf.yml", "global: {enable: yes\n");
    RunResult r = run_hvk({"--checkconfig"}, home.path());
    EXPECT_EQ(r.status, 1);  // a configuration test that cannot read its file fails
    EXPECT_TRUE(contains(r.out, "Config file error : " + home.file("conf.yml") + " line")) << r.out;

    home.write("conf.yml", "global:\n  enable: yes\n  load_confd: yes\ncpu: ~\n");
    home.write("conf.d/bad.yml", "- a list\n");
    home.write("conf.d/good.yml", "load:\n  l: {}\n");
    RunResult r2 = run_hvk({"--checkconfig"}, home.path());
    // A conf.d file whose top level is a list is reported and skipped. good.yml is still merged,
    // but the problem makes the exit status 1.
    EXPECT_TRUE(contains(r2.out, "bad.yml : the top level is not a map")) << r2.out;
    EXPECT_EQ(r2.status, 1);
    json tree = checkconfig_json(r2.out);
    EXPECT_TRUE(tree["load"].contains("l"));
}

TEST(RunSequence, pass_without_checks_prints_header_and_summary_and_saves_last_run) {
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\n  hvk_group: web\n  start_offset: 0\nload: ~\ncpu: [1]\n");
    RunResult r = run_hvk({"--cron"}, home.path());
    ASSERT_EQ(r.status, 0);
    std::string plain = strip_colours(r.out);
    auto lines = lines_of(plain);
    ASSERT_GE(lines.size(), 6u);
    // The section that is no map is a configuration problem: logged first, then the pass as before.
    EXPECT_TRUE(contains(lines[0], " : Config problem : " + home.file("conf.yml") +
                                       ":6: section cpu: section cpu is not a map of checks"))
        << lines[0];
    // After the problem line, the pass prints a rule of 60 dashes and then its start line.
    EXPECT_EQ(lines[1], std::string(60, '-'));
    EXPECT_TRUE(contains(lines[2], " : Starting ..."));
    // With no checks, the severity is NONE and the counts are 0/0, reported as 100 %.
    EXPECT_TRUE(contains(plain, "SEVERITY=NONE - 0/0 OK (100 %) - 0 NOK : 0 criticial - 0 error - 0 warning - 0 notice."));
    json state = json::parse(home.read("persist.json"));
    EXPECT_TRUE(state.contains("hvk_last_run"));

    RunResult hand = run_hvk({}, home.path());
    auto hl = lines_of(strip_colours(hand.out));
    ASSERT_GE(hl.size(), 7u);
    EXPECT_TRUE(contains(hl[0], " : Config problem : ")) << hl[0];
    // A run by hand prints a header block. The node defaults to nonode when hvk_node is not set.
    EXPECT_EQ(hl[2], "HVK - Velmoran Monitoring - Version 3.1 - 2023/04/23");
    EXPECT_EQ(hl[4], "hvk_group      :  web");
    EXPECT_EQ(hl[5], "hvk_node       :  nonode");
    EXPECT_EQ(hl[6], "config file    :  " + home.file("conf.yml"));
}

TEST(RunSequence, hand_runs_leave_the_state_file_unchanged_and_nopersist_starts_empty) {
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\n");
    const std::string seeded = "{\n  \"keep\": {\"caf\\u00e9\": 1.50}\n}\n";
    home.write("persist.json", seeded);
    // Without --persist, a run by hand leaves the file byte for byte as it was.
    RunResult r = run_hvk({"--debug"}, home.path());
    EXPECT_TRUE(contains(r.out, "DEBUG : Persist: save disabled"));
    EXPECT_EQ(home.read("persist.json"), seeded);

    run_hvk({"--persist"}, home.path());
    std::string saved = home.read("persist.json");
    EXPECT_TRUE(contains(saved, "\"keep\": {\n    \"caf\\u00e9\": 1.5\n  },\n  \"hvk_last_run\": "));
    // The saved file does not end with a newline.
    EXPECT_NE(saved.back(), '\n');

    // With --nopersist the pass starts from an empty state, so keep is lost while the new last run
    // is saved.
    run_hvk({"--persist", "--nopersist"}, home.path());
    json state = json::parse(home.read("persist.json"));
    EXPECT_FALSE(state.contains("keep"));
    EXPECT_TRUE(state.contains("hvk_last_run"));
}

TEST(RunSequence, time_limit_ends_a_pass_held_past_it_with_status_0_and_no_save) {
    TempDir home;
    // A port that accepts connections and never answers, so the pager's send lasts past the time
    // limit.
    SilentPort teams;
    // The cpu check measures for two seconds, longer than the limit: it is cut
    // where the pass keeps the rest of its time for the pagers and the save.
    // What can still reach the limit is what follows the checks: here a
    // pager that never answers.
    json state = json::object();
    state["hysteresis"]["nogroup.noenv.nonode.disk.d1"] = {
        {"lastrun", static_cast<long long>(std::time(nullptr)) - 200}, {"duration_alert", 0}, {"state", "normal"}};
    const std::string old_state = state.dump(2);
    home.write("persist.json", old_state);
    home.write("conf.yml", "global:\n  enable: yes\n  enable_pager: yes\n  max_execution_time: 1\n"
                           "cpu:\n  slow: {}\ndisk:\n  d1:\n    enable_pager: yes\nload:\n  after: {}\n"
                           "pagers:\n  t:\n    type: teams\n    url: " + teams.url("/hook") + "\n");
    // max_execution_time 1 is shorter than the cpu measurement, and the pager hangs after the
    // checks.
    RunResult r = run_hvk({"--persist", "--short", "--pager_enable"}, home.path(), NO_PROXY_ENV);
    EXPECT_EQ(r.status, 0);
    auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Timed out ! (max_execution_time)");
    EXPECT_TRUE(contains(r.out, "cpu check slow not run: pass time exhausted")) << r.out;
    // Header and summary written once before the alarm, nothing repeated after it.
    int rules = 0, summaries = 0;
    for (const auto& l : lines) {
        rules += l == std::string(60, '-');
        summaries += contains(l, "SEVERITY=");
    }
    // The two rules are the header's and the summary's; the one summary line shows nothing was
    // printed again after the alarm.
    EXPECT_EQ(rules, 2);
    EXPECT_EQ(summaries, 1);
    // The timed-out pass leaves the seeded state file untouched.
    EXPECT_EQ(home.read("persist.json"), old_state);
}

// A local HTTP server that serves a remote configuration. It records each request, with group and
// node rebuilt as a query, and answers with body and status, which the tests can change between
// runs.
class RemoteConf : public ::testing::Test {
protected:
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string body = "cpu:\n  remote_cpu: {threshold: 99}\nglobal:\n  enable: no\n";
    int status = 200;
    std::vector<std::string> paths;
    // Guards paths, which the handler appends to on the server's threads while the test reads it.
    std::mutex mu;

    void SetUp() override {
        server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu);
            std::string q = req.path;
            if (!req.params.empty()) {
                q += "?group=" + req.get_param_value("group") + "&node=" + req.get_param_value("node");
            }
            paths.push_back(q);
            res.status = status;
            res.set_content(body, "text/plain");
        });
        // Binds an ephemeral port on loopback before listening, so port is known before the thread
        // starts.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // Waits up to about 2 s for the server to run, so the first request is not refused.
        for (int i = 0; i < 2000 && !server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TearDown() override {
        server.stop();
        // Closing the open connections lets listen return, so join does not hang on a keep-alive
        // client.
        close_server_connections(port);
        thread.join();
    }
    std::string conf(const std::string& url_tail) {
        // Adds group, node and conf_url to the enabled global section. The URL tail decides how
        // the request path is built.
        return std::string(ENABLED) + "  hvk_group: web\n  hvk_node: vm1\n  conf_url: http://127.0.0.1:" +
               std::to_string(port) + url_tail + "\n";
    }
};

TEST_F(RemoteConf, merges_module_sections_and_caches_them_for_a_day) {
    TempDir home;
    home.write("conf.yml", conf("/conf/txt/"));
    // Empties the proxy variables, so the binary reaches the loopback server directly.
    const std::vector<std::string> no_proxy = {"http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY="};
    RunResult r = run_hvk({"--checkconfig", "--persist", "--debug"}, home.path(), no_proxy);
    ASSERT_EQ(r.status, 0);
    // A conf_url ending in "/" gets <group>_<node>.txt appended, plus group and node as query
    // parameters.
    EXPECT_TRUE(contains(r.out, "Remote config URL :  http://127.0.0.1:" + std::to_string(port) +
                                    "/conf/txt/web_vm1.txt?group=web&node=vm1"))
        << r.out;
    {
        std::lock_guard<std::mutex> lock(mu);
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_EQ(paths[0], "/conf/txt/web_vm1.txt?group=web&node=vm1");
    }
    json tree = checkconfig_json(r.out);
    EXPECT_EQ(tree["cpu"]["remote_cpu"]["threshold"], 99);
    // The remote cpu section is merged, but the remote global enable: no does not turn the agent
    // off.
    EXPECT_EQ(tree["global"]["enable"], true);
    json state = json::parse(home.read("persist.json"));
    // --persist saves the fetched sections as a cache in the state file.
    EXPECT_EQ(state["remote_conf_cache"]["cpu"]["remote_cpu"]["threshold"], 99);

    // Server answers 500: the cache stands in.
    status = 500;
    RunResult cached = run_hvk({"--checkconfig", "--debug"}, home.path(), no_proxy);
    // The failed fetch is logged, and the cached sections are used instead.
    EXPECT_TRUE(contains(cached.out, "DEBUG : Load remote conf failed : 500")) << cached.out;
    EXPECT_TRUE(checkconfig_json(cached.out)["cpu"].contains("remote_cpu"));

    // A cache older than a day is dropped.
    state["remote_conf_cache_age"] = state["remote_conf_cache_age"].get<long long>() - 86401;
    home.write("persist.json", state.dump());
    RunResult stale = run_hvk({"--checkconfig"}, home.path(), no_proxy);
    EXPECT_FALSE(checkconfig_json(stale.out)["cpu"].contains("remote_cpu"));
}

TEST_F(RemoteConf, unusable_answers_and_dead_servers_fall_back_to_the_files) {
    TempDir home;
    const std::vector<std::string> no_proxy = {"http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY="};
    home.write("conf.yml", conf("/plain"));
    // A body that is not a YAML map adds nothing, so cpu stays an empty map.
    body = "just a text";
    RunResult r = run_hvk({"--checkconfig"}, home.path(), no_proxy);
    EXPECT_EQ(checkconfig_json(r.out)["cpu"], json::object());
    {
        std::lock_guard<std::mutex> lock(mu);
        // A URL not ending in "/" is requested as it is, with only the query added.
        EXPECT_EQ(paths.back(), "/plain?group=web&node=vm1");
    }

    RefusedPort refused;
    home.write("conf.yml", std::string(ENABLED) + "  conf_url: " + refused.url() + "\n");
    RunResult dead = run_hvk({"--checkconfig"}, home.path(), no_proxy);
    EXPECT_TRUE(contains(dead.out, " : Load remote conf failed (network) : ")) << dead.out;
    // A refused connection is logged as a network failure, and the local files alone still make a
    // valid configuration.
    EXPECT_TRUE(contains(dead.out, "config OK."));
}
