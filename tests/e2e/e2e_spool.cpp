// The metrics spool end to end: passes of the real binary with --report
// while a metrology server is down, then up again; kills during a drain.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/spawn.hpp"
#include "outputs/spool.hpp"
#include "support.hpp"
#include "test_metrology_receivers.hpp"

#include <nlohmann/json.hpp>

using namespace hvk::test;
using json = nlohmann::ordered_json;

namespace {

// Two load checks: cheap, and each gives one point or document per pass.
const char* const CHECKS = "load:\n  l1: {}\n  l2: {}\n";

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

json influx_query(const std::string& base, const std::string& db, const std::string& q) {
    httplib::Client cli(base);
    cli.set_connection_timeout(5, 0);
    cli.set_read_timeout(10, 0);
    httplib::Params params{{"q", q}, {"epoch", "ms"}};
    if (!db.empty()) params.emplace("db", db);
    auto res = cli.Post("/query", params);
    return res ? json::parse(res->body, nullptr, false) : json();
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int free_port() {
    RefusedPort p;
    return p.port();
}

// A private InfluxDB 1.x on a port chosen before it runs, so that a pass can
// meet the port closed and a later one the server.
class PrivateInfluxd {
public:
    explicit PrivateInfluxd(int port) : port_(port) {}
    ~PrivateInfluxd() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait_bounded(pid_, 10);
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    bool start() {
        if (hvk::platform::find_program("influxd").empty()) return false;
        dir_.write("influxdb.conf", "reporting-enabled = false\nbind-address = \"127.0.0.1:" + std::to_string(free_port()) +
                                        "\"\n[meta]\n  dir = \"" + dir_.file("meta") + "\"\n[data]\n  dir = \"" +
                                        dir_.file("data") + "\"\n  wal-dir = \"" + dir_.file("wal") +
                                        "\"\n  query-log-enabled = false\n[http]\n  bind-address = \"127.0.0.1:" +
                                        std::to_string(port_) + "\"\n  log-enabled = false\n[monitor]\n"
                                        "  store-enabled = false\n[continuous_queries]\n  enabled = false\n");
        pid_ = spawn_process({"influxd", "run", "-config", dir_.file("influxdb.conf")}, {}, "/dev/null",
                             dir_.file("influxd.log"));
        if (pid_ <= 0) return false;
        httplib::Client cli(url());
        cli.set_connection_timeout(0, 200000);
        for (int i = 0; i < 150; ++i) {  // at most about 30 s
            auto res = cli.Get("/ping");
            if (res && res->status == 204) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

private:
    TempDir dir_;
    int port_;
    pid_t pid_ = -1;
};

size_t files_in(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string()[0] != '.') ++n;
    return n;
}

}  // namespace

TEST(SpoolPasses, influxdb_down_in_the_first_pass_gets_both_passes_with_their_own_times) {
    if (hvk::platform::find_program("influxd").empty()) {
        if (servers_required()) FAIL() << "influxd not installed";
        GTEST_SKIP() << "influxd not installed";
    }
    PrivateInfluxd influxd(free_port());
    TempDir home;
    home.write("conf.yml", std::string("global:\n  enable: yes\n") + CHECKS +
                               "metrology_servers:\n  influx:\n    type: influxdb\n    spool_mb: 10\n"
                               "    url: " + influxd.url() + "/write?db=spooled&precision=ms\n");
    const long long t1 = now_ms();
    RunResult r1 = run_hvk({"--report", "--short"}, home.path(), NO_PROXY_ENV);
    const long long t1_end = now_ms();
    EXPECT_NE(r1.out.find("Error - couldn't send INFLUXDB message to"), std::string::npos) << r1.out;
    ASSERT_EQ(files_in(home.file("spool")), 1u) << r1.out;

    ASSERT_TRUE(influxd.start()) << "influxd did not start";
    influx_query(influxd.url(), "", "CREATE DATABASE spooled");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the passes' times apart
    const long long t2 = now_ms();
    RunResult r2 = run_hvk({"--report", "--short", "--debug"}, home.path(), NO_PROXY_ENV);
    const long long t2_end = now_ms();
    EXPECT_NE(r2.out.find("messages posted from the spool"), std::string::npos) << r2.out;
    EXPECT_EQ(files_in(home.file("spool")), 0u) << "spool emptied";

    json answer = influx_query(influxd.url(), "spooled", "SELECT load1, \"check\" FROM hvk");
    const json& values = answer["results"][0]["series"][0]["values"];
    ASSERT_TRUE(values.is_array()) << answer.dump();
    std::multiset<std::string> first, second;
    for (const auto& v : values) {
        long long t = v[0].get<long long>();
        if (t >= t1 && t <= t1_end) first.insert(v[2].get<std::string>());
        else if (t >= t2 && t <= t2_end) second.insert(v[2].get<std::string>());
        else ADD_FAILURE() << "point outside both passes: " << v.dump();
    }
    EXPECT_EQ(first, (std::multiset<std::string>{"l1", "l2"}));
    EXPECT_EQ(second, (std::multiset<std::string>{"l1", "l2"}));
}

TEST(SpoolPasses, elasticsearch_answering_500_then_201_gets_every_document_in_order) {
    TempDir home;
    HttpReceiver es(500);
    home.write("conf.yml", std::string("global:\n  enable: yes\n") + CHECKS +
                               "metrology_servers:\n  es:\n    type: elastic_http_json\n    spool_mb: 10\n"
                               "    url: " + es.url("/hvk/_doc") + "\n");
    const long long t1 = now_ms();
    RunResult r1 = run_hvk({"--report", "--short"}, home.path(), NO_PROXY_ENV);
    const long long t1_end = now_ms();
    EXPECT_EQ(es.requests().size(), 2u);
    EXPECT_NE(r1.out.find("Alert couldn't send to Elastic - bad response: <Response [500]>"), std::string::npos);

    es.set_status(201);
    RunResult r2 = run_hvk({"--report", "--short"}, home.path(), NO_PROXY_ENV);
    auto requests = es.requests();
    ASSERT_EQ(requests.size(), 6u) << r2.out;
    // The spool first (the first pass's two documents, stamped then), then the pass's own.
    for (size_t i = 2; i < 6; ++i) {
        json doc = json::parse(requests[i].body);
        EXPECT_EQ(doc["check"], i % 2 == 0 ? "l1" : "l2");
        EXPECT_EQ(doc.contains("@timestamp"), i < 4) << doc.dump();
        if (i < 4) {
            EXPECT_EQ(json::parse(requests[i - 2].body)["check"], doc["check"]);
            std::string stamp = doc["@timestamp"];
            std::tm tm{};
            ::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
            long long ms = static_cast<long long>(::timegm(&tm)) * 1000 + std::stoi(stamp.substr(20, 3));
            EXPECT_GE(ms, t1);
            EXPECT_LE(ms, t1_end);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(home.file("spool/es")));
}

TEST(SpoolPasses, a_server_that_turns_the_spool_away_keeps_it_and_only_a_refused_record_is_dropped) {
    struct Case {
        int status;
        bool kept;
    } cases[] = {{401, true}, {403, true}, {404, true}, {400, false}, {413, false}, {422, false}};
    for (const auto& k : cases) {
        TempDir home;
        HttpReceiver es(500);
        home.write("conf.yml", std::string("global:\n  enable: yes\n") + CHECKS +
                                   "metrology_servers:\n  es:\n    type: elastic_http_json\n    spool_mb: 10\n"
                                   "    url: " + es.url("/hvk/_doc") + "\n");
        run_hvk({"--report", "--short"}, home.path(), NO_PROXY_ENV);
        hvk::Spool spool(home.file("spool"), "es", 10 << 20);
        ASSERT_EQ(spool.pending().size(), 2u) << k.status;

        es.set_status(k.status);
        RunResult r = run_hvk({"--report", "--short"}, home.path(), NO_PROXY_ENV);
        const size_t drained = es.requests().size() - 2 - 2;  // less the first pass and this pass's own
        if (k.kept) {
            EXPECT_EQ(drained, 1u) << k.status << ": the drain stops at the first answer\n" << r.out;
            EXPECT_EQ(spool.pending().size(), 2u) << k.status << "\n" << r.out;
            EXPECT_NE(r.out.find("Spool es : the server turned the spool away - drain stopped, 2 messages kept"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(drained, 2u) << k.status << "\n" << r.out;
            EXPECT_TRUE(spool.pending().empty()) << k.status << "\n" << r.out;
            EXPECT_NE(r.out.find("Spool es : 2 messages refused by the server and dropped"), std::string::npos)
                << r.out;
        }
    }
}

TEST(SpoolPasses, kills_during_a_drain_lose_nothing_that_was_spooled) {
    TempDir home;
    HttpReceiver es(201);
    home.write("conf.yml", std::string("global:\n  enable: yes\nload:\n  l1: {}\n") +
                               "metrology_servers:\n  es:\n    type: elastic_http_json\n    spool_mb: 50\n"
                               "    url: " + es.url("/hvk/_doc") + "\n");
    const int N = 2000;
    {
        hvk::Spool s(home.file("spool"), "es", 50 * 1024 * 1024);
        std::vector<std::string> docs;
        for (int i = 0; i < N; ++i) docs.push_back("{\"n\":" + std::to_string(i) + "}");
        s.append(docs);
    }
    std::mt19937 rng(12345);
    int kills = 0;
    std::vector<std::string> env = spawn_environment(home.path(), NO_PROXY_ENV);
    for (int round = 0; round < 8 && std::filesystem::exists(home.file("spool/es")); ++round) {
        pid_t pid = spawn_process({HVK_BINARY, "--report", "--short"}, env);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 150));
        ::kill(pid, SIGKILL);
        Waited w = wait_bounded(pid, 30);
        if (w.status == 128 + SIGKILL) ++kills;
    }
    // A pass drains for a bounded time: a loaded machine may need a few.
    RunResult last;
    for (int pass = 0; pass < 10 && std::filesystem::exists(home.file("spool/es")); ++pass) {
        last = run_hvk({"--report", "--short"}, home.path(), NO_PROXY_ENV);
        EXPECT_EQ(last.status, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(home.file("spool/es"))) << last.out;

    std::vector<int> seen(N, 0);
    size_t dups = 0;
    for (const auto& r : es.requests()) {
        json doc = json::parse(r.body);
        if (!doc.contains("n")) continue;  // a pass's own document
        int n = doc["n"];
        if (seen[n]++) ++dups;
    }
    int lost = 0;
    for (int i = 0; i < N; ++i) lost += seen[i] == 0;
    EXPECT_EQ(lost, 0) << last.out;
    EXPECT_LE(dups, static_cast<size_t>(kills)) << "at most the post in flight at each kill comes again";
    std::cout << kills << " kills, " << dups << " documents posted twice\n";
}
