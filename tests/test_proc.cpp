// The /proc readers, on fixture trees and trees built by the tests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/error.hpp"
#include "platform/proc.hpp"
#include "support.hpp"
#include "text_helpers.hpp"

using namespace hvk;
using hvk::test::error_of;
using namespace hvk::platform;
using hvk::test::TempDir;

namespace {

// Fixture trees standing in for /proc: HOST4 has four CPUs and swap, NOSWAP has one CPU, no swap
// and a short cpu line.
const std::string HOST4 = std::string(HVK_FIXTURES) + "/proc-host4";
const std::string NOSWAP = std::string(HVK_FIXTURES) + "/proc-noswap";

// Restores the real interval sleep whatever a test put in its place.
struct SleepGuard {
    // Copies the hook at construction and puts it back in the destructor, so a replaced sleep
    // never reaches later tests, even when an ASSERT ends a test early.
    IntervalSleep saved = cpu_interval_sleep;
    ~SleepGuard() { cpu_interval_sleep = saved; }
};

}  // namespace

// The variable is process-wide, so the caller's value is saved and then restored or unset at the
// end; an empty value falls back to /proc like an unset one.
TEST(ProcRoot, defaults_to_proc_and_follows_the_environment) {
    const char* saved = std::getenv("HVK_PROC_ROOT");
    std::string keep = saved ? saved : "";
    ::unsetenv("HVK_PROC_ROOT");
    EXPECT_EQ(proc_root(), "/proc");
    ::setenv("HVK_PROC_ROOT", "", 1);
    EXPECT_EQ(proc_root(), "/proc");
    ::setenv("HVK_PROC_ROOT", "/tmp/fake", 1);
    EXPECT_EQ(proc_root(), "/tmp/fake");
    if (saved) ::setenv("HVK_PROC_ROOT", keep.c_str(), 1);
    else ::unsetenv("HVK_PROC_ROOT");
}

// The error gives the full path and the system's reason text, both for a direct read and through
// load_averages.
TEST(ProcFile, missing_file_names_the_path_and_the_reason) {
    TempDir root;
    EXPECT_EQ(error_of([&] { read_proc_file(root.path(), "loadavg"); }),
              "cannot read " + root.path() + "/loadavg: No such file or directory");
    EXPECT_EQ(error_of([] { load_averages("/nonexistent-root"); }),
              "cannot read /nonexistent-root/loadavg: No such file or directory");
}

// Live proc files report size zero, so a read that trusts the reported size would return nothing.
// Here stat must start with its cpu line and exceed 100 bytes.
TEST(ProcFile, reads_live_proc_files_whose_size_is_zero) {
    std::string text = read_proc_file("/proc", "stat");
    EXPECT_EQ(text.compare(0, 4, "cpu "), 0);
    EXPECT_GT(text.size(), 100u);
}

TEST(ProcBootTime, btime_of_stat) {
    EXPECT_EQ(boot_time(HOST4), 1697012345);
    TempDir root;
    root.write("stat", "cpu  1 2 3 4\ncpu0 1 2 3 4\n");
    // A stat without a btime line is an error naming the file.
    EXPECT_EQ(error_of([&] { boot_time(root.path()); }), "cannot find btime in " + root.path() + "/stat");
}

TEST(ProcCpuCount, counts_the_per_cpu_lines) {
    EXPECT_EQ(cpu_count(HOST4), 4);
    EXPECT_EQ(cpu_count(NOSWAP), 1);
}

TEST(ProcCpuCount, no_per_cpu_line_is_an_error) {
    TempDir root;
    // cpufreq starts with cpu but has no number after it, so it is not counted and no cpuN line
    // remains.
    root.write("stat", "cpu  1 2 3 4 5 6 7 8\ncpufreq 3\nbtime 5\n");
    EXPECT_EQ(error_of([&] { cpu_count(root.path()); }),
              "cannot count the CPUs: no cpuN line in " + root.path() + "/stat");
}

TEST(ProcCpuTimes, reads_the_aggregate_line) {
    CpuTimes t = cpu_times(HOST4);
    EXPECT_EQ(t.user, 10132153u);
    EXPECT_EQ(t.nice, 290696u);
    EXPECT_EQ(t.system, 3084719u);
    EXPECT_EQ(t.idle, 46828483u);
    EXPECT_EQ(t.iowait, 16683u);
    EXPECT_EQ(t.softirq, 25195u);
    EXPECT_EQ(t.guest, 175628u);
    EXPECT_EQ(t.guest_nice, 0u);
}

// The fixture's cpu line ends before steal and guest; the missing fields read as zero instead of
// failing.
TEST(ProcCpuTimes, short_line_of_an_older_kernel_leaves_the_rest_at_zero) {
    CpuTimes t = cpu_times(NOSWAP);
    EXPECT_EQ(t.user, 27523u);
    EXPECT_EQ(t.steal, 0u);
    EXPECT_EQ(t.guest, 0u);
}

TEST(ProcCpuTimes, garbage_on_the_cpu_line_is_an_error) {
    TempDir root;
    root.write("stat", "cpu  1 2 x 4 5\ncpu0 1 2 3 4 5\n");
    EXPECT_EQ(error_of([&] { cpu_times(root.path()); }), "cannot parse " + root.path() + "/stat: bad cpu line");
}

// Busy time is user, nice, system, irq, softirq and steal; idle time is idle plus iowait; guest is
// left out. A quarter busy: user grows by 100 and idle by 300, so 100 of 400 gives 25.0. Iowait:
// 20 busy against 60 idle plus 20 iowait gives 20 of 100.
TEST(ProcCpuPercent, busy_share_between_two_samples) {
    struct Case {
        const char* what;
        CpuTimes before, after;
        double percent;
    };
    // Fields: user nice system idle iowait irq softirq steal guest guest_nice.
    const Case cases[] = {
        {"a quarter busy", {100, 0, 0, 300, 0}, {200, 0, 0, 600, 0}, 25.0},
        {"iowait counts as idle", {0, 0, 0, 0, 0}, {10, 0, 10, 60, 20}, 20.0},
        {"irq, softirq and steal count as busy", {0, 0, 0, 0, 0}, {0, 0, 0, 70, 0, 10, 10, 10}, 30.0},
        // guest time is already inside user: counting it twice would inflate both sides.
        {"guest is not counted twice", {0, 0, 0, 0, 0}, {50, 0, 0, 50, 0, 0, 0, 0, 50, 0}, 50.0},
        {"all busy", {0, 0, 0, 0, 0}, {100, 50, 50, 0, 0}, 100.0},
        {"no time passed", {5, 5, 5, 5, 5}, {5, 5, 5, 5, 5}, 0.0},
        {"one decimal", {0, 0, 0, 0, 0}, {1, 0, 0, 2, 0}, 33.3},
        {"a counter going backwards counts as no time", {100, 0, 0, 100, 0}, {50, 0, 0, 200, 0}, 0.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(cpu_percent_between(c.before, c.after), c.percent) << c.what;
}

// The hook stands in for the wait: it records the interval and rewrites stat, so the samples
// differ by user 60, system 20 and idle 20, which is 80 busy of 100, or 80.0.
TEST(ProcCpuPercent, samples_around_the_interval_sleep) {
    SleepGuard guard;
    TempDir root;
    root.write("stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n");
    long long asked = -1;
    cpu_interval_sleep = [&](std::chrono::milliseconds ms) {
        asked = ms.count();
        root.write("stat", "cpu  160 0 120 820 0 0 0 0 0 0\ncpu0 160 0 120 820 0 0 0 0 0 0\n");
    };
    EXPECT_DOUBLE_EQ(cpu_percent(root.path(), std::chrono::milliseconds(1234)), 80.0);
    EXPECT_EQ(asked, 1234);
}

// On the live host with no wait the two samples may be equal; the share must still lie within 0 to
// 100.
TEST(ProcCpuPercent, live_host_gives_a_share) {
    SleepGuard guard;
    cpu_interval_sleep = [](std::chrono::milliseconds) {};  // no wait: any two samples will do
    double p = cpu_percent("/proc", std::chrono::milliseconds(0));
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 100.0);
}

// A whole of zero gives 0.0 instead of dividing by zero, for a part of 0 as for 5.
TEST(ProcPercent, rounds_to_one_decimal_as_the_decimal_text_does) {
    struct Case {
        double part, whole, percent;
    };
    const Case cases[] = {
        {800, 1000, 80.0},   {801, 1000, 80.1},  {8005, 10000, 80.0},  // 80.05 is 80.0499... in binary
        {1, 3, 33.3},        {2, 3, 66.7},       {0, 0, 0.0},
        {5, 0, 0.0},         {1000, 1000, 100.0}, {1, 2000, 0.1},  // exact half: 0.05 is 0.05000000000000000277
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(percent_one_decimal(c.part, c.whole), c.percent) << c.part << "/" << c.whole;
}

TEST(ProcLoadAverages, as_the_kernel_writes_them) {
    LoadAverages l = load_averages(HOST4);
    EXPECT_DOUBLE_EQ(l.load1, 1.32);
    EXPECT_DOUBLE_EQ(l.load5, 0.84);
    EXPECT_DOUBLE_EQ(l.load15, 0.42);
}

TEST(ProcLoadAverages, malformed_file_is_an_error) {
    TempDir root;
    root.write("loadavg", "1.0 abc\n");
    EXPECT_EQ(error_of([&] { load_averages(root.path()); }),
              "cannot parse " + root.path() + "/loadavg: bad load averages");
}

// Figures are kB times 1024, and percent is used over total to one decimal: 3097340 of 16303852 kB
// is 18.998, shown as 19.0.
TEST(ProcMemory, used_is_total_minus_available) {
    MemoryFigures m = memory_figures(HOST4);
    EXPECT_EQ(m.total, 16303852LL * 1024);
    EXPECT_EQ(m.available, 13206512LL * 1024);
    EXPECT_EQ(m.used, (16303852LL - 13206512LL) * 1024);
    EXPECT_DOUBLE_EQ(m.percent, 19.0);
}

// MemAvailable is required; there is no fallback on MemFree.
TEST(ProcMemory, kernel_without_memavailable_is_an_error) {
    TempDir root;
    root.write("meminfo", "MemTotal: 1000 kB\nMemFree: 500 kB\n");
    EXPECT_EQ(error_of([&] { memory_figures(root.path()); }),
              "cannot find MemAvailable in " + root.path() + "/meminfo");
}

// Used swap is 262144 kB, or 268435456 bytes, which is 12.5 percent of the 2097148 kB total.
TEST(ProcSwap, used_is_total_minus_free) {
    SwapFigures s = swap_figures(HOST4);
    EXPECT_EQ(s.total, 2097148LL * 1024);
    EXPECT_EQ(s.used, 268435456);
    EXPECT_DOUBLE_EQ(s.percent, 12.5);
}

// A swap total of zero gives 0 percent, not a division by zero.
TEST(ProcSwap, no_swap_is_zero_percent) {
    SwapFigures s = swap_figures(NOSWAP);
    EXPECT_EQ(s.total, 0);
    EXPECT_EQ(s.used, 0);
    EXPECT_DOUBLE_EQ(s.percent, 0.0);
}

// On the live host only relations are checked: used equals total minus available, at least one
// CPU, a boot time, and load and swap read without error.
TEST(ProcLiveHost, figures_read_from_proc) {
    MemoryFigures m = memory_figures("/proc");
    EXPECT_GT(m.total, 0);
    EXPECT_EQ(m.used, m.total - m.available);
    EXPECT_GE(cpu_count("/proc"), 1);
    EXPECT_GT(boot_time("/proc"), 0);
    EXPECT_NO_THROW(load_averages("/proc"));
    EXPECT_NO_THROW(swap_figures("/proc"));
}
