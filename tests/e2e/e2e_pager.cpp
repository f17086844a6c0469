// Pagers end to end: several passes of the real binary with a seeded state
// file, against Teams and PagerDuty receivers on 127.0.0.1.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "support.hpp"
#include "test_metrology_receivers.hpp"

#include <nlohmann/json.hpp>

using namespace hvk::test;
using json = nlohmann::ordered_json;

namespace {

// Wall-clock time in whole seconds, the scale the state file uses, so now_s() - 200 seeds a
// lastrun 200 s before the binary starts.
long long now_s() { return static_cast<long long>(std::time(nullptr)); }

// A disk check without its mandatory path fails whatever the host: the
// failing check every scenario below needs. Given a path and an alert level
// no disk reaches, it passes (a failure to measure never passes, whatever
// reverse_severity says).
std::string conf_yml(const std::string& managed_url, const std::string& all_url, bool passing) {
    // The managed pager has rate_limit 3600, so after one page it holds for an hour. The every
    // pager uses mode allnotifications and has no rate_limit, so it hears every notification.
    // Group web and node vm1 are what the tests' state id web.noenv.vm1.disk.d1 is built on.
    return "global:\n  enable: yes\n  enable_pager: yes\n  hvk_group: web\n  hvk_node: vm1\n  alert_delay: 120\n"
           "disk:\n  d1:\n    enable_pager: yes\n" +
           std::string(passing ? "    path: /\n    alert: 101\n" : "") +
           "pagers:\n  managed:\n    type: teams\n    rate_limit: 3600\n    url: " + managed_url +
           "\n  every:\n    type: teams\n    mode: allnotifications\n    url: " + all_url + "\n";
}

// Reads the text a Teams receiver got from sections[0].activityText of the JSON body. A body that
// is not JSON, or a missing field, ends in an exception, which fails the test rather than
// returning an empty string.
std::string activity_text(const ReceivedRequest& r) {
    return json::parse(r.body)["sections"][0]["activityText"].get<std::string>();
}

// The three passes share one home directory and one pair of receivers, so each pass reads the
// state file the previous pass saved. The receivers' request counts also grow from pass to pass.
TEST(PagerPasses, a_lasting_failure_pages_once_then_the_rate_limit_holds) {
    TempDir home;
    HttpReceiver managed(200), every(200);
    // The key under which the binary stores this check's hysteresis record and the frequency
    // stamps below. It must match the group and node that conf_yml writes.
    const std::string id = "web.noenv.vm1.disk.d1";
    // The check has been failing unseen for 200 s: beyond alert_delay.
    long long seeded = now_s() - 200;
    json state = json::object();
    // The seeded record says the check ran 200 s ago, was still normal and had no alert time yet.
    // With alert_delay 120, those 200 s are enough to raise the alert on the first pass.
    state["hysteresis"][id] = {{"lastrun", seeded}, {"duration_alert", 0}, {"state", "normal"}};
    write_file(home.file("persist.json"), state.dump(2));
    home.write("conf.yml", conf_yml(managed.url(), every.url(), false));
    // The same flags are used on every pass: --persist makes a run by hand save the state file,
    // and --pager_enable lets the pagers fire.
    const std::vector<std::string> args = {"--short", "--persist", "--pager_enable"};

    // Pass 1: ALERT_NEW reaches both pagers; the managed one is stamped.
    RunResult r1 = run_hvk(args, home.path(), NO_PROXY_ENV);
    // Colour codes are stripped so that the plain find() calls below match the text.
    std::string out1 = strip_colours(r1.out);
    EXPECT_EQ(r1.status, 0);
    EXPECT_NE(out1.find(" : Pager Teams managed : OK\n"), std::string::npos) << out1;
    EXPECT_NE(out1.find(" : Pager Teams every : OK\n"), std::string::npos) << out1;
    // Two pagers fired, one line each above.
    EXPECT_NE(out1.find(" : Pager fired : 2\n"), std::string::npos) << out1;
    ASSERT_EQ(managed.requests().size(), 1u);
    std::string text = activity_text(managed.requests()[0]);
    // rfind with position 0 succeeds only at offset 0, so this tests that the text starts with the
    // prefix.
    EXPECT_EQ(text.rfind("disk check d1 failed : ", 0), 0u) << text;
    // The last 5 characters of the message are "<br>" followed by a newline.
    EXPECT_EQ(text.substr(text.size() - 5), "<br>\n");
    json saved = json::parse(read_file(home.file("persist.json")));
    long long stamp = saved["pager_last_timestamps"]["managed"].get<long long>();
    // seeded is 200 s before the test started, so the stamp is at least the time of this pass.
    EXPECT_GE(stamp, seeded + 200);
    // Only the rate-limited pager gets a window stamp; the allnotifications pager stores none.
    EXPECT_FALSE(saved["pager_last_timestamps"].contains("every"));
    EXPECT_EQ(saved["hysteresis"][id]["state"], "alert");

    // Pass 2: still failing (ALERT_ACTIVE): the managed pager is inside its
    // window, the allnotifications one is told again.
    RunResult r2 = run_hvk(args, home.path(), NO_PROXY_ENV);
    std::string out2 = strip_colours(r2.out);
    // Inside its 3600 s window, the managed pager logs how long it must wait instead of sending.
    EXPECT_NE(out2.find(" sec to wait) for pager managed\n"), std::string::npos) << out2;
    EXPECT_NE(out2.find(" : Pager Teams every : OK\n"), std::string::npos) << out2;
    EXPECT_NE(out2.find(" : Pager fired : 1\n"), std::string::npos) << out2;
    EXPECT_EQ(managed.requests().size(), 1u);
    // The every pager has now had one request from each pass.
    ASSERT_EQ(every.requests().size(), 2u);

    // Pass 3: the check passes (ALERT_DOWN): only the allnotifications pager hears it.
    home.write("conf.yml", conf_yml(managed.url(), every.url(), true));
    RunResult r3 = run_hvk(args, home.path(), NO_PROXY_ENV);
    std::string out3 = strip_colours(r3.out);
    EXPECT_NE(out3.find(" sec to wait) for pager managed\n"), std::string::npos) << out3;
    EXPECT_EQ(every.requests().size(), 3u);
    // Even the all-clear does not get past the managed pager's window.
    EXPECT_EQ(managed.requests().size(), 1u);

    saved = json::parse(read_file(home.file("persist.json")));
    // A send that is held back leaves the stamp as it was, so the window still counts from pass 1.
    EXPECT_EQ(saved["pager_last_timestamps"]["managed"].get<long long>(), stamp);
    EXPECT_EQ(saved["pager_last_timestamps"].size(), 1u);
    EXPECT_EQ(saved["hysteresis"][id]["state"], "normal");
}

// --pager_test sends one test message to each configured pager and ends the run. PagerDuty
// succeeds on 202 and Teams on 200, which is why the receivers answer with those codes.
TEST(PagerPasses, pager_test_sends_to_every_pager_and_exits) {
    TempDir home;
    HttpReceiver teams(200), pd(202);
    home.write("conf.yml", "global:\n  enable: yes\n  hvk_group: web\n  hvk_node: vm1\n"
                           "pagers:\n  t:\n    type: teams\n    url: " + teams.url() + "\n"
                           "  p:\n    type: pagerduty\n    key: S3CRET\n    url: " + pd.url() + "\n");
    RunResult r = run_hvk({"--pager_test", "--debug"}, home.path(), NO_PROXY_ENV);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(" : Pager Teams <t> : test OK\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" : Pager PagerDuty p : test OK\n"), std::string::npos) << r.out;
    // Even under --debug, the PagerDuty key never appears in the output, yet the next check shows
    // it reaches the receiver as routing_key.
    EXPECT_EQ(r.out.find("S3CRET"), std::string::npos) << r.out;
    ASSERT_EQ(pd.requests().size(), 1u);
    EXPECT_EQ(json::parse(pd.requests()[0].body)["routing_key"], "S3CRET");
    // No summary line is printed, because no check ran.
    EXPECT_EQ(r.out.find("SEVERITY="), std::string::npos);
}

TEST(PagerPasses, noenv_pager_goes_around_a_dead_environment_proxy) {
    TempDir home;
    HttpReceiver teams(200);
    RefusedPort dead;
    // The Teams pagers direct and later, and the PagerDuty pager proxied_pd, all point at one
    // receiver. The environment sends HTTP through a port that refuses connections and leaves
    // no_proxy empty.
    home.write("conf.yml", "global:\n  enable: yes\npagers:\n  direct:\n    type: teams\n    http_proxy: noenv\n"
                           "    url: " + teams.url() + "\n  later:\n    type: teams\n    url: " + teams.url() +
                           "\n  proxied_pd:\n    type: pagerduty\n    url: " + teams.url() + "\n");
    RunResult r = run_hvk({"--pager_test"}, home.path(),
                          {"http_proxy=" + dead.url(), "HTTP_PROXY=" + dead.url(), "no_proxy=", "NO_PROXY="});
    EXPECT_NE(r.out.find(" : Pager Teams <direct> : test OK\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" : Pager Teams <later> : test OK\n"), std::string::npos) << r.out;
    // The PagerDuty pager has no http_proxy setting, so it goes through the dead proxy and fails
    // to connect.
    EXPECT_NE(r.out.find(" : Pager PagerDuty proxied_pd : test FAILED (Couldn't connect to server)\n"), std::string::npos) << r.out;
    // Exactly the two Teams test messages reached the receiver.
    EXPECT_EQ(teams.requests().size(), 2u);
}

TEST(PagerPasses, failed_lines_carry_their_cause) {
    TempDir home;
    HttpReceiver workflows(202), pd(500);
    RefusedPort dead;
    // alert_delay 0 lets the disk check without a path page on its first failure. A pass run with
    // --nopersist starts from an empty state.
    const std::string alerting = "global:\n  enable: yes\n  start_offset: 0\n  enable_pager: yes\ndisk:\n  d1:\n    enable_pager: yes\n"
                                 "    alert_delay: 0\n";
    home.write("conf.yml", alerting + "pagers:\n  wf:\n    type: teams\n    url: " + workflows.url() +
                               "\n  gone:\n    type: teams\n    url: " + dead.url() +
                               "\n  pd:\n    type: pagerduty\n    key: K\n    url: " + pd.url() + "\n");
    // Each row pairs the line a normal pass prints for a pager with the line --pager_test prints
    // for it. wf gets 202 where Teams expects 200, gone hits a refused port, and pd gets 500 where
    // PagerDuty expects 202.
    const char* const expected[][2] = {
        {" : Pager Teams wf : FAILED (status 202, expected 200)\n", " : Pager Teams <wf> : test FAILED (status 202, expected 200)\n"},
        {" : Pager Teams gone : FAILED (Couldn't connect to server)\n",
         " : Pager Teams <gone> : test FAILED (Couldn't connect to server)\n"},
        {" : Pager PagerDuty pd : FAILED (status 500, expected 202)\n",
         " : Pager PagerDuty pd : test FAILED (status 500, expected 202)\n"},
    };
    RunResult pass = run_hvk({"--cron", "--nopersist"}, home.path(), NO_PROXY_ENV);
    RunResult test = run_hvk({"--pager_test"}, home.path(), NO_PROXY_ENV);
    for (const auto& e : expected) {
        EXPECT_NE(pass.out.find(e[0]), std::string::npos) << e[0] << pass.out;
        EXPECT_NE(test.out.find(e[1]), std::string::npos) << e[1] << test.out;
    }
}

TEST(PagerPasses, pager_test_names_a_pager_that_is_not_there) {
    TempDir home;
    HttpReceiver teams(200);
    home.write("conf.yml", "global:\n  enable: yes\npagers:\n  teams_ops:\n    type: teams\n    url: " + teams.url() + "\n");
    // Both names after --pager are taken. teams matches no pager and is reported; teams_ops
    // matches and gets the one test message.
    RunResult r = run_hvk({"--pager_test", "--pager", "teams", "teams_ops"}, home.path(), NO_PROXY_ENV);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("No pager named teams.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("No pager named teams_ops."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" : Pager Teams <teams_ops> : test OK\n"), std::string::npos) << r.out;
    EXPECT_EQ(teams.requests().size(), 1u);
    RunResult none = run_hvk({"--pager_test", "--pager", "nosuch"}, home.path(), NO_PROXY_ENV);
    // When no named pager exists, the output is that single line and nothing is sent.
    EXPECT_EQ(none.out, "No pager named nosuch.\n");
    EXPECT_EQ(teams.requests().size(), 1u);
}

// --status reads the state the passes left: nothing runs and nothing is sent.
TEST(PagerPasses, status_follows_an_alert_raised_then_cleared) {
    TempDir home;
    HttpReceiver managed(200), every(200);
    const std::string id = "web.noenv.vm1.disk.d1";
    json state = json::object();
    state["hysteresis"][id] = {{"lastrun", now_s() - 200}, {"duration_alert", 0}, {"state", "normal"}};
    write_file(home.file("persist.json"), state.dump(2));
    const std::vector<std::string> pass = {"--short", "--persist", "--pager_enable"};
    const std::vector<std::string> status = {"--status"};

    home.write("conf.yml", conf_yml(managed.url(), every.url(), false));
    RunResult empty = run_hvk(status, home.path(), {"NO_COLOR=1"});
    // The seeded hysteresis record alone does not give --status anything to report. NO_COLOR=1
    // keeps the output plain, so it can be compared exactly.
    EXPECT_EQ(empty.out, "No check status in the state file yet: it is written by passes with --cron or --persist.\n");

    // Raised and paged: the managed pager's window (3600 s) has just opened.
    run_hvk(pass, home.path(), NO_PROXY_ENV);
    ASSERT_EQ(managed.requests().size(), 1u);
    const std::string before = read_file(home.file("persist.json"));
    RunResult raised = run_hvk(status, home.path(), {"NO_COLOR=1"});
    EXPECT_EQ(raised.status, 0);
    // The time left is either "59 min N s" or "1 h 0 min", depending on how many seconds passed
    // since the stamp. The date is ISO 8601 with a numeric offset.
    static const std::regex raised_line(
        R"(CRITICAL disk d1 - alert since [0-9]+ s \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}\) - paged - )"
        R"(pager rate-limit (59 min [0-9]+ s|1 h 0 min) left\n)");
    EXPECT_TRUE(std::regex_match(raised.out, raised_line)) << raised.out;
    EXPECT_EQ(read_file(home.file("persist.json")), before) << "--status writes nothing";
    // The two requests are the pass's one message to each pager.
    EXPECT_EQ(managed.requests().size() + every.requests().size(), 2u) << "--status sends nothing";

    // Cleared: OK, normal again, no longer paged; the window still runs.
    home.write("conf.yml", conf_yml(managed.url(), every.url(), true));
    run_hvk(pass, home.path(), NO_PROXY_ENV);
    RunResult cleared = run_hvk(status, home.path(), {"NO_COLOR=1"});
    // After the all-clear pass, the check is normal and no longer paged, while the managed window
    // keeps running.
    static const std::regex cleared_line(R"(OK       disk d1 - normal since [0-9]+ s \(.*\) - not paged - pager rate-limit .* left\n)");
    EXPECT_TRUE(std::regex_match(cleared.out, cleared_line)) << cleared.out;
}

}  // namespace

// Each case builds a fresh home directory and receivers. Offsets are added to now, while FAR_AHEAD
// is stored as an absolute time. The every pager must page in every case, since d1 fails.
TEST(PagerPasses, stored_times_far_ahead_of_the_clock_count_as_absent) {
    const std::string id = "web.noenv.vm1.disk.d1";
    const long long FAR_AHEAD = 4000000000LL;
    struct Case {
        const char* name;
        long long lastrun;        // hysteresis lastrun, relative to now unless FAR_AHEAD
        long long managed_stamp;  // pager window stamp, relative to now unless FAR_AHEAD
        bool managed_pages;
    } cases[] = {
        {"pager stamp far ahead", -200, FAR_AHEAD, true},
        {"hysteresis lastrun far ahead", FAR_AHEAD, -7200, true},
        {"stamp a clock step ahead (inside 300 s)", -200, 200, false},
    };
    for (const auto& k : cases) {
        TempDir home;
        HttpReceiver managed(200), every(200);
        const long long now = now_s();
        // Turns a case value into the stored time: FAR_AHEAD passes through, any other value is an
        // offset from now. For example, -200 gives now - 200.
        auto at = [&](long long v) { return v == FAR_AHEAD ? v : now + v; };
        json state = json::object();
        state["hysteresis"][id] = {{"lastrun", at(k.lastrun)}, {"duration_alert", 0}, {"state", "normal"}};
        state["pager_last_timestamps"]["managed"] = at(k.managed_stamp);
        write_file(home.file("persist.json"), state.dump(2));
        home.write("conf.yml", conf_yml(managed.url(), every.url(), false));
        RunResult r = run_hvk({"--short", "--persist", "--pager_enable"}, home.path(), NO_PROXY_ENV);
        std::string out = strip_colours(r.out);
        EXPECT_EQ(managed.requests().size(), k.managed_pages ? 1u : 0u) << k.name << "\n" << out;
        EXPECT_EQ(every.requests().size(), 1u) << k.name << ": the check is in alert\n" << out;
        json saved = json::parse(read_file(home.file("persist.json")));
        // Whatever was seeded, the lastrun saved after the pass is not later than the clock.
        EXPECT_LE(saved["hysteresis"][id]["lastrun"].get<long long>(), now_s()) << k.name;
    }

    // A frequency stamp far ahead: the check is due.
    TempDir home;
    json state = json::object();
    state["frequency"][id] = FAR_AHEAD;
    write_file(home.file("persist.json"), state.dump(2));
    home.write("conf.yml", "global:\n  enable: yes\n  start_offset: 0\n  hvk_group: web\n  hvk_node: vm1\n"
                           "disk:\n  d1:\n    frequency: 300\n    path: /\n");
    RunResult r = run_hvk({"--cron"}, home.path(), NO_PROXY_ENV);
    json saved = json::parse(read_file(home.file("persist.json")));
    // The stamp is rewritten to a time not later than now, which shows the check ran.
    EXPECT_LE(saved["frequency"][id].get<long long>(), now_s()) << r.out;
}
