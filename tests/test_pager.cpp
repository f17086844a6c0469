// Pagers: dispatch and rate limit, Teams MessageCards and PagerDuty events,
// against receivers on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>

#include "engine/check.hpp"
#include "config/conf.hpp"
#include "config/settings.hpp"
#include "outputs/pager.hpp"
#include "engine/persist.hpp"
#include "engine/report.hpp"
#include "check_helpers.hpp"
#include "support.hpp"
#include "test_metrology_receivers.hpp"
#include "core/value.hpp"

using namespace hvk;
using namespace hvk::test;

namespace {

// A pager of the type (unless its keys name one), as a pass reads it.
PagerSettings pager_as(const char* type, json conf) {
    // The type is filled in only when the keys name none, so a conf that already carries a type
    // (such as team_channel) keeps it; every pager built here is named "t".
    if (!conf.contains("type")) conf["type"] = type;
    return pager_of("t", conf);
}
PagerSettings as_teams(const json& conf) { return pager_as("teams", conf); }
PagerSettings as_pagerduty(const json& conf) { return pager_as("pagerduty", conf); }

// Wall-clock seconds, used to bracket the stamps the dispatcher writes and to place stamps before
// or after now.
long long now_s() { return static_cast<long long>(std::time(nullptr)); }

// Fixture shared by every test: each one gets its own temp dir with a fresh persist file, and the
// global ARGS, CONF and PERSIST are reset around it.
class Pager : public ::testing::Test {
protected:
    void SetUp() override {
        clear_proxy_env();
        // ARGS is global, so debug, devmode or pager set by an earlier test would leak into this
        // one without the reset.
        hvk::ARGS = json::object();
        // PERSIST is a raw global pointer into persist_; the fixture owns the object and the
        // global only borrows it.
        persist_ = std::make_unique<Persist>(dir_.file("persist.json"));
        PERSIST = persist_.get();
    }
    // The global is nulled before persist_ is destroyed, so no later code reaches a freed Persist.
    void TearDown() override { PERSIST = nullptr; }
    void configure(const std::string& yaml) {
        // Every configured test runs as group web, node vm1 with pagers enabled; the "web/vm1",
        // "web.vm1" and "web - vm1" strings the tests expect come from this prefix.
        hvk::CONF = parse_yaml("global:\n  hvk_group: web\n  hvk_node: vm1\n  enable_pager: yes\n" + yaml);
        // Top entries are added before load_settings reads the conf, so the settings see them.
        conf_add_top_entries(hvk::CONF);
        load_settings();
    }
    // The pager flag defaults to on; a check marked ALERT_DOWN gets SEVERITY_NONE, and every other
    // alert state gets SEVERITY_CRITICAL.
    static Check alert_check(const std::string& name, int alert, std::vector<std::string> messages,
                             bool pager = true) {
        Check c("load", name);
        for (auto& m : messages) c.add_message(m);
        c.severity = alert == ALERT_DOWN ? SEVERITY_NONE : SEVERITY_CRITICAL;
        c.alert = alert;
        c.pager = pager;
        return c;
    }
    // Map of pager name to the second of its last send as the dispatcher stored it, or an empty
    // object when nothing was stored yet.
    json stamps() { return PERSIST->get_key("pager_last_timestamps", json::object()); }

    // Declared before persist_, so it is destroyed after it and the persist file's directory
    // outlives the Persist that uses it.
    TempDir dir_;
    std::unique_ptr<Persist> persist_;
};

// ---------------------------------------------------------------------------
// Teams

TEST_F(Pager, teams_alert_card_lists_the_selected_checks) {
    // Only a and b are ALERT_NEW with pager on; c is ACTIVE and d is not paged, so neither reaches
    // the text. Each check's messages are joined by " ; " and each check ends with "<br>\n". The
    // quote stays raw in content and is escaped only inside the JSON body.
    configure("");
    Report r;
    r.add_check(alert_check("a", ALERT_NEW, {"load is \"high\""}));
    r.add_check(alert_check("b", ALERT_NEW, {"one", "two"}));
    r.add_check(alert_check("c", ALERT_ACTIVE, {"active"}));
    r.add_check(alert_check("d", ALERT_NEW, {"not paged"}, false));
    auto [body, content] = teams_build_message(r, {ALERT_NEW});
    EXPECT_EQ(content, "load is \"high\"<br>\none ; two<br>\n");
    json card = json::parse(body);
    // keys_of keeps insertion order, so this pins the order of the card's members, not only their
    // presence.
    EXPECT_EQ(keys_of(card), (std::vector<std::string>{"@type", "@context", "summary", "themeColor", "sections"}));
    EXPECT_EQ(card["@type"], "MessageCard");
    EXPECT_EQ(card["@context"], "http://schema.org/extensions");
    EXPECT_EQ(card["summary"], "Monitoring");
    EXPECT_EQ(card["themeColor"], "FF0000");
    ASSERT_EQ(card["sections"].size(), 1u);
    json s = card["sections"][0];
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"activityTitle", "activitySubtitle", "activityText", "markdown"}));
    EXPECT_EQ(s["activityTitle"], "HVK ALERT from web/vm1");
    EXPECT_EQ(s["activitySubtitle"], "web/vm1");
    EXPECT_EQ(s["activityText"], content);
    EXPECT_EQ(s["markdown"], false);
    // Selecting a state that no check has gives empty content.
    EXPECT_EQ(teams_build_message(r, {ALERT_DOWN}).second, "");
}

TEST_F(Pager, teams_test_card) {
    configure("");
    // The second value of the test card is its title, not the text.
    auto [body, title] = teams_build_test_message();
    EXPECT_EQ(title, "TEST from web/vm1");
    json card = json::parse(body);
    EXPECT_EQ(card["themeColor"], "0000FF");
    EXPECT_EQ(card["sections"][0]["activityText"], "Test message to Teams. Please ignore.");
}

// By default Teams accepts only 200: the 202 receiver fails until the conf sets http_code: 202.
TEST_F(Pager, teams_post_accepts_only_the_expected_status) {
    HttpReceiver ok200(200), ok202(202);
    configure("");
    // The DEBUG lines below appear only with debug on, and capture collects what is printed inside
    // the lambda.
    ARGS["debug"] = true;
    std::string out = capture([&] {
        EXPECT_TRUE(teams_send_message(as_teams(parse_yaml("url: " + ok200.url("/hook"))), "{}"));
        EXPECT_FALSE(teams_send_message(as_teams(parse_yaml("url: " + ok202.url())), "{}"));
        EXPECT_TRUE(teams_send_message(as_teams(parse_yaml("http_code: 202\nurl: " + ok202.url())), "{}"));
    });
    EXPECT_NE(out.find("DEBUG : Teams - message sent ; status = 200\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DEBUG : Teams - FAILED to send - bad response  <Response [202]>\n"), std::string::npos) << out;
    // Only the first post reached ok200; it kept its path and was sent as JSON.
    ASSERT_EQ(ok200.requests().size(), 1u);
    EXPECT_EQ(ok200.requests()[0].path, "/hook");
    EXPECT_EQ(ok200.requests()[0].header("Content-Type"), "application/json");
}

TEST_F(Pager, teams_refused_port_fails_with_a_debug_line) {
    // Nothing listens on this port, so the post fails at connect time and the failure goes through
    // the exception path's debug line.
    RefusedPort dead;
    configure("");
    ARGS["debug"] = true;
    std::string out =
        capture([&] { EXPECT_FALSE(teams_send_message(as_teams(parse_yaml("url: " + dead.url())), "{}")); });
    EXPECT_NE(out.find("DEBUG : Teams - FAILED to send message: "), std::string::npos) << out;
}

// Each row is a conf and the status and url it must yield. team_channel and an adaptive card give
// 202. A bare yes is not a usable code, so the type's 202 stays. A quoted "200" is read as 200.
// PagerDuty defaults to 202 and no url, and an empty url: key stays empty.
TEST_F(Pager, pagers_expect_the_status_of_their_type_unless_they_name_a_usable_one) {
    struct Case {
        const char* yaml;
        long http_code;
        const char* url;
    } cases[] = {
        {"type: teams", 200, "http://localhost/"},
        {"type: team_channel\ncard: adaptive", 202, "http://localhost/"},
        {"type: teams\ncard: adaptive\nhttp_code: yes", 202, "http://localhost/"},
        {"type: teams\ncard: adaptive\nhttp_code: \"200\"\nurl: http://x/", 200, "http://x/"},
        {"type: pagerduty", 202, ""},
        {"type: pagerduty\nhttp_code: 201\nurl:", 201, ""},
    };
    for (const auto& k : cases) {
        const PagerSettings p = pager_of("p", parse_yaml(k.yaml));
        EXPECT_EQ(p.http_code, k.http_code) << k.yaml;
        EXPECT_EQ(p.url, k.url) << k.yaml;
    }
}

// ---------------------------------------------------------------------------
// PagerDuty

TEST_F(Pager, pagerduty_alert_event_has_its_members_in_order) {
    // Each message is followed by " ; ", the last one too, so two checks with three messages give
    // three separators.
    configure("");
    Report r;
    r.add_check(alert_check("a", ALERT_NEW, {"disk \"full\""}));
    r.add_check(alert_check("b", ALERT_NEW, {"x", "y"}));
    json conf = parse_yaml("key: R0UTINGKEY");
    auto [body, content] = pagerduty_build_message(r, as_pagerduty(conf), {ALERT_NEW});
    EXPECT_EQ(content, "disk \"full\" ; x ; y ; ");
    json e = json::parse(body);
    // The event members must come in this order, and the payload members in theirs.
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{"payload", "routing_key", "dedup_key", "event_action"}));
    EXPECT_EQ(keys_of(e["payload"]),
              (std::vector<std::string>{"summary", "source", "severity", "group", "class", "custom_details"}));
    EXPECT_EQ(e["payload"]["summary"], "HVK ALERT for web - vm1 ");
    EXPECT_EQ(e["payload"]["source"], "vm1");
    EXPECT_EQ(e["payload"]["severity"], "critical");
    EXPECT_EQ(e["payload"]["group"], "web");
    EXPECT_EQ(e["payload"]["class"], "vm1");
    EXPECT_EQ(e["payload"]["custom_details"]["hvk_message"], content);
    EXPECT_EQ(e["routing_key"], "R0UTINGKEY");
    EXPECT_EQ(e["dedup_key"], "web.vm1");
    EXPECT_EQ(e["event_action"], "trigger");
}

// The test dedup key ends with the current time divided by ten, so a test event sent ten or more
// seconds later is a new incident.
TEST_F(Pager, pagerduty_test_event_dedup_key_changes_every_ten_seconds) {
    configure("");
    auto [body, summary] = pagerduty_build_test_message(as_pagerduty(json::object()));
    EXPECT_EQ(summary, "TEST TEST from  web - vm1 - please ignore");
    json e = json::parse(body);
    std::string dedup = e["dedup_key"];
    long long period = std::stoll(dedup.substr(std::string("web.vm1.test.").size()));
    EXPECT_EQ(dedup.rfind("web.vm1.test.", 0), 0u);
    // One period of slack covers a ten-second boundary crossed between the build and this check;
    // at now 12345 the key ends in 1234, and 1233 or 1235 also pass.
    EXPECT_LE(std::llabs(period - now_s() / 10), 1);
    EXPECT_EQ(e["payload"]["custom_details"]["hvk_message"], "This is a test from HVK. Please ignore. dedup=" + dedup);
}

// PagerDuty accepts 202 by default: 200 is a bad response, and an empty conf (no url) fails
// through the error branch.
TEST_F(Pager, pagerduty_expects_202_by_default) {
    HttpReceiver ok200(200), ok202(202);
    configure("");
    ARGS["debug"] = true;
    std::string out = capture([&] {
        EXPECT_FALSE(pagerduty_send_message(as_pagerduty(parse_yaml("url: " + ok200.url())), "{}"));
        EXPECT_TRUE(pagerduty_send_message(as_pagerduty(parse_yaml("url: " + ok202.url("/v2/enqueue"))), "{}"));
        EXPECT_FALSE(pagerduty_send_message(as_pagerduty(json::object()), "{}"));
    });
    EXPECT_NE(out.find("DEBUG : PagerDuty FAILED - bad response: <Response [200]>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DEBUG : PagerDuty - message sent ; status = 202\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DEBUG : PagerDuty FAILED  - errror: "), std::string::npos) << out;
    EXPECT_EQ(ok202.requests()[0].path, "/v2/enqueue");
}

// In devmode the request is printed instead of posted, with the routing key replaced by eight
// asterisks, so the receiver gets nothing.
TEST_F(Pager, devmode_masks_the_routing_key) {
    HttpReceiver rx(202);
    configure("");
    ARGS["devmode"] = true;
    json conf = parse_yaml("key: S3CRETKEY\nurl: " + rx.url());
    std::string out = capture([&] {
        EXPECT_TRUE(pagerduty_send_message(as_pagerduty(conf), pagerduty_build_test_message(as_pagerduty(conf)).first));
    });
    EXPECT_NE(out.find("DEVMODE :  " + rx.url() + " {'Content-Type': 'application/json'} {\"payload\":"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("S3CRETKEY"), std::string::npos) << out;
    EXPECT_NE(out.find("\"routing_key\":\"********\""), std::string::npos) << out;
    EXPECT_TRUE(rx.requests().empty());
}

TEST_F(Pager, masking_replaces_whole_strings_only_and_keeps_the_event_json) {
    configure("");
    Report r;
    r.add_check(alert_check("a", ALERT_NEW, {"disk \"full\": K9"}));
    // Found by fuzzing: a key that is the text between two strings (":" or ",")
    // was replaced across them and the printed event was no longer JSON.
    for (const char* key : {":", ",", "K9", "\"", "\\", "trigger"}) {
        // Each key also occurs elsewhere in the body: ":" and "," as JSON punctuation, K9 in the
        // message, quote and backslash as escapes, and trigger as the event_action value. Only the
        // routing_key member may change, and the result must still parse.
        json conf = json::object({{"key", key}});
        std::string body = pagerduty_build_message(r, as_pagerduty(conf), {ALERT_NEW}).first;
        std::string shown = mask_routing_key(body, key);
        ASSERT_TRUE(json::accept(shown)) << key << " : " << shown;
        json e = json::parse(shown);
        EXPECT_EQ(e["routing_key"], "********") << key;
        EXPECT_EQ(e["payload"]["custom_details"]["hvk_message"], "disk \"full\": K9 ; ") << key;
    }
}

// A TLS endpoint with a self-signed certificate: verification must refuse it.
class TlsReceiver {
public:
    // Makes a one-day self-signed certificate with the openssl command into the temp dir; if that
    // fails, ok_ stays false, no server starts, and the destructor returns at once.
    explicit TlsReceiver(const TempDir& dir) {
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                          dir.file("key.pem") + " -out " + dir.file("cert.pem") + " >/dev/null 2>&1";
        ok_ = std::system(cmd.c_str()) == 0;
        if (!ok_) return;
        server_ = std::make_unique<httplib::SSLServer>(dir.file("cert.pem").c_str(), dir.file("key.pem").c_str());
        // A short keep-alive lets the stop in the destructor finish without waiting on idle client
        // connections.
        server_->set_keep_alive_timeout(5);  // idle connections are closed at teardown
        server_->Post(".*", [this](const httplib::Request&, httplib::Response& res) {
            // The handler runs on the server thread while the test reads the count, hence the
            // atomic.
            ++hits_;
            res.status = 202;
        });
        // Binds any free port on loopback, then listens on its own thread; the loop waits up to
        // 500 × 10 ms = 5 s for the server to run before the test posts.
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int i = 0; i < 500 && !server_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Order matters: stop the server, drop its open connections, then join, so listen_after_bind
    // returns and the join does not hang.
    ~TlsReceiver() {
        if (!server_) return;
        server_->stop();
        close_server_connections(port_);
        thread_.join();
    }
    bool ok() const { return ok_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    int hits() const { return hits_; }

private:
    bool ok_ = false;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::atomic<int> hits_{0};
    int port_ = 0;
};

TEST_F(Pager, pagerduty_verifies_the_endpoint_unless_told_not_to) {
    TlsReceiver tls(dir_);
    ASSERT_TRUE(tls.ok()) << "openssl could not make a certificate";
    configure("");
    // With verification on, the self-signed certificate fails the handshake, so the handler never
    // runs and hits stays 0.
    EXPECT_FALSE(pagerduty_send_message(as_pagerduty(parse_yaml("url: " + tls.url())), "{}"));
    EXPECT_EQ(tls.hits(), 0);
    EXPECT_TRUE(pagerduty_send_message(as_pagerduty(parse_yaml("ssl_verify: no\nurl: " + tls.url())), "{}"));
    EXPECT_EQ(tls.hits(), 1);
    // Teams verifies by default too; a quoted "yes" keeps it on, a quoted "off" turns it off.
    EXPECT_FALSE(teams_send_message(as_teams(parse_yaml("http_code: 202\nurl: " + tls.url())), "{}"));
    // http_code 202 matches what this receiver answers, so only the verify setting decides the
    // outcome.
    EXPECT_FALSE(
        teams_send_message(as_teams(parse_yaml("http_code: 202\nssl_verify: \"yes\"\nurl: " + tls.url())), "{}"));
    EXPECT_TRUE(
        teams_send_message(as_teams(parse_yaml("http_code: 202\nssl_verify: \"off\"\nurl: " + tls.url())), "{}"));
}

// ---------------------------------------------------------------------------
// Dispatch

TEST_F(Pager, nothing_is_sent_when_pagers_are_off_globally_or_nothing_alerts) {
    // First pass: the conf lacks enable_pager, so dispatch stops at the global switch. Second
    // pass: pagers are on, but the only check is not alerting and not paged. Neither posts, and
    // neither writes the stamp key at all.
    HttpReceiver rx(200);
    ARGS["debug"] = true;
    Report flagged;
    flagged.add_check(alert_check("a", ALERT_NEW, {"m"}));
    Report quiet;
    quiet.add_check(alert_check("a", ALERT_NONE, {"m"}, false));
    // Written by hand instead of through configure, so enable_pager is absent and
    // conf_add_top_entries is not run.
    hvk::CONF = parse_yaml("global:\n  hvk_group: web\npagers:\n  t:\n    type: teams\n    url: " + rx.url() + "\n");
    load_settings();
    std::string out = capture([&] { send_real(flagged); });
    EXPECT_EQ(out, "DEBUG : Pager  : disabled/inactive in global config.\n");
    configure("pagers:\n  t:\n    type: teams\n    url: " + rx.url() + "\n");
    out = capture([&] { send_real(quiet); });
    EXPECT_EQ(out, "DEBUG : Pager : no alerts in report / no pager to be fired\n");
    EXPECT_TRUE(rx.requests().empty());
    EXPECT_TRUE(PERSIST->get_key("pager_last_timestamps").is_null());
}

TEST_F(Pager, managed_pager_sends_new_alerts_and_opens_its_window) {
    HttpReceiver rx(200);
    // Managed mode with a 900 s window: the first NEW alert posts and stamps the pager with a time
    // between before and now.
    configure("pagers:\n  t:\n    type: teams\n    rate_limit: 900\n    url: " + rx.url() + "\n");
    Report r;
    r.add_check(alert_check("a", ALERT_NEW, {"new one"}));
    long long before = now_s();
    std::string out = capture([&] { send_real(r); });
    EXPECT_NE(out.find(" : Pager Teams t : OK\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" : Pager fired : 1\n"), std::string::npos) << out;
    ASSERT_EQ(rx.requests().size(), 1u);
    long long stamp = stamps()["t"].get<long long>();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, now_s());

    // Inside the window: held back, nothing built, stamp unchanged.
    out = capture([&] { send_real(r); });
    // The second pass falls inside the 900 s window: it is held before any message is built, and
    // the stamp keeps its first value.
    EXPECT_NE(out.find(" sec to wait) for pager t\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" : No pager fired.\n"), std::string::npos) << out;
    EXPECT_EQ(rx.requests().size(), 1u);
    EXPECT_EQ(stamps()["t"].get<long long>(), stamp);
}

TEST_F(Pager, rate_limit_wait_is_counted_from_the_stamp) {
    configure("pagers:\n  t:\n    type: teams\n    rate_limit: 900\n");
    json s = json::object();
    // With the stamp 200 s ahead and rate_limit 900, the wait is 900 + 200 = 1100 s, or 1099 if
    // the clock ticks between stamping and checking.
    s["t"] = now_s() + 200;  // the clock was set back a little
    PERSIST->set_key("pager_last_timestamps", s);
    Report r;
    r.add_check(alert_check("a", ALERT_NEW, {"m"}));
    std::string out = capture([&] { send_real(r); });
    auto pos = out.find("Pager rate-limit reached (");
    ASSERT_NE(pos, std::string::npos) << out;
    // 26 is the length of "Pager rate-limit reached (", so the number right after the parenthesis
    // is parsed.
    long long wait = std::stoll(out.substr(pos + 26));
    EXPECT_GE(wait, 1099);
    EXPECT_LE(wait, 1100);

    // A stamp far in the future is no stamp: it cannot silence the pager.
    s["t"] = now_s() + 1000;
    // Here the stamp is 1000 s ahead, more than the whole 900 s window, and no rate-limit line may
    // appear.
    PERSIST->set_key("pager_last_timestamps", s);
    out = capture([&] { send_real(r); });
    EXPECT_EQ(out.find("Pager rate-limit reached ("), std::string::npos) << out;
}

TEST_F(Pager, an_open_window_is_renewed_even_when_nothing_is_sent) {
    HttpReceiver rx(200);
    // Both stamps sit at second 5, long past the 60 s windows. An ACTIVE alert in managed mode
    // posts nothing, yet both pagers, the smtp one without a url too, get a stamp of about now.
    configure("pagers:\n  t:\n    type: teams\n    rate_limit: 60\n    url: " + rx.url() +
              "\n  mail:\n    type: smtp\n    rate_limit: 60\n");
    json s = json::object();
    s["t"] = 5;
    s["mail"] = 5;
    PERSIST->set_key("pager_last_timestamps", s);
    Report r;
    r.add_check(alert_check("a", ALERT_ACTIVE, {"still failing"}));
    std::string out = capture([&] { send_real(r); });
    EXPECT_EQ(out.find("Pager Teams"), std::string::npos) << out;
    EXPECT_NE(out.find(" : No pager fired.\n"), std::string::npos) << out;
    EXPECT_TRUE(rx.requests().empty());
    EXPECT_GE(stamps()["t"].get<long long>(), now_s() - 5);
    EXPECT_GE(stamps()["mail"].get<long long>(), now_s() - 5);
}

TEST_F(Pager, modes_choose_the_alert_states_and_the_rate_limit) {
    // Managed sends NEW but stamps even when ACTIVE goes unsent; allnotifications sends ACTIVE and
    // DOWN without stamping; the capitalised Managed sends NEW, not DOWN, and stamps neither.
    struct Case { std::string mode; int alert; bool sent; bool stamped; } cases[] = {
        {"managed", ALERT_NEW, true, true},
        {"managed", ALERT_ACTIVE, false, true},
        {"allnotifications", ALERT_ACTIVE, true, false},
        {"allnotifications", ALERT_DOWN, true, false},
        {"Managed", ALERT_NEW, true, false},
        {"Managed", ALERT_DOWN, false, false},
    };
    for (const auto& c : cases) {
        HttpReceiver rx(200);
        configure("pagers:\n  t:\n    type: teams\n    mode: " + c.mode + "\n    url: " + rx.url() + "\n");
        // Stamps from the previous row would hold this row's pager, so persist is emptied per row
        // and each row gets its own receiver.
        PERSIST->clear();
        Report r;
        r.add_check(alert_check("a", c.alert, {"m"}));
        capture([&] { send_real(r); });
        EXPECT_EQ(rx.requests().size(), c.sent ? 1u : 0u) << c.mode << " " << c.alert;
        EXPECT_EQ(stamps().contains("t"), c.stamped) << c.mode << " " << c.alert;
    }
}

TEST_F(Pager, one_pager_held_back_and_one_sent_fires_one) {
    HttpReceiver teams(200), pd(202);
    // held carries a stamp of now and the default rate limit, so only pd posts and the fired count
    // is 1.
    configure("pagers:\n  held:\n    type: teams\n    url: " + teams.url() + "\n  pd:\n    type: pagerduty\n"
              "    key: K\n    url: " + pd.url() + "\n");
    json s = json::object();
    s["held"] = now_s();
    PERSIST->set_key("pager_last_timestamps", s);
    Report r;
    r.add_check(alert_check("a", ALERT_NEW, {"m"}));
    std::string out = capture([&] { send_real(r); });
    EXPECT_NE(out.find(" : Pager PagerDuty pd : OK\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" : Pager fired : 1\n"), std::string::npos) << out;
    EXPECT_TRUE(teams.requests().empty());
    ASSERT_EQ(pd.requests().size(), 1u);
    EXPECT_EQ(json::parse(pd.requests()[0].body)["routing_key"], "K");
}

TEST_F(Pager, failed_post_logs_failed_and_keeps_the_stamp) {
    RefusedPort dead;
    // Both pagers point at a port that refuses connections.
    configure("pagers:\n  t:\n    type: teams\n    url: " + dead.url() + "\n  p:\n    type: pagerduty\n    url: " +
              dead.url() + "\n");
    Report r;
    r.add_check(alert_check("a", ALERT_NEW, {"m"}));
    std::string out = capture([&] { send_real(r); });
    // The FAILED line itself carries the cause, not only the debug line.
    EXPECT_NE(out.find(" : Pager Teams t : FAILED (Couldn't connect to server"), std::string::npos) << out;
    // The FAILED lines carry the connect error for both types, and no pager counts as fired.
    EXPECT_NE(out.find(" : Pager PagerDuty p : FAILED (Couldn't connect to server"), std::string::npos) << out;
    EXPECT_NE(out.find(" : No pager fired.\n"), std::string::npos) << out;
    // The stamp for t is still written even though the post failed.
    EXPECT_TRUE(stamps().contains("t"));
}

TEST_F(Pager, pager_option_selects_from_its_first_list_only) {
    // Only the first inner list of the pager option is read: null selects every pager, [["a"]] and
    // [["a"],["b"]] select a, and [[]] selects none.
    struct Case { json pager; bool a, b; } cases[] = {
        {nullptr, true, true},
        {json::array({json::array({"a"})}), true, false},
        {json::array({json::array({"a"}), json::array({"b"})}), true, false},
        {json::array({json::array()}), false, false},
    };
    for (const auto& c : cases) {
        HttpReceiver a(200), b(200);
        configure("pagers:\n  a:\n    type: teams\n    url: " + a.url() + "\n  b:\n    type: teams\n    url: " +
                  b.url() + "\n");
        // ARGS is reset after configure, and no_pager_rate_limit keeps the real send from holding
        // the test send that follows.
        hvk::ARGS = json::object();
        hvk::ARGS["pager"] = c.pager;
        hvk::ARGS["no_pager_rate_limit"] = true;
        Report r;
        r.add_check(alert_check("x", ALERT_NEW, {"m"}));
        capture([&] { send_real(r); });
        EXPECT_EQ(a.requests().size(), c.a ? 1u : 0u) << c.pager.dump();
        EXPECT_EQ(b.requests().size(), c.b ? 1u : 0u) << c.pager.dump();
        // send_test honours the same selection, so a selected a gets its second request.
        capture([&] { send_test(); });
        EXPECT_EQ(a.requests().size(), c.a ? 2u : 0u) << c.pager.dump();
    }
}

TEST_F(Pager, devmode_changes_no_stamp_and_logs_ok) {
    // The receiver answers 500, but devmode never posts, so the pager still logs OK.
    HttpReceiver rx(500);
    ARGS["devmode"] = true;
    configure("pagers:\n  t:\n    type: teams\n    url: " + rx.url() + "\n");
    json s = json::object();
    s["t"] = now_s();
    PERSIST->set_key("pager_last_timestamps", s);
    Report r;
    r.add_check(alert_check("a", ALERT_NEW, {"m"}));
    std::string out = capture([&] { send_real(r); });
    EXPECT_NE(out.find("DEVMODE :  " + rx.url() + " {'Content-Type': 'application/json'} {\"@type\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" : Pager Teams t : OK\n"), std::string::npos) << out;
    EXPECT_TRUE(rx.requests().empty());
    // devmode leaves the persisted stamps exactly as they were before the pass.
    EXPECT_EQ(stamps(), s);
}

TEST_F(Pager, test_messages_ignore_switches_modes_and_limits) {
    HttpReceiver teams(200), pd(202);
    // Everything that would stop a real page is set here: global off, t disabled, and a fresh
    // stamp on t. The test send ignores all of it. team_channel is logged as Teams with its name
    // in angle brackets, and the unknown type pigeon gets a debug line.
    hvk::CONF = parse_yaml("global:\n  enable_pager: no\npagers:\n  t:\n    type: team_channel\n    enable: no\n"
                           "    url: " + teams.url() + "\n  p:\n    type: pagerduty\n    key: K\n    url: " + pd.url() +
                           "\n  m:\n    type: smtp\n  u:\n    type: pigeon\n");
    load_settings();
    ARGS["debug"] = true;
    json s = json::object();
    s["t"] = now_s();
    PERSIST->set_key("pager_last_timestamps", s);
    std::string out = capture([&] { send_test(); });
    EXPECT_NE(out.find(" : Pager Teams <t> : test OK\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" : Pager PagerDuty p : test OK\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DEBUG : Unknown pager type in conf for  u\n"), std::string::npos) << out;
    // A test card is blue, not the red of an alert card.
    EXPECT_EQ(json::parse(teams.requests().at(0).body)["themeColor"], "0000FF");
    EXPECT_EQ(stamps(), s);
}

// Points both proxy variables at a refused port and unsets no_proxy, so even loopback posts go
// through the dead proxy unless a pager opts out.
class PagerProxy : public Pager {
protected:
    void SetUp() override {
        Pager::SetUp();
        // no_proxy is unset so loopback is not exempted from the proxy.
        for (const char* v : {"no_proxy", "NO_PROXY"}) ::unsetenv(v);
        ::setenv("http_proxy", dead_.url().c_str(), 1);
        ::setenv("HTTP_PROXY", dead_.url().c_str(), 1);
    }
    // The proxy variables are removed before the base TearDown, which clears PERSIST.
    void TearDown() override {
        ::unsetenv("http_proxy");
        ::unsetenv("HTTP_PROXY");
        Pager::TearDown();
    }
    RefusedPort dead_;
};

TEST_F(PagerProxy, noenv_sends_directly_and_sticks_for_later_teams_posts) {
    HttpReceiver teams(200), pd(202);
    configure("");
    // Through the dead proxy the default PagerDuty post fails, while http_proxy: noenv goes
    // straight to the receiver.
    EXPECT_FALSE(pagerduty_send_message(as_pagerduty(parse_yaml("url: " + pd.url())), "{}"));
    EXPECT_TRUE(pagerduty_send_message(as_pagerduty(parse_yaml("http_proxy: noenv\nurl: " + pd.url())), "{}"));
    EXPECT_TRUE(teams_send_message(as_teams(parse_yaml("http_proxy: noenv\nurl: " + teams.url())), "{}"));
    // This Teams conf has no noenv, yet it succeeds: the earlier noenv post left the Teams session
    // sending directly.
    EXPECT_TRUE(teams_send_message(as_teams(parse_yaml("url: " + teams.url())), "{}"));
    // PagerDuty has its own request: the session's switch does not reach it.
    EXPECT_FALSE(pagerduty_send_message(as_pagerduty(parse_yaml("url: " + pd.url())), "{}"));
    // Counts: two direct Teams posts, and one PagerDuty post, the noenv one.
    EXPECT_EQ(teams.requests().size(), 2u);
    EXPECT_EQ(pd.requests().size(), 1u);
}

}  // namespace

// ---------------------------------------------------------------------------
// PagerDuty limits and incidents that close themselves

namespace {

// n critical NEW paged checks named db0, db1 and so on. Each message is padded with 'q' up to
// message_length bytes when the prefix is shorter. For db0 the prefix "db0 down " plus the three
// escaped bytes and a space is 13 bytes, so length 100 adds 87.
Report many_failing(size_t n, size_t message_length) {
    Report r;
    for (size_t i = 0; i < n; ++i) {
        Check c("mysql", "db" + std::to_string(i));
        std::string m = "db" + std::to_string(i) + " down \xE2\x82\xAC ";
        c.add_message(m + std::string(message_length > m.size() ? message_length - m.size() : 0, 'q'));
        c.severity = SEVERITY_CRITICAL;
        c.alert = ALERT_NEW;
        c.pager = true;
        r.add_check(c);
    }
    return r;
}

// Counts the bytes that are not continuation bytes (top bits 10); in valid UTF-8 a two-byte
// sequence counts once.
size_t utf8_chars(const std::string& s) {
    size_t n = 0;
    for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
    return n;
}

}  // namespace

// 300 checks of 100 bytes fit the event whole. At 2500 bytes each (about 750 000 bytes of text)
// the message must be cut, and the body must stay within PAGERDUTY_MAX_EVENT_BYTES either way.
TEST_F(Pager, pagerduty_event_of_three_hundred_checks_stays_within_the_limits) {
    ARGS["debug"] = true;
    struct Case {
        size_t message_length;
        bool cut;
    } cases[] = {{100, false}, {2500, true}};
    for (const auto& k : cases) {
        configure("");
        const Report r = many_failing(300, k.message_length);
        std::pair<std::string, std::string> built;
        // Debug is on so the dispatcher's line about left-out checks is captured.
        std::string out =
            capture([&] { built = pagerduty_build_message(r, as_pagerduty(parse_yaml("key: K")), {ALERT_NEW}); });
        EXPECT_LE(built.first.size(), PAGERDUTY_MAX_EVENT_BYTES);
        json e = json::parse(built.first);
        std::string message = e["payload"]["custom_details"]["hvk_message"];
        if (!k.cut) {
            EXPECT_EQ(message, built.second);
            EXPECT_EQ(out.find("left out"), std::string::npos) << out;
            continue;
        }
        // Whole checks from the first, then the exact count of the others.
        size_t kept = 0, at = 0;
        // Walks the message from the start as long as each check's text plus " ; " matches in
        // order; kept ends as the count of whole checks at the front, and at as their byte length.
        for (; kept < r.checks.size(); ++kept) {
            const std::string m = r.checks[kept].get_message_as_str() + " ; ";
            if (message.compare(at, m.size(), m) != 0) break;
            at += m.size();
        }
        EXPECT_GT(kept, 150u);
        // What follows the last whole check must be the marker and the exact number of checks not
        // shown, and the debug line must give that same count out of 300.
        EXPECT_EQ(message.substr(at), "\xE2\x80\xA6 and " + std::to_string(300 - kept) + " more checks");
        EXPECT_NE(out.find(": " + std::to_string(300 - kept) + " of 300 checks left out"), std::string::npos) << out;
        EXPECT_EQ(e["dedup_key"], "web.vm1");
    }
}

TEST_F(Pager, pagerduty_summary_is_cut_to_1024_characters_on_a_character_boundary) {
    // A node name of two-byte characters: a cut by bytes would split one.
    std::string node;
    // 1500 two-byte characters make a 3000-byte node name, far past the summary limit.
    for (int i = 0; i < 1500; ++i) node += "\xC3\xA9";
    hvk::CONF = parse_yaml("global:\n  hvk_group: web\n  hvk_node: " + node + "\n  enable_pager: yes\n");
    conf_add_top_entries(hvk::CONF);
    load_settings();
    Report r = many_failing(1, 10);
    for (const std::string& body :
         {pagerduty_build_message(r, as_pagerduty(parse_yaml("key: K")), {ALERT_NEW}).first,
          pagerduty_build_test_message(as_pagerduty(parse_yaml("key: K"))).first}) {
        // nlohmann's parse rejects invalid UTF-8, so a summary cut inside a character fails right
        // here.
        json e = json::parse(body);  // throws on a split character
        std::string summary = e["payload"]["summary"];
        // The cut is counted in characters, and the last three bytes are the marker that closes
        // it.
        EXPECT_EQ(utf8_chars(summary), PAGERDUTY_MAX_SUMMARY_CHARS);
        EXPECT_EQ(summary.substr(summary.size() - 3), "\xE2\x80\xA6");
    }
    // A short node name gives the plain summary, so only long names are cut.
    configure("");
    EXPECT_EQ(json::parse(pagerduty_build_message(r, as_pagerduty(parse_yaml("key: K")), {ALERT_NEW}).first)
                  ["payload"]["summary"],
              "HVK ALERT for web - vm1 ");
}

TEST_F(Pager, resolve_closes_the_incident_once_when_nothing_alerts_any_more) {
    HttpReceiver rx(202);
    // The pager has resolve on and the default managed mode.
    configure("pagers:\n  pd:\n    type: pagerduty\n    resolve: yes\n    key: K\n    url: " + rx.url() + "\n");
    auto pass = [&](std::vector<Check> checks) {
        Report r;
        for (auto& c : checks) r.add_check(c);
        return capture([&] { send_real(r); });
    };
    std::string out = pass({alert_check("a", ALERT_NEW, {"down"})});
    EXPECT_NE(out.find("Pager PagerDuty pd : OK"), std::string::npos) << out;
    // The recovery comes inside the rate-limit window: a resolve pages nobody.
    out = pass({alert_check("a", ALERT_DOWN, {"back"})});
    // The DOWN pass comes inside the window opened by the trigger, yet it sends a resolve and
    // counts as fired.
    EXPECT_NE(out.find("Pager PagerDuty pd : resolve OK"), std::string::npos) << out;
    EXPECT_NE(out.find("Pager fired : 1"), std::string::npos) << out;
    out = pass({alert_check("a", ALERT_NONE, {"fine"}, false)});
    // Reloaded from disk: the state file remembers the resolve was sent.
    ARGS["persist"] = true;
    // With ARGS persist set, the store is saved, a new Persist is loaded from the same file, and
    // the global is repointed; the DOWN pass after the reload must then send nothing.
    persist_->save();
    persist_ = std::make_unique<Persist>(dir_.file("persist.json"));
    persist_->load();
    PERSIST = persist_.get();
    out += pass({alert_check("a", ALERT_DOWN, {"back"})});
    auto requests = rx.requests();
    // Only the trigger and the first resolve ever reached the receiver.
    ASSERT_EQ(requests.size(), 2u) << out;
    json trigger = json::parse(requests[0].body), resolve = json::parse(requests[1].body);
    EXPECT_EQ(trigger["event_action"], "trigger");
    EXPECT_EQ(resolve["event_action"], "resolve");
    // The resolve reuses the trigger's dedup key and carries no payload.
    EXPECT_EQ(resolve["dedup_key"], trigger["dedup_key"]);
    EXPECT_EQ(resolve["routing_key"], "K");
    EXPECT_EQ(resolve.contains("payload"), false);
}

TEST_F(Pager, resolve_waits_while_another_check_alerts_and_is_off_by_default) {
    HttpReceiver rx(202);
    struct Case {
        // Each row gives the pager keys, the alerts of a and b in the recovery pass, and the
        // action expected. With b still ACTIVE the pass is a trigger, not a resolve. Without
        // resolve, or with the quoted "yes", allnotifications pages the recovery as a trigger.
        // Managed with resolve off sends nothing.
        std::string keys;
        std::vector<int> alerts;  // of checks a and b in the recovery pass
        const char* action;       // what goes out, or "" for nothing
    } cases[] = {
        {"resolve: yes\n    mode: allnotifications", {ALERT_DOWN, ALERT_ACTIVE}, "trigger"},
        {"resolve: yes\n    mode: allnotifications", {ALERT_DOWN, ALERT_DOWN}, "resolve"},
        {"mode: allnotifications", {ALERT_DOWN, ALERT_NONE}, "trigger"},
        {"resolve: \"yes\"\n    mode: allnotifications", {ALERT_DOWN, ALERT_NONE}, "trigger"},
        {"resolve: no", {ALERT_DOWN, ALERT_NONE}, ""},  // managed: recoveries are not paged
    };
    for (const auto& k : cases) {
        configure("pagers:\n  pd:\n    type: pagerduty\n    key: K\n    " + k.keys + "\n    url: " + rx.url() + "\n");
        // A resolve recorded by an earlier row would hold this row's one, so the record is cleared
        // per row.
        PERSIST->set_key("pager_resolved", nullptr);
        Report r;
        r.add_check(alert_check("a", k.alerts[0], {"a"}));
        r.add_check(alert_check("b", k.alerts[1], {"b"}));
        // All rows share one receiver, so each row counts only the requests after this point.
        const size_t before = rx.requests().size();
        std::string out = capture([&] { send_real(r); });
        auto requests = rx.requests();
        if (!*k.action) {
            EXPECT_EQ(requests.size(), before) << k.keys << out;
            continue;
        }
        ASSERT_EQ(requests.size(), before + 1) << k.keys << out;
        EXPECT_EQ(json::parse(requests.back().body)["event_action"], k.action) << k.keys;
    }
}
