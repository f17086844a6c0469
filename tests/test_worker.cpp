// The worker that bounds a check's time: a task that overruns is abandoned,
// and nothing it does afterwards reaches the console or the check record;
// the pipeline turns that into the check's own CRITICAL line.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "engine/check.hpp"
#include "check_helpers.hpp"
#include "config/doc.hpp"
#include "core/logger.hpp"
#include "engine/persist.hpp"
#include "support.hpp"
#include "engine/worker.hpp"

using namespace hvk;
using namespace hvk::test;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Clock::time_point in_seconds(double s) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// A FIFO nobody writes to: opening it for reading blocks until a writer comes.
struct Fifo {
    TempDir dir;
    std::string path = dir.file("fifo");
    Fifo() { ::mkfifo(path.c_str(), 0600); }
    // Wakes every reader blocked in open(): they then read an empty file.
    void release() const {
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
};

bool wait_for(const std::atomic<bool>& flag, double seconds) {
    Clock::time_point until = in_seconds(seconds);
    while (!flag && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flag;
}

TEST(BoundedWorker, a_job_in_time_is_waited_for_and_speaks) {
    BoundedWorker w;
    int result = 0;
    std::string text = capture([&] {
        EXPECT_TRUE(w.run([&result] {
            for (int i = 1; i <= 3; ++i)  // one thread runs them all
                BoundedWorker::bounded([&result, i] { result += i; out("task " + std::to_string(i)); }, in_seconds(5));
            out("job done");
        }));
    });
    EXPECT_EQ(result, 6);
    EXPECT_EQ(text, "task 1\ntask 2\ntask 3\njob done\n");
}

TEST(BoundedWorker, a_task_stuck_in_a_system_call_is_abandoned_with_its_job_and_silenced) {
    Fifo fifo;
    BoundedWorker w;
    const int abandoned_before = BoundedWorker::abandoned();
    auto woke = std::make_shared<std::atomic<bool>>(false);
    auto went_on = std::make_shared<std::atomic<bool>>(false);
    std::string text = capture([&] {
        Clock::time_point start = Clock::now();
        bool in_time = w.run([path = fifo.path, woke, went_on] {
            out("before the read");
            BoundedWorker::bounded(
                [&] {
                    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // blocks: no writer
                    if (fd >= 0) ::close(fd);
                    out("after the read");
                    *woke = true;
                },
                in_seconds(0.5));
            *went_on = true;  // never: the job stays where it was abandoned
            out("the job goes on");
        });
        EXPECT_FALSE(in_time);
        EXPECT_NEAR(since(start), 0.5, 0.25);
        EXPECT_EQ(BoundedWorker::abandoned(), abandoned_before + 1);

        // The abandoned thread wakes up later and writes: nothing shows, and
        // it never goes on with the job.
        fifo.release();
        EXPECT_TRUE(wait_for(*woke, 5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(*went_on);

        // The next job gets a thread of its own.
        EXPECT_TRUE(w.run([] { BoundedWorker::bounded([] { out("next job"); }, in_seconds(5)); }));
    });
    EXPECT_EQ(text, "before the read\nnext job\n");
}

TEST(BoundedWorker, what_a_job_lets_out_is_thrown_again_to_its_caller) {
    BoundedWorker w;
    try {
        w.run([] { BoundedWorker::bounded([] { throw std::runtime_error("boom"); }, in_seconds(5)); });
        FAIL() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    EXPECT_TRUE(w.run([] {}));
}

TEST(BoundedWorker, a_task_ending_as_its_deadline_comes_is_either_done_or_abandoned) {
    // Tasks of about the length of their limit: each run decides once, a
    // task is never both abandoned and seen done, and only a job that
    // returned went on past its task.
    BoundedWorker w;
    const int abandoned_before = BoundedWorker::abandoned();
    int late = 0;
    for (int i = 0; i < 200; ++i) {
        auto written = std::make_shared<std::atomic<int>>(0);
        auto after = std::make_shared<std::atomic<int>>(0);
        const auto length = std::chrono::microseconds(200 + (i % 7) * 100);
        const bool in_time = w.run([written, after, length] {
            BoundedWorker::bounded(
                [&] {
                    std::this_thread::sleep_for(length);
                    written->fetch_add(1);
                },
                Clock::now() + std::chrono::microseconds(500));
            after->fetch_add(1);
        });
        if (in_time) {
            EXPECT_EQ(written->load(), 1) << "run " << i;
            EXPECT_EQ(after->load(), 1) << "run " << i;
        } else {
            EXPECT_EQ(after->load(), 0) << "run " << i;
            ++late;
        }
    }
    EXPECT_EQ(BoundedWorker::abandoned(), abandoned_before + late);
    EXPECT_TRUE(w.run([] {}));
}

TEST(BoundedWorker, the_watcher_keeps_to_the_earliest_deadline_with_or_without_a_horizon) {
    // A quick task with a long limit, then a stuck one with a short limit:
    // the stuck one is abandoned at its own deadline, not at the first one's.
    // With a horizon the watcher needs no word from the job; without one,
    // the job wakes it for the earlier deadline.
    struct Case {
        const char* what;
        BoundedWorker::Horizon horizon;
    } cases[] = {
        {"no horizon", {}},
        {"horizon", {std::chrono::milliseconds(300), Clock::time_point::max()}},
        {"horizon cut by latest", {std::chrono::seconds(30), in_seconds(0.3)}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Fifo fifo;
        BoundedWorker w;
        Clock::time_point start = Clock::now();
        EXPECT_FALSE(w.run(
            [path = fifo.path] {
                BoundedWorker::bounded([] {}, in_seconds(30));
                BoundedWorker::bounded(
                    [&] {
                        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // blocks: no writer
                        if (fd >= 0) ::close(fd);
                    },
                    in_seconds(0.3));
            },
            k.horizon));
        EXPECT_NEAR(since(start), 0.3, 0.2);
        fifo.release();
    }
}

TEST(BoundedWorker, off_a_job_a_task_simply_runs) {
    bool ran = false;
    BoundedWorker::bounded([&ran] { ran = true; }, Clock::now());
    EXPECT_TRUE(ran);
}

// ---------------------------------------------------------------------------
// The pipeline: a load check reading a FIFO in place of /proc/loadavg

class StuckCheck : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<Persist> store;
    std::string fifo = dir.file("loadavg");

    void SetUp() override {
        const std::string src = std::string(HVK_FIXTURES) + "/proc-host4";
        for (const auto& e : std::filesystem::directory_iterator(src))
            if (e.path().filename() != "loadavg") std::filesystem::copy_file(e.path(), dir.file(e.path().filename()));
        ::mkfifo(fifo.c_str(), 0600);
        ::setenv("HVK_PROC_ROOT", dir.path().c_str(), 1);
        ARGS = json{{"short", true}};
        CONF = json::object();
        store = std::make_unique<Persist>(dir.file("persist.json"));
        PERSIST = store.get();
    }
    void TearDown() override {
        set_checks_deadline(std::nullopt);
        // Wakes the abandoned readers; what they then do is dropped.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        PERSIST = nullptr;
        ::unsetenv("HVK_PROC_ROOT");
    }
};

TEST_F(StuckCheck, ends_critical_at_its_limit_or_where_the_pass_time_ends) {
    struct Case {
        const char* what;
        json global_limit;   // null: not set
        json check_limit;
        double pass_left_s;  // < 0: no pass deadline
        double ends_after_s;
        std::string message;
    } cases[] = {
        {"own limit", 5, 0.5, -1, 0.5, "load check stuck timed out after 0.5 s"},
        {"global limit", 0.5, nullptr, -1, 0.5, "load check stuck timed out after 0.5 s"},
        {"pass ends first", 20, nullptr, 0.4, 0.4, "load check stuck not run: pass time exhausted"},
        {"no limit, pass ends", 0, nullptr, 0.4, 0.4, "load check stuck not run: pass time exhausted"},
        {"pass time already spent", nullptr, nullptr, 0, 0, "load check stuck not run: pass time exhausted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CONF = json{{"global", json::object()}, {"load", {{"stuck", json::object()}}}};
        if (!c.global_limit.is_null()) CONF["global"]["check_time_limit"] = c.global_limit;
        if (!c.check_limit.is_null()) CONF["load"]["stuck"]["check_time_limit"] = c.check_limit;
        load_settings();
        set_checks_deadline(c.pass_left_s < 0 ? std::nullopt : std::optional(in_seconds(c.pass_left_s)));
        Clock::time_point start = Clock::now();
        ChecksRun r;
        std::string text = capture([&] { r = perform_checks({{"load", "stuck"}}); });
        EXPECT_NEAR(since(start), c.ends_after_s, 0.25);
        ASSERT_EQ(r.finished.size(), 1u);
        const Check& chk = r.finished[0];
        EXPECT_EQ(chk.severity, SEVERITY_CRITICAL);
        EXPECT_EQ(chk.get_message_as_str(), c.message);
        EXPECT_NE(strip_colours(text).find("CRITICAL load         " + c.message), std::string::npos) << text;
        // Handled like any failure: the check's state is stored.
        EXPECT_TRUE(PERSIST->get_key(chk.get_id()).is_object());
        EXPECT_TRUE(PERSIST->get_key("hysteresis").contains(chk.get_id()));
    }
}

TEST_F(StuckCheck, the_checks_after_a_stuck_one_run_on_and_print_in_their_order) {
    CONF = json{{"global", json::object()},
                {"memory", {{"before", json::object()}}},
                {"load", {{"stuck", {{"check_time_limit", 0.3}}}}},
                {"swap", {{"after", json::object()}}}};
    load_settings();
    ChecksRun r;
    Clock::time_point start = Clock::now();
    std::string text = strip_colours(
        capture([&] { r = perform_checks({{"memory", "before"}, {"load", "stuck"}, {"swap", "after"}}); }));
    EXPECT_NEAR(since(start), 0.3, 0.25);
    ASSERT_EQ(r.finished.size(), 3u);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.finished[0].check, "before");
    EXPECT_EQ(r.finished[1].get_message_as_str(), "load check stuck timed out after 0.3 s");
    EXPECT_EQ(r.finished[2].check, "after");
    EXPECT_NE(r.finished[2].severity, SEVERITY_CRITICAL) << r.finished[2].get_message_as_str();
    const size_t memory = text.find(" memory "), load = text.find(" load "), swap = text.find(" swap ");
    ASSERT_NE(swap, std::string::npos) << text;
    EXPECT_LT(memory, load) << text;
    EXPECT_LT(load, swap) << text;
    for (const Check& c : r.finished) EXPECT_TRUE(PERSIST->get_key(c.get_id()).is_object()) << c.get_id();
}

TEST_F(StuckCheck, an_unusable_limit_falls_back_to_the_default_with_a_log_line) {
    CONF = json{{"global", {{"check_time_limit", "soon"}}}, {"load", {{"fine", json::object()}}}};
    load_settings();
    std::filesystem::remove(fifo);
    std::filesystem::copy_file(std::string(HVK_FIXTURES) + "/proc-host4/loadavg", fifo);
    ChecksRun r;
    std::string text = capture([&] { r = perform_checks({{"load", "fine"}}); });
    EXPECT_NE(text.find("Unknown check_time_limit soon in (load,fine) - default to 20."), std::string::npos) << text;
    ASSERT_EQ(r.finished.size(), 1u);
    EXPECT_NE(r.finished[0].get_message_as_str().find("load"), std::string::npos);
}

TEST(CheckTimeLimitDoc, the_key_is_in_the_template_and_both_pages) {
    std::string global = capture([] { display_doc("global"); });
    EXPECT_NE(global.find("\n  check_time_limit: 20 "), std::string::npos) << global;
    std::string module = capture([] { display_doc("module"); });
    EXPECT_NE(module.find("\n#     check_time_limit: 20 "), std::string::npos) << module;
    YAML::Node t = YAML::Load(capture([] { display_template(); }));
    EXPECT_EQ(t["global"]["check_time_limit"].as<int>(), DEFAULT_CHECK_TIME_LIMIT);
}

}  // namespace
