// The boottime, cpu, load, memory and swap checks run by the real binary,
// on this host and on a fake /proc tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "platform/spawn.hpp"
#include "support.hpp"
#include "core/value.hpp"

using namespace hvk::test;

namespace {

// HVK_PROC_ROOT points the binary at this fake /proc tree. HOST4_BTIME is the boot time the tests
// use to derive the expected days since boot.
const std::string HOST4 = std::string(HVK_FIXTURES) + "/proc-host4";
const long long HOST4_BTIME = 1697012345;

// The sections are written in the reverse of the order the short output lists them (boottime, cpu,
// load, memory, swap). The expected line order therefore shows that the output follows the module
// registry, not the file.
const char* const FIVE_CHECKS = R"(global:
  enable: yes
swap:
  swap1: {}
memory:
  mem1: {}
load:
  load1: {}
cpu:
  cpu1: {}
boottime:
  boot1: {}
)";

// Keeps only check result lines, found by a status label with its trailing space at the line
// start. Indices into the result thus count checks alone, and debug lines, the summary and other
// text are dropped.
std::vector<std::string> check_lines(const std::string& out) {
    std::vector<std::string> lines;
    for (const auto& l : lines_of(strip_colours(out))) {
        for (const char* label : {"OK ", "CRITICAL ", "SKIPPED "})
            if (l.rfind(label, 0) == 0) lines.push_back(l);
    }
    return lines;
}

// The value printed for the data point name in the detailed output.
std::string datapoint(const std::string& out, const std::string& name) {
    for (const auto& l : lines_of(strip_colours(out))) {
        std::istringstream in(l);
        std::string key, value;
        in >> key >> value;
        // The first field is compared with hvk_ plus the name, and the second field is returned. A
        // line like hvk_memory_used 3171676160 bytes [3.2 GB] yields 3171676160, and a percent
        // line yields 19.0 without the %. An absent name gives an empty string, on which the
        // callers' stoll or stod throws and the test fails.
        if (key == "hvk_" + name) return value;
    }
    return "";
}

std::string text_of(const std::string& path) { return read_file(path); }

long long meminfo_kb(const std::string& meminfo, const std::string& key) {
    std::istringstream in(meminfo);
    std::string line;
    while (std::getline(in, line)) {
        // Matching key plus colon at the line start keeps a key that prefixes another from
        // matching. stoll skips the spaces and stops before the kB unit, so MemTotal:  2048 kB
        // gives 2048. A missing key returns -1.
        if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
    }
    return -1;
}

// free -b: "Mem:  total used free shared buff/cache available".
std::vector<long long> free_mem_row() {
    auto r = hvk::platform::spawn_capture({"free", "-b"}, 10000, false);
    // Numbers after Mem: are collected until the first non-number. If no Mem: line is printed an
    // empty vector comes back, which the caller's size check catches.
    for (const auto& l : lines_of(r.output)) {
        if (l.rfind("Mem:", 0) != 0) continue;
        std::istringstream in(l.substr(4));
        std::vector<long long> v;
        long long n;
        while (in >> n) v.push_back(n);
        return v;
    }
    return {};
}

}  // namespace

TEST(HostE2E, fixture_short_output_in_registry_order) {
    TempDir home;
    home.write("conf.yml", FIVE_CHECKS);
    // Days are computed before and after the run and either value is accepted, so a day boundary
    // falling during the run does not fail the test.
    long long days_before = (std::time(nullptr) - HOST4_BTIME) / 86400;
    RunResult r = run_hvk({"--short"}, home.path(), {"HVK_PROC_ROOT=" + HOST4});
    long long days_after = (std::time(nullptr) - HOST4_BTIME) / 86400;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto lines = check_lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    // The fixture booted in 2023, far beyond the default 180 days.
    EXPECT_TRUE(lines[0] == "CRITICAL boottime     boottime above threshold : " + std::to_string(days_before) +
                                " days > 180 days" ||
                lines[0] == "CRITICAL boottime     boottime above threshold : " + std::to_string(days_after) +
                                " days > 180 days")
        << lines[0];
    // The fixture does not move between the two samples: no time passed.
    EXPECT_EQ(lines[1], "OK       cpu          cpu usage : 0.0 %  - host with 4 cpus");
    EXPECT_EQ(lines[2], "OK       load         load 1/5/15 min : 1.32  0.84  0.42 (4 cpus)");
    // Used 3171676160 over total 16695144448 bytes is 18.998 %, printed as 19.0. Used plus
    // available 13523468288 equals the total. Byte sizes print in powers of 1000 with one decimal.
    EXPECT_EQ(lines[3], "OK       memory       mem used 19.0 % - used 3.2 GB - avail 13.5 GB - total 16.7 GB");
    // Swap 268435456 of 2147479552 bytes is 12.5 %, and 268435456 bytes print as 268.4 MB.
    EXPECT_EQ(lines[4], "OK       swap         swap used: 12.5 % /  268.4 MB - total 2.1 GB");
}

TEST(HostE2E, fixture_detailed_output_shows_the_data_points) {
    TempDir home;
    home.write("conf.yml", R"(global:
  enable: yes
load:
  load1: {}
memory:
  mem1: {}
swap:
  swap1: {}
)");
    RunResult r = run_hvk({}, home.path(), {"HVK_PROC_ROOT=" + HOST4});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string out = strip_colours(r.out);
    for (const char* line : {
             "hvk_load_cpu             4 - available CPUs",
             "hvk_load1                1.32 - CPU Load Average, one minute",
             "hvk_load5                0.84 - CPU Load Average, 5 minutes",
             "hvk_load15               0.42 - CPU Load Average, 15 minutes",
             "OK  : load 1/5/15 min : 1.32  0.84  0.42 (4 cpus)",
             "hvk_memory_percent       19.0 %  - Memory used (percent)",
             "hvk_memory_used          3171676160 bytes  [3.2 GB] - Memory used (bytes)",
             "hvk_memory_available     13523468288 bytes  [13.5 GB] - Memory available (bytes)",
             "hvk_memory_total         16695144448 bytes  [16.7 GB] - Memory total (bytes)",
             "hvk_swap_percent         12.5 %  - Swap used (percent)",
             "hvk_swap_used            268435456 bytes  [268.4 MB] - Swap used (bytes)",
             "hvk_swap_total           2147479552 bytes  [2.1 GB] - Swap total (bytes)",
         }) {
        // Wrapping each line in newlines demands a whole-line match, so extra text after a value
        // or a wider column fails it.
        EXPECT_NE(out.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << out;
    }
}

TEST(HostE2E, fixture_thresholds_as_configured) {
    TempDir home;
    home.write("conf.yml", R"(global:
  enable: yes
load:
  quoted:
    threshold15: "0.1"
  real:
    threshold5: 0.2
memory:
  low:
    threshold: 18
  bad:
    threshold: lots
  exact:
    threshold: 19.0
swap:
  quoted:
    threshold: "12"
boottime:
  far:
    threshold: 100000
)");
    RunResult r = run_hvk({"--short"}, home.path(), {"HVK_PROC_ROOT=" + HOST4});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto lines = check_lines(r.out);
    // Checks come grouped by module in registry order and, inside a module, in the order written.
    // Quoted "0.1" and "12" count as numbers. Load thresholds scale per CPU: 0.1 x 4 = 0.4 < 0.42
    // and 0.2 x 4 = 0.8 < 0.84, so both fail. Memory at 19.0 % fails the threshold 18 but passes
    // 19.0.
    ASSERT_EQ(lines.size(), 7u) << r.out;
    long long days = (std::time(nullptr) - HOST4_BTIME) / 86400;
    // Only the line's prefix is compared, up to the days figure repeated after the dash.
    EXPECT_EQ(lines[0].rfind("OK       boottime     boot : " + std::to_string(days) + " days since last reboot - " +
                                 std::to_string(days) + " days, ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1], "CRITICAL load         load-15/cpu is above threshold : 0.42 > 0.1 x 4 CPUs");
    EXPECT_EQ(lines[2], "CRITICAL load         load-5/cpu is above threshold : 0.84 > 0.2 x 4 CPUs");
    EXPECT_EQ(lines[3], "CRITICAL memory       memory above threshold : 19.0 % > 18 %");
    // An unparsable threshold gives a check failure line naming the key and its value, in place of
    // a threshold result.
    EXPECT_EQ(lines[4], "CRITICAL memory       memory check bad failed : key threshold : lots is not a number");
    EXPECT_EQ(lines[5], "OK       memory       mem used 19.0 % - used 3.2 GB - avail 13.5 GB - total 16.7 GB");
    EXPECT_EQ(lines[6], "CRITICAL swap         swap above threshold : 12.5 % > 12 %");
}

TEST(HostE2E, unreadable_proc_fails_each_check_and_the_pass_goes_on) {
    TempDir home, proc;
    home.write("conf.yml", FIVE_CHECKS);
    // An empty directory serves as proc root. Each check still yields one CRITICAL failure naming
    // its missing file and the pass exits 0. Boottime, cpu and load are expected to fail on stat,
    // memory and swap on meminfo.
    RunResult r = run_hvk({"--short"}, home.path(), {"HVK_PROC_ROOT=" + proc.path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto lines = check_lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    const std::string stat = "cannot read " + proc.path() + "/stat: No such file or directory";
    const std::string meminfo = "cannot read " + proc.path() + "/meminfo: No such file or directory";
    EXPECT_EQ(lines[0], "CRITICAL boottime     boottime check boot1 failed : " + stat);
    EXPECT_EQ(lines[1], "CRITICAL cpu          cpu check cpu1 failed : " + stat);
    EXPECT_EQ(lines[2], "CRITICAL load         load check load1 failed : " + stat);
    EXPECT_EQ(lines[3], "CRITICAL memory       memory check mem1 failed : " + meminfo);
    EXPECT_EQ(lines[4], "CRITICAL swap         swap check swap1 failed : " + meminfo);
}

TEST(HostE2E, live_host_short_output) {
    TempDir home;
    home.write("conf.yml", FIVE_CHECKS);
    // With HVK_PROC_ROOT set to an empty value, the binary's figures are compared with the host's
    // own /proc here and in the live tests below.
    RunResult r = run_hvk({"--short"}, home.path(), {"HVK_PROC_ROOT="});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto lines = check_lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    const char* modules[] = {"boottime", "cpu", "load", "memory", "swap"};
    for (size_t i = 0; i < 5; ++i) {
        std::string column = modules[i];
        column.resize(13, ' ');
        // Status labels fill 9 characters (OK plus seven spaces), so positions 9 to 21 hold the
        // module name padded to 13. This checks order and padding without depending on live
        // values.
        EXPECT_EQ(lines[i].substr(9, 13), column) << lines[i];
    }
    // Defaults of 101 % never fail; the load depends on what else runs here.
    EXPECT_EQ(lines[1].rfind("OK       cpu          cpu usage : ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[3].rfind("OK       memory       mem used ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind("OK       swap         swap used: ", 0), 0u) << lines[4];
    long long cpus = 0;
    for (const auto& l : lines_of(text_of("/proc/stat")))
        if (l.size() > 3 && l.rfind("cpu", 0) == 0 && std::isdigit(static_cast<unsigned char>(l[3]))) ++cpus;
    EXPECT_NE(lines[1].find("%  - host with " + std::to_string(cpus) + " cpus"), std::string::npos) << lines[1];
}

TEST(HostE2E, live_host_memory_agrees_with_meminfo_and_free) {
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\nmemory:\n  mem1: {}\nswap:\n  swap1: {}\n");
    RunResult r = run_hvk({}, home.path(), {"HVK_PROC_ROOT="});
    std::string meminfo = text_of("/proc/meminfo");
    // meminfo and free are sampled after the run. Values that move between readings get a slack,
    // while the total must match exactly.
    std::vector<long long> free_row = free_mem_row();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    long long total = std::stoll(datapoint(r.out, "memory_total"));
    long long used = std::stoll(datapoint(r.out, "memory_used"));
    long long avail = std::stoll(datapoint(r.out, "memory_available"));
    EXPECT_EQ(total, meminfo_kb(meminfo, "MemTotal") * 1024);
    EXPECT_EQ(used, total - avail);
    ASSERT_EQ(free_row.size(), 6u);
    EXPECT_EQ(total, free_row[0]);
    // Available memory moves between two readings; other work may run here.
    long long slack = total / 20;
    EXPECT_LE(std::llabs(avail - meminfo_kb(meminfo, "MemAvailable") * 1024), slack);
    EXPECT_LE(std::llabs(avail - free_row[5]), slack);
    EXPECT_LE(std::llabs(used - free_row[1]), slack);
    double percent = std::stod(datapoint(r.out, "memory_percent"));
    // The percent prints with one decimal, so rounding is off by at most 0.05. The added 1e-9
    // keeps a value exactly half a step away within the bound despite floating error.
    EXPECT_NEAR(percent, 100.0 * used / total, 0.05 + 1e-9);

    long long swap_total = meminfo_kb(meminfo, "SwapTotal") * 1024;
    EXPECT_EQ(std::stoll(datapoint(r.out, "swap_total")), swap_total);
    // With no swap, the percent must print 0.0 rather than come from dividing by a zero total.
    if (swap_total == 0) {
        EXPECT_EQ(datapoint(r.out, "swap_percent"), "0.0");
        EXPECT_NE(strip_colours(r.out).find("swap used: 0.0 % /  0.0 B - total 0.0 B"), std::string::npos);
    }
}

TEST(HostE2E, live_host_load_agrees_with_loadavg) {
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\nload:\n  load1: {}\n");
    // The kernel renews the averages every 5 seconds: retry a few times until
    // no renewal falls inside the run.
    bool steady = false;
    for (int attempt = 0; attempt < 5 && !steady; ++attempt) {
        std::string before = text_of("/proc/loadavg");
        RunResult r = run_hvk({}, home.path(), {"HVK_PROC_ROOT="});
        std::string after = text_of("/proc/loadavg");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto b = hvk::split_ws(before), a = hvk::split_ws(after);
        // continue leaves steady false and starts another attempt. An ASSERT inside the loop still
        // ends the whole test at once.
        if (b[0] != a[0] || b[1] != a[1] || b[2] != a[2]) continue;
        steady = true;
        // Both sides parse the same kernel text, so exact double equality is expected.
        EXPECT_DOUBLE_EQ(std::stod(datapoint(r.out, "load1")), std::stod(b[0]));
        EXPECT_DOUBLE_EQ(std::stod(datapoint(r.out, "load5")), std::stod(b[1]));
        EXPECT_DOUBLE_EQ(std::stod(datapoint(r.out, "load15")), std::stod(b[2]));
    }
    // This fails only when all five attempts saw the averages change.
    EXPECT_TRUE(steady) << "the load averages changed during every run";
}

TEST(HostE2E, live_host_boot_time_agrees_with_uptime) {
    auto up = hvk::platform::spawn_capture({"uptime", "-s"}, 10000, false);
    ASSERT_TRUE(up.started) << up.error;
    std::tm tm{};
    ASSERT_TRUE(strptime(up.output.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) << up.output;
    // uptime -s prints local time. tm_isdst -1 lets mktime decide whether daylight saving applies,
    // making booted comparable with time().
    tm.tm_isdst = -1;
    long long booted = static_cast<long long>(std::mktime(&tm));

    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\nboottime:\n  boot1: {}\n");
    long long start = std::time(nullptr);
    RunResult r = run_hvk({}, home.path(), {"HVK_PROC_ROOT="});
    long long end = std::time(nullptr);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    long long seconds = std::stoll(datapoint(r.out, "boottime_seconds"));
    // uptime works from /proc/uptime, the check from btime: they may differ by a second.
    EXPECT_GE(seconds, start - booted - 2);
    EXPECT_LE(seconds, end - booted + 2);
    // Days are whole days by integer division, so 200000 seconds gives 2.
    EXPECT_EQ(std::stoll(datapoint(r.out, "boottime_days")), seconds / 86400);
}
