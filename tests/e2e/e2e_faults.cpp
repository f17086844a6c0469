// Faults end to end: the real binary killed during its save, facing peers
// that refuse, hang, fail or answer at great length, a home it cannot write
// or that is full, and its own time limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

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

// Starts the binary with HVK_HOME=home, console to /dev/null; returns its pid.
pid_t spawn_hvk(const std::vector<std::string>& args, const std::string& home) {
    std::vector<std::string> argv{HVK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_process(argv, spawn_environment(home));
}

// A state file of about 200 KB: its save (write and sync) takes a measurable
// time, while reading and writing it keeps each pass short.
std::string seeded_state() {
    json state = json::object();
    json big = json::object();
    for (int i = 0; i < 20; ++i) big["key_" + std::to_string(i)] = std::string(10000, 'x');
    state["seed"] = big;
    return state.dump();
}

const char* const QUICK_CHECKS = "memory:\n  m:\n    enable: yes\nswap:\n  s:\n    enable: yes\n"
                                 "load:\n  l:\n    enable: yes\n";

/// Watches one directory (inotify) for files being created or renamed into it.
class DirWatch {
public:
    explicit DirWatch(const std::string& dir) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~DirWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    DirWatch(const DirWatch&) = delete;
    DirWatch& operator=(const DirWatch&) = delete;
    bool ok() const { return fd_ >= 0; }

    /// Forgets the events so far.
    void drain() {
        char buf[4096];
        while (::read(fd_, buf, sizeof buf) > 0) {
        }
    }
    /// Waits at most timeout_ms for name to be created (or renamed in); a
    /// name ending in '*' stands for every name that begins with the rest.
    bool wait_for(const std::string& name, int timeout_ms) {
        const bool prefix = !name.empty() && name.back() == '*';
        const std::string stem = prefix ? name.substr(0, name.size() - 1) : name;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        alignas(inotify_event) char buf[4096];
        while (true) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            for (ssize_t off = 0; off < n;) {
                auto* e = reinterpret_cast<inotify_event*>(buf + off);
                if (e->len > 0 && (prefix ? std::string(e->name).rfind(stem, 0) == 0 : stem == e->name))
                    return true;
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
            if (n > 0) continue;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        }
    }

private:
    int fd_ = -1;
};

// The pass writes its state to a persist.json.tmp.XXXXXX file and renames it over
// persist.json. Each kill is aimed at that save: it follows the creation of
// the temporary file by a delay that grows from nothing to twice the time
// the save was seen to take, so some kills land before the rename and some
// after it. Either the old file or the whole new one must be found.
TEST(Faults, state_file_survives_sigkill_at_any_moment) {
    HVK_PLAIN_BUILD_ONLY();
    TempDir home;
    home.write("conf.yml", std::string("global:\n  enable: yes\n") + QUICK_CHECKS);
    const std::string seed = seeded_state();
    const json seed_part = json::parse(seed)["seed"];
    DirWatch watch(home.path());
    ASSERT_TRUE(watch.ok()) << "inotify: " << std::strerror(errno);

    // How long a save takes, from the temporary file to the rename, as this
    // test sees it: the longest of three uninterrupted passes.
    long window_us = 1000;
    for (int i = 0; i < 3; ++i) {
        home.write("persist.json", seed);
        watch.drain();
        pid_t pid = spawn_hvk({"--persist"}, home.path());
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(watch.wait_for("persist.json.tmp*", 60000));
        auto t0 = Clock::now();
        ASSERT_TRUE(watch.wait_for("persist.json", 60000));
        window_us = std::max(window_us, static_cast<long>(seconds_since(t0) * 1e6));
        ASSERT_EQ(wait_bounded(pid, 60).status, 0);
        json saved = json::parse(home.read("persist.json"), nullptr, false);
        ASSERT_TRUE(saved.contains("hvk_last_run"));
        ASSERT_EQ(saved["seed"], seed_part);
    }

    const int KILLS = 40;
    int old_seen = 0, new_seen = 0, torn = 0;
    for (int i = 0; i < KILLS; ++i) {
        home.write("persist.json", seed);
        for (const auto& e : std::filesystem::directory_iterator(home.path()))
            if (e.path().filename().string().rfind("persist.json.tmp", 0) == 0) std::filesystem::remove(e.path());
        watch.drain();
        pid_t pid = spawn_hvk({"--persist"}, home.path());
        ASSERT_GT(pid, 0);
        bool saving = watch.wait_for("persist.json.tmp*", 60000);
        if (saving) std::this_thread::sleep_for(std::chrono::microseconds(2 * window_us * i / KILLS));
        ::kill(pid, SIGKILL);
        wait_bounded(pid, 60);
        ASSERT_TRUE(saving) << "kill " << i << ": the pass never began its save";
        json now = json::parse(home.read("persist.json"), nullptr, false);
        if (now == json::parse(seed)) ++old_seen;
        else if (now.is_object() && now.contains("hvk_last_run") && now["seed"] == seed_part) ++new_seen;
        else ++torn;
    }
    EXPECT_EQ(torn, 0);
    // Both ends of the save were reached: kills inside it left the old file,
    // later ones found the new one.
    EXPECT_GT(old_seen, 0) << "the save takes about " << window_us << " us; new file " << new_seen << " times";
    EXPECT_GT(new_seen, 0) << "the save takes about " << window_us << " us; old file " << old_seen << " times";
    RecordProperty("save_us", static_cast<int>(window_us));
    RecordProperty("old_seen", old_seen);
    RecordProperty("new_seen", new_seen);
}

// Every HTTP metrology transport and the Teams pager aimed at one bad peer.
std::string bad_peer_conf(const std::string& url) {
    return "global:\n  enable: yes\n  enable_pager: yes\n  start_offset: 0\n"
           "disk:\n  d1: {enable_pager: yes}\n  d2: {}\n"
           "metrology_servers:\n"
           "  gl:\n    type: graylog_http_gelf\n    url: " + url + "gelf\n"
           "  es:\n    type: elastic_http_json\n    url: " + url + "hvk/_doc\n"
           "  influx:\n    type: influxdb\n    batch: no\n    url: " + url + "write?db=hvk\n"
           "pagers:\n  t:\n    type: teams\n    mode: allnotifications\n    url: " + url + "teams\n";
}

void expect_transport_failures(const RunResult& r) {
    EXPECT_EQ(count_of(r.out, " : Pager Teams t : FAILED"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, " : No pager fired."), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, " : Error - couldn't send graylog message (http/gelf) to "), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, " : suspended - HTTP graylog message (http/gelf) not sent to "), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, " : Error - couldn't send elastic message (http/json) to "), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, " : suspended - elastic message (http/json) not sent to "), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, " : Error - couldn't send INFLUXDB message to "), 1u) << r.out;
    EXPECT_GE(count_of(r.out, " : suspended - INFLUXDB message suspended/not sent to "), 1u) << r.out;
}

TEST(Faults, a_refused_port_suspends_every_transport) {
    TempDir home;
    RefusedPort dead;
    home.write("conf.yml", bad_peer_conf(dead.url()));
    auto t0 = Clock::now();
    RunResult r = run_hvk({"--cron", "--debug"}, home.path(), NO_PROXY_ENV, "", 60);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_LT(seconds_since(t0), 50);
    expect_transport_failures(r);
    EXPECT_NE(r.out.find("Persist saved"), std::string::npos) << r.out;
    EXPECT_TRUE(json::parse(home.read("persist.json"), nullptr, false).contains("hvk_last_run"));
}

TEST(Faults, a_server_that_never_answers_costs_only_the_time_outs) {
    HVK_PLAIN_BUILD_ONLY();
    TempDir home;
    SilentPort silent;
    home.write("conf.yml", bad_peer_conf(silent.url()));
    auto t0 = Clock::now();
    RunResult r = run_hvk({"--cron", "--debug"}, home.path(), NO_PROXY_ENV, "", 90);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_LT(seconds_since(t0), 80);
    expect_transport_failures(r);
    EXPECT_NE(r.out.find("Persist saved"), std::string::npos) << r.out;
    EXPECT_TRUE(json::parse(home.read("persist.json"), nullptr, false).contains("hvk_last_run"));
}

TEST(Faults, a_server_answering_500_is_reported_per_message) {
    TempDir home;
    HttpReceiver failing(500);
    home.write("conf.yml", bad_peer_conf(failing.url()));
    RunResult r = run_hvk({"--cron", "--debug"}, home.path(), NO_PROXY_ENV, "", 60);
    EXPECT_EQ(r.status, 0) << r.out;
    // An answer, even a failing one, is no transport failure: nothing is suspended.
    EXPECT_EQ(count_of(r.out, " : Alert couldn't send to Graylog HTTP - bad response: "), 2u) << r.out;
    EXPECT_EQ(count_of(r.out, " : Alert couldn't send to Elastic - bad response: "), 2u) << r.out;
    EXPECT_GE(count_of(r.out, " : Alert couldn't send to InfluxDB - bad response: "), 1u) << r.out;
    EXPECT_EQ(r.out.find("suspended - "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Teams - FAILED to send - bad response  <Response [500]>"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, " : Pager Teams t : FAILED"), 1u) << r.out;
    EXPECT_NE(r.out.find("Persist saved"), std::string::npos) << r.out;
    EXPECT_TRUE(json::parse(home.read("persist.json"), nullptr, false).contains("hvk_last_run"));
}

TEST(Faults, an_unwritable_home_keeps_the_old_state_file) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges with setpriv";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    TempDir home;
    const std::string old_state = R"({"seed": {"keep": "me"}})";
    home.write("conf.yml", std::string("global:\n  enable: yes\n") + QUICK_CHECKS);
    home.write("persist.json", old_state);
    // The home is readable by anyone and writable by its owner only: nobody
    // reads the configuration and the state but cannot replace them.
    ::chmod(home.path().c_str(), 0755);
    ::chmod(home.file("conf.yml").c_str(), 0644);
    ::chmod(home.file("persist.json").c_str(), 0644);
    std::string cmd = "setpriv --reuid=nobody --regid=nogroup --clear-groups env HVK_HOME=" + home.path() + " " +
                      HVK_BINARY + " --persist --debug > " + home.file("out.txt") + " 2>&1";
    // The output file must be creatable by root before privileges drop.
    int rc = std::system(cmd.c_str());
    std::string out = home.read("out.txt");
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
    EXPECT_NE(out.find("ERROR - Persist() : couldn't write file " + home.file("persist.json")), std::string::npos)
        << out;
    EXPECT_NE(out.find("Memory"), std::string::npos) << out;
    EXPECT_EQ(home.read("persist.json"), old_state);
}

TEST(Faults, the_time_limit_ends_a_pass_before_its_save) {
    TempDir home;
    // The checks are cut before the limit; a pager that never answers holds
    // the pass past it.
    SilentPort teams;
    const std::string old_state = R"({"seed": {"keep": "me"}, "hysteresis": {"nogroup.noenv.nonode.disk.d1": )"
                                  R"({"lastrun": )" + std::to_string(std::time(nullptr) - 200) +
                                  R"(, "duration_alert": 0, "state": "normal"}}})";
    home.write("persist.json", old_state);
    home.write("conf.yml", "global:\n  enable: yes\n  enable_pager: yes\n  max_execution_time: 1\n"
                           "cpu:\n  c1:\n    enable: yes\n  c2:\n    enable: yes\n"
                           "disk:\n  d1:\n    enable_pager: yes\n"
                           "pagers:\n  t:\n    type: teams\n    url: " + teams.url("/hook") + "\n");
    RunResult r = run_hvk({"--persist", "--pager_enable"}, home.path(), NO_PROXY_ENV, "", 60);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Timed out ! (max_execution_time)"), std::string::npos) << r.out;
    EXPECT_EQ(home.read("persist.json"), old_state);
}

// ---------------------------------------------------------------------------
// Peers that answer with a very large body

constexpr size_t BIG_ANSWER = 50u << 20;

/// An HTTP server on 127.0.0.1 whose every answer has the given status and a
/// body of BIG_ANSWER bytes, streamed in small chunks so the test itself
/// never holds it. It counts the requests and the answers sent to the end.
class BigAnswerServer {
public:
    explicit BigAnswerServer(int status) : status_(status) {
        server_.set_keep_alive_timeout(5);  // idle connections are closed at teardown
        auto handler = [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            res.status = status_;
            res.set_content_provider(
                BIG_ANSWER, "text/plain", [this](size_t offset, size_t length, httplib::DataSink& sink) {
                    static const std::string chunk(64 * 1024, 'x');
                    size_t n = std::min(length, chunk.size());
                    if (!sink.write(chunk.data(), n)) return false;
                    if (offset + n == BIG_ANSWER) ++completed_;
                    return true;
                });
        };
        server_.Post(".*", handler);
        server_.Get(".*", handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 500 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~BigAnswerServer() {
        server_.stop();
        close_server_connections(port_);
        thread_.join();
    }
    BigAnswerServer(const BigAnswerServer&) = delete;
    BigAnswerServer& operator=(const BigAnswerServer&) = delete;
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int requests() const { return requests_; }
    int completed() const { return completed_; }

private:
    httplib::Server server_;
    std::thread thread_;
    std::atomic<int> requests_{0}, completed_{0};
    int status_;
    int port_ = 0;
};

struct MeasuredRun {
    int status = -1;
    std::string out;
    long peak_kb = 0;  // the child's peak resident set
};

// Runs the binary with HVK_HOME=home and no proxy, its console in a file of
// home, and waits for it at most timeout_s before killing it. wait4 gives the
// peak memory of that one process, whatever else the test has run.
MeasuredRun run_measured(const std::vector<std::string>& args, const TempDir& home, int timeout_s) {
    std::vector<std::string> argv{HVK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn_process(argv, spawn_environment(home.path()), "/dev/null", home.file("console.txt"));
    Waited w = wait_bounded(pid, timeout_s);
    return MeasuredRun{w.status, home.read("console.txt"), w.peak_kb};
}

// Every HTTP metrology transport and both pagers aimed at one server; with
// expect_200 each of them takes 200 as success.
std::string big_answer_conf(const std::string& url, bool expect_200) {
    const std::string code = expect_200 ? "    http_code: 200\n" : "";
    return "global:\n  enable: yes\n  enable_pager: yes\n  start_offset: 0\n"
           "disk:\n  d1: {enable_pager: yes}\n  d2: {}\n"
           "metrology_servers:\n"
           "  gl:\n    type: graylog_http_gelf\n    url: " + url + "gelf\n" + code +
           "  es:\n    type: elastic_http_json\n    url: " + url + "hvk/_doc\n" + code +
           "  influx:\n    type: influxdb\n    batch: no\n    url: " + url + "write?db=hvk\n" + code +
           "pagers:\n"
           "  t:\n    type: teams\n    mode: allnotifications\n    url: " + url + "teams\n" + code +
           "  p:\n    type: pagerduty\n    mode: allnotifications\n    key: K\n    url: " + url + "pd\n" + code;
}

// The same pass against peers that answer with an empty body: what the pass
// holds anyway, sanitizer overhead included.
long peak_with_short_answers(int status) {
    TempDir home;
    HttpReceiver peer(status);
    home.write("conf.yml", big_answer_conf(peer.url(), status == 200));
    return run_measured({"--cron", "--debug"}, home, 300).peak_kb;
}

// The answers may add a few buffers to the pass, nothing near their size.
void expect_bounded_peak(long peak_kb, int status) {
    const long base_kb = peak_with_short_answers(status);
    EXPECT_GT(base_kb, 0);
    EXPECT_LT(peak_kb, base_kb + 16 * 1024) << "with short answers: " << base_kb << " KiB";
    // Sanitizers add their own tens of megabytes; the agent alone stays small.
    if (!built_with_asan()) {
        EXPECT_LT(peak_kb, 64 * 1024);
    }
    ::testing::Test::RecordProperty("peak_kb", static_cast<int>(peak_kb));
    ::testing::Test::RecordProperty("peak_kb_short_answers", static_cast<int>(base_kb));
}

TEST(Faults, a_large_successful_answer_is_read_to_its_end_and_not_kept) {
    TempDir home;
    BigAnswerServer server(200);
    home.write("conf.yml", big_answer_conf(server.url(), true));
    MeasuredRun r = run_measured({"--cron", "--debug"}, home, 300);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Error - couldn't send"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Alert couldn't send to"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("suspended - "), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, " : Pager Teams t : OK"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, " : Pager PagerDuty p : OK"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, " : Pager fired : 2"), 1u) << r.out;
    // Graylog and Elasticsearch one post per check, InfluxDB at least one, both pagers.
    EXPECT_GE(server.requests(), 7);
    EXPECT_EQ(server.completed(), server.requests());
    EXPECT_NE(r.out.find("Persist saved"), std::string::npos) << r.out;
    EXPECT_TRUE(json::parse(home.read("persist.json"), nullptr, false).contains("hvk_last_run"));
    expect_bounded_peak(r.peak_kb, 200);
}

TEST(Faults, a_large_failing_answer_is_reported_per_message_and_not_kept) {
    TempDir home;
    BigAnswerServer server(500);
    home.write("conf.yml", big_answer_conf(server.url(), false));
    MeasuredRun r = run_measured({"--cron", "--debug"}, home, 300);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, " : Alert couldn't send to Graylog HTTP - bad response: <Response [500]>"), 2u) << r.out;
    EXPECT_EQ(count_of(r.out, " : Alert couldn't send to Elastic - bad response: <Response [500]>"), 2u) << r.out;
    EXPECT_GE(count_of(r.out, " : Alert couldn't send to InfluxDB - bad response: <Response [500]>"), 1u) << r.out;
    EXPECT_EQ(r.out.find("suspended - "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Teams - FAILED to send - bad response  <Response [500]>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PagerDuty FAILED - bad response: <Response [500]>"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, " : Pager Teams t : FAILED"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, " : Pager PagerDuty p : FAILED"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, " : No pager fired."), 1u) << r.out;
    EXPECT_EQ(server.completed(), server.requests());
    EXPECT_NE(r.out.find("Persist saved"), std::string::npos) << r.out;
    EXPECT_TRUE(json::parse(home.read("persist.json"), nullptr, false).contains("hvk_last_run"));
    expect_bounded_peak(r.peak_kb, 500);
}

// ---------------------------------------------------------------------------
// A home whose file system is full

/// A tmpfs of 256 KiB mounted on dir for the life of the object.
class TinyTmpfs {
public:
    explicit TinyTmpfs(std::string dir) : dir_(std::move(dir)) {
        ::mkdir(dir_.c_str(), 0755);
        mounted_ = ::mount("hvk-test", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~TinyTmpfs() {
        if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    TinyTmpfs(const TinyTmpfs&) = delete;
    TinyTmpfs& operator=(const TinyTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string error_;
};

unsigned long long free_blocks(const std::string& dir) {
    struct statvfs v {};
    return ::statvfs(dir.c_str(), &v) == 0 ? v.f_bavail : ~0ull;
}

// Writes path until its file system refuses another byte.
void fill_up(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(4096, 'f');
    for (int i = 0; i < 1024 && ::write(fd, block.data(), block.size()) > 0; ++i) {
    }
    ::close(fd);
}

const char* const OLD_STATE = R"({"seed": {"keep": "me"}})";

// One pass with its home on a full tmpfs at outer/full. What the test looks
// at goes to files of outer, so that it survives the unmount and can come from
// a child process in a mount namespace of its own. Returns why it could not
// run, or "".
std::string pass_on_a_full_home(const TempDir& outer) {
    const std::string home = outer.file("full");
    TinyTmpfs fs(home);
    if (!fs.mounted()) return "mount tmpfs: " + fs.error();
    write_file(home + "/conf.yml", std::string("global:\n  enable: yes\n") + QUICK_CHECKS);
    write_file(home + "/persist.json", OLD_STATE);
    fill_up(home + "/filler");
    const unsigned long long before = free_blocks(home);
    RunResult r = run_hvk({"--persist", "--debug"}, home, {}, "", 120);
    outer.write("out.txt", r.out + r.err);
    outer.write("status", std::to_string(r.status));
    outer.write("state.json", read_file(home + "/persist.json"));
    std::string listing;
    for (const auto& entry : std::filesystem::directory_iterator(home))
        listing += entry.path().filename().string() + "\n";
    outer.write("listing", listing);
    outer.write("free", std::to_string(before) + " " + std::to_string(free_blocks(home)));
    return "";
}

// Writes one line to a file of /proc/self; false when refused.
bool write_proc(const char* name, const std::string& text) {
    int fd = ::open(name, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// The same pass in a child process that enters a mount namespace of its own,
// through a user namespace when it lacks the right to mount. The mount dies
// with the child whatever happens to it.
std::string pass_on_a_full_home_in_a_namespace(const TempDir& outer) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        bool entered = ::unshare(CLONE_NEWNS) == 0;
        if (!entered && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
            write_proc("/proc/self/setgroups", "deny");
            entered = write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                      write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        // Nothing mounted here may reach the parent's namespace.
        if (entered) entered = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        std::string why = entered ? pass_on_a_full_home(outer) : std::string("no mount namespace");
        outer.write("why", why);
        ::_exit(0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st)) return "the namespace child ended on a signal";
    return outer.read("why");
}

// The tmpfs is mounted only in a private mount namespace: in the test
// machine's own, it would change the mount table that other tests running
// beside this one read.
TEST(Faults, a_full_home_keeps_the_old_state_file) {
    TempDir outer;
    std::string why = pass_on_a_full_home_in_a_namespace(outer);
    if (!why.empty()) GTEST_SKIP() << "cannot mount a small tmpfs in a mount namespace: " << why;
    const std::string out = outer.read("out.txt");
    const std::string state_file = outer.file("full") + "/persist.json";
    EXPECT_EQ(outer.read("status"), "0") << out;
    EXPECT_NE(out.find("Memory"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR - Persist() : couldn't write file " + state_file + " - "), std::string::npos) << out;
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
    EXPECT_EQ(out.find("Persist saved"), std::string::npos) << out;
    EXPECT_EQ(outer.read("state.json"), OLD_STATE);
    EXPECT_EQ(json::parse(outer.read("state.json"), nullptr, false)["seed"]["keep"], "me");
    // Nothing of the failed save is left behind, neither a file nor its space.
    EXPECT_EQ(outer.read("listing").find(".tmp"), std::string::npos) << outer.read("listing");
    std::istringstream free(outer.read("free"));
    unsigned long long before = 1, after = 0;
    free >> before >> after;
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(after, before);
}

}  // namespace
