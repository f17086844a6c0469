// Metrology end to end: passes of the real binary with --report against
// receivers on 127.0.0.1 and the test InfluxDB.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support.hpp"
#include "text_helpers.hpp"
#include "test_metrology_receivers.hpp"

#include <nlohmann/json.hpp>

using namespace hvk::test;
using json = nlohmann::ordered_json;

namespace {

// Two disk checks without their mandatory path: they fail (CRITICAL) on any
// host, and so run the whole pipeline into metrology.
const char* const CHECKS = "disk:\n  d1: {}\n  d2: {}\n";

TEST(MetrologyPasses, every_finished_check_reaches_every_server) {
    TempDir home;
    UdpReceiver udp;
    HttpReceiver gelf(202), es(201), influx(204);
    home.write("conf.yml", std::string("global:\n  enable: yes\n  hvk_group: web\n  hvk_node: vm1\n  tags: os=linux\n") +
                               CHECKS + "  off:\n    enable: no\n"
                               "metrology_servers:\n"
                               "  udp:\n    type: graylog_udp_gelf\n    host: 127.0.0.1\n    port: " +
                               std::to_string(udp.port()) + "\n"
                               "  gl:\n    type: graylog_http_gelf\n    url: " + gelf.url("/gelf") + "\n"
                               "  es:\n    type: elastic_http_json\n    url: " + es.url("/hvk/_doc") + "\n"
                               "  influx:\n    type: influxdb\n    url: " + influx.url("/write?db=hvk") + "\n");
    RunResult r = run_hvk({"--report", "--short"}, home.path(), NO_PROXY_ENV);
    EXPECT_EQ(r.status, 0);
    auto datagrams = gelf_reassemble(udp.receive(2));
    ASSERT_EQ(datagrams.size(), 2u) << r.out;
    json first = json::parse(datagrams[0]);
    EXPECT_EQ(first["version"], "1.1");
    EXPECT_EQ(first["host"], "web.noenv.vm1");
    EXPECT_EQ(first["key"], "web.noenv.vm1.disk.d1");
    EXPECT_EQ(first["short_message"].get<std::string>().rfind("disk - disk check d1 failed : ", 0), 0u);
    EXPECT_EQ(first["tag_os"], "linux");
    EXPECT_EQ(first["severity"], "CRITICAL");
    EXPECT_EQ(json::parse(datagrams[1])["check"], "d2");

    ASSERT_EQ(gelf.requests().size(), 2u);
    EXPECT_EQ(gelf.connections(), 1u);
    EXPECT_EQ(json::parse(gelf.requests()[1].body)["check"], "d2");
    ASSERT_EQ(es.requests().size(), 2u);
    EXPECT_EQ(json::parse(es.requests()[0].body)["message"].get<std::string>().rfind("disk - ", 0), 0u);
    ASSERT_EQ(influx.requests().size(), 1u);
    auto lines = lines_of(influx.requests()[0].body);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("hvk,module=disk,group=web,env=noenv,node=vm1,check=d1,", 0), 0u) << lines[0];
}

TEST(MetrologyPasses, nothing_is_sent_without_report) {
    TempDir home;
    UdpReceiver udp;
    HttpReceiver influx(204);
    home.write("conf.yml", std::string("global:\n  enable: yes\n") + CHECKS +
                               "metrology_servers:\n  udp:\n    type: graylog_udp_gelf\n    host: 127.0.0.1\n"
                               "    port: " + std::to_string(udp.port()) + "\n  influx:\n    type: influxdb\n"
                               "    url: " + influx.url() + "\n");
    run_hvk({"--short"}, home.path(), NO_PROXY_ENV);
    EXPECT_TRUE(udp.receive(1, 300).empty());
    EXPECT_TRUE(influx.requests().empty());
}

TEST(MetrologyPasses, an_unreachable_elastic_is_suspended_for_the_pass) {
    TempDir home;
    RefusedPort dead;
    UdpReceiver udp;
    home.write("conf.yml", std::string("global:\n  enable: yes\n") + CHECKS +
                               "metrology_servers:\n  es:\n    type: elastic_http_json\n    url: http://u:pw@127.0.0.1:" +
                               std::to_string(dead.port()) + "/i\n  udp:\n    type: graylog_udp_gelf\n"
                               "    host: 127.0.0.1\n    port: " + std::to_string(udp.port()) + "\n");
    RunResult r = run_hvk({"--report", "--short"}, home.path(), NO_PROXY_ENV);
    EXPECT_EQ(count_of(r.out, " : Error - couldn't send elastic message (http/json) to http://u:********@127.0.0.1:"),
              1u)
        << r.out;
    EXPECT_EQ(count_of(r.out, " : suspended - elastic message (http/json) not sent to "), 1u) << r.out;
    EXPECT_EQ(r.out.find("pw@"), std::string::npos) << r.out;
    EXPECT_EQ(udp.receive(2).size(), 2u);
}

// ---------------------------------------------------------------------------
// The real InfluxDB

json influx_query(const std::string& base, const std::string& db, const std::string& q) {
    httplib::Client cli(base);
    cli.set_read_timeout(10, 0);
    httplib::Params params{{"q", q}, {"epoch", "ms"}};
    if (!db.empty()) params.emplace("db", db);
    auto res = cli.Post("/query", params);
    return res ? json::parse(res->body, nullptr, false) : json();
}

// Rows of the first series as maps from column to value.
std::vector<json> rows_of(const json& answer) {
    std::vector<json> rows;
    const json& series = answer["results"][0]["series"];
    if (!series.is_array() || series.empty()) return rows;
    const json& cols = series[0]["columns"];
    for (const auto& v : series[0]["values"]) {
        json row = json::object();
        for (size_t i = 0; i < cols.size(); ++i) row[cols[i].get<std::string>()] = v[i];
        rows.push_back(row);
    }
    return rows;
}

class InfluxPasses : public ::testing::TestWithParam<bool> {};

TEST_P(InfluxPasses, points_read_back_from_influxdb) {
    HVK_REQUIRE_INFLUXDB(base);
    const bool batch = GetParam();
    const std::string db = std::string("e2e_") + (batch ? "batch_" : "now_") + std::to_string(::getpid());
    influx_query(base, "", "CREATE DATABASE " + db);
    TempDir home;
    home.write("records.json", R"([{"user": "u1", "days": 4}, {"user": "u 2,x", "days": "12.5"}])");
    home.write("conf.yml", std::string("global:\n  enable: yes\n  hvk_group: my group\n  hvk_node: node,1\n"
                                       "  tags: site=paris\n") +
                               CHECKS + "sendfile:\n  records:\n    jsonfile: " + home.file("records.json") +
                               "\nmetrology_servers:\n  influx:\n    type: influxdb\n    time_format: msec\n"
                               "    send_tags: true\n    batch: " + (batch ? "yes" : "no") + "\n    url: " + base +
                               "/write?db=" + db + "&precision=ms\n");
    RunResult r = run_hvk({"--report", "--short", "--debug"}, home.path(), NO_PROXY_ENV);
    EXPECT_EQ(r.out.find("Alert couldn't send to InfluxDB"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Error - couldn't send INFLUXDB"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, batch ? "DEBUG : Data batched for influx servers\n"
                                    : "DEBUG : Data sent to influx server  influx\n"),
              3u)
        << r.out;

    auto disk = rows_of(influx_query(base, db, "SELECT * FROM hvk WHERE \"module\" = 'disk'"));
    ASSERT_EQ(disk.size(), 2u);
    for (const auto& row : disk) {
        EXPECT_EQ(row["group"], "my group");
        EXPECT_EQ(row["node"], "node,1");
        EXPECT_EQ(row["env"], "noenv");
        EXPECT_EQ(row["tag_site"], "paris");
        EXPECT_EQ(row["severity"], "CRITICAL");
        EXPECT_EQ(row["state"], "ALERT_NEW");
    }
    EXPECT_EQ(disk[0]["key"], "my group.noenv.node,1.disk.d1");

    // The sendfile check's own point and one raw point per record.
    EXPECT_EQ(r.out.find("sendfile check records failed"), std::string::npos) << r.out;
    auto sendfile = rows_of(influx_query(base, db, "SELECT * FROM hvk WHERE \"module\" = 'sendfile'"));
    ASSERT_FALSE(sendfile.empty());
    ASSERT_EQ(sendfile.size(), 3u);
    int raw = 0;
    for (const auto& row : sendfile) {
        if (row["raw_id"].is_null()) {
            EXPECT_EQ(row["sendfile_lines"], 2);
            continue;
        }
        ++raw;
        int id = row["raw_id"].get<int>();
        EXPECT_EQ(row["raw__records_user"], id == 0 ? "u1" : "u 2,x");
        EXPECT_EQ(row["raw__records_days"], id == 0 ? 4.0 : 12.5);
    }
    EXPECT_EQ(raw, 2);
}

INSTANTIATE_TEST_SUITE_P(BatchedOrNot, InfluxPasses, ::testing::Bool());

}  // namespace
