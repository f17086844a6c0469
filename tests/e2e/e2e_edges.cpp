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

#include <nlohmann/json.hpp>

#include "slow_peers.hpp"
#include "support.hpp"
#include "test_metrology_receivers.hpp"

using namespace hvk::test;
using json = nlohmann::ordered_json;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string line_with(const std::string& text, const std::string& what) {
    for (const auto& line : lines_of(text))
        if (has(line, what)) return line;
    return "";
}

std::string host_proc() { return "HVK_PROC_ROOT=" + std::string(HVK_FIXTURES) + "/proc-host4"; }

// A /proc copy whose loadavg is a FIFO: the load check blocks in its read.
struct StuckProc {
    TempDir dir;
    StuckProc() {
        const std::string src = std::string(HVK_FIXTURES) + "/proc-host4";
        for (const auto& e : std::filesystem::directory_iterator(src))
            if (e.path().filename() != "loadavg") std::filesystem::copy_file(e.path(), dir.file(e.path().filename()));
        ::mkfifo(dir.file("loadavg").c_str(), 0600);
    }
    std::vector<std::string> env() const { return {"HVK_PROC_ROOT=" + dir.path()}; }
};

}  // namespace

// ---------------------------------------------------------------------------
// Time limits past the largest one honoured

TEST(TimeLimits, a_huge_or_infinite_check_time_limit_is_cut_to_the_cap_not_wrapped) {
    for (const char* limit : {"10000000000", ".inf", "1e300"}) {
        TempDir home;
        home.write("conf.yml", std::string("global:\n  enable: yes\n  check_time_limit: ") + limit +
                                   "\nmemory:\n  mem: {}\nswap:\n  sw:\n    check_time_limit: " + limit + "\n");
        RunResult r = run_hvk({"--short"}, home.path(), {host_proc()}, "", 60);
        std::string out = strip_colours(r.out);
        EXPECT_FALSE(has(out, "timed out")) << limit << "\n" << out;
        EXPECT_NE(line_with(out, "memory "), "") << out;
        EXPECT_NE(line_with(out, "swap "), "") << out;
    }
}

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
    EXPECT_TRUE(has(out, "conf.yml:4: warning: section global, key check_time_limit: value inf is above the largest "
                         "limit : 3600 is used")) << out;
    EXPECT_TRUE(has(out, "conf.yml:7: warning: section load, check l1, key check_time_limit: value 10000000000 is "
                         "above the largest limit : 3600 is used")) << out;
    EXPECT_TRUE(has(out, "config OK.")) << out;
}
