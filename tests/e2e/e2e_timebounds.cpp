// Time bounds of a whole pass: metrology and pager peers that answer late,
// trickle or drip; a dripping remote configuration server; checks stuck in a
// read that never returns; a page larger than what the url check keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>

#include "core/globals.hpp"
#include "slow_peers.hpp"
#include "support.hpp"
#include "text_helpers.hpp"
#include "test_metrology_receivers.hpp"

using namespace hvk;
using namespace hvk::test;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr double POST_TIMEOUT = 5;  // every metrology and pager post
constexpr double SLACK = 0.5;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The console line that holds what ("" when none does).
std::string line_with(const std::string& text, const std::string& what) {
    for (const auto& line : lines_of(text))
        if (has(line, what)) return line;
    return "";
}

// A short line for a check: its severity label first, then what.
void expect_short_line(const std::string& out, const std::string& severity, const std::string& what) {
    std::string line = line_with(out, what);
    EXPECT_EQ(line.rfind(severity + " ", 0), 0u) << "no " << severity << " line with: " << what << "\n" << out;
}

// ---------------------------------------------------------------------------
// Every HTTP transport against a late, a trickling and a dripping peer

struct Transport {
    const char* name;
    std::string conf;          // its section, the peer's URL as {URL}
    bool pager;
    std::string failure_line;  // printed when its post fails
    std::string suspended_line;  // printed for the next message ("" for pagers)
};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

std::vector<Transport> transports() {
    return {
        {"graylog_http", "metrology_servers:\n  s:\n    type: graylog_http_gelf\n    http_code: 200\n    url: {URL}\n",
         false, "Error - couldn't send graylog message (http/gelf) to ",
         "suspended - HTTP graylog message (http/gelf) not sent to "},
        {"elasticsearch", "metrology_servers:\n  s:\n    type: elastic_http_json\n    http_code: 200\n    url: {URL}\n",
         false, "Error - couldn't send elastic message (http/json) to ",
         "suspended - elastic message (http/json) not sent to "},
        {"influxdb",
         "metrology_servers:\n  s:\n    type: influxdb\n    batch: no\n    http_code: 200\n    url: {URL}\n", false,
         "Error - couldn't send INFLUXDB message to ", "suspended - INFLUXDB message suspended/not sent to "},
        {"teams", "pagers:\n  t:\n    type: teams\n    http_code: 200\n    url: {URL}\n", true,
         "Pager Teams t : FAILED", ""},
        {"pagerduty", "pagers:\n  p:\n    type: pagerduty\n    key: k1\n    http_code: 200\n    url: {URL}\n", true,
         "Pager PagerDuty p : FAILED", ""},
    };
}

std::string with_url(std::string conf, const std::string& url) {
    conf.replace(conf.find("{URL}"), 5, url);
    return conf;
}

// Two failing checks (a disk check with no path fails at once) that page.
std::string pass_conf(const Transport& t, const std::string& url, int checks) {
    std::string conf = "global:\n  enable: yes\n  enable_pager: yes\n  hvk_group: g\n  hvk_node: n\ndisk:\n";
    for (int i = 1; i <= checks; ++i) conf += "  d" + std::to_string(i) + ":\n    enable_pager: yes\n";
    return conf + with_url(t.conf, url);
}

const std::vector<std::string> SEND_ARGS = {"--short", "--report", "--pager_enable", "--debug"};

class TransportWaits : public ::testing::TestWithParam<Transport> {};

TEST_P(TransportWaits, an_answer_after_timeout_plus_2_fails_at_the_timeout_and_suspends) {
    const Transport& t = GetParam();
    ScriptedPeer peer({{POST_TIMEOUT + 2, answer_head(2) + "ok"}});
    TempDir home;
    home.write("conf.yml", pass_conf(t, peer.url("/in"), 2));
    RunResult r = run_hvk(SEND_ARGS, home.path(), {}, "", 90);
    std::string out = strip_colours(r.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(out, t.failure_line)) << out;
    std::vector<double> held = peer.held(1);
    ASSERT_EQ(held.size(), 1u) << out;  // the next message is not even tried
    EXPECT_NEAR(held[0], POST_TIMEOUT, SLACK);
    if (!t.pager) {
        EXPECT_TRUE(has(out, t.suspended_line + peer.url("/in"))) << out;
    }
}

TEST_P(TransportWaits, a_trickle_with_gaps_of_0_6_timeout_succeeds) {
    const Transport& t = GetParam();
    const double gap = 0.6 * POST_TIMEOUT;
    ScriptedPeer peer({{gap, "HTTP/1.1 200 OK\r\nConnection: close\r\n"},
                       {gap, "Content-Length: 4\r\n\r\nok"},
                       {gap, "ok"}},
                      0, true);
    TempDir home;
    home.write("conf.yml", pass_conf(t, peer.url("/in"), 1));
    RunResult r = run_hvk(SEND_ARGS, home.path(), {}, "", 90);
    std::string out = strip_colours(r.out);
    EXPECT_FALSE(has(out, t.failure_line)) << out;
    EXPECT_FALSE(has(out, "couldn't send")) << out;
    if (t.pager) {
        EXPECT_TRUE(has(out, "Pager fired : 1")) << out;
    }
    // (InfluxDB with batch: no also posts the batch at the end: two posts.)
    std::vector<double> held = peer.held(1);
    ASSERT_FALSE(held.empty()) << out;
    for (double h : held) EXPECT_GE(h, 3 * gap - 0.2);
}

INSTANTIATE_TEST_SUITE_P(Peers, TransportWaits, ::testing::ValuesIn(transports()),
                         [](const auto& info) { return std::string(info.param.name); });

class TransportDrip : public ::testing::TestWithParam<Transport> {};

// A byte every half second never trips the wait bound; the overall bound of
// three times the time-out ends the post.
TEST_P(TransportDrip, a_dripping_peer_is_left_after_three_times_the_timeout) {
    const Transport& t = GetParam();
    ScriptedPeer peer({{0, answer_head(1000)}}, 0.5);
    TempDir home;
    home.write("conf.yml", pass_conf(t, peer.url("/in"), 1));
    RunResult r = run_hvk(SEND_ARGS, home.path(), {}, "", 90);
    std::string out = strip_colours(r.out);
    EXPECT_TRUE(has(out, t.failure_line)) << out;
    ASSERT_EQ(peer.held(1).size(), 1u) << out;
    EXPECT_NEAR(peer.held()[0], 3 * POST_TIMEOUT, SLACK);
}

INSTANTIATE_TEST_SUITE_P(Peers, TransportDrip,
                         ::testing::Values(transports()[0], transports()[4]),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A cron pass with every HTTP transport pointed at a peer that never answers

TEST(DeadPeers, a_cron_pass_with_five_silent_transports_ends_by_itself_and_saves) {
    ScriptedPeer peer(std::vector<PeerStep>{});
    const std::string url = peer.url("/dead");
    TempDir home;
    home.write("conf.yml",
               "global:\n  enable: yes\n  enable_pager: yes\n  start_offset: 0\n  hvk_group: g\n  hvk_node: n\n"
               "disk:\n  d1:\n    enable_pager: yes\n  d2:\n    enable_pager: yes\n"
               "metrology_servers:\n"
               "  gl:\n    type: graylog_http_gelf\n    url: " + url + "\n"
               "  es:\n    type: elastic_http_json\n    url: " + url + "\n"
               "  ifx:\n    type: influxdb\n    url: " + url + "\n"
               "pagers:\n  t:\n    type: teams\n    url: " + url + "\n"
               "  p:\n    type: pagerduty\n    key: k1\n    url: " + url + "\n");
    Clock::time_point start = Clock::now();
    RunResult r = run_hvk({"--cron", "--debug"}, home.path(), {}, "", 90);
    double took = since(start);
    std::string out = strip_colours(r.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(has(out, "Timed out ! (max_execution_time)")) << out;
    EXPECT_TRUE(has(out, "Pager Teams t : FAILED")) << out;
    EXPECT_TRUE(has(out, "Pager PagerDuty p : FAILED")) << out;
    EXPECT_EQ(count_of(out, "suspended - "), 2u) << out;  // d2's graylog and elastic events
    EXPECT_EQ(peer.held(5).size(), 5u);
    EXPECT_NEAR(took, 5 * POST_TIMEOUT, 3.0) << out;
    json state = json::parse(read_file(home.file("persist.json")));
    EXPECT_TRUE(state.contains("hvk_last_run"));
    EXPECT_TRUE(state["hysteresis"].contains("g.noenv.n.disk.d1"));
}

// ---------------------------------------------------------------------------
// The remote configuration server drips its answer

TEST(RemoteConf, a_dripping_server_is_left_after_the_overall_bound_and_the_pass_goes_on) {
    ScriptedPeer peer({{0, answer_head(10000)}}, 0.5);
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\n  hvk_group: g\n  hvk_node: n\n  conf_url: " + peer.url("/conf/") +
                               "\nswap:\n  local_check: {}\n");
    RunResult r = run_hvk({"--short", "--persist"}, home.path(), {"HVK_PROC_ROOT=" + std::string(HVK_FIXTURES) + "/proc-host4"}, "", 60);
    std::string out = strip_colours(r.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(out, "Load remote conf failed (network) : timed out")) << out;
    EXPECT_TRUE(has(out, "swap ")) << out;  // the local check ran
    ASSERT_EQ(peer.held(1).size(), 1u);
    EXPECT_NEAR(peer.held()[0], 3 * 3.0, SLACK);  // three times its 3 s time-out
}

// ---------------------------------------------------------------------------
// Checks stuck in a read that never returns: a FIFO stands for /proc/loadavg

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

TEST(StuckChecks, a_check_past_its_time_limit_ends_critical_and_the_pass_goes_on) {
    StuckProc proc;
    UdpReceiver graylog;
    TempDir home;
    home.write("conf.yml",
               "global:\n  enable: yes\n  start_offset: 0\n  check_time_limit: 2\n  hvk_group: g\n  hvk_node: n\n"
               "load:\n  stuck:\n    check_time_limit: 1\n  stuck2: {}\n"
               "memory:\n  mem: {}\n"
               "metrology_servers:\n  gl:\n    type: graylog_udp_gelf\n    host: 127.0.0.1\n    port: " +
                   std::to_string(graylog.port()) + "\n");
    Clock::time_point start = Clock::now();
    RunResult r = run_hvk({"--cron", "--debug"}, home.path(), proc.env(), "", 60);
    double took = since(start);
    std::string out = strip_colours(r.out);
    EXPECT_EQ(r.status, 0);
    expect_short_line(out, "CRITICAL", "load check stuck timed out after 1 s");
    expect_short_line(out, "CRITICAL", "load check stuck2 timed out after 2 s");
    EXPECT_NE(line_with(out, "memory "), "") << out;
    EXPECT_NEAR(took, 3.0, 1.5) << out;
    std::vector<std::string> events = graylog.receive(3);
    EXPECT_EQ(events.size(), 3u);
    json state = json::parse(read_file(home.file("persist.json")));
    EXPECT_EQ(state["hysteresis"]["g.noenv.n.load.stuck"]["duration_alert"].is_number(), true);
    EXPECT_TRUE(state.contains("g.noenv.n.memory.mem"));
}

TEST(StuckChecks, five_stuck_checks_leave_the_pass_time_to_send_page_and_save) {
    StuckProc proc;
    ScriptedPeer pager({{0, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}}, 0, true);
    TempDir home;
    std::string conf = "global:\n  enable: yes\n  enable_pager: yes\n  start_offset: 0\n  hvk_group: g\n  hvk_node: n\n"
                       "load:\n";
    for (int i = 1; i <= 5; ++i) conf += "  s" + std::to_string(i) + ":\n    enable_pager: yes\n";
    conf += "pagers:\n  t:\n    type: teams\n    url: " + pager.url("/hook") + "\n";
    home.write("conf.yml", conf);
    Clock::time_point start = Clock::now();
    RunResult r = run_hvk({"--cron"}, home.path(), proc.env(), "", 90);
    double took = since(start);
    std::string out = strip_colours(r.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(has(out, "Timed out ! (max_execution_time)")) << out;
    EXPECT_LT(took, 55) << out;
    // 20 s each for the first two, the third cut where the reserve starts.
    expect_short_line(out, "CRITICAL", "load check s1 timed out after 20 s");
    expect_short_line(out, "CRITICAL", "load check s2 timed out after 20 s");
    for (const char* name : {"s3", "s4", "s5"})
        expect_short_line(out, "CRITICAL", std::string("load check ") + name + " not run: pass time exhausted");
    EXPECT_EQ(count_of(out, "CRITICAL load "), 5u) << out;
    EXPECT_TRUE(has(out, "Pager Teams t : OK")) << out;
    json state = json::parse(read_file(home.file("persist.json")));
    for (const char* name : {"s1", "s2", "s3", "s4", "s5"})
        EXPECT_TRUE(state["hysteresis"].contains(std::string("g.noenv.n.load.") + name)) << name;
}

// ---------------------------------------------------------------------------
// Checks whose peer drips or never greets cost their time limit at most

TEST(StuckChecks, a_dripping_url_costs_its_check_time_limit_even_without_a_pass_limit) {
    ScriptedPeer peer({{0, answer_head(10000)}}, 0.5);
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\n  max_execution_time: 0\n  check_time_limit: 2\n"
                           "url:\n  drip:\n    url: " + peer.url("/") + "\n    timeout: 1\n");
    Clock::time_point start = Clock::now();
    RunResult r = run_hvk({"--short"}, home.path(), {}, "", 60);
    std::string out = strip_colours(r.out);
    expect_short_line(out, "CRITICAL", "url check drip timed out after 2 s");
    EXPECT_LT(since(start), 4.0);
}

TEST(StuckChecks, a_database_port_that_never_greets_fails_the_connection) {
    ScriptedPeer peer(std::vector<PeerStep>{});
    TempDir home;
    home.write("my.cnf", "[client]\nhost=127.0.0.1\nport=" + std::to_string(peer.port()) + "\nuser=u\npassword=p\n");
    home.write("conf.yml", "global:\n  enable: yes\n  check_time_limit: 0\n"
                           "mysql:\n  db:\n    defaults_file: " + home.file("my.cnf") + "\n");
    Clock::time_point start = Clock::now();
    RunResult r = run_hvk({"--short"}, home.path(), {}, "", 60);
    std::string out = strip_colours(r.out);
    EXPECT_TRUE(has(out, "mysql - can't connect with conf " + home.file("my.cnf"))) << out;
    EXPECT_LT(since(start), 12.0);
}

// ---------------------------------------------------------------------------
// A page larger than the 64 MiB the url check keeps

TEST(BigPage, a_70_mib_page_is_read_to_its_end_and_searched_on_what_is_kept) {
    const size_t kept = 64u << 20, total = 70u << 20;
    std::vector<PeerStep> script{{0, answer_head(total)}};
    std::string& body = script[0].bytes;
    size_t head = body.size();
    body.resize(head + total, '.');
    body.replace(head + kept - 4, 4, "EDGE");   // the last bytes kept
    body.replace(head + total - 4, 4, "TAIL");  // beyond them
    ScriptedPeer peer(std::move(script), 0, true);
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\nurl:\n  big:\n    url: " + peer.url("/big") +
                               "\n    pattern: EDGE$\n    pattern_reject: TAIL\n");
    RunResult r = run_hvk({"--short", "--debug"}, home.path(), {}, "", 120);
    std::string out = strip_colours(r.out);
    expect_short_line(out, "OK", "url big - " + peer.url("/big") + " [Host: ] - http=200 - ");
    EXPECT_TRUE(has(out, "answer of " + std::to_string(total) + " bytes, only the first " +
                             std::to_string(kept) + " kept and searched"))
        << out;
}

}  // namespace
