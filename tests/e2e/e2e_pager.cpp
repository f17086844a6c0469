// Pagers end to end: several passes of the real binary with a seeded state
// file, against Teams and PagerDuty receivers on 127.0.0.1.
#include <gtest/gtest.h>

#include <ctime>

#include "support.hpp"
#include "test_metrology_receivers.hpp"

#include <nlohmann/json.hpp>

using namespace hvk::test;
using json = nlohmann::ordered_json;

namespace {

long long now_s() { return static_cast<long long>(std::time(nullptr)); }

// A disk check without its mandatory path fails whatever the host: the
// failing check every scenario below needs. Given a path and an alert level
// no disk reaches, it passes (a failure to measure never passes, whatever
// reverse_severity says).
std::string conf_yml(const std::string& managed_url, const std::string& all_url, bool passing) {
    return "global:\n  enable: yes\n  enable_pager: yes\n  hvk_group: web\n  hvk_node: vm1\n  alert_delay: 120\n"
           "disk:\n  d1:\n    enable_pager: yes\n" +
           std::string(passing ? "    path: /\n    alert: 101\n" : "") +
           "pagers:\n  managed:\n    type: teams\n    rate_limit: 3600\n    url: " + managed_url +
           "\n  every:\n    type: teams\n    mode: allnotifications\n    url: " + all_url + "\n";
}

std::string activity_text(const ReceivedRequest& r) {
    return json::parse(r.body)["sections"][0]["activityText"].get<std::string>();
}

TEST(PagerPasses, a_lasting_failure_pages_once_then_the_rate_limit_holds) {
    TempDir home;
    HttpReceiver managed(200), every(200);
    const std::string id = "web.noenv.vm1.disk.d1";
    // The check has been failing unseen for 200 s: beyond alert_delay.
    long long seeded = now_s() - 200;
    json state = json::object();
    state["hysteresis"][id] = {{"lastrun", seeded}, {"duration_alert", 0}, {"state", "normal"}};
    write_file(home.file("persist.json"), state.dump(2));
    home.write("conf.yml", conf_yml(managed.url(), every.url(), false));
    const std::vector<std::string> args = {"--short", "--persist", "--pager_enable"};

    // Pass 1: ALERT_NEW reaches both pagers; the managed one is stamped.
    RunResult r1 = run_hvk(args, home.path(), NO_PROXY_ENV);
    std::string out1 = strip_colours(r1.out);
    EXPECT_EQ(r1.status, 0);
    EXPECT_NE(out1.find(" : Pager Teams managed : OK\n"), std::string::npos) << out1;
    EXPECT_NE(out1.find(" : Pager Teams every : OK\n"), std::string::npos) << out1;
    EXPECT_NE(out1.find(" : Pager fired : 2\n"), std::string::npos) << out1;
    ASSERT_EQ(managed.requests().size(), 1u);
    std::string text = activity_text(managed.requests()[0]);
    EXPECT_EQ(text.rfind("disk check d1 failed : ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 5), "<br>\n");
    json saved = json::parse(read_file(home.file("persist.json")));
    long long stamp = saved["pager_last_timestamps"]["managed"].get<long long>();
    EXPECT_GE(stamp, seeded + 200);
    EXPECT_FALSE(saved["pager_last_timestamps"].contains("every"));
    EXPECT_EQ(saved["hysteresis"][id]["state"], "alert");

    // Pass 2: still failing (ALERT_ACTIVE): the managed pager is inside its
    // window, the allnotifications one is told again.
    RunResult r2 = run_hvk(args, home.path(), NO_PROXY_ENV);
    std::string out2 = strip_colours(r2.out);
    EXPECT_NE(out2.find(" sec to wait) for pager managed\n"), std::string::npos) << out2;
    EXPECT_NE(out2.find(" : Pager Teams every : OK\n"), std::string::npos) << out2;
    EXPECT_NE(out2.find(" : Pager fired : 1\n"), std::string::npos) << out2;
    EXPECT_EQ(managed.requests().size(), 1u);
    ASSERT_EQ(every.requests().size(), 2u);

    // Pass 3: the check passes (ALERT_DOWN): only the allnotifications pager hears it.
    home.write("conf.yml", conf_yml(managed.url(), every.url(), true));
    RunResult r3 = run_hvk(args, home.path(), NO_PROXY_ENV);
    std::string out3 = strip_colours(r3.out);
    EXPECT_NE(out3.find(" sec to wait) for pager managed\n"), std::string::npos) << out3;
    EXPECT_EQ(every.requests().size(), 3u);
    EXPECT_EQ(managed.requests().size(), 1u);

    saved = json::parse(read_file(home.file("persist.json")));
    EXPECT_EQ(saved["pager_last_timestamps"]["managed"].get<long long>(), stamp);
    EXPECT_EQ(saved["pager_last_timestamps"].size(), 1u);
    EXPECT_EQ(saved["hysteresis"][id]["state"], "normal");
}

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
    EXPECT_EQ(r.out.find("S3CRET"), std::string::npos) << r.out;
    ASSERT_EQ(pd.requests().size(), 1u);
    EXPECT_EQ(json::parse(pd.requests()[0].body)["routing_key"], "S3CRET");
    EXPECT_EQ(r.out.find("SEVERITY="), std::string::npos);
}

TEST(PagerPasses, noenv_pager_goes_around_a_dead_environment_proxy) {
    TempDir home;
    HttpReceiver teams(200);
    RefusedPort dead;
    home.write("conf.yml", "global:\n  enable: yes\npagers:\n  direct:\n    type: teams\n    http_proxy: noenv\n"
                           "    url: " + teams.url() + "\n  later:\n    type: teams\n    url: " + teams.url() +
                           "\n  proxied_pd:\n    type: pagerduty\n    url: " + teams.url() + "\n");
    RunResult r = run_hvk({"--pager_test"}, home.path(),
                          {"http_proxy=" + dead.url(), "HTTP_PROXY=" + dead.url(), "no_proxy=", "NO_PROXY="});
    EXPECT_NE(r.out.find(" : Pager Teams <direct> : test OK\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" : Pager Teams <later> : test OK\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" : Pager PagerDuty proxied_pd : test FAILED\n"), std::string::npos) << r.out;
    EXPECT_EQ(teams.requests().size(), 2u);
}

}  // namespace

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
    EXPECT_LE(saved["frequency"][id].get<long long>(), now_s()) << r.out;
}
