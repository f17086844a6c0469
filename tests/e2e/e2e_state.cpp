// The state file end to end: passes that overlap, state files that are not
// what they should be, stored numbers at the ends of the 64-bit range, and a
// home that other users can write, with the real binary.
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "net_fixtures.hpp"
#include "support.hpp"
#include "text_helpers.hpp"
#include "test_metrology_receivers.hpp"

using namespace hvk::test;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const char* const SKIPPED = " ; this pass is skipped.";

// ---------------------------------------------------------------------------
// Overlapping passes

TEST(StatePasses, overlapping_saving_passes_neither_tear_nor_lose_a_save) {
    TempDir home;
    // Four cheap checks; each pass runs one, so each save adds its own key.
    std::string conf = "global:\n  enable: yes\n  hvk_group: g\n  hvk_node: n\nmemory:\n";
    for (int k = 0; k < 4; ++k) conf += "  c" + std::to_string(k) + ":\n    enable: yes\n";
    home.write("conf.yml", conf);
    json seed = json::object();
    for (int i = 0; i < 2000; ++i) seed["seed"]["k" + std::to_string(i)] = i;
    const std::string seed_text = seed.dump();

    const int trials = 100;
    int torn = 0, lost = 0, unexplained = 0, skipped = 0;
    auto t0 = Clock::now();
    for (int t = 0; t < trials && seconds_since(t0) < 400; ++t) {
        home.write("persist.json", seed_text);
        pid_t pids[4];
        for (int k = 0; k < 4; ++k) {
            pids[k] = spawn_process({HVK_BINARY, "--persist", "--debug", "--check", "c" + std::to_string(k)},
                                    spawn_environment(home.path()), "/dev/null",
                                    home.file("out" + std::to_string(k)));
        }
        bool saved[4] = {};
        for (int k = 0; k < 4; ++k) {
            Waited w = wait_bounded(pids[k], 60);
            std::string out = home.read("out" + std::to_string(k));
            saved[k] = w.status == 0 && out.find("DEBUG : Persist saved") != std::string::npos;
            bool said_skipped = w.status == 0 && out.find(SKIPPED) != std::string::npos;
            skipped += said_skipped;
            if (!saved[k] && !said_skipped) ++unexplained;
        }
        json state = json::parse(home.read("persist.json"), nullptr, false);
        if (!state.is_object() || !state.contains("seed") || state["seed"].size() != 2000u) {
            ++torn;
            continue;
        }
        for (int k = 0; k < 4; ++k)
            if (saved[k] && !state.contains("g.noenv.n.memory.c" + std::to_string(k))) ++lost;
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(unexplained, 0);
    EXPECT_EQ(skipped, 0);  // each pass lasts far less than the 10 s the next one waits
    // Nothing of the temporary files is left behind.
    for (const auto& e : std::filesystem::directory_iterator(home.path()))
        EXPECT_EQ(e.path().filename().string().find("persist.json.tmp"), std::string::npos) << e.path();
}

TEST(StatePasses, a_pass_that_cannot_get_the_lock_in_ten_seconds_is_skipped) {
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\nmemory:\n  m:\n    enable: yes\n");
    const std::string old_state = R"({"seed": 1})";
    home.write("persist.json", old_state);
    // A pass that never ends: the lock held by this process, its pid inside.
    int fd = ::open(home.file("persist.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const std::string pid = std::to_string(::getpid());
    ASSERT_EQ(::write(fd, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));

    // A hand run that saves nothing takes no lock and runs at once.
    auto t0 = Clock::now();
    RunResult hand = run_hvk({"--short"}, home.path(), {}, "", 60);
    EXPECT_LT(seconds_since(t0), 8.0);
    EXPECT_NE(hand.out.find("mem used"), std::string::npos) << hand.out;

    t0 = Clock::now();
    RunResult r = run_hvk({"--persist", "--short"}, home.path(), {}, "", 60);
    double waited = seconds_since(t0);
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(waited, 9.5);
    EXPECT_LT(waited, 40.0);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_NE(lines[0].find(" : Another pass (pid " + pid + ") holds " + home.file("persist.lock") + SKIPPED),
              std::string::npos) << r.out;
    EXPECT_EQ(home.read("persist.json"), old_state);
    ::close(fd);

    // Let go: the next pass runs and saves.
    RunResult after = run_hvk({"--persist", "--short"}, home.path(), {}, "", 60);
    EXPECT_NE(after.out.find("mem used"), std::string::npos) << after.out;
    EXPECT_TRUE(json::parse(home.read("persist.json"), nullptr, false).contains("hvk_last_run"));
}

// A mount that never answers: a check reading it stays in the kernel, and
// the process cannot end after the pass, whatever signal it gets.
class HungMount {
public:
    HungMount() {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "no usable /dev/fuse";
            return;
        }
        const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        ::mkdir(dir_.file("mnt").c_str(), 0755);
        daemon_ = spawn_process({python, HVK_FIXTURES "/hang_fs.py", dir_.file("mnt"), dir_.file("release")}, {},
                                "/dev/null", dir_.file("fuse.log"));
        for (int i = 0; i < 100 && daemon_ > 0; ++i) {  // at most about 10 s
            struct stat st{};
            if (::stat(file().c_str(), &st) == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        why_ = "the FUSE file system did not mount (fusepy and fuse3 missing?): " + dir_.read("fuse.log");
    }
    ~HungMount() {
        release();
        run_command({"fusermount3", "-u", "-z", dir_.file("mnt")}, dir_.path(), {}, "", 20);
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            wait_bounded(daemon_, 10);
        }
    }
    const std::string& why_not() const { return why_; }
    std::string file() const { return dir_.file("mnt/stuck"); }
    void release() { dir_.write("release", ""); }

private:
    TempDir dir_;
    pid_t daemon_ = -1;
    std::string why_;
};

TEST(StatePasses, a_check_stuck_in_the_kernel_lets_the_lock_go_once_the_pass_has_saved) {
    HungMount mount;
    if (!mount.why_not().empty()) GTEST_SKIP() << "skipped: " << mount.why_not();
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\n  max_execution_time: 30\n"
                           "sendfile:\n  stuck:\n    jsonfile: " + mount.file() + "\n    check_time_limit: 2\n");
    pid_t pid = spawn_process({HVK_BINARY, "--persist", "--short"}, spawn_environment(home.path()), "/dev/null",
                              home.file("console"));
    ASSERT_GT(pid, 0);
    bool saved = false;
    for (int i = 0; i < 400 && !saved; ++i) {  // at most about 40 s
        saved = json::parse(home.read("persist.json"), nullptr, false).contains("hvk_last_run");
        if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(saved) << home.read("console");
    bool lock_free = false;
    for (int i = 0; i < 50 && saved && !lock_free; ++i) {  // at most about 5 s after the save
        int fd = ::open(home.file("persist.lock").c_str(), O_RDWR);
        lock_free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        if (!lock_free) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int status = 0;
    const bool still_there = ::waitpid(pid, &status, WNOHANG) == 0;
    EXPECT_TRUE(still_there) << "the stuck check should keep the process: the test shows nothing otherwise";
    EXPECT_TRUE(lock_free) << "persist.lock still held by the pass that saved\n" << home.read("console");

    mount.release();
    if (still_there) {
        EXPECT_EQ(wait_bounded(pid, 30).status, 0) << home.read("console");
    }
}

TEST(StatePasses, two_cron_passes_one_and_a_half_seconds_apart_page_once) {
    clear_proxy_env();
    TempDir home;
    std::atomic<int> posts{0};
    // A Teams webhook that takes 3 s to answer keeps the first pass busy
    // while the second one starts.
    TestServer teams([&posts](httplib::Server& s) {
        s.Post("/hook", [&posts](const httplib::Request&, httplib::Response& res) {
            ++posts;
            std::this_thread::sleep_for(std::chrono::seconds(3));
            res.set_content("1", "text/plain");
        });
    });
    // A disk check without its path fails on any host; with alert_delay 0 its
    // first failure is a new alert.
    home.write("conf.yml", "global:\n  enable: yes\n  enable_pager: yes\n  start_offset: 0\n  alert_delay: 0\n"
                           "disk:\n  d1:\n    enable_pager: yes\n"
                           "pagers:\n  t:\n    type: teams\n    rate_limit: 3600\n    url: " +
                               teams.url("/hook") + "\n");
    auto env = spawn_environment(home.path(), NO_PROXY_ENV);
    pid_t first = spawn_process({HVK_BINARY, "--cron"}, env, "/dev/null", home.file("out1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    pid_t second = spawn_process({HVK_BINARY, "--cron"}, env, "/dev/null", home.file("out2"));
    EXPECT_EQ(wait_bounded(first, 60).status, 0);
    EXPECT_EQ(wait_bounded(second, 60).status, 0);
    const std::string out1 = home.read("out1"), out2 = home.read("out2");
    EXPECT_EQ(posts.load(), 1) << out1 << "\n----\n" << out2;
    EXPECT_NE(out1.find(" : Pager Teams t : OK"), std::string::npos) << out1;
    EXPECT_NE(out2.find("sec to wait) for pager t"), std::string::npos) << out2;
}

// ---------------------------------------------------------------------------
// State files that are not what they should be

struct StateCase {
    const char* name;
    std::function<void(const TempDir&)> setup;
    const char* read_error;    // in the read-error debug line, or nullptr when none
    const char* decode_error;  // in the decode debug line, or nullptr when none
    bool saved;                // the pass replaces the file with its own state
};

const char* const STATE_CONF = "global:\n  enable: yes\n  hvk_group: g\n  hvk_node: n\nmemory:\n  m:\n    enable: yes\n";

TEST(StateFiles, each_pass_ends_normally_within_seconds) {
    const StateCase cases[] = {
        {"FIFO", [](const TempDir& h) { ::mkfifo(h.file("persist.json").c_str(), 0600); }, "not a regular file",
         "parse error", false},
        {"link to /dev/zero", [](const TempDir& h) { ::symlink("/dev/zero", h.file("persist.json").c_str()); },
         "not a regular file", "parse error", false},
        {"directory", [](const TempDir& h) { std::filesystem::create_directory(h.file("persist.json")); },
         "Is a directory", "parse error", false},
        {"65 MiB", [](const TempDir& h) {
             h.write("persist.json", "{\"k\": \"" + std::string(65u << 20, 'x') + "\"}");
         }, nullptr, "larger than 64 MiB", true},
        {"100,000-deep nesting", [](const TempDir& h) { h.write("persist.json", std::string(100000, '[')); },
         nullptr, "nesting deeper than 512 levels", true},
        {"600k keys", [](const TempDir& h) {
             std::string text = "{";
             for (int i = 0; i < 600000; ++i)
                 text += "\"g.noenv.n.load.c" + std::to_string(i) + "\":{},";
             text += "\"hysteresis\":{";
             for (int i = 0; i < 100000; ++i)
                 text += "\"g.noenv.n.load.c" + std::to_string(i) + "\":{\"lastrun\":1,\"state\":\"normal\"},";
             text += "\"g.noenv.n.memory.m\":{\"lastrun\":1,\"duration_alert\":0,\"state\":\"normal\"}}}";
             h.write("persist.json", text);
         }, nullptr, nullptr, true},
    };
    for (const auto& c : cases) {
        TempDir home;
        home.write("conf.yml", STATE_CONF);
        c.setup(home);
        auto t0 = Clock::now();
        RunResult r = run_hvk({"--persist", "--debug", "--short"}, home.path(), {}, "", 180);
        double took = seconds_since(t0);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out.substr(0, 4000) << r.err;
        EXPECT_LT(took, 90.0) << c.name;
        EXPECT_NE(r.out.find("mem used"), std::string::npos) << c.name;
        const std::string read_line = "DEBUG : ERROR - Persist() : couldn't read file " + home.file("persist.json");
        const std::string decode_line = "DEBUG : ERROR - Persist() : couldn't decode data - ";
        if (c.read_error) {
            size_t at = r.out.find(read_line);
            EXPECT_NE(at, std::string::npos) << c.name;
            EXPECT_NE(r.out.find(c.read_error, at), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(r.out.find(read_line), std::string::npos) << c.name;
        }
        if (c.decode_error) {
            size_t at = r.out.find(decode_line);
            EXPECT_NE(at, std::string::npos) << c.name;
            EXPECT_NE(r.out.find(c.decode_error, at), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(r.out.find(decode_line), std::string::npos) << c.name;
        }
        if (c.saved) {
            EXPECT_NE(r.out.find("DEBUG : Persist saved"), std::string::npos) << c.name;
            // Read back into hashed maps: an ordered one would take minutes over 600k keys.
            nlohmann::json state = nlohmann::json::parse(home.read("persist.json"), nullptr, false);
            EXPECT_TRUE(state.contains("hvk_last_run")) << c.name;
            if (std::string(c.name) == "600k keys") {
                // the keys, hysteresis, hvk_last_run, the check's own, and check_status (--status)
                EXPECT_EQ(state.size(), 600004u);
                EXPECT_EQ(state["check_status"].size(), 1u);
                EXPECT_EQ(state["hysteresis"].size(), 100001u);
            }
        } else {
            // What is not a regular file is left alone, and the operator is told.
            EXPECT_NE(r.out.find(" : ERROR - Persist() : couldn't write file " + home.file("persist.json")),
                      std::string::npos) << c.name;
        }
    }
}

TEST(StateFiles, stored_numbers_at_the_ends_of_the_range_saturate) {
    clear_proxy_env();
    TempDir home;
    RefusedPort remote;
    HttpReceiver teams(200);
    const std::string id = "g.noenv.n.disk.d1";
    const std::string freq_id = "g.noenv.n.memory.m";
    json state = json::object();
    state["hvk_last_run"] = LLONG_MAX;
    state["frequency"] = {{freq_id, LLONG_MIN}};
    state["hysteresis"] = {{id, {{"lastrun", LLONG_MIN}, {"duration_alert", LLONG_MAX}, {"state", "normal"}}},
                           {freq_id, {{"lastrun", 1e308}, {"duration_alert", -1e308}, {"state", "normal"}}}};
    state["pager_last_timestamps"] = {{"t", LLONG_MIN}, {"u", LLONG_MAX}};
    state["remote_conf_cache"] = {{"load", {{"from_cache", {{"enable", true}}}}}};
    state["remote_conf_cache_age"] = LLONG_MIN;
    state[id] = {{"x", 18446744073709551615ULL}};
    home.write("persist.json", state.dump());
    home.write("conf.yml", "global:\n  enable: yes\n  enable_pager: yes\n  hvk_group: g\n  hvk_node: n\n"
                           "  start_offset: 0\n  alert_delay: 0\n  conf_url: " + remote.url("/conf") + "\n"
                           "disk:\n  d1:\n    enable_pager: yes\n"
                           "memory:\n  m:\n    enable: yes\n    frequency: 60\n"
                           "pagers:\n  t:\n    type: teams\n    rate_limit: 3600\n    url: " + teams.url("/hook") +
                           "\n  u:\n    type: teams\n    rate_limit: 9223372036854775807\n    url: " +
                           teams.url("/hook") + "\n");
    RunResult r = run_hvk({"--cron", "--debug"}, home.path(), NO_PROXY_ENV, "", 60);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A stamp far in the past lets the check with a frequency run.
    EXPECT_NE(r.out.find("mem used"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Frequency: allowed"), std::string::npos) << r.out;
    // A cache stored at the dawn of time is too old.
    EXPECT_EQ(r.out.find("from_cache"), std::string::npos) << r.out;
    // A window opened at the dawn of time is closed: the pager is told.
    EXPECT_EQ(teams.requests().size(), 1u) << r.out;
    // A window opened at the end of time with the longest rate limit: the
    // wait is as long as a number can say, never negative.
    const std::string wait_head = "Pager rate-limit reached (";
    size_t at = r.out.find(wait_head);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at + wait_head.size(), 4), "9223") << r.out;
    EXPECT_NE(r.out.find(" sec to wait) for pager u\n", at), std::string::npos) << r.out;
    json saved = json::parse(home.read("persist.json"), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << r.out;
    EXPECT_EQ(saved["hysteresis"][id]["duration_alert"], LLONG_MAX);
    EXPECT_EQ(saved["hysteresis"][id]["state"], "alert");
    EXPECT_GT(saved["pager_last_timestamps"]["t"].get<long long>(), 1700000000LL);
}

// ---------------------------------------------------------------------------
// A home that others can write (only root is at stake)

constexpr uid_t NOBODY = 65534;

struct HomeCase {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> args;
    std::string refusal;    // the whole refusal line after the time stamp, with $HOME for the home
    bool checks_run;        // the master file was accepted
    const char* absent;     // a check that must not run
};

std::string with_home(std::string text, const std::string& home) {
    for (size_t p = text.find("$HOME"); p != std::string::npos; p = text.find("$HOME", p)) text.replace(p, 5, home);
    return text;
}

TEST(HostileHome, files_others_can_write_are_refused_and_named) {
    if (::geteuid() != 0) GTEST_SKIP() << "the refusals apply to root only";
    const std::string master = "global:\n  enable: yes\n  load_confd: yes\nmemory:\n  m:\n    enable: yes\n";
    const std::string extra = "load:\n  from_confd:\n    enable: yes\n";
    const HomeCase cases[] = {
        {"master writable by others", [](const TempDir& h) { ::chmod(h.file("conf.yml").c_str(), 0666); }, {},
         "Config file error : $HOME/conf.yml is writable by others", false, "mem used"},
        {"master group-writable", [](const TempDir& h) { ::chmod(h.file("conf.yml").c_str(), 0660); },
         {"--checkconfig"}, "Config file error : $HOME/conf.yml is writable by its group", false, "config OK."},
        {"master owned by another user", [](const TempDir& h) { ::chown(h.file("conf.yml").c_str(), NOBODY, NOBODY); },
         {}, "Config file error : $HOME/conf.yml is owned by another user", false, "mem used"},
        {"conf.d file group-writable", [](const TempDir& h) { ::chmod(h.file("conf.d/x.yml").c_str(), 0664); }, {},
         "Config file error, skipped : $HOME/conf.d/x.yml is writable by its group", true, "from_confd"},
        {"conf.d file owned by another user",
         [](const TempDir& h) { ::chown(h.file("conf.d/x.yml").c_str(), NOBODY, NOBODY); }, {"--checkconfig"},
         "Config file error, skipped : $HOME/conf.d/x.yml is owned by another user", true, "from_confd"},
        {"conf.d writable by others", [](const TempDir& h) { ::chmod(h.file("conf.d").c_str(), 0777); }, {},
         "Config file error, skipped : $HOME/conf.d is writable by others", true, "from_confd"},
    };
    for (const auto& c : cases) {
        TempDir home;
        home.write("conf.yml", master);
        home.write("conf.d/x.yml", extra);
        ::chmod(home.file("conf.yml").c_str(), 0644);
        ::chmod(home.file("conf.d/x.yml").c_str(), 0644);
        ::chmod(home.file("conf.d").c_str(), 0755);
        c.setup(home);
        std::vector<std::string> args = c.args;
        args.push_back("--short");
        // A configuration test that finds a problem says so by its status.
        const bool checkconfig = std::find(c.args.begin(), c.args.end(), "--checkconfig") != c.args.end();
        RunResult r = run_hvk(args, home.path(), {}, "", 60);
        EXPECT_EQ(r.status, checkconfig ? 1 : 0) << c.name;
        EXPECT_EQ(count_of(r.out, " : " + with_home(c.refusal, home.path()) + "\n"), 1u) << c.name << "\n" << r.out;
        EXPECT_EQ(r.out.find(c.absent), std::string::npos) << c.name << "\n" << r.out;
        bool ran = r.out.find("mem used") != std::string::npos || r.out.find("\"__config_file\"") != std::string::npos;
        EXPECT_EQ(ran, c.checks_run) << c.name << "\n" << r.out;
    }
}

TEST(HostileHome, links_planted_in_a_home_open_to_all_are_never_written_through) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant links owned by another user";
    TempDir home, outside;
    outside.write("victim", "keep");
    outside.write("root-only.yml", "load:\n  from_link:\n    enable: yes\n");
    ::chmod(outside.file("root-only.yml").c_str(), 0600);
    home.write("conf.yml", "global:\n  enable: yes\n  load_confd: yes\nmemory:\n  m:\n    enable: yes\n");
    ::chmod(home.file("conf.yml").c_str(), 0644);
    std::filesystem::create_directory(home.file("conf.d"));
    ::chmod(home.path().c_str(), 0777);
    // Another user's links at the state file, at the temporary name of old,
    // at the lock, and in conf.d toward a file only root may read.
    auto plant = [&](const std::string& target, const std::string& name) {
        ASSERT_EQ(::symlink(target.c_str(), home.file(name).c_str()), 0) << name;
        ASSERT_EQ(::lchown(home.file(name).c_str(), NOBODY, NOBODY), 0) << name;
    };
    plant(outside.file("victim"), "persist.json");
    plant(outside.file("victim"), "persist.json.tmp");
    plant(outside.file("victim"), "persist.lock");
    plant(outside.file("root-only.yml"), "conf.d/linked.yml");
    RunResult r = run_hvk({"--persist", "--short"}, home.path(), {}, "", 60);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("mem used"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("from_link"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" : State lock unavailable : " + home.file("persist.lock") + " - "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" : ERROR - Persist() : couldn't write file " + home.file("persist.json") + " - " +
                         home.file("persist.json") + " is a link owned by another user"),
              std::string::npos) << r.out;
    EXPECT_EQ(outside.read("victim"), "keep");
}

TEST(HostileHome, a_state_file_in_a_home_it_cannot_write_is_rewritten_in_place) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges with setpriv";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\nmemory:\n  m:\n    enable: yes\n");
    // Blanks make the old text longer than the new one, so the rewrite must cut it.
    home.write("persist.json", R"({"seed": {"keep": "me"})" + std::string(3000, ' ') + "}");
    ::chmod(home.path().c_str(), 0755);
    ::chmod(home.file("conf.yml").c_str(), 0644);
    // The home is root's, the state file nobody's: nobody can write the file
    // but not create a file beside it.
    ::chown(home.file("persist.json").c_str(), NOBODY, NOBODY);
    ::chmod(home.file("persist.json").c_str(), 0640);
    std::string cmd = "setpriv --reuid=nobody --regid=nogroup --clear-groups env HVK_HOME=" + home.path() + " " +
                      HVK_BINARY + " --persist --debug --short > " + home.file("out.txt") + " 2>&1";
    int rc = std::system(cmd.c_str());
    std::string out = home.read("out.txt");
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
    EXPECT_NE(out.find("DEBUG : Persist: cannot create " + home.file("persist.json") + ".tmp.XXXXXX (Permission denied), "
                       "rewriting " + home.file("persist.json") + " in place"),
              std::string::npos) << out;
    EXPECT_NE(out.find("DEBUG : Persist saved"), std::string::npos) << out;
    json saved = json::parse(home.read("persist.json"), nullptr, false);
    EXPECT_EQ(saved["seed"]["keep"], "me");
    EXPECT_TRUE(saved.contains("hvk_last_run"));
    struct stat st{};
    ASSERT_EQ(::stat(home.file("persist.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, NOBODY);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Nothing of the old text is left past the end of the new one.
    EXPECT_LT(home.read("persist.json").size(), 3000u);
}

}  // namespace

TEST(StatePasses, a_lock_held_for_ever_is_told_to_metrology_each_pass_and_paged_once) {
    TempDir home;
    HttpReceiver es(201), gelf(202), every(200), managed(200);
    home.write("conf.yml", "global:\n  enable: yes\n  enable_pager: yes\n  start_offset: 0\n"
                           "  hvk_group: web\n  hvk_node: vm1\nload:\n  l1: {}\n"
                           "metrology_servers:\n  es:\n    type: elastic_http_json\n    url: " + es.url("/hvk/_doc") +
                           "\n  gelf:\n    type: graylog_http_gelf\n    url: " + gelf.url("/gelf") +
                           "\npagers:\n  managed:\n    type: teams\n    url: " + managed.url() +
                           "\n  every:\n    type: teams\n    mode: allnotifications\n    url: " + every.url() + "\n");
    const std::string old_state = R"({"seed": 1})";
    home.write("persist.json", old_state);
    // A pass that never ends: the lock held by this process, its pid inside.
    int fd = ::open(home.file("persist.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const std::string pid = std::to_string(::getpid());
    ASSERT_EQ(::write(fd, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
    auto held_since = [&](long long seconds_ago) {
        timespec t[2];
        t[0].tv_sec = t[1].tv_sec = std::time(nullptr) - seconds_ago;
        t[0].tv_nsec = t[1].tv_nsec = 0;
        ASSERT_EQ(::futimens(fd, t), 0);
    };

    // Held for 5 minutes: skipped, as before, without a word to anyone.
    held_since(300);
    RunResult r0 = run_hvk({"--cron"}, home.path(), NO_PROXY_ENV, "", 60);
    EXPECT_NE(r0.out.find(SKIPPED), std::string::npos) << r0.out;
    EXPECT_TRUE(es.requests().empty() && gelf.requests().empty() && every.requests().empty()) << r0.out;

    // Held for 11 minutes: each skipped pass tells every metrology server;
    // the allnotifications pager hears it once.
    held_since(660);
    for (size_t pass = 1; pass <= 2; ++pass) {
        RunResult r = run_hvk({"--cron"}, home.path(), NO_PROXY_ENV, "", 60);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(SKIPPED), std::string::npos) << r.out;
        ASSERT_EQ(es.requests().size(), pass) << r.out;
        ASSERT_EQ(gelf.requests().size(), pass) << r.out;
        json doc = json::parse(es.requests().back().body);
        EXPECT_EQ(doc["severity"], "CRITICAL") << doc.dump();
        EXPECT_EQ(doc["check"], "state_lock") << doc.dump();
        const std::string text = doc["message"].get<std::string>();
        EXPECT_NE(text.find("pass skipped: state lock held by pid " + pid + " since "), std::string::npos) << text;
        json gelf_doc = json::parse(gelf.requests().back().body);
        EXPECT_NE(gelf_doc.dump().find("pass skipped: state lock held by pid " + pid), std::string::npos)
            << gelf_doc.dump();
        EXPECT_EQ(every.requests().size(), 1u) << "pass " << pass << "\n" << r.out;
        EXPECT_TRUE(managed.requests().empty()) << r.out;
        EXPECT_EQ(home.read("persist.json"), old_state) << "the state is neither read nor written";
    }
    EXPECT_NE(every.requests()[0].body.find("pass skipped: state lock held by pid " + pid), std::string::npos)
        << every.requests()[0].body;
    EXPECT_TRUE(std::filesystem::exists(home.file("persist.lock.paged")));
    ::close(fd);
}
