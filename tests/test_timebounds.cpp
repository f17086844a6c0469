// Time bounds of the HTTP client and of the url check against loopback peers
// that answer late, trickle, stall, drip or never accept: a silent wait
// fails at its time-out, a steady trickle with shorter gaps never does.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "engine/check.hpp"
#include "core/globals.hpp"
#include "modules/modules.hpp"
#include "platform/http.hpp"
#include "slow_peers.hpp"
#include "test_metrology_receivers.hpp"

using namespace hvk;
using namespace hvk::test;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr double T = 1.0;        // the time-out of every request below
constexpr double SLACK = 0.5;    // how far from it a failure may come
const std::string BODY = "abcdef";

enum class Ends { fails_at_timeout, fails_at_overall, succeeds };

struct PeerCase {
    const char* name;
    std::vector<PeerStep> script;
    double drip_s;    // > 0: one byte this often after the script
    bool full_queue;  // the listener never accepts
    Ends ends;
};

void PrintTo(const PeerCase& pc, std::ostream* os) { *os << pc.name; }

std::vector<PeerCase> peer_cases() {
    const std::string head = answer_head(BODY.size());
    return {
        {"answers_after_timeout_plus_2", {{T + 2, head + BODY}}, 0, false, Ends::fails_at_timeout},
        {"trickles_with_gaps_of_0_6_timeout",
         {{0.6 * T, "HTTP/1.1 200 OK\r\n"}, {0.6 * T, "Content-Length: 6\r\n\r\nabc"}, {0.6 * T, "def"}},
         0, false, Ends::succeeds},
        {"stalls_after_the_headers", {{0, head}}, 0, false, Ends::fails_at_timeout},
        {"stalls_mid_body", {{0, head + "abc"}}, 0, false, Ends::fails_at_timeout},
        {"never_accepts_its_queue_full", {}, 0, true, Ends::fails_at_timeout},
        // A byte every half time-out never trips the wait bound: only the
        // overall one (three times the time-out by default) ends it.
        {"drips_a_byte_every_half_timeout", {{0, answer_head(1000)}}, 0.5 * T, false, Ends::fails_at_overall},
    };
}

std::unique_ptr<ScriptedPeer> make_peer(const PeerCase& pc) {
    if (pc.full_queue) return std::unique_ptr<ScriptedPeer>(new ScriptedPeer(ScriptedPeer::full_queue()));
    return std::make_unique<ScriptedPeer>(pc.script, pc.drip_s);
}

void expect_outcome(const PeerCase& pc, const platform::HttpResponse& r, double elapsed) {
    switch (pc.ends) {
        case Ends::succeeds:
            ASSERT_TRUE(r.transport_ok) << r.error;
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, BODY);
            EXPECT_GE(elapsed, 3 * 0.6 * T - 0.1);
            break;
        case Ends::fails_at_timeout:
            EXPECT_FALSE(r.transport_ok);
            EXPECT_NEAR(elapsed, T, SLACK) << r.error;
            break;
        case Ends::fails_at_overall:
            EXPECT_FALSE(r.transport_ok);
            EXPECT_NEAR(elapsed, 3 * T, SLACK) << r.error;
            break;
    }
}

class HttpWaits : public ::testing::TestWithParam<PeerCase> {};

TEST_P(HttpWaits, a_get_on_a_fresh_connection) {
    clear_proxy_env();
    auto peer = make_peer(GetParam());
    platform::HttpRequest req;
    req.url = peer->url("/");
    req.connect_timeout_s = req.timeout_s = T;
    Clock::time_point start = Clock::now();
    platform::HttpResponse r = platform::http_request(req);
    expect_outcome(GetParam(), r, since(start));
}

TEST_P(HttpWaits, a_post_through_a_session) {
    clear_proxy_env();
    auto peer = make_peer(GetParam());
    platform::HttpSession session;
    platform::HttpRequest req;
    req.method = "POST";
    req.body = std::string(100000, 'p');  // more than one socket buffer's worth
    req.url = peer->url("/");
    req.connect_timeout_s = req.timeout_s = T;
    req.keep_body = platform::ANSWER_HEAD;
    Clock::time_point start = Clock::now();
    platform::HttpResponse r = session.perform(req);
    expect_outcome(GetParam(), r, since(start));
}

INSTANTIATE_TEST_SUITE_P(Peers, HttpWaits, ::testing::ValuesIn(peer_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpWaits, a_peer_that_reads_no_request_body_fails_the_post_at_its_timeout) {
    clear_proxy_env();
    // Never accepted, so never read: the kernel takes what fits in its
    // buffers, then no byte moves.
    SilentPort peer;
    platform::HttpRequest req;
    req.method = "POST";
    req.body = std::string(64u << 20, 'p');
    req.url = peer.url("/");
    req.connect_timeout_s = req.timeout_s = T;
    Clock::time_point start = Clock::now();
    platform::HttpResponse r = platform::http_request(req);
    double elapsed = since(start);
    EXPECT_FALSE(r.transport_ok);
    // The body moves until the buffers are full, then nothing for T.
    EXPECT_LT(elapsed, T + 2 * SLACK) << r.error;
}

TEST(HttpWaits, an_overall_bound_of_zero_lets_a_dripping_peer_go_on) {
    clear_proxy_env();
    ScriptedPeer peer({{0, answer_head(8)}}, 0.5 * T);
    platform::HttpRequest req;
    req.url = peer.url("/");
    req.connect_timeout_s = req.timeout_s = T;
    req.overall_s = 0;
    Clock::time_point start = Clock::now();
    platform::HttpResponse r = platform::http_request(req);
    ASSERT_TRUE(r.transport_ok) << r.error;
    EXPECT_EQ(r.body, "xxxxxxxx");
    EXPECT_GT(since(start), 3 * T);  // past the default overall bound
}

// ---------------------------------------------------------------------------
// The url check: its timeout key is the wait bound; nothing else bounds it
// but the check's own time limit.

Check url_check(const std::string& address, json extra = json::object()) {
    json conf = {{"url", address}, {"timeout", T}};
    for (auto& [k, v] : extra.items()) conf[k] = v;
    Check c("url", "u", conf);
    return modules::url::check(c);
}

class UrlWaits : public ::testing::TestWithParam<PeerCase> {};

TEST_P(UrlWaits, the_check_fails_at_its_timeout_or_passes_a_trickle) {
    clear_proxy_env();
    const PeerCase& pc = GetParam();
    auto peer = make_peer(pc);
    Clock::time_point start = Clock::now();
    Check c = url_check(peer->url("/page"), {{"pattern", "def"}});
    double elapsed = since(start);
    if (pc.ends == Ends::succeeds) {
        EXPECT_EQ(c.severity, SEVERITY_NONE) << c.get_message_as_str();
        EXPECT_NE(c.get_message_as_str().find("ms ; pattern OK"), std::string::npos);
    } else {
        EXPECT_EQ(c.severity, SEVERITY_CRITICAL);
        EXPECT_EQ(c.get_message_as_str(),
                  "url u - " + peer->url("/page") + " [Host: ] - timeout/no response to query");
        EXPECT_NEAR(elapsed, T, SLACK);
    }
}

std::vector<PeerCase> url_cases() {
    std::vector<PeerCase> cases;
    for (auto& pc : peer_cases())
        if (pc.ends != Ends::fails_at_overall) cases.push_back(pc);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Peers, UrlWaits, ::testing::ValuesIn(url_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UrlWaits, a_fractional_timeout_is_kept_to_the_tenth) {
    clear_proxy_env();
    ScriptedPeer peer({{3, answer_head(2) + "ok"}});
    Clock::time_point start = Clock::now();
    Check c = url_check(peer.url("/"), {{"timeout", 0.4}});
    EXPECT_EQ(c.severity, SEVERITY_CRITICAL);
    EXPECT_NEAR(since(start), 0.4, 0.25);
}

}  // namespace
