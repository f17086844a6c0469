// The boottime, cpu, load, memory and swap modules on fake /proc trees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "core/error.hpp"
#include "modules/modules.hpp"
#include "platform/proc.hpp"
#include "support.hpp"
#include "core/value.hpp"

using namespace hvk;
using hvk::test::TempDir;

namespace {

const std::string HOST4 = std::string(HVK_FIXTURES) + "/proc-host4";

using CheckFn = std::function<Check&(Check&)>;

// Points the modules at a fake /proc tree for the life of the object: a fixture
// tree, or a fresh temporary one that the test fills.
class ProcTree {
public:
    explicit ProcTree(std::string root) : root_(std::move(root)) { ::setenv("HVK_PROC_ROOT", root_.c_str(), 1); }
    ProcTree() : ProcTree(std::string()) {
        root_ = dir_.path();
        ::setenv("HVK_PROC_ROOT", root_.c_str(), 1);
    }
    ~ProcTree() { ::unsetenv("HVK_PROC_ROOT"); }
    ProcTree(const ProcTree&) = delete;
    ProcTree& operator=(const ProcTree&) = delete;
    void write(const std::string& name, const std::string& text) const { dir_.write(name, text); }
    const std::string& path() const { return root_; }

    void cpus(int n) const {
        std::string stat = "cpu  1 0 1 8 0 0 0 0 0 0\n";
        for (int i = 0; i < n; ++i) stat += "cpu" + std::to_string(i) + " 1 0 1 8 0 0 0 0 0 0\n";
        write("stat", stat + "btime 1697012345\n");
    }
    void meminfo(long long total_kb, long long avail_kb, long long swap_total_kb, long long swap_free_kb) const {
        write("meminfo", "MemTotal: " + std::to_string(total_kb) + " kB\nMemFree: 1 kB\nMemAvailable: " +
                             std::to_string(avail_kb) + " kB\nSwapTotal: " + std::to_string(swap_total_kb) +
                             " kB\nSwapFree: " + std::to_string(swap_free_kb) + " kB\n");
    }

private:
    std::string root_;
    TempDir dir_;
};

Check run(const CheckFn& fn, const std::string& module, json conf = json::object()) {
    Check c(module, "t1", std::move(conf));
    fn(c);
    return c;
}

std::string error_of(const CheckFn& fn, const std::string& module, json conf = json::object()) {
    try {
        run(fn, module, std::move(conf));
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

std::string names_of(const Check& c) {
    std::string s;
    for (const auto& i : c.checkitems) s += (s.empty() ? "" : " ") + i.name;
    return s;
}

const CheckItem& item(const Check& c, const std::string& name) {
    for (const auto& i : c.checkitems)
        if (i.name == name) return i;
    throw std::runtime_error("no item " + name);
}

// Replaces the interval sleep: the second sample sees the counters moved by
// busy and idle ticks, and the interval the module asked for is recorded.
struct CpuLoad {
    const ProcTree& tree;
    long long asked_ms = -1;
    platform::IntervalSleep saved = platform::cpu_interval_sleep;
    CpuLoad(const ProcTree& t, int cpus, unsigned busy, unsigned idle) : tree(t) {
        tree.cpus(cpus);
        platform::cpu_interval_sleep = [this, cpus, busy, idle](std::chrono::milliseconds ms) {
            asked_ms = ms.count();
            std::string line = " " + std::to_string(1 + busy) + " 0 1 " + std::to_string(8 + idle) + " 0 0 0 0 0 0\n";
            std::string stat = "cpu " + line;
            for (int i = 0; i < cpus; ++i) stat += "cpu" + std::to_string(i) + line;
            tree.write("stat", stat);
        };
    }
    ~CpuLoad() { platform::cpu_interval_sleep = saved; }
};

}  // namespace

// ---------------------------------------------------------------- memory

TEST(MemoryModule, data_points_and_summary_on_a_host) {
    ProcTree tree(HOST4);
    Check c = run(modules::memory::check, "memory");
    EXPECT_EQ(c.severity, SEVERITY_NONE);
    EXPECT_EQ(names_of(c), "memory_percent memory_used memory_available memory_total");
    EXPECT_EQ(to_text(item(c, "memory_percent").value), "19.0");
    EXPECT_EQ(item(c, "memory_percent").unit, "%");
    EXPECT_EQ(item(c, "memory_percent").description, "Memory used (percent)");
    EXPECT_EQ(item(c, "memory_used").value, 3171676160LL);
    EXPECT_EQ(item(c, "memory_used").description, "Memory used (bytes)");
    EXPECT_EQ(item(c, "memory_available").value, 13523468288LL);
    EXPECT_EQ(item(c, "memory_available").description, "Memory available (bytes)");
    EXPECT_EQ(item(c, "memory_total").value, 16695144448LL);
    EXPECT_EQ(item(c, "memory_total").unit, "bytes");
    EXPECT_EQ(item(c, "memory_total").description, "Memory total (bytes)");
    for (const auto& i : c.checkitems) {
        EXPECT_TRUE(i.datapoint) << i.name;
        EXPECT_FALSE(i.multiline) << i.name;
    }
    EXPECT_EQ(c.get_message_as_str(), "mem used 19.0 % - used 3.2 GB - avail 13.5 GB - total 16.7 GB");
}

TEST(MemoryModule, threshold_table) {
    struct Case {
        json threshold;  // null: not configured
        long long total_kb, avail_kb;
        int severity;
        std::string message;
    };
    const Case cases[] = {
        {80, 1000, 200, SEVERITY_NONE, "mem used 80.0 % - used 819.2 KB - avail 204.8 KB - total 1.0 MB"},
        {80, 1000, 199, SEVERITY_CRITICAL, "memory above threshold : 80.1 % > 80 %"},
        {80.0, 1000, 199, SEVERITY_CRITICAL, "memory above threshold : 80.1 % > 80.0 %"},
        {"80", 1000, 199, SEVERITY_CRITICAL, "memory above threshold : 80.1 % > 80 %"},
        {" 80 ", 1000, 200, SEVERITY_NONE, "mem used 80.0 % - used 819.2 KB - avail 204.8 KB - total 1.0 MB"},
        {nullptr, 1000, 0, SEVERITY_NONE, "mem used 100.0 % - used 1.0 MB - avail 0.0 B - total 1.0 MB"},
        {100, 1000, 0, SEVERITY_NONE, "mem used 100.0 % - used 1.0 MB - avail 0.0 B - total 1.0 MB"},
        {99.9, 1000, 0, SEVERITY_CRITICAL, "memory above threshold : 100.0 % > 99.9 %"},
    };
    for (const auto& k : cases) {
        ProcTree tree;
        tree.meminfo(k.total_kb, k.avail_kb, 0, 0);
        json conf = json::object();
        if (!k.threshold.is_null()) conf["threshold"] = k.threshold;
        Check c = run(modules::memory::check, "memory", conf);
        EXPECT_EQ(c.severity, k.severity) << k.message;
        EXPECT_EQ(c.get_message_as_str(), k.message);
        // A failed check still carries its data points.
        EXPECT_EQ(c.checkitems.size(), 4u);
    }
}

// ---------------------------------------------------------------- swap

TEST(SwapModule, data_points_and_summary_on_a_host) {
    ProcTree tree(HOST4);
    Check c = run(modules::swap::check, "swap");
    EXPECT_EQ(c.severity, SEVERITY_NONE);
    EXPECT_EQ(names_of(c), "swap_percent swap_used swap_total");
    EXPECT_EQ(to_text(item(c, "swap_percent").value), "12.5");
    EXPECT_EQ(item(c, "swap_percent").description, "Swap used (percent)");
    EXPECT_EQ(item(c, "swap_used").value, 268435456);
    EXPECT_EQ(item(c, "swap_used").description, "Swap used (bytes)");
    EXPECT_EQ(item(c, "swap_total").unit, "bytes");
    EXPECT_EQ(item(c, "swap_total").description, "Swap total (bytes)");
    EXPECT_EQ(c.get_message_as_str(), "swap used: 12.5 % /  268.4 MB - total 2.1 GB");
}

TEST(SwapModule, threshold_table) {
    struct Case {
        json threshold;
        long long total_kb, free_kb;
        int severity;
        std::string message;
    };
    const Case cases[] = {
        {nullptr, 0, 0, SEVERITY_NONE, "swap used: 0.0 % /  0.0 B - total 0.0 B"},
        {nullptr, 1000, 0, SEVERITY_NONE, "swap used: 100.0 % /  1.0 MB - total 1.0 MB"},
        {50, 1000, 500, SEVERITY_NONE, "swap used: 50.0 % /  512.0 KB - total 1.0 MB"},
        {50, 1000, 499, SEVERITY_CRITICAL, "swap above threshold : 50.1 % > 50 %"},
        {"50.0", 1000, 499, SEVERITY_CRITICAL, "swap above threshold : 50.1 % > 50.0 %"},
        {0, 0, 0, SEVERITY_NONE, "swap used: 0.0 % /  0.0 B - total 0.0 B"},
    };
    for (const auto& k : cases) {
        ProcTree tree;
        tree.meminfo(1000, 500, k.total_kb, k.free_kb);
        json conf = json::object();
        if (!k.threshold.is_null()) conf["threshold"] = k.threshold;
        Check c = run(modules::swap::check, "swap", conf);
        EXPECT_EQ(c.severity, k.severity) << k.message;
        EXPECT_EQ(c.get_message_as_str(), k.message);
    }
}

// ---------------------------------------------------------------- load

TEST(LoadModule, data_points_and_summary_on_a_host) {
    ProcTree tree(HOST4);
    Check c = run(modules::load::check, "load");
    EXPECT_EQ(c.severity, SEVERITY_NONE);
    EXPECT_EQ(names_of(c), "load_cpu load1 load5 load15");
    EXPECT_EQ(item(c, "load_cpu").value, 4);
    EXPECT_EQ(item(c, "load_cpu").description, "available CPUs");
    EXPECT_EQ(item(c, "load_cpu").unit, "");
    EXPECT_EQ(to_text(item(c, "load1").value), "1.32");
    EXPECT_EQ(item(c, "load1").description, "CPU Load Average, one minute");
    EXPECT_EQ(item(c, "load5").description, "CPU Load Average, 5 minutes");
    EXPECT_EQ(item(c, "load15").description, "CPU Load Average, 15 minutes");
    EXPECT_EQ(c.get_message_as_str(), "load 1/5/15 min : 1.32  0.84  0.42 (4 cpus)");
}

TEST(LoadModule, threshold_table_on_four_cpus) {
    struct Case {
        std::string loadavg;
        json conf;
        int severity;
        std::string message;
    };
    const Case cases[] = {
        {"1.00 1.00 8.00", json::object(), SEVERITY_NONE, "load 1/5/15 min : 1.0  1.0  8.0 (4 cpus)"},
        {"1.00 1.00 8.01", json::object(), SEVERITY_CRITICAL, "load-15/cpu is above threshold : 8.01 > 2 x 4 CPUs"},
        // Both the 15- and the 1-minute averages are too high: the 15-minute one is reported.
        {"24.50 1.00 8.01", json::object(), SEVERITY_CRITICAL,
         "load-15/cpu is above threshold : 8.01 > 2 x 4 CPUs"},
        {"1.00 16.01 1.00", json::object(), SEVERITY_CRITICAL, "load-5/cpu is above threshold : 16.01 > 4 x 4 CPUs"},
        {"24.01 16.00 8.00", json::object(), SEVERITY_CRITICAL,
         "load-1/cpu is above threshold : 24.01 > 6 x 4 CPUs"},
        {"24.00 16.00 8.00", json::object(), SEVERITY_NONE, "load 1/5/15 min : 24.0  16.0  8.0 (4 cpus)"},
        {"0.77 0.50 0.40", {{"threshold15", 0.1}}, SEVERITY_NONE, "load 1/5/15 min : 0.77  0.5  0.4 (4 cpus)"},
        {"0.77 0.50 0.41", {{"threshold15", 0.1}, {"threshold1", 0.19}}, SEVERITY_CRITICAL,
         "load-15/cpu is above threshold : 0.41 > 0.1 x 4 CPUs"},
        {"0.77 0.50 0.40", {{"threshold1", 0.19}}, SEVERITY_CRITICAL,
         "load-1/cpu is above threshold : 0.77 > 0.19 x 4 CPUs"},
        // Quoted thresholds are taken as the numbers they hold, like the other modules.
        {"1.00 1.00 4.01", {{"threshold15", "1"}}, SEVERITY_CRITICAL,
         "load-15/cpu is above threshold : 4.01 > 1 x 4 CPUs"},
        {"1.00 1.00 4.01", {{"threshold15", 1.0}}, SEVERITY_CRITICAL,
         "load-15/cpu is above threshold : 4.01 > 1.0 x 4 CPUs"},
        {"1.00 1.00 4.00", {{"threshold15", "1"}}, SEVERITY_NONE, "load 1/5/15 min : 1.0  1.0  4.0 (4 cpus)"},
    };
    for (const auto& k : cases) {
        ProcTree tree;
        tree.cpus(4);
        tree.write("loadavg", k.loadavg + " 2/345 6789\n");
        Check c = run(modules::load::check, "load", k.conf);
        EXPECT_EQ(c.severity, k.severity) << k.message;
        EXPECT_EQ(c.get_message_as_str(), k.message);
        // A failed check still carries all four data points.
        EXPECT_EQ(names_of(c), "load_cpu load1 load5 load15");
    }
}

// ---------------------------------------------------------------- boottime

TEST(BoottimeModule, days_table) {
    struct Case {
        long long up_seconds;
        json threshold;
        int severity;
        std::string message_start;
    };
    const long long day = 86400;
    const Case cases[] = {
        // 180 days and some hours: 180 is not above 180.
        {180 * day + 5 * 3600, nullptr, SEVERITY_NONE, "boot : 180 days since last reboot - 180 days, 5:00:0"},
        {181 * day, nullptr, SEVERITY_CRITICAL, "boottime above threshold : 181 days > 180 days"},
        {181 * day, 181, SEVERITY_NONE, "boot : 181 days since last reboot - 181 days, 0:00:0"},
        {8 * day, "7", SEVERITY_CRITICAL, "boottime above threshold : 8 days > 7 days"},
        {8 * day, 7.5, SEVERITY_CRITICAL, "boottime above threshold : 8 days > 7.5 days"},
        {1 * day, nullptr, SEVERITY_NONE, "boot : 1 days since last reboot - 1 day, 0:00:0"},
    };
    for (const auto& k : cases) {
        ProcTree tree;
        tree.write("stat", "cpu  1 2 3 4\ncpu0 1 2 3 4\nbtime " +
                               std::to_string(static_cast<long long>(std::time(nullptr)) - k.up_seconds) + "\n");
        json conf = json::object();
        if (!k.threshold.is_null()) conf["threshold"] = k.threshold;
        Check c = run(modules::boottime::check, "boottime", conf);
        EXPECT_EQ(c.severity, k.severity) << k.message_start;
        EXPECT_EQ(c.get_message_as_str().rfind(k.message_start, 0), 0u) << c.get_message_as_str();
        EXPECT_EQ(names_of(c), "boottime_seconds boottime_days");
    }
}

TEST(BoottimeModule, less_than_a_day_shows_hours_minutes_seconds) {
    ProcTree tree;
    const long long up = 3 * 3600 + 7 * 60 + 54;
    long long before = static_cast<long long>(std::time(nullptr));
    tree.write("stat", "cpu0 1 2 3 4\nbtime " + std::to_string(before - up) + "\n");
    Check c = run(modules::boottime::check, "boottime");
    // The clock may tick once between writing the tree and the check.
    long long seconds = item(c, "boottime_seconds").value.get<long long>();
    ASSERT_GE(seconds, up);
    ASSERT_LE(seconds, up + 2);
    EXPECT_EQ(c.get_message_as_str(), "boot : 0 days since last reboot - 3:07:5" + std::to_string(4 + seconds - up) +
                                          " sec.");
    EXPECT_EQ(item(c, "boottime_days").value, 0);
    EXPECT_EQ(item(c, "boottime_seconds").unit, "seconds");
    EXPECT_EQ(item(c, "boottime_seconds").description, "Seconds since last reboot");
    EXPECT_EQ(item(c, "boottime_days").unit, "days");
    EXPECT_EQ(item(c, "boottime_days").description, "Days since last reboot");
    EXPECT_EQ(c.severity, SEVERITY_NONE);
}

// ---------------------------------------------------------------- cpu

TEST(CpuModule, measures_over_two_seconds) {
    ProcTree tree;
    CpuLoad load(tree, 4, 25, 75);
    Check c = run(modules::cpu::check, "cpu");
    EXPECT_EQ(load.asked_ms, 2000);
    EXPECT_EQ(names_of(c), "cpu_count cpu");
    EXPECT_EQ(item(c, "cpu_count").value, 4);
    EXPECT_EQ(item(c, "cpu_count").description, "Available CPUs");
    EXPECT_EQ(item(c, "cpu_count").unit, "");
    EXPECT_EQ(to_text(item(c, "cpu").value), "25.0");
    EXPECT_EQ(item(c, "cpu").description, "CPU Percentage in use");
    EXPECT_EQ(item(c, "cpu").unit, "%");
    EXPECT_EQ(c.severity, SEVERITY_NONE);
    EXPECT_EQ(c.get_message_as_str(), "cpu usage : 25.0 %  - host with 4 cpus");
}

TEST(CpuModule, threshold_table) {
    struct Case {
        unsigned busy, idle;
        json threshold;
        int severity;
        std::string message;
    };
    const Case cases[] = {
        {100, 0, nullptr, SEVERITY_NONE, "cpu usage : 100.0 %  - host with 2 cpus"},
        {100, 0, 100, SEVERITY_NONE, "cpu usage : 100.0 %  - host with 2 cpus"},
        {801, 199, 80, SEVERITY_CRITICAL, "cpu above threshold : 80.1 % > 80 %"},
        {800, 200, "80", SEVERITY_NONE, "cpu usage : 80.0 %  - host with 2 cpus"},
        {0, 0, 0, SEVERITY_NONE, "cpu usage : 0.0 %  - host with 2 cpus"},
    };
    for (const auto& k : cases) {
        ProcTree tree;
        CpuLoad load(tree, 2, k.busy, k.idle);
        json conf = json::object();
        if (!k.threshold.is_null()) conf["threshold"] = k.threshold;
        Check c = run(modules::cpu::check, "cpu", conf);
        EXPECT_EQ(c.severity, k.severity) << k.message;
        EXPECT_EQ(c.get_message_as_str(), k.message);
    }
}

// ---------------------------------------------------------------- failures

TEST(HostModules, threshold_that_is_not_a_number_is_an_error_naming_it) {
    ProcTree tree(HOST4);
    const std::pair<CheckFn, std::string> modules[] = {{modules::boottime::check, "boottime"},
                                                       {modules::cpu::check, "cpu"},
                                                       {modules::memory::check, "memory"},
                                                       {modules::swap::check, "swap"}};
    for (const auto& [fn, name] : modules) {
        EXPECT_EQ(error_of(fn, name, {{"threshold", "high"}}), "key threshold : high is not a number") << name;
        EXPECT_EQ(error_of(fn, name, {{"threshold", true}}), "key threshold : True is not a number") << name;
    }
    EXPECT_EQ(error_of(modules::load::check, "load", {{"threshold5", "4x"}}), "key threshold5 : 4x is not a number");
    EXPECT_EQ(error_of(modules::load::check, "load", {{"threshold1", json::array({1})}}),
              "key threshold1 : [1] is not a number");
}

TEST(HostModules, platform_failures_are_errors) {
    ProcTree tree;
    tree.write("stat", "cpu  1 2 3 4 5 6 7 8\nbtime 1\n");  // no cpuN line
    EXPECT_EQ(error_of(modules::cpu::check, "cpu"),
              "cannot count the CPUs: no cpuN line in " + tree.path() + "/stat");
    EXPECT_EQ(error_of(modules::load::check, "load"),
              "cannot count the CPUs: no cpuN line in " + tree.path() + "/stat");
    EXPECT_EQ(error_of(modules::memory::check, "memory"),
              "cannot read " + tree.path() + "/meminfo: No such file or directory");
    EXPECT_EQ(error_of(modules::swap::check, "swap"),
              "cannot read " + tree.path() + "/meminfo: No such file or directory");
    tree.write("stat", "cpu0 1 2 3 4\n");
    EXPECT_EQ(error_of(modules::boottime::check, "boottime"), "cannot find btime in " + tree.path() + "/stat");
    EXPECT_EQ(error_of(modules::load::check, "load"),
              "cannot read " + tree.path() + "/loadavg: No such file or directory");
}
