// Edges of the input and of the pass: time limits past any sane value,
// duplicate keys, very large maps, files that are not regular, links planted
// by another user, secrets in URLs, and a pass whose metrology is slow.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "slow_peers.hpp"
#include "support.hpp"
#include "test_metrology_receivers.hpp"

using namespace hvk::test;
using json = nlohmann::ordered_json;

namespace {

using Clock = std::chrono::steady_clock;

// Seconds elapsed since t, as a double. The steady clock is used so that a change of the wall
// clock during a run cannot stretch or shrink the bounds the tests check.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Substring test. An empty what is always found, because std::string::find of an empty string
// returns 0.
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Returns the first line of text that contains what, or "" when no line does. Callers compare the
// result with "" to check that a line exists. A missing line makes later prefix checks fail,
// because "".rfind(x, 0) is npos.
std::string line_with(const std::string& text, const std::string& what) {
    for (const auto& line : lines_of(text))
        if (has(line, what)) return line;
    return "";
}

// A single environment assignment that points the binary at the fixture copy of /proc, passed as
// an extra environment entry.
std::string host_proc() { return "HVK_PROC_ROOT=" + std::string(HVK_FIXTURES) + "/proc-host4"; }

// A /proc copy whose loadavg is a FIFO: the load check blocks in its read.
struct StuckProc {
    // Owns the copied tree, so the FIFO lives exactly as long as the StuckProc object.
    TempDir dir;
    // Every entry except loadavg is copied. loadavg becomes a FIFO with no writer, so opening and
    // reading it blocks until the check is cut off.
    StuckProc() {
        const std::string src = std::string(HVK_FIXTURES) + "/proc-host4";
        for (const auto& e : std::filesystem::directory_iterator(src))
            if (e.path().filename() != "loadavg") std::filesystem::copy_file(e.path(), dir.file(e.path().filename()));
        ::mkfifo(dir.file("loadavg").c_str(), 0600);
    }
    // Environment for run_hvk that sends every /proc read to this copy.
    std::vector<std::string> env() const { return {"HVK_PROC_ROOT=" + dir.path()}; }
};

}  // namespace

// ---------------------------------------------------------------------------
// Time limits past the largest one honoured

TEST(TimeLimits, a_huge_or_infinite_check_time_limit_is_cut_to_the_cap_not_wrapped) {
    // Three values past the cap: one above 32 bits, YAML's infinity, and a double far beyond any
    // integer range. Each gets a fresh home, so no run sees another's files.
    for (const char* limit : {"10000000000", ".inf", "1e300"}) {
        TempDir home;
        // The limit is set globally, which memory inherits, and per check on swap, so both paths
        // of the clamp are exercised.
        home.write("conf.yml", std::string("global:\n  enable: yes\n  check_time_limit: ") + limit +
                                   "\nmemory:\n  mem: {}\nswap:\n  sw:\n    check_time_limit: " + limit + "\n");
        RunResult r = run_hvk({"--short"}, home.path(), {host_proc()}, "", 60);
        std::string out = strip_colours(r.out);
        // If the limit wrapped to a tiny or negative value, even these fast checks would report a
        // time-out.
        EXPECT_FALSE(has(out, "timed out")) << limit << "\n" << out;
        EXPECT_NE(line_with(out, "memory "), "") << out;
        EXPECT_NE(line_with(out, "swap "), "") << out;
    }
}

// 4294967297 is 2^32 + 1; cut to 32 bits it becomes 1. With a 1 s pass limit, the pass would end
// before the stuck check's 2 s limit fired, and the max_execution_time message would appear.
TEST(TimeLimits, a_max_execution_time_past_32_bits_does_not_wrap_to_one_second) {
    StuckProc proc;
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\n  max_execution_time: 4294967297\n  check_time_limit: 2\n"
                           "load:\n  stuck: {}\n");
    Clock::time_point start = Clock::now();
    RunResult r = run_hvk({"--short"}, home.path(), proc.env(), "", 60);
    std::string out = strip_colours(r.out);
    EXPECT_FALSE(has(out, "Timed out ! (max_execution_time)")) << out;
    EXPECT_TRUE(has(out, "load check stuck timed out after 2 s")) << out;
    // Loose bound on the run: the 2 s check limit and a clean exit, far below any wrapped or huge
    // limit.
    EXPECT_LT(since(start), 10.0);
}

TEST(TimeLimits, checkconfig_reports_the_clamped_values) {
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\n  max_execution_time: 4294967297\n  check_time_limit: .inf\n"
                           "load:\n  l1:\n    check_time_limit: 10000000000\n");
    RunResult r = run_hvk({"--checkconfig"}, home.path());
    std::string out = strip_colours(r.out);
    EXPECT_EQ(r.status, 0) << out;
    EXPECT_TRUE(has(out, "conf.yml:3: warning: section global, key max_execution_time: value 4294967297 is above the "
                         "largest limit : 3600 is used")) << out;
    // YAML .inf is reported as "inf".
    EXPECT_TRUE(has(out, "conf.yml:4: warning: section global, key check_time_limit: value inf is above the largest "
                         "limit : 3600 is used")) << out;
    EXPECT_TRUE(has(out, "conf.yml:7: warning: section load, check l1, key check_time_limit: value 10000000000 is "
                         "above the largest limit : 3600 is used")) << out;
    EXPECT_TRUE(has(out, "config OK.")) << out;
}

// ---------------------------------------------------------------------------
// A key written twice in one map

TEST(DuplicateKeys, checkconfig_names_both_lines_and_fails) {
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\n  enable_pager: yes\nload:\n  l1: {}\n  l1: {}\n"
                           "global:\n  enable: yes\n");
    RunResult r = run_hvk({"--checkconfig"}, home.path());
    std::string out = strip_colours(r.out);
    // Unlike the clamp warnings, duplicates make --checkconfig fail with status 1.
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_TRUE(has(out, home.file("conf.yml") + ":7: duplicate key global (first at line 1) : the later one "
                                                 "replaces the earlier one")) << out;
    EXPECT_TRUE(has(out, home.file("conf.yml") + ":6: duplicate key load.l1 (first at line 5)")) << out;
    EXPECT_FALSE(has(out, "config OK.")) << out;
    // The later section stands, at the first one's place, as before.
    json printed = json::parse(out.substr(0, out.find("\n}\n") + 3));
    // ordered_json keeps the printed order, so begin() is the section printed first.
    EXPECT_EQ(printed.begin().key(), "global");
    // Only the second global, which has no enable_pager, survives.
    EXPECT_FALSE(printed["global"].contains("enable_pager"));
}

// ---------------------------------------------------------------------------
// A very large map loads in linear time, in file order, later duplicates
// replacing earlier values at their place. Before, each key cost a search of
// the keys before it: 60,000 keys took 40 s here, so the bound is loose.

TEST(LargeMaps, sixty_thousand_keys_load_in_order_within_seconds) {
    const int n = 60000;
    std::string text = "global:\n  enable: yes\nmodules:\n";
    // Keys go in descending order, k59999 first and k0 last, so file order differs from sorted
    // order. The extra k7 line is a duplicate.
    for (int i = n - 1; i >= 0; --i) text += "  k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    text += "  k7: seven\n";
    TempDir home;
    home.write("conf.yml", text);
    Clock::time_point start = Clock::now();
    RunResult r = run_hvk({"--checkconfig"}, home.path(), {}, "", 30);
    // The 20 s bound is checked on its own, apart from the 30 s given to the run.
    EXPECT_LT(since(start), 20.0);
    ASSERT_EQ(r.status, 1) << r.out.substr(0, 2000);  // the duplicate k7
    // The printed tree is read into a sorted map, with the keys' order taken
    // as they come: an ordered tree would cost this test the search per key
    // that the loader no longer makes.
    std::vector<std::string> keys;
    std::string section;
    nlohmann::json::parser_callback_t in_order = [&](int depth, nlohmann::json::parse_event_t event,
                                                     nlohmann::json& parsed) {
        // Returning true for every event keeps all values in the parsed tree. Only key events are
        // recorded.
        if (event != nlohmann::json::parse_event_t::key) return true;
        // In nlohmann's parser callback, keys of the top-level object arrive at depth 1 and keys
        // of a section at depth 2. The current section name decides whether a depth-2 key belongs
        // to modules.
        if (depth == 1) section = parsed.get<std::string>();
        else if (depth == 2 && section == "modules") keys.push_back(parsed.get<std::string>());
        return true;
    };
    // Plain nlohmann::json stores objects in a sorted std::map, so m loses file order. The keys
    // vector holds that order instead.
    nlohmann::json printed = nlohmann::json::parse(r.out.substr(0, r.out.find("\n}\n") + 3), in_order);
    const nlohmann::json& m = printed["modules"];
    // The duplicate k7 adds no member: the count stays at n = 60000.
    ASSERT_EQ(m.size(), static_cast<size_t>(n));
    ASSERT_EQ(keys.size(), static_cast<size_t>(n));
    EXPECT_EQ(keys.front(), "k59999");
    EXPECT_EQ(keys.back(), "k0");
    // Index j holds k(59999 − j), so k7 sits at j = 59992, which is n − 1 − 7. The duplicate did
    // not move it to the end.
    EXPECT_EQ(keys[n - 1 - 7], "k7");
    // The later value "seven" replaced 7. Untouched keys such as k8 keep their integer value.
    EXPECT_EQ(m["k7"], "seven");
    EXPECT_EQ(m["k8"], 8);
}

// ---------------------------------------------------------------------------
// Files that are not regular: a FIFO must not hold the pass, a device must
// not be read to the end of the memory.

TEST(NotRegular, a_fifo_conf_yml_ends_the_pass_at_once_with_its_reason) {
    TempDir home;
    // A FIFO with no writer: reading it would block indefinitely.
    ASSERT_EQ(::mkfifo(home.file("conf.yml").c_str(), 0600), 0);
    Clock::time_point start = Clock::now();
    RunResult r = run_hvk({"--short"}, home.path(), {}, "", 10);
    EXPECT_LT(since(start), 5.0);
    // A configuration error still ends the pass with status 0. The reason is printed instead.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "Config file error : " + home.file("conf.yml") + " : not a regular file")) << r.out;
}

TEST(NotRegular, files_a_module_reads_must_be_regular_and_are_never_waited_for) {
    TempDir home;
    ASSERT_EQ(::mkfifo(home.file("fifo").c_str(), 0600), 0);
    // The link's target is a character device. The test expects the type to be judged on what the
    // link points to, not on the link itself.
    ASSERT_EQ(::symlink("/dev/zero", home.file("zero").c_str()), 0);
    // check_time_limit 3 is below the 5 s bound, so a module that waited on the FIFO and then
    // timed out would still break both the bound and the "timed out" check.
    home.write("conf.yml", "global:\n  enable: yes\n  check_time_limit: 3\n"
                           "sendfile:\n  from_fifo:\n    jsonfile: " + home.file("fifo") + "\n"
                           "  from_zero:\n    jsonfile: " + home.file("zero") + "\n"
                           "mysql:\n  db:\n    defaults_file: " + home.file("fifo") + "\n"
                           "mysqldata:\n  q:\n    defaults_file: " + home.file("zero") + "\n    query: select 1\n");
    Clock::time_point start = Clock::now();
    RunResult r = run_hvk({"--short", "--debug"}, home.path(), {}, "", 30);
    std::string out = strip_colours(r.out);
    EXPECT_LT(since(start), 5.0) << out;
    EXPECT_FALSE(has(out, "timed out")) << out;
    // Both sendfile sources yield zero lines or events rather than a partial read.
    EXPECT_TRUE(has(out, home.file("fifo") + " - 0 lines/events")) << out;
    EXPECT_TRUE(has(out, home.file("zero") + " - 0 lines/events")) << out;
    EXPECT_TRUE(has(out, "sendfile - couldn't read file " + home.file("fifo") + " - not a regular file")) << out;
    EXPECT_TRUE(has(out, "sendfile - couldn't read file " + home.file("zero") + " - not a regular file")) << out;
    EXPECT_TRUE(has(out, "mysql - can't connect with conf " + home.file("fifo"))) << out;
    EXPECT_TRUE(has(out, "mysql - can't connect with conf " + home.file("zero"))) << out;
    // Comes from the mysqldata check, whose defaults_file is the /dev/zero link.
    EXPECT_TRUE(has(out, "option file not readable: not a regular file")) << out;
}

// ---------------------------------------------------------------------------
// As root, a link that another user planted where root reads a file is not
// followed, unless that user owns the directory (the kernel's
// protected-symlinks rule); the log says why.

namespace {

struct Planted {
    TempDir base;
    // A world-writable directory gets its sticky bit from chmod, because mkdir's mode is filtered
    // by the umask.
    std::string shared;  // root's, writable by all, sticky: like /tmp
    std::string own;     // nobody's own directory
    std::string secret;  // readable by root only
    // Stays 0 when getpwnam finds no nobody; the test then skips.
    uid_t nobody = 0;
    gid_t nogroup = 0;
    Planted() {
        const passwd* pw = ::getpwnam("nobody");
        if (pw) nobody = pw->pw_uid, nogroup = pw->pw_gid;
        ::chmod(base.path().c_str(), 0755);
        shared = base.file("shared");
        own = base.file("own");
        ::mkdir(shared.c_str(), 0755);
        ::chmod(shared.c_str(), 01777);
        ::mkdir(own.c_str(), 0755);
        // Without a directory owned by nobody, the owner case cannot be built. The empty own makes
        // the test skip.
        if (::chown(own.c_str(), nobody, nogroup) != 0) own.clear();
        secret = base.file("secret.json");
        // One JSON record, so a followed link gives "1 lines/events". Mode 0600 keeps it readable
        // by root only.
        base.write("secret.json", R"([{"password": "root-only-words"}])");
        ::chmod(secret.c_str(), 0600);
    }
    // A link to the secret in dir, owned by owner.
    std::string link(const std::string& dir, const std::string& name, uid_t owner, gid_t group) const {
        std::string path = dir + "/" + name;
        // lchown changes the owner of the link itself, not of the secret. Either failure yields
        // "", which the test asserts against.
        if (::symlink(secret.c_str(), path.c_str()) != 0 || ::lchown(path.c_str(), owner, group) != 0) return "";
        return path;
    }
};

}  // namespace

TEST(PlantedLinks, root_does_not_follow_a_link_of_another_user_to_a_file_it_reads) {
    // Skips unless effective uid is 0.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the rule only guards root's reads";
    Planted p;
    if (!::getpwnam("nobody") || p.own.empty()) GTEST_SKIP() << "no user nobody to own the links";
    const std::string planted = p.link(p.shared, "records.json", p.nobody, p.nogroup);
    const std::string planted_content = p.link(p.shared, "content.json", p.nobody, p.nogroup);
    const std::string planted_cnf = p.link(p.shared, "my.cnf", p.nobody, p.nogroup);
    // The same shared directory, but the link is root's, so it is followed.
    const std::string roots = p.link(p.shared, "roots.json", 0, 0);
    // Owned by nobody, but inside nobody's own directory, so the directory-owner exception
    // applies.
    const std::string owners = p.link(p.own, "owners.json", p.nobody, p.nogroup);
    ASSERT_FALSE(planted.empty() || planted_content.empty() || planted_cnf.empty() || roots.empty() || owners.empty());
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\n  check_time_limit: 5\n"
                           "folder:\n  content:\n    path: " + planted_content + "\n    send_content: yes\n"
                           "mysql:\n  db:\n    defaults_file: " + planted_cnf + "\n"
                           "sendfile:\n  planted:\n    jsonfile: " + planted + "\n"
                           "  roots:\n    jsonfile: " + roots + "\n"
                           "  owners:\n    jsonfile: " + owners + "\n");
    RunResult r = run_hvk({"--short"}, home.path(), {}, "", 30);
    std::string out = strip_colours(r.out);
    // Each refused link is reported with its owner's uid, here nobody's.
    const std::string why = " : a symbolic link of uid " + std::to_string(p.nobody) +
                            ", neither root nor the owner of its directory : not followed";
    EXPECT_TRUE(has(out, "sendfile - " + planted + why)) << out;
    EXPECT_TRUE(has(out, planted + " - 0 lines/events")) << out;
    EXPECT_TRUE(has(out, "folder - " + planted_content + why)) << out;
    // The folder check's failure line must begin with "CRITICAL ".
    EXPECT_EQ(line_with(out, "folder check content failed : ").rfind("CRITICAL ", 0), 0u) << out;
    EXPECT_TRUE(has(out, "mysql - option file " + planted_cnf + why)) << out;
    // None of the secret's content may reach the output through any of the three refused reads.
    EXPECT_FALSE(has(out, "root-only-words")) << out;
    // root's own link, and the link of the directory's owner, are followed.
    EXPECT_TRUE(has(out, roots + " - 1 lines/events")) << out;
    EXPECT_TRUE(has(out, owners + " - 1 lines/events")) << out;
}

// ---------------------------------------------------------------------------
// Credentials in URLs: the token in a checked URL's query reaches neither the
// console nor Elasticsearch nor PagerDuty; the Teams webhook path shows only
// its host in --checkconfig, --debug2 and --devmode.

TEST(Masking, a_token_in_a_checked_url_and_a_webhook_path_never_leave_the_agent) {
    HttpReceiver recv(200);
    TempDir home;
    // The state key is built from hvk_group g, an environment part absent from this config,
    // hvk_node n, the module and the check.
    const std::string id = "g.noenv.n.url.site";
    json state = json::object();
    // Seeds the check as normal with its last run 200 s back, more than the 60 s alert_delay.
    state["hysteresis"][id] = {{"lastrun", static_cast<long long>(std::time(nullptr)) - 200},
                               {"duration_alert", 0}, {"state", "normal"}};
    write_file(home.file("persist.json"), state.dump(2));
    home.write("conf.yml", "global:\n  enable: yes\n  enable_pager: yes\n  start_offset: 0\n  hvk_group: g\n"
                           "  hvk_node: n\n  alert_delay: 60\n"
                           "url:\n  site:\n    url: " + recv.url("/page?Token=SECRET-T&x=1") +
                           "\n    http_code: 201\n    enable_pager: yes\n"
                           "metrology_servers:\n  es:\n    type: elastic_http_json\n    url: " + recv.url("/es") + "\n"
                           "pagers:\n  pd:\n    type: pagerduty\n    mode: allnotifications\n    key: K\n    url: " +
                           recv.url("/pd") + "\n"
                           "  hook:\n    type: teams\n    mode: allnotifications\n    url: " +
                           recv.url("/webhookb2/HOOKSECRET@T/IncomingWebhook/ID/G") + "\n");
    RunResult r = run_hvk({"--cron", "--debug2"}, home.path(), NO_PROXY_ENV, "", 60);
    std::string out = strip_colours(r.out);
    // Only the token's value is starred out. The other query parameter x=1 stays readable.
    EXPECT_TRUE(has(out, "Token=********&x=1")) << out;
    EXPECT_FALSE(has(out, "SECRET-T")) << out;
    EXPECT_FALSE(has(out, "HOOKSECRET")) << out;
    bool es = false, pd = false;
    // Every captured request, whatever its path, is searched for the token.
    for (const auto& q : recv.requests()) {
        if (q.path == "/es") es = true;
        if (q.path == "/pd") pd = true;
        EXPECT_FALSE(has(q.body, "SECRET-T")) << q.path << " " << q.body;
    }
    EXPECT_TRUE(es && pd) << out;

    RunResult check = run_hvk({"--checkconfig"}, home.path());
    EXPECT_FALSE(has(check.out, "HOOKSECRET")) << check.out;
    // For the webhook, only scheme, host and port remain; the whole path becomes stars.
    EXPECT_TRUE(has(check.out, "\"url\": \"http://127.0.0.1:" + std::to_string(recv.port()) + "/********\""))
        << check.out;
    RunResult dev = run_hvk({"--devmode", "--pager_test"}, home.path(), NO_PROXY_ENV);
    EXPECT_FALSE(has(dev.out, "HOOKSECRET")) << dev.out;
    EXPECT_TRUE(has(dev.out, "DEVMODE :  http://127.0.0.1:" + std::to_string(recv.port()) + "/******** ")) << dev.out;
}

// ---------------------------------------------------------------------------
// Metrology counts against the pass: a slow metrology server, or a hung
// check in a short pass, leaves the pagers and the save their time.

TEST(PassBudget, a_graylog_answering_in_2_s_leaves_the_pagers_and_the_save_their_time) {
    HVK_PLAIN_BUILD_ONLY();
    // The peer answers 202 only after 2.0 s. With one Graylog post per check and 16 checks (d1
    // plus m1 to m15), sending all would take about 32 s, past the 25 s max_execution_time.
    ScriptedPeer graylog({{2.0, "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}}, 0, true);
    HttpReceiver teams(200);
    TempDir home;
    std::string conf = "global:\n  enable: yes\n  enable_pager: yes\n  start_offset: 0\n  hvk_group: g\n"
                       "  hvk_node: n\n  max_execution_time: 25\n"
                       "disk:\n  d1:\n    enable_pager: yes\n"
                       "memory:\n";
    for (int i = 1; i <= 15; ++i) conf += "  m" + std::to_string(i) + ": {}\n";
    conf += "metrology_servers:\n  gl:\n    type: graylog_http_gelf\n    url: " + graylog.url("/gelf") + "\n"
            "pagers:\n  t:\n    type: teams\n    mode: allnotifications\n    url: " + teams.url("/hook") + "\n";
    home.write("conf.yml", conf);
    Clock::time_point start = Clock::now();
    RunResult r = run_hvk({"--cron"}, home.path(), {host_proc()}, "", 60);
    std::string out = strip_colours(r.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(has(out, "Timed out ! (max_execution_time)")) << out;
    EXPECT_LT(since(start), 25.0) << out;
    EXPECT_TRUE(has(out, "Metrology stopped : the rest of the pass is kept for the pagers and the state save")) << out;
    EXPECT_TRUE(has(out, "Pager Teams t : OK")) << out;
    // Exactly one Teams post: the pager ran once despite the slow metrology.
    EXPECT_EQ(teams.requests().size(), 1u);
    json state = json::parse(read_file(home.file("persist.json")));
    EXPECT_TRUE(state.contains("hvk_last_run"));
    // The last memory check's state was saved even though its metrology was cut.
    EXPECT_TRUE(state.contains("g.noenv.n.memory.m15")) << state.dump();
}

TEST(PassBudget, a_hung_check_in_a_short_pass_is_cut_and_the_state_saved) {
    StuckProc proc;
    TempDir home;
    // No check_time_limit is set here; only the 6 s pass limit bounds the stuck load check.
    home.write("conf.yml", "global:\n  enable: yes\n  start_offset: 0\n  hvk_group: g\n  hvk_node: n\n"
                           "  max_execution_time: 6\nload:\n  stuck: {}\n");
    RunResult r = run_hvk({"--cron"}, home.path(), proc.env(), "", 30);
    std::string out = strip_colours(r.out);
    // The check is cut before the pass limit is reached, so the pass does not end in a time-out
    // and still saves.
    EXPECT_FALSE(has(out, "Timed out ! (max_execution_time)")) << out;
    // The cut check is reported as CRITICAL, not silently dropped.
    EXPECT_TRUE(has(line_with(out, "load "), "CRITICAL")) << out;
    json state = json::parse(read_file(home.file("persist.json")));
    EXPECT_TRUE(state.contains("hvk_last_run"));
    // Its hysteresis entry is saved under the key built from g, the default environment part, n,
    // load and stuck.
    EXPECT_TRUE(state["hysteresis"].contains("g.noenv.n.load.stuck")) << state.dump();
}
