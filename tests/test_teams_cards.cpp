// Teams cards: the MessageCard of connector webhooks (unchanged when `card`
// is absent) and the Adaptive Card that Workflows webhooks take, built and
// posted to a receiver on 127.0.0.1.
#include <gtest/gtest.h>

#include "engine/check.hpp"
#include "check_helpers.hpp"
#include "config/conf.hpp"
#include "outputs/pager.hpp"
#include "engine/persist.hpp"
#include "engine/report.hpp"
#include "support.hpp"
#include "test_metrology_receivers.hpp"
#include "core/value.hpp"

using namespace hvk;
using namespace hvk::test;

namespace {

class TeamsCard : public ::testing::Test {
protected:
    void SetUp() override {
        clear_proxy_env();
        hvk::ARGS = json::object();
        persist_ = std::make_unique<Persist>(dir_.file("persist.json"));
        PERSIST = persist_.get();
        hvk::CONF = parse_yaml("global:\n  hvk_group: web\n  hvk_node: vm_1\n  enable_pager: yes\n");
        conf_add_top_entries(hvk::CONF);
    }
    void TearDown() override { PERSIST = nullptr; }
    static Check alert_check(const std::string& name, int alert, std::vector<std::string> messages,
                             bool pager = true) {
        Check c("load", name);
        for (auto& m : messages) c.add_message(m);
        c.severity = SEVERITY_CRITICAL;
        c.alert = alert;
        c.pager = pager;
        return c;
    }
    static Report report() {
        Report r;
        r.add_check(alert_check("a", ALERT_NEW, {"load is \"high\" *5*_x_"}));
        r.add_check(alert_check("b", ALERT_NEW, {"one", "two"}));
        r.add_check(alert_check("c", ALERT_ACTIVE, {"active"}));
        r.add_check(alert_check("d", ALERT_NEW, {"not paged"}, false));
        return r;
    }

    TempDir dir_;
    std::unique_ptr<Persist> persist_;
};

// The texts of the RichTextBlocks of a card body, in order.
std::vector<std::string> block_texts(const json& body) {
    std::vector<std::string> texts;
    for (const auto& e : body) {
        if (e["type"] == "RichTextBlock")
            for (const auto& run : e["inlines"]) texts.push_back(run["text"].get<std::string>());
    }
    return texts;
}

// The card inside a Workflows message, after checking the envelope.
json adaptive_content(const std::string& body) {
    json msg = json::parse(body);
    EXPECT_EQ(msg["type"], "message");
    EXPECT_EQ(msg["attachments"].size(), 1u);
    const json& a = msg["attachments"][0];
    EXPECT_EQ(a["contentType"], "application/vnd.microsoft.card.adaptive");
    const json& card = a["content"];
    EXPECT_EQ(card["type"], "AdaptiveCard");
    EXPECT_EQ(card["version"], "1.4");
    EXPECT_TRUE(card["body"].is_array());
    return card;
}

}  // namespace

TEST_F(TeamsCard, messagecard_is_unchanged_when_card_is_absent_or_messagecard) {
    const std::string alert =
        R"({"@type":"MessageCard","@context":"http://schema.org/extensions","summary":"Monitoring",)"
        R"("themeColor":"FF0000","sections":[{"activityTitle":"HVK ALERT from web/vm_1",)"
        R"("activitySubtitle":"web/vm_1","activityText":"load is \"high\" *5*_x_<br>\none ; two<br>\n",)"
        R"("markdown":false}]})";
    const std::string test =
        R"({"@type":"MessageCard","@context":"http://schema.org/extensions","summary":"Monitoring",)"
        R"("themeColor":"0000FF","sections":[{"activityTitle":"TEST from web/vm_1",)"
        R"("activitySubtitle":"web/vm_1","activityText":"Test message to Teams. Please ignore.",)"
        R"("markdown":false}]})";
    for (const char* conf : {"type: teams", "type: teams\ncard: messagecard"}) {
        json pagerconf = parse_yaml(conf);
        EXPECT_EQ(teams_build_message(report(), {ALERT_NEW}, pagerconf).first, alert) << conf;
        EXPECT_EQ(teams_build_test_message(pagerconf).first, test) << conf;
    }
    EXPECT_EQ(teams_build_message(report(), {ALERT_NEW}).first, alert);
    EXPECT_EQ(teams_build_test_message().first, test);
}

TEST_F(TeamsCard, adaptive_alert_and_test_cards_carry_title_colour_and_lines) {
    json pagerconf = parse_yaml("type: teams\ncard: adaptive");
    struct Case {
        std::string body;
        const char* style;
        const char* colour;
        std::vector<std::string> texts;
    } cases[] = {
        {teams_build_message(report(), {ALERT_NEW}, pagerconf).first, "attention", "Attention",
         {"HVK ALERT from web/vm_1", "web/vm_1", "load is \"high\" *5*_x_", "one ; two"}},
        {teams_build_message(report(), {ALERT_NEW, ALERT_ACTIVE}, pagerconf).first, "attention", "Attention",
         {"HVK ALERT from web/vm_1", "web/vm_1", "load is \"high\" *5*_x_", "one ; two", "active"}},
        {teams_build_test_message(pagerconf).first, "accent", "Accent",
         {"TEST from web/vm_1", "web/vm_1", "Test message to Teams. Please ignore."}},
    };
    for (const auto& k : cases) {
        json card = adaptive_content(k.body);
        const json& container = card["body"][0];
        ASSERT_EQ(container["type"], "Container") << k.body;
        EXPECT_EQ(container["style"], k.style);
        const json& title_run = container["items"][0]["inlines"][0];
        EXPECT_EQ(title_run["type"], "TextRun");
        EXPECT_EQ(title_run["color"], k.colour);
        EXPECT_EQ(title_run["weight"], "Bolder");
        std::vector<std::string> texts = block_texts(container["items"]);
        std::vector<std::string> lines = block_texts(card["body"]);
        texts.insert(texts.end(), lines.begin(), lines.end());
        EXPECT_EQ(texts, k.texts) << k.body;
        // Text runs show their text as it is: no markdown element anywhere.
        EXPECT_EQ(k.body.find("\"TextBlock\""), std::string::npos);
    }
    // The content that decides whether anything is posted is the same for both forms.
    EXPECT_EQ(teams_build_message(report(), {ALERT_NEW}, pagerconf).second,
              teams_build_message(report(), {ALERT_NEW}).second);
    EXPECT_EQ(teams_build_message(report(), {ALERT_DOWN}, pagerconf).second, "");
}

TEST_F(TeamsCard, adaptive_expects_202_unless_http_code_says_otherwise) {
    HttpReceiver ok200(200), ok202(202);
    struct Case {
        std::string conf;
        bool accepted;
    } cases[] = {
        {"card: adaptive\nurl: " + ok202.url(), true},
        {"card: adaptive\nurl: " + ok200.url(), false},
        {"card: adaptive\nhttp_code: 200\nurl: " + ok200.url(), true},
        {"url: " + ok202.url(), false},  // MessageCards keep 200
    };
    for (const auto& k : cases) EXPECT_EQ(teams_send_message(parse_yaml(k.conf), "{}"), k.accepted) << k.conf;
}

TEST_F(TeamsCard, pager_test_and_alerts_post_adaptive_cards_and_devmode_prints_them) {
    HttpReceiver rx(202);
    hvk::CONF["pagers"] = parse_yaml("t:\n  type: teams\n  card: adaptive\n  url: " + rx.url("/wf"));
    std::string out = capture([] { send_test(); });
    EXPECT_NE(out.find("Pager Teams <t> : test OK"), std::string::npos) << out;
    out = capture([] { send_real(report()); });
    EXPECT_NE(out.find("Pager Teams t : OK"), std::string::npos) << out;
    auto requests = rx.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(block_texts(adaptive_content(requests[0].body)["body"]).back(), "Test message to Teams. Please ignore.");
    EXPECT_EQ(block_texts(adaptive_content(requests[1].body)["body"]).back(), "one ; two");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");

    ARGS["devmode"] = true;
    out = capture([] { send_test(); });
    EXPECT_NE(out.find("application/vnd.microsoft.card.adaptive"), std::string::npos) << out;
    EXPECT_NE(out.find("Pager Teams <t> : test OK"), std::string::npos) << out;
    EXPECT_EQ(rx.requests().size(), 2u);
}
