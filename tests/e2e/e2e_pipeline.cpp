// The check pipeline end to end: gates, skipped lines, hysteresis over passes,
// and a failing module that leaves the rest of the pass intact.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support.hpp"
#include "text_helpers.hpp"

using namespace hvk::test;
using json = nlohmann::ordered_json;

namespace {

// Seconds since the epoch, used to seed a lastrun a known number of seconds back.
long long now() { return static_cast<long long>(std::time(nullptr)); }

}  // namespace

TEST(Pipeline, command_line_filters_leave_only_debug_lines) {
    TempDir home;
    home.write("conf.yml",
               "global:\n  enable: yes\nmemory:\n  m1: {}\n  shared: {}\nswap:\n  shared: {}\n  s2: {}\n");
    // --check shared selects the check named shared in every module, here one in memory and one in
    // swap, so 2 checks run.
    RunResult byname = run_hvk({"--short", "--check", "shared"}, home.path());
    std::string plain = strip_colours(byname.out);
    EXPECT_TRUE(contains(plain, "OK       memory       mem used")) << plain;
    EXPECT_TRUE(contains(plain, "OK       swap         swap used")) << plain;
    EXPECT_TRUE(contains(plain, " - 2/2 OK (100 %)")) << plain;

    // A module name given as a plain argument limits the pass to that module, and --debug2 logs
    // each module left out.
    RunResult bymodule = run_hvk({"swap", "--short", "--debug2"}, home.path());
    std::string p2 = strip_colours(bymodule.out);
    EXPECT_TRUE(contains(p2, "DEBUG2: memory module not in ARGS")) << p2;
    EXPECT_FALSE(contains(p2, "OK       memory"));
    EXPECT_TRUE(contains(p2, " - 2/2 OK (100 %)")) << p2;
}

TEST(Pipeline, root_requirement_counts_only_the_boolean_true) {
    TempDir home;
    // 'yes' in quotes is a YAML string, while yes unquoted is a boolean. Only the boolean makes a
    // check require root.
    home.write("conf.yml", "global:\n  enable: yes\nmemory:\n  quoted: {root_required: 'yes'}\n  real: {root_required: yes}\n");
    RunResult r = run_hvk({}, home.path());
    std::string plain = strip_colours(r.out);
    EXPECT_TRUE(contains(plain, "memory quoted\n")) << plain;
    EXPECT_TRUE(contains(plain, "memory real\n")) << plain;
    // Under root, both checks run; as any other user, the real check is skipped and only quoted
    // counts.
    if (::getuid() != 0) {
        EXPECT_TRUE(contains(plain, "SKIPPED  memory       real must run as root")) << plain;
        EXPECT_TRUE(contains(plain, " - 1/1 OK (100 %)")) << plain;
    } else {
        EXPECT_TRUE(contains(plain, " - 2/2 OK (100 %)")) << plain;
        EXPECT_FALSE(contains(plain, "must run as root")) << plain;
    }

    // The same pass as an ordinary user, whatever user runs the tests: only
    // the check that asks for root with a real boolean is skipped.
    if (!can_drop_privileges()) GTEST_SKIP() << "cannot run a command as nobody (needs root and setpriv)";
    ::chmod(home.path().c_str(), 0755);
    ::chmod(home.file("conf.yml").c_str(), 0644);
    RunResult user = run_hvk_as_nobody({}, home.path());
    const std::string as_user = strip_colours(user.out);
    EXPECT_EQ(user.status, 0) << as_user << user.err;
    EXPECT_TRUE(contains(as_user, "memory quoted\n")) << as_user;
    EXPECT_TRUE(contains(as_user, "SKIPPED  memory       real must run as root")) << as_user;
    EXPECT_FALSE(contains(as_user, "quoted must run as root")) << as_user;
    EXPECT_TRUE(contains(as_user, " - 1/1 OK (100 %)")) << as_user;
}

TEST(Pipeline, frequency_is_consulted_only_under_cron) {
    TempDir home;
    // frequency 300 means a check that ran less than 300 s ago is skipped under --cron.
    home.write("conf.yml", "global:\n  enable: yes\n  start_offset: 0\nmemory:\n  m: {frequency: 300}\n");
    RunResult first = run_hvk({"--cron"}, home.path());
    EXPECT_TRUE(contains(strip_colours(first.out), "OK       memory       mem used")) << first.out;
    RunResult second = run_hvk({"--cron"}, home.path());
    EXPECT_TRUE(contains(strip_colours(second.out), "SKIPPED  memory       m check skipped (frequency)")) << second.out;
    // A skipped check counts neither as run nor as OK, hence 0/0.
    EXPECT_TRUE(contains(strip_colours(second.out), " - 0/0 OK (100 %)"));
    // A run by hand ignores the frequency stamp that the cron passes saved.
    RunResult hand = run_hvk({"--short"}, home.path());
    EXPECT_TRUE(contains(strip_colours(hand.out), "OK       memory       mem used")) << hand.out;
}

TEST(Pipeline, hysteresis_over_cron_passes_with_a_seeded_state_file) {
    TempDir home;
    // reverse_severity turns the always-passing memory check into a failing one.
    home.write("conf.yml",
               "global:\n  enable: yes\n  start_offset: 0\n"
               "memory:\n  m: {reverse_severity: critical, enable_pager: yes}\n");
    const std::string id = "nogroup.noenv.nonode.memory.m";
    // Writes a state file whose record for id has a lastrun 60 s back, with the given accrued
    // alert time and state.
    auto seed = [&](long long duration, const char* state) {
        json s = {{"hysteresis", {{id, {{"lastrun", now() - 60}, {"duration_alert", duration}, {"state", state}}}}}};
        home.write("persist.json", s.dump());
    };
    // Reads back the check's hysteresis record from the state file that the last pass saved.
    auto record = [&] { return json::parse(home.read("persist.json"))["hysteresis"][id]; };

    seed(0, "normal");
    RunResult r1 = run_hvk({"--cron", "--debug"}, home.path());
    EXPECT_FALSE(contains(r1.out, "pager active for check"));
    // Starting from 0, the 60 s since the seeded lastrun are added to the alert time; 2 s of slack
    // covers the clock moving. It stays normal and pages nothing.
    EXPECT_NEAR(record()["duration_alert"].get<double>(), 60, 2);
    EXPECT_EQ(record()["state"], "normal");

    // With 100 s already accrued, the added time takes the check into alert, and the pager becomes
    // active.
    seed(100, "normal");
    RunResult r2 = run_hvk({"--cron", "--debug"}, home.path());
    EXPECT_TRUE(contains(r2.out, "DEBUG : pager active for check  " + id)) << r2.out;
    EXPECT_EQ(record()["state"], "alert");
    json state = json::parse(home.read("persist.json"));
    // The saved state also has a top-level key named after the check, and the time of the last
    // run.
    EXPECT_TRUE(state.contains(id));
    EXPECT_TRUE(state.contains("hvk_last_run"));

    // Without reverse_severity the check passes again. Bringing the alert down also activates the
    // pager, then resets the state to normal and the alert time to 0.
    home.write("conf.yml", "global:\n  enable: yes\n  start_offset: 0\nmemory:\n  m: {enable_pager: yes}\n");
    RunResult r3 = run_hvk({"--cron", "--debug"}, home.path());
    EXPECT_TRUE(contains(r3.out, "DEBUG : pager active for check  " + id)) << r3.out;  // ALERT_DOWN
    EXPECT_EQ(record()["state"], "normal");
    EXPECT_EQ(record()["duration_alert"], 0);
}

TEST(Pipeline, a_failing_module_fails_only_its_own_check) {
    TempDir home;
    // threshold abc cannot be used as a threshold, so only the broken check fails. fine and s run
    // as usual.
    home.write("conf.yml",
               "global:\n  enable: yes\n  start_offset: 0\n"
               "memory:\n  broken: {threshold: abc}\n  fine: {}\nswap:\n  s: {}\n");
    RunResult r = run_hvk({"--cron"}, home.path());
    EXPECT_EQ(r.status, 0);
    std::string plain = strip_colours(r.out);
    EXPECT_TRUE(contains(plain, "CRITICAL memory       memory check broken failed : ")) << plain;
    EXPECT_TRUE(contains(plain, "abc")) << plain;
    EXPECT_TRUE(contains(plain, "OK       memory       mem used")) << plain;
    EXPECT_TRUE(contains(plain, "OK       swap         swap used")) << plain;
    // Three checks ran, and the one failure counts as critical: 2 of 3 OK, truncated to 66 %.
    EXPECT_TRUE(contains(plain, "SEVERITY=CRITICAL - 2/3 OK (66 %) - 1 NOK : 1 criticial")) << plain;
    json state = json::parse(home.read("persist.json"));
    EXPECT_TRUE(state.contains("nogroup.noenv.nonode.memory.broken"));
    // The failed check goes straight to alert and is saved, as the other checks are.
    EXPECT_EQ(state["hysteresis"]["nogroup.noenv.nonode.memory.broken"]["state"], "alert");
}
