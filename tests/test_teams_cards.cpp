// Teams cards: the MessageCard of connector webhooks (unchanged when `card`
// is absent) and the Adaptive Card that Workflows webhooks take, built and
// posted to a receiver on 127.0.0.1.
#include <gtest/gtest.h>

#include "engine/check.hpp"
#include "check_helpers.hpp"
#include "config/conf.hpp"
#include "config/settings.hpp"
#include "outputs/pager.hpp"
#include "engine/persist.hpp"
#include "engine/report.hpp"
#include "support.hpp"
#include "test_metrology_receivers.hpp"
#include "core/value.hpp"

using namespace hvk;
using namespace hvk::test;

namespace {

// A pager of the type (unless its keys name one), as a pass reads it.
PagerSettings pager_as(const char* type, json conf) {
    // The default type is set only when the caller's keys lack one, so a conf that names its own
    // type keeps it; pager_of then reads the result under the pager name "t".
    if (!conf.contains("type")) conf["type"] = type;
    return pager_of("t", conf);
}
PagerSettings as_teams(const json& conf) { return pager_as("teams", conf); }

// Each test starts from the same global state: no proxy variables, empty ARGS, a Persist backed by
// a file in a per-test temporary directory, and a config for group web and node vm_1 with paging
// enabled. The expected titles "HVK ALERT from web/vm_1" and subtitles "web/vm_1" below come from
// that config.
class TeamsCard : public ::testing::Test {
protected:
    void SetUp() override {
        clear_proxy_env();
        hvk::ARGS = json::object();
        // PERSIST points into the fixture-owned persist_, so TearDown must null it before the
        // fixture and its Persist are destroyed.
        persist_ = std::make_unique<Persist>(dir_.file("persist.json"));
        PERSIST = persist_.get();
        hvk::CONF = parse_yaml("global:\n  hvk_group: web\n  hvk_node: vm_1\n  enable_pager: yes\n");
        // Both steps run after CONF is replaced, so the loaded settings reflect this config and
        // not a previous test's.
        conf_add_top_entries(hvk::CONF);
        load_settings();
    }
    void TearDown() override { PERSIST = nullptr; }
    // Builds a critical check of module load with one message per string; pager set to false marks
    // a check that must not appear in any Teams card.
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
        // With {ALERT_NEW} only a and b are carded: c is active and d is not paged. The quotes,
        // asterisks and underscores in a's message must come out as they are, and b's two messages
        // are joined as "one ; two".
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
        // Only RichTextBlock elements count, one entry per inline run. A Container is skipped, so
        // on card["body"] this gives the message lines and on the container's items it gives title
        // and subtitle.
        if (e["type"] == "RichTextBlock")
            for (const auto& run : e["inlines"]) texts.push_back(run["text"].get<std::string>());
    }
    return texts;
}

// The card inside a Workflows message, after checking the envelope.
json adaptive_content(const std::string& body) {
    // json::parse throws on a body that is not JSON and fails the test; the EXPECTs only record
    // envelope mismatches, so the card is still returned for further checks.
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

// The MessageCard must match byte for byte: each message line ends with "<br>\n", b's messages are
// joined with " ; ", and markdown is false. An absent card key, card: messagecard and the
// overloads without PagerSettings all give this same body.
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
        EXPECT_EQ(teams_build_message(report(), {ALERT_NEW}, as_teams(pagerconf)).first, alert) << conf;
        EXPECT_EQ(teams_build_test_message(as_teams(pagerconf)).first, test) << conf;
    }
    EXPECT_EQ(teams_build_message(report(), {ALERT_NEW}).first, alert);
    EXPECT_EQ(teams_build_test_message().first, test);
}

TEST_F(TeamsCard, adaptive_alert_and_test_cards_carry_title_colour_and_lines) {
    json pagerconf = parse_yaml("type: teams\ncard: adaptive");
    // Each case pairs a built body with the container style, the colour of the bold title run and
    // the full line sequence. The sequence is title, subtitle, then one line per carded check. The
    // second case also selects ALERT_ACTIVE, so c's "active" follows b's line.
    struct Case {
        std::string body;
        const char* style;
        const char* colour;
        std::vector<std::string> texts;
    } cases[] = {
        {teams_build_message(report(), {ALERT_NEW}, as_teams(pagerconf)).first, "attention", "Attention",
         {"HVK ALERT from web/vm_1", "web/vm_1", "load is \"high\" *5*_x_", "one ; two"}},
        {teams_build_message(report(), {ALERT_NEW, ALERT_ACTIVE}, as_teams(pagerconf)).first, "attention", "Attention",
         {"HVK ALERT from web/vm_1", "web/vm_1", "load is \"high\" *5*_x_", "one ; two", "active"}},
        {teams_build_test_message(as_teams(pagerconf)).first, "accent", "Accent",
         {"TEST from web/vm_1", "web/vm_1", "Test message to Teams. Please ignore."}},
    };
    for (const auto& k : cases) {
        json card = adaptive_content(k.body);
        // The title container must be the first body element; the message lines follow it as
        // sibling RichTextBlocks.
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
    EXPECT_EQ(teams_build_message(report(), {ALERT_NEW}, as_teams(pagerconf)).second,
              teams_build_message(report(), {ALERT_NEW}).second);
    // No check of report() is in ALERT_DOWN, so that content is empty.
    EXPECT_EQ(teams_build_message(report(), {ALERT_DOWN}, as_teams(pagerconf)).second, "");
}

// Each receiver answers every post with its fixed status. The expected status is 202 for adaptive
// cards unless http_code sets another, and 200 for MessageCards. So the last case, a MessageCard
// answered with 202, is refused.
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
    // A body of "{}" suffices because only the answer status is compared.
    for (const auto& k : cases) EXPECT_EQ(teams_send_message(as_teams(parse_yaml(k.conf)), "{}"), k.accepted) << k.conf;
}

TEST_F(TeamsCard, pager_test_and_alerts_post_adaptive_cards_and_devmode_prints_them) {
    HttpReceiver rx(202);
    // The pager is added to the global config, and settings are reloaded so that send_test and
    // send_real find it.
    hvk::CONF["pagers"] = parse_yaml("t:\n  type: teams\n  card: adaptive\n  url: " + rx.url("/wf"));
    load_settings();
    std::string out = capture([] { send_test(); });
    EXPECT_NE(out.find("Pager Teams <t> : test OK"), std::string::npos) << out;
    out = capture([] { send_real(report()); });
    // The test run names the pager "<t>" and the alert run plain "t", which is why the two
    // searched strings differ.
    EXPECT_NE(out.find("Pager Teams t : OK"), std::string::npos) << out;
    auto requests = rx.requests();
    // One post from the test and one from the alerts; the alert card ends with b's joined messages
    // because c and d are left out.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(block_texts(adaptive_content(requests[0].body)["body"]).back(), "Test message to Teams. Please ignore.");
    EXPECT_EQ(block_texts(adaptive_content(requests[1].body)["body"]).back(), "one ; two");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");

    // In devmode the card is printed, not posted: the output shows its content type while the
    // receiver still holds two requests.
    ARGS["devmode"] = true;
    out = capture([] { send_test(); });
    EXPECT_NE(out.find("application/vnd.microsoft.card.adaptive"), std::string::npos) << out;
    EXPECT_NE(out.find("Pager Teams <t> : test OK"), std::string::npos) << out;
    EXPECT_EQ(rx.requests().size(), 2u);
}

// ---------------------------------------------------------------------------
// Peers' size limits: a host with hundreds of failing checks still pages.

namespace {

// What Microsoft's adaptivecards library says of the card of a Workflows
// message: "OK ..." or the parse and validation problems; "" when the library
// is not installed (scripts/setup.sh --with-test-servers installs it).
std::string adaptivecards_verdict(const std::string& body) {
    // The library is looked for under HVK_NPM_PREFIX, or under /tmp/hvk-npm when that variable is
    // unset or empty. An empty read of its main script counts as not installed.
    const char* prefix = std::getenv("HVK_NPM_PREFIX");
    const std::string modules = std::string(prefix && *prefix ? prefix : "/tmp/hvk-npm") + "/node_modules";
    if (read_file(modules + "/adaptivecards/dist/adaptivecards.js").empty()) return "";
    TempDir dir;
    dir.write("card.json", body);
    // The node script gets the modules directory and the card file and runs in the temporary
    // directory; only its standard output is returned.
    RunResult r = run_command({"node", std::string(HVK_TEST_SCRIPTS) + "/parse_adaptive_card.js", modules,
                               dir.file("card.json")},
                              dir.path(), {}, "", 60);
    return r.out;
}

// Each message is padded with 'x' to message_length bytes. For i = 0 the prefix "site0 unreachable
// " plus the two-byte-accented word and a space is 24 bytes, so a length of 100 adds 76 'x'.
Report failing_checks(size_t n, size_t message_length) {
    Report r;
    for (size_t i = 0; i < n; ++i) {
        Check c("url", "site" + std::to_string(i));
        // Non-ASCII text: the limit counts bytes of UTF-8, not characters.
        std::string m = "site" + std::to_string(i) + " unreachable \xC3\xA9t\xC3\xA9 ";
        // The guard keeps the unsigned subtraction from wrapping when the prefix is already longer
        // than message_length.
        m += std::string(message_length > m.size() ? message_length - m.size() : 0, 'x');
        c.add_message(m);
        c.severity = SEVERITY_CRITICAL;
        c.alert = ALERT_NEW;
        c.pager = true;
        r.add_check(c);
    }
    return r;
}

}  // namespace

TEST_F(TeamsCard, three_hundred_failing_checks_fit_both_card_forms_cut_at_whole_checks) {
    // Debug output is turned on so that the cut is logged and can be matched below.
    hvk::ARGS["debug"] = true;
    const Report report = failing_checks(300, 100);
    for (const char* form : {"card: messagecard", "card: adaptive"}) {
        json pagerconf = parse_yaml(std::string("type: teams\n") + form);
        std::pair<std::string, std::string> built;
        std::string out = capture([&] { built = teams_build_message(report, {ALERT_NEW}, as_teams(pagerconf)); });
        const std::string& body = built.first;
        EXPECT_LE(body.size(), TEAMS_MAX_BODY_BYTES) << form;
        // The lines kept are whole checks, from the first on, then the count.
        std::vector<std::string> lines;
        if (pagerconf["card"] == "adaptive") {
            std::vector<std::string> texts = block_texts(adaptive_content(body)["body"]);
            lines.assign(texts.begin(), texts.end());
        } else {
            json card = json::parse(body);
            EXPECT_EQ(keys_of(card), (std::vector<std::string>{"@type", "@context", "summary", "themeColor", "sections"}));
            EXPECT_EQ(keys_of(card["sections"][0]), (std::vector<std::string>{"activityTitle", "activitySubtitle",
                                                                              "activityText", "markdown"}));
            std::string text = card["sections"][0]["activityText"];
            // Splits activityText on "<br>\n", whose 5 bytes are skipped by at = end + 5. Every
            // line, the last one included, must end with the separator, or the ASSERT stops the
            // test.
            for (size_t at = 0; at < text.size();) {
                size_t end = text.find("<br>\n", at);
                ASSERT_NE(end, std::string::npos) << text.substr(at);
                lines.push_back(text.substr(at, end - at));
                at = end + 5;
            }
        }
        ASSERT_GE(lines.size(), 2u) << form;
        // The last line is the count line, so every line before it is a kept check. For example,
        // 13 lines means 12 kept checks and the count "288 more checks".
        const size_t kept = lines.size() - 1;
        for (size_t i = 0; i < kept; ++i) EXPECT_EQ(lines[i], report.checks[i].get_message_as_str()) << form << i;
        EXPECT_EQ(lines.back(), "\xE2\x80\xA6 and " + std::to_string(300 - kept) + " more checks") << form;
        EXPECT_GT(kept, 100u) << form;  // the card is filled, not emptied
        EXPECT_NE(out.find("DEBUG : Teams - card cut to "), std::string::npos) << out;
        // The logged count must equal the count shown in the card.
        EXPECT_NE(out.find(": " + std::to_string(300 - kept) + " of 300 checks left out"), std::string::npos) << out;
        // The content that decides whether anything is posted stays whole.
        EXPECT_EQ(built.second.size(), teams_build_message(report, {ALERT_NEW}).second.size());
        if (pagerconf["card"] == "adaptive") {
            std::string verdict = adaptivecards_verdict(body);
            // The skip ends the whole test, but adaptive is the second form, so the MessageCard
            // has already been checked.
            if (verdict.empty()) GTEST_SKIP() << "adaptivecards (npm) not installed: run scripts/setup.sh --with-test-servers";
            EXPECT_EQ(verdict.rfind("OK ", 0), 0u) << verdict;
        }
    }
}

TEST_F(TeamsCard, one_check_too_long_for_any_card_leaves_the_count_alone) {
    // At 40000 bytes no single message fits, so no check is kept and the count line names all
    // three.
    const Report report = failing_checks(3, 40000);
    for (const char* form : {"card: messagecard", "card: adaptive"}) {
        const PagerSettings pager = as_teams(parse_yaml(std::string("type: teams\n") + form));
        std::string body = teams_build_message(report, {ALERT_NEW}, pager).first;
        EXPECT_LE(body.size(), TEAMS_MAX_BODY_BYTES) << form;
        EXPECT_NE(body.find("\xE2\x80\xA6 and 3 more checks"), std::string::npos) << form;
    }
}

TEST_F(TeamsCard, a_card_that_fits_is_built_as_before_and_parses_in_adaptivecards) {
    json adaptive = parse_yaml("type: teams\ncard: adaptive");
    // Sixty 100-byte checks stay under the limit, so the card holds no count line.
    const std::string whole = teams_build_message(failing_checks(60, 100), {ALERT_NEW}, as_teams(adaptive)).first;
    EXPECT_LT(whole.size(), TEAMS_MAX_BODY_BYTES);
    EXPECT_EQ(whole.find("more checks"), std::string::npos);
    std::string verdict = adaptivecards_verdict(whole);
    if (verdict.empty()) GTEST_SKIP() << "adaptivecards (npm) not installed: run scripts/setup.sh --with-test-servers";
    EXPECT_EQ(verdict.rfind("OK ", 0), 0u) << verdict;
    EXPECT_EQ(adaptivecards_verdict(teams_build_test_message(as_teams(adaptive)).first).rfind("OK ", 0), 0u);
}
