// Metrology: message builders, field naming, dispatch and transports, against
// receivers on 127.0.0.1 (and the test InfluxDB when it runs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "engine/check.hpp"
#include "config/conf.hpp"
#include "config/settings.hpp"
#include "core/jsonwriter.hpp"
#include "outputs/metrology.hpp"
#include "check_helpers.hpp"
#include "support.hpp"
#include "text_helpers.hpp"
#include "test_metrology_receivers.hpp"
#include "core/value.hpp"

using namespace hvk;
using namespace hvk::test;

namespace {

bool valid_json(const std::string& s) { return json::accept(s); }

// A server of the type, from its keys in YAML, as a pass reads it.
MetrologyServer server_of(const std::string& type, const std::string& yaml = "") {
    json conf = yaml.empty() ? json::object() : parse_yaml(yaml);
    conf["type"] = type;
    return metrology_server_of("s", conf, hvk::CONF);
}
MetrologyServer gelf(const std::string& yaml = "") { return server_of("graylog_http_gelf", yaml); }
MetrologyServer elastic(const std::string& yaml = "") { return server_of("elastic_http_json", yaml); }
MetrologyServer influx(const std::string& yaml = "") { return server_of("influxdb", yaml); }

class Metrology : public ::testing::Test {
protected:
    void SetUp() override {
        clear_proxy_env();
        ARGS = json::object();
        configure("global:\n  hvk_group: G\n  hvk_node: N\n  hvk_node_env: E\n");
        GRAYLOG_HTTP_SUSPENDED = METROLOGY_HTTP_SUSPENDED = METROLOGY_INFLUXDB_SUSPENDED = false;
        influxdb_batch.clear();
    }
    void configure(const std::string& yaml) {
        hvk::CONF = parse_yaml(yaml);
        conf_add_top_entries(hvk::CONF);
        load_settings();
    }
    static Check load_check() {
        Check c("load", "myload");
        c.add_item(CheckItem("tag_demo", 1));
        c.add_item(CheckItem("load_cpu", 8));
        c.add_item(CheckItem("load1", 0.77));
        c.add_item(CheckItem("load5", 0.89));
        c.add_item(CheckItem("load15", 0.88));
        c.add_message("load OK");
        return c;
    }
    static Check sendfile_check() {
        Check c("sendfile", "mysendfile");
        c.add_item(CheckItem("sendfile_name", "/tmp/x.json", "", "", false));
        c.add_item(CheckItem("sendfile_lines", 2));
        c.add_message("/tmp/x.json - 2 lines/events");
        c.multievent.assign(json::parse(R"([{"user":"u1","last-login-days":4},{"user":"u2","last-login-days":"7"}])",
                                        nullptr, true, false)
                                .get<json>());
        c.multievent.clear();
        json e0 = json::object();
        e0["user"] = "u1";
        e0["last-login-days"] = 4;
        json e1 = json::object();
        e1["user"] = "u2";
        e1["last-login-days"] = "7";
        c.multievent.push_back(e0);
        c.multievent.push_back(e1);
        return c;
    }
};

// ---------------------------------------------------------------------------
// The member writer

TEST(JsonWriter, texts_stay_valid_json_whatever_they_hold) {
    struct Case { std::string in, expected; } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string("nul\x01", 4), "\"nul\\u0001\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff", "\"bad\\ufffd\""},
        {"cut\xe2\x82", "\"cut\\ufffd\\ufffd\""},
    };
    for (const auto& c : cases) {
        std::string s = json_string(c.in);
        EXPECT_EQ(s, c.expected) << c.in;
        EXPECT_TRUE(valid_json(s)) << s;
    }
}

TEST(JsonWriter, numbers_and_decimal_texts_are_bare_everything_else_a_string) {
    struct Case { json in; std::string expected; } cases[] = {
        {12, "12"},
        {-3, "-3"},
        {12.0, "12.0"},
        {0.1, "0.1"},
        {0.77294921875, "0.77294921875"},
        {"12.50", "12.50"},
        {"-4", "-4"},
        {"1e5", "1e5"},
        {"2.5E-3", "2.5E-3"},
        {"", "\"\""},
        {"ok", "\"ok\""},
        {"+5", "\"+5\""},
        {"007", "\"007\""},
        {" 5", "\" 5\""},
        {"1.", "\"1.\""},
        {".5", "\".5\""},
        {"1e999", "\"1e999\""},
        {"nan", "\"nan\""},
        {"host.example.com", "\"host.example.com\""},
        {true, "\"True\""},
        {nullptr, "\"null\""},
        {json::array({1, "a"}), "\"[1,\\\"a\\\"]\""},
        {std::nan(""), "\"nan\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_data(out, c.in);
        EXPECT_EQ(out, c.expected) << c.in.dump();
        EXPECT_TRUE(valid_json(out)) << out;
    }
}

TEST(JsonWriter, members_keep_their_order) {
    JsonWriter w;
    w.text("z", "1").data("a", 2).integer("m", 3).boolean("b", false).raw("o", "{\"x\":1}");
    EXPECT_EQ(w.str(), R"({"z":"1","a":2,"m":3,"b":false,"o":{"x":1}})");
}

// ---------------------------------------------------------------------------
// Field naming

TEST_F(Metrology, fieldname_takes_the_server_map_then_the_global_one) {
    configure("global:\n  fieldmap:\n    node: gnode\n    check: gcheck\n");
    const FieldNames server = influx("fieldmap:\n  node: host\n").names;
    EXPECT_EQ(server.of("node"), "host");
    EXPECT_EQ(server.of("check"), "gcheck");
    EXPECT_EQ(server.of("group"), "group");
    EXPECT_EQ(influx().names.of("node"), "gnode");
    EXPECT_EQ(influx("fieldmap:\n").names.of("node"), "gnode");
}

TEST_F(Metrology, servers_take_the_defaults_of_their_type_and_the_global_prefix_and_map) {
    configure("global:\n  prefix: g_\n  fieldmap:\n    node: gnode\n");
    struct Case {
        const char* type;
        long http_code;
    } cases[] = {{"graylog_http_gelf", 202}, {"elastic_http_json", 201}, {"influxdb", 204}};
    for (const auto& k : cases) {
        const MetrologyServer s = server_of(k.type);
        EXPECT_EQ(s.http_code, k.http_code) << k.type;
        EXPECT_EQ(s.url, "http://localhost/") << k.type;
        EXPECT_TRUE(s.ssl_verify) << k.type;
        EXPECT_EQ(s.spool_cap, 0u) << k.type;
        EXPECT_EQ(s.names.prefix, "g_") << k.type;
        EXPECT_EQ(s.names.of("node"), "gnode") << k.type;
        EXPECT_TRUE(s.raw.send) << k.type;
        EXPECT_EQ(s.raw.prefix, "raw_") << k.type;
        EXPECT_EQ(s.raw.names.prefix, "") << k.type;
        EXPECT_EQ(s.raw.names.of("node"), "gnode") << k.type;
    }
    // Written with nothing after it, the prefix is empty rather than the global one.
    const MetrologyServer own = server_of("influxdb", "prefix:\nhttp_code: \"200\"\nspool_mb: 2\nbatch: \"yes\"\n");
    EXPECT_EQ(own.names.prefix, "");
    EXPECT_EQ(own.http_code, 200);
    EXPECT_EQ(own.spool_cap, 2u * 1024 * 1024);
    EXPECT_FALSE(own.batch) << "a quoted yes is not a flag";
    // A flag for a port is no port given; a text that is no number is unusable.
    EXPECT_EQ(server_of("graylog_udp_gelf", "port: true").port, 12201);
    const MetrologyServer udp = server_of("graylog_udp_gelf", "port: abc");
    EXPECT_FALSE(udp.port.has_value());
    EXPECT_EQ(udp.port_text, "abc");
}

// ---------------------------------------------------------------------------
// GELF

TEST_F(Metrology, gelf_main_event_has_its_members_in_order) {
    Check c = load_check();
    c.add_message("x");
    c.add_item(CheckItem("load_files", "a\nb\n", "", "", true, true));
    c.add_item(CheckItem("load_host", "vm1.example.com", "", "", false));
    json m = json::parse(build_gelf_message(c, std::nullopt, gelf()));
    std::vector<std::string> expected = {"version", "host", "hvkversion", "source", "key", "group", "env",
                                         "node", "module", "check", "short_message", "tag_demo", "load_cpu",
                                         "load1", "load5", "load15", "load_files", "load_host", "state",
                                         "severity"};
    EXPECT_EQ(keys_of(m), expected);
    EXPECT_EQ(m["version"], "1.1");
    EXPECT_EQ(m["host"], "G.E.N");
    EXPECT_EQ(m["key"], "G.E.N.load.myload");
    EXPECT_EQ(m["short_message"], "load - load OK ; x");
    EXPECT_EQ(m["load1"], 0.77);
    EXPECT_EQ(m["load_files"], "a\nb\n");
    EXPECT_EQ(m["load_host"], "vm1.example.com");
    EXPECT_EQ(m["state"], "OK");
    EXPECT_EQ(m["severity"], "OK");
}

TEST_F(Metrology, gelf_prefix_and_fieldmap_name_the_members) {
    Check c = load_check();
    c.alert = ALERT_NEW;
    c.severity = SEVERITY_WARNING;
    const MetrologyServer server = gelf("fieldmap:\n  node: host\nprefix: p_\n");
    json m = json::parse(build_gelf_message(c, std::nullopt, server));
    std::vector<std::string> expected = {"version", "host", "p_hvkversion", "p_source", "p_key", "p_group",
                                         "p_env", "p_host", "p_module", "p_check", "short_message", "p_message",
                                         "p_tag_demo", "p_load_cpu", "p_load1", "p_load5", "p_load15",
                                         "p_state", "p_severity"};
    EXPECT_EQ(keys_of(m), expected);
    // Both members carry the check's message; equal to each other only would
    // also hold were both empty or both the wrong text.
    EXPECT_EQ(m["short_message"], "load - load OK");
    EXPECT_EQ(m["p_message"], "load - load OK");
    EXPECT_EQ(m["p_message"], m["short_message"]);
    EXPECT_EQ(m["p_state"], "ALERT_NEW");
    EXPECT_EQ(m["p_severity"], "WARNING");
}

TEST_F(Metrology, gelf_raw_event_names_fields_after_the_check) {
    Check c = sendfile_check();
    std::string text = build_gelf_message(c, 0, gelf());
    EXPECT_EQ(text,
              R"({"version":"1.1","host":"G.E.N","hvkversion":"3.1","source":"G.E.N","key":"G.E.N.sendfile.mysendfile",)"
              R"("group":"G","env":"E","node":"N","module":"sendfile","check":"mysendfile","raw_id":0,)"
              R"("short_message":"mysendfile ; user=u1 ; last-login-days=4",)"
              R"("raw__mysendfile_user":"u1","raw__mysendfile_last-login-days":4})");
    c.multievent.push_back(json::object());
    json empty = json::parse(build_gelf_message(c, 2, gelf()));
    EXPECT_EQ(empty["short_message"], "mysendfile");
    EXPECT_EQ(empty["raw_id"], 2);
}

TEST_F(Metrology, gelf_stays_valid_json_with_hostile_content) {
    Check c("folder", "we\"ird\\name\n");
    c.add_message("quote \" backslash \\ tab \t nul " + std::string("\x01", 1) + " bad \xfe utf8 é");
    c.add_item(CheckItem("folder_list", json::array({"a", 1})));
    c.add_item(CheckItem("folder_null", nullptr));
    c.add_item(CheckItem("folder_map", json::object({{"k", "v"}})));
    c.add_item(CheckItem("na\"me", "v"));
    std::string text = build_gelf_message(c, std::nullopt, gelf());
    json m;
    ASSERT_NO_THROW(m = json::parse(text)) << text;
    EXPECT_EQ(m["folder_list"], "[1,\"a\"]" == m["folder_list"] ? m["folder_list"] : json("[\"a\",1]"));
    EXPECT_EQ(m["folder_null"], "null");
    EXPECT_EQ(m["folder_map"], "{\"k\":\"v\"}");
    EXPECT_EQ(m["check"], "we\"ird\\name\n");
}

TEST(GelfChunks, a_large_message_is_split_into_numbered_chunks) {
    std::string message(20000, 'x');
    auto d = gelf_datagrams(message, 0x0102030405060708ULL, 8192);
    ASSERT_EQ(d.size(), 3u);
    for (size_t i = 0; i < d.size(); ++i) {
        EXPECT_LE(d[i].size(), 8192u);
        EXPECT_EQ(d[i].substr(0, 2), "\x1e\x0f");
        EXPECT_EQ(d[i].substr(2, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
        EXPECT_EQ(static_cast<unsigned char>(d[i][10]), i);
        EXPECT_EQ(static_cast<unsigned char>(d[i][11]), 3);
    }
    EXPECT_EQ(gelf_reassemble(d), std::vector<std::string>{message});
    EXPECT_EQ(gelf_datagrams("small", 1).size(), 1u);
    EXPECT_EQ(gelf_datagrams(std::string(128 * 8180, 'y'), 1).size(), 128u);
    EXPECT_TRUE(gelf_datagrams(std::string(128 * 8180 + 1, 'y'), 1).empty());
}

// ---------------------------------------------------------------------------
// Elasticsearch

TEST_F(Metrology, json_main_document_always_has_a_message_member) {
    Check c = load_check();
    json m = json::parse(build_json_message(c, std::nullopt, elastic()));
    std::vector<std::string> expected = {"hvkversion", "source", "key", "group", "env", "node", "module",
                                         "check", "message", "tag_demo", "load_cpu", "load1", "load5",
                                         "load15", "state", "severity"};
    EXPECT_EQ(keys_of(m), expected);
    EXPECT_EQ(m["message"], "load - load OK");
}

TEST_F(Metrology, json_multiline_values_are_flattened) {
    struct Case { std::string in, expected; } cases[] = {
        {"a\nb\n", "a ; b ; "},
        {"a\r\nb", "a  ; b"},
        {"single", "single"},
    };
    for (const auto& k : cases) {
        Check c("folder", "f");
        c.add_item(CheckItem("folder_list", k.in, "", "", true, true));
        json m = json::parse(build_json_message(c, std::nullopt, elastic()));
        EXPECT_EQ(m["folder_list"], k.expected);
    }
}

TEST_F(Metrology, json_raw_document_joins_fields_with_semicolons) {
    Check c = sendfile_check();
    json m = json::parse(build_json_message(c, 0, elastic()));
    std::vector<std::string> expected = {"hvkversion", "source", "key", "group", "env", "node", "module",
                                         "check", "raw_id", "short_message", "message", "raw__mysendfile_user",
                                         "raw__mysendfile_last-login-days"};
    EXPECT_EQ(keys_of(m), expected);
    EXPECT_EQ(m["short_message"], "mysendfile ; user=u1; last-login-days=4");
    EXPECT_EQ(m["message"], m["short_message"]);
    EXPECT_EQ(m["raw__mysendfile_last-login-days"], 4);
    c.multievent.push_back(json::object());
    EXPECT_EQ(json::parse(build_json_message(c, 2, elastic()))["message"], "mysendfile ");
}

// ---------------------------------------------------------------------------
// InfluxDB lines

TEST_F(Metrology, influx_line_of_a_load_check) {
    configure("global:\n  hvk_group: G\n  hvk_node: N\n  hvk_node_env: E\n");
    Check c = load_check();
    EXPECT_EQ(build_influxdb_message(c, influx()),
              "hvk,module=load,group=G,env=E,node=N,check=myload,key=G.E.N.load.myload,state=OK,severity=OK "
              "load_cpu=8,load1=0.77,load5=0.89,load15=0.88,state=\"OK\",severity=\"OK\"");
    EXPECT_EQ(build_influxdb_message(c, influx("send_tags: true")),
              "hvk,module=load,group=G,env=E,node=N,check=myload,key=G.E.N.load.myload,tag_demo=1,state=OK,"
              "severity=OK load_cpu=8,load1=0.77,load5=0.89,load15=0.88,state=\"OK\",severity=\"OK\"");
    std::string own = build_influxdb_message(c, influx("single_measurement: no\nprefix: p_"));
    EXPECT_EQ(own.rfind("p_load,p_group=G,p_env=E,", 0), 0u) << own;
    EXPECT_EQ(own.find("module="), std::string::npos);
    EXPECT_NE(own.find(" p_load_cpu=8,"), std::string::npos) << own;
    EXPECT_NE(own.find(",state=OK,severity=OK "), std::string::npos) << own;
}

TEST_F(Metrology, influx_descriptive_items_become_escaped_tags) {
    configure("global:\n  hvk_group: my group\n  hvk_node: a,b\n  hvk_node_env: E\n");
    Check c("url", "site");
    c.add_item(CheckItem("url_name", "my site, main", "", "", false));
    c.add_item(CheckItem("url_empty", "", "", "", false));
    c.add_item(CheckItem("url_msec", 12));
    c.add_item(CheckItem("url_status", "ok"));
    c.add_item(CheckItem("url_body", "x\ny", "", "", true, true));
    std::string line = build_influxdb_message(c, influx());
    EXPECT_EQ(line,
              "hvk,module=url,group=my\\ group,env=E,node=a\\,b,check=site,key=my\\ group.E.a\\,b.url.site,"
              "url_name=my\\ site\\,\\ main,state=OK,severity=OK url_msec=12,url_status=\"ok\",state=\"OK\","
              "severity=\"OK\"");
}

TEST_F(Metrology, influx_point_without_data_points_carries_state_and_severity) {
    Check c("mount", "root");
    c.add_item(CheckItem("mount_path", "/", "", "", false));
    std::string line = build_influxdb_message(c, influx());
    EXPECT_EQ(line.substr(line.find(' ')), " state=\"OK\",severity=\"OK\"");
}

TEST_F(Metrology, influx_raw_point_has_raw_id_then_its_fields) {
    Check c("sendfile", "myuser");
    c.multievent.assign(json::array({json::object(), json::object({{"status", "ok"}})}));
    std::string line = build_influxdb_message(c, influx(), 1);
    EXPECT_EQ(line.substr(line.find(' ') + 1), "raw_id=1,raw__myuser_status=\"ok\"");
    // The raw id is a tag too, so the points of one check stay apart.
    EXPECT_NE(line.find(",state=OK,severity=OK,raw_id=1 "), std::string::npos) << line;
}

TEST_F(Metrology, influx_escapes_keep_the_line_valid) {
    Check c("send", "c");
    c.add_item(CheckItem("send_q", "say \"hi\" \\ there\nnext"));
    c.add_item(CheckItem("send_tag", "ends with\\", "", "", false));
    c.add_item(CheckItem("send_k=,x y", 1));
    std::string line = build_influxdb_message(c, influx());
    EXPECT_NE(line.find("send_tag=ends\\ with/"), std::string::npos) << line;
    EXPECT_NE(line.find("send_q=\"say \\\"hi\\\" \\\\ there next\""), std::string::npos) << line;
    EXPECT_NE(line.find("send_k\\=\\,x\\ y=1"), std::string::npos) << line;
}

TEST_F(Metrology, influx_line_breaks_in_string_values_become_blanks) {
    // Found by fuzzing: a raw event's text with a line break split the point in two.
    Check c("sendfile", "c");
    c.add_item(CheckItem("sendfile_note", "a\r\nb"));
    c.multievent.assign(json::array({json::object({{"msg", "first\nsecond"}})}));
    for (const std::string& line : {build_influxdb_message(c, influx()), build_influxdb_message(c, influx(), 0)}) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
    EXPECT_NE(build_influxdb_message(c, influx()).find("sendfile_note=\"a  b\""), std::string::npos);
    EXPECT_NE(build_influxdb_message(c, influx(), 0).find("raw__c_msg=\"first second\""),
              std::string::npos);
}

TEST_F(Metrology, influx_measurement_never_starts_a_comment) {
    // Found by fuzzing: a prefix starting with '#' made the whole point a comment.
    Check c("load", "l");
    c.add_item(CheckItem("load1", 1));
    std::string line = build_influxdb_message(c, influx("single_measurement: no\nprefix: \"#p_\""));
    EXPECT_EQ(line.rfind("/p_load,", 0), 0u) << line;
}

TEST_F(Metrology, influx_point_without_any_field_is_not_written) {
    // Found by fuzzing: a point needs a field, and the field map can hide the last ones.
    Check c("mount", "root");
    c.add_item(CheckItem("mount_path", "/", "", "", false));
    const MetrologyServer conf = influx("fieldmap: {state: null, severity: ~}");
    EXPECT_EQ(build_influxdb_message(c, conf), "");
    influxdb_add_to_batch(build_influxdb_message(c, conf));
    EXPECT_EQ(influxdb_batch, "");
    c.add_item(CheckItem("mount_free", 5));
    const std::string line = build_influxdb_message(c, conf);
    ASSERT_NE(line.find(' '), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.find(' ')), " mount_free=5");
    EXPECT_NE(line.find(",module=mount,"), std::string::npos) << line;
}

TEST(InfluxTimestamp, rounds_half_to_even) {
    struct Case { const char* format; double ms; const char* expected; } cases[] = {
        {"msec", 1700000000123.4, " 1700000000123"},
        {"msec", 1700000000122.5, " 1700000000122"},
        {"msec", 1700000000123.5, " 1700000000124"},
        {"sec", 1700000000500.0, " 1700000000"},
        {"sec", 1700000001500.0, " 1700000002"},
        {"sec", 1700000000500.4, " 1700000000"},
        {"sec", 1700000000501.0, " 1700000001"},
        {"nsec", 1700000000123.0, " 1700000000123000000"},
        {"", 1700000000123.0, ""},
        {"MSEC", 1700000000123.0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(influxdb_timestamp(c.format, c.ms), c.expected) << c.format << c.ms;
}

// ---------------------------------------------------------------------------
// Dispatch over UDP

TEST_F(Metrology, a_check_with_two_raw_events_gives_three_datagrams) {
    UdpReceiver rx, rx_noraw;
    configure("global:\n  hvk_group: G\n  hvk_node: N\n  hvk_node_env: E\nmetrology_servers:\n"
              "  udp:\n    type: graylog_udp_gelf\n    host: 127.0.0.1\n    port: " + std::to_string(rx.port()) +
              "\n  noraw:\n    type: graylog_udp_gelf\n    host: localhost\n    send_rawdata: \"yes\"\n    port: " +
              std::to_string(rx_noraw.port()) + "\n");
    send_metrology(sendfile_check());
    auto got = gelf_reassemble(rx.receive(3));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(json::parse(got[0])["short_message"], "sendfile - /tmp/x.json - 2 lines/events");
    EXPECT_EQ(json::parse(got[1])["raw_id"], 0);
    EXPECT_EQ(json::parse(got[2])["raw_id"], 1);
    EXPECT_EQ(json::parse(got[2])["raw__mysendfile_last-login-days"], 7);
    EXPECT_EQ(rx_noraw.receive(3, 300).size(), 1u);
}

TEST_F(Metrology, raw_events_follow_only_the_global_fieldmap_without_prefix) {
    UdpReceiver rx;
    configure("global:\n  prefix: g_\n  fieldmap:\n    check: checkname\nmetrology_servers:\n"
              "  udp:\n    type: graylog_udp_gelf\n    host: 127.0.0.1\n    prefix: p_\n    fieldmap:\n      node: host\n"
              "    port: " + std::to_string(rx.port()) + "\n");
    send_metrology(sendfile_check());
    auto got = gelf_reassemble(rx.receive(3));
    ASSERT_EQ(got.size(), 3u);
    json main = json::parse(got[0]), raw = json::parse(got[1]);
    EXPECT_TRUE(main.contains("p_host"));
    EXPECT_TRUE(main.contains("p_checkname"));
    EXPECT_TRUE(main.contains("p_message"));
    EXPECT_TRUE(raw.contains("node"));
    EXPECT_TRUE(raw.contains("checkname"));
    EXPECT_TRUE(raw.contains("raw_id"));
    EXPECT_FALSE(raw.contains("message"));
}

TEST_F(Metrology, prefix_of_the_server_wins_even_when_empty) {
    UdpReceiver a, b;
    configure("global:\n  prefix: g_\nmetrology_servers:\n"
              "  a:\n    type: graylog_udp_gelf\n    host: 127.0.0.1\n    port: " + std::to_string(a.port()) +
              "\n  b:\n    type: graylog_udp_gelf\n    host: 127.0.0.1\n    prefix: ''\n    port: " +
              std::to_string(b.port()) + "\n");
    send_metrology(load_check());
    auto ga = a.receive(1), gb = b.receive(1);
    ASSERT_EQ(ga.size(), 1u);
    ASSERT_EQ(gb.size(), 1u);
    EXPECT_TRUE(json::parse(ga[0]).contains("g_load1"));
    EXPECT_TRUE(json::parse(gb[0]).contains("load1"));
    EXPECT_FALSE(json::parse(gb[0]).contains("message"));
}

TEST_F(Metrology, disabled_and_unknown_servers_get_nothing) {
    UdpReceiver rx;
    ARGS["debug"] = true;
    configure("metrology_servers:\n  off:\n    type: graylog_udp_gelf\n    enable: no\n    host: 127.0.0.1\n"
              "    port: " + std::to_string(rx.port()) + "\n  typo:\n    type: graylog_udp_gelv\n");
    std::string out = capture([&] {
        send_metrology(load_check());
        send_metrology(load_check());
    });
    EXPECT_EQ(count_of(out, "DEBUG : Metrology server disabled in conf :  off\n"), 2u) << out;
    EXPECT_EQ(count_of(out, "DEBUG : Unknown metrology server type in conf.\n"), 2u) << out;
    EXPECT_TRUE(rx.receive(1, 300).empty());
}

TEST_F(Metrology, a_message_too_large_for_a_datagram_arrives_in_chunks) {
    UdpReceiver rx;
    configure("metrology_servers:\n  udp:\n    type: graylog_udp_gelf\n    host: 127.0.0.1\n    port: " +
              std::to_string(rx.port()) + "\n");
    Check c("folder", "big");
    std::string content;
    // Large enough to need chunks even once compressed.
    for (int i = 0; i < 30000; ++i) content += "line " + std::to_string(i) + " of the file\n";
    c.add_item(CheckItem("folder_content", content, "", "", true, true));
    send_metrology(c);
    auto datagrams = rx.receive(200);
    EXPECT_GT(datagrams.size(), 1u);
    for (const auto& d : datagrams) EXPECT_LE(d.size(), GELF_MAX_DATAGRAM);
    auto got = gelf_reassemble(datagrams);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json::parse(got[0])["folder_content"], content);
}

TEST_F(Metrology, a_message_beyond_128_chunks_is_dropped_with_a_log_line) {
    // Text that compresses little: random letters and digits. What still
    // needs more than 128 chunks once compressed is the clear error.
    std::mt19937 gen(7);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    struct Case {
        const char* chunk_size;
        size_t length;
    } cases[] = {{"", 1600000}, {"\n    chunk_size: 1420", 260000}};
    for (const auto& k : cases) {
        UdpReceiver rx;
        configure("metrology_servers:\n  udp:\n    type: graylog_udp_gelf\n    host: 127.0.0.1\n    port: " +
                  std::to_string(rx.port()) + k.chunk_size + "\n");
        std::string noise;
        for (size_t i = 0; i < k.length; ++i) noise += alphabet[gen() % alphabet.size()];
        Check c("folder", "huge");
        c.add_item(CheckItem("folder_content", noise));
        std::string out = capture([&] { send_metrology(c); });
        EXPECT_NE(out.find(" : Error - couldn't send graylod message (udp/gelf) to 127.0.0.1 - message of "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(" compressed) needs more than 128 GELF chunks"), std::string::npos) << out;
        EXPECT_TRUE(rx.receive(1, 300).empty());
    }
}

TEST_F(Metrology, a_two_megabyte_message_arrives_whole_through_an_ordinary_socket_buffer) {
    // 2 MB with the default datagrams; 1 MB with small ones, whose 128
    // chunks carry at most 180 KB once compressed.
    for (const char* chunk_size : {"", "\n    chunk_size: 1420"}) {
        const size_t length = *chunk_size ? 1024u * 1024 : 2u * 1024 * 1024;
        ReadingUdpReceiver rx;
        configure("metrology_servers:\n  udp:\n    type: graylog_udp_gelf\n    host: 127.0.0.1\n    port: " +
                  std::to_string(rx.port()) + chunk_size + "\n");
        Check c("folder", "big");
        std::string content;
        for (int i = 0; content.size() < length; ++i)
            content += "line " + std::to_string(i) + " of /var/log/app.log: request " + std::to_string(i * 7919 % 100003) + " done\n";
        c.add_item(CheckItem("folder_content", content, "", "", true, true));
        send_metrology(c);
        auto datagrams = rx.datagrams();
        const size_t limit = *chunk_size ? 1420u : 8192u;
        ASSERT_GT(datagrams.size(), 1u) << chunk_size;
        EXPECT_LE(datagrams.size(), 128u) << chunk_size;
        for (const auto& d : datagrams) EXPECT_LE(d.size(), limit);
        auto got = gelf_reassemble(datagrams);
        ASSERT_EQ(got.size(), 1u) << chunk_size << " " << datagrams.size() << " datagrams";
        EXPECT_EQ(json::parse(got[0])["folder_content"], content);
    }
}

TEST_F(Metrology, a_message_that_fits_one_datagram_goes_uncompressed) {
    UdpReceiver rx;
    configure("metrology_servers:\n  udp:\n    type: graylog_udp_gelf\n    host: 127.0.0.1\n    port: " +
              std::to_string(rx.port()) + "\n    chunk_size: 1420\n");
    Check c("folder", "mid");
    c.add_item(CheckItem("folder_content", std::string(1000, 'a')));
    send_metrology(c);
    auto d = rx.receive(1);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0][0], '{');  // plain JSON, as before
    EXPECT_LE(d[0].size(), 1420u);
    // Over 1420 with this server: compressed, and then one datagram is enough.
    c.add_item(CheckItem("folder_more", std::string(3000, 'b')));
    send_metrology(c);
    d = rx.receive(1);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(d[0][0]), 0x78);
    EXPECT_EQ(json::parse(gelf_payload(d[0]))["folder_more"], std::string(3000, 'b'));
}

TEST_F(Metrology, udp_to_an_unknown_host_logs_and_goes_on) {
    configure("metrology_servers:\n  udp:\n    type: graylog_udp_gelf\n    host: no-such-host.invalid\n");
    // The name goes to the machine's resolver, off loopback: the send runs
    // in a private network namespace, where it cannot leave the machine.
    std::optional<std::string> isolated =
        in_network_namespace([&] { return capture([&] { send_metrology(load_check()); }); });
    if (!isolated) GTEST_SKIP() << "no private network namespace here";
    const std::string out = *isolated;
    EXPECT_NE(out.find("Error - couldn't send graylod message (udp/gelf) to no-such-host.invalid - "),
              std::string::npos)
        << out;
}

TEST_F(Metrology, devmode_prints_instead_of_sending) {
    UdpReceiver rx;
    ARGS["devmode"] = true;
    configure("metrology_servers:\n  udp:\n    type: graylog_udp_gelf\n    host: 127.0.0.1\n    port: " +
              std::to_string(rx.port()) +
              "\n  es:\n    type: elastic_http_json\n    url: http://user:secret@127.0.0.1:1/idx?token=abc&x=1\n"
              "    token: Bearer abc\n  influx:\n    type: influxdb\n    batch: no\n"
              "    url: http://127.0.0.1:1/write?db=x&u=me&p=secret\n");
    std::string out = capture([&] { send_metrology(load_check()); });
    EXPECT_NE(out.find("DEVMODE : graylog udp : 127.0.0.1 " + std::to_string(rx.port()) + " {\"version\":\"1.1\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("DEVMODE : elastic http : http://user:********@127.0.0.1:1/idx?token=********&x=1 "),
              std::string::npos)
        << out;
    // The header map printed is the request's own headers, without the Authorization added from the token.
    EXPECT_NE(out.find("{'Content-type': 'application/json', 'Accept': 'text/plain'}\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Authorization"), std::string::npos) << out;
    EXPECT_NE(out.find("DEVMODE : INFLUXDB :  http://127.0.0.1:1/write?db=x&u=me&p=********\nhvk,module=load"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    EXPECT_EQ(out.find("Bearer abc"), std::string::npos) << out;
    EXPECT_NE(out.find("\n  \"version\": \"1.1\",\n"), std::string::npos) << out;
    EXPECT_TRUE(rx.receive(1, 300).empty());
}

// ---------------------------------------------------------------------------
// HTTP transports

TEST_F(Metrology, gelf_http_posts_of_a_pass_share_one_connection) {
    HttpReceiver rx(202);
    configure("metrology_servers:\n  gl:\n    type: graylog_http_gelf\n    url: " + rx.url("/gelf") + "\n");
    Check c = sendfile_check();
    for (int i = 0; i < 5; ++i) send_metrology(c);
    auto reqs = rx.requests();
    ASSERT_EQ(reqs.size(), 15u);
    EXPECT_EQ(rx.connections(), 1u);
    EXPECT_EQ(reqs[0].path, "/gelf");
    EXPECT_EQ(reqs[0].header("Content-type"), "application/json");
    EXPECT_EQ(reqs[0].header("Accept"), "text/plain");
    for (const auto& r : reqs) EXPECT_TRUE(valid_json(r.body)) << r.body;
}

TEST_F(Metrology, unexpected_status_logs_and_suspends_nothing) {
    HttpReceiver rx(500);
    configure("metrology_servers:\n  gl:\n    type: graylog_http_gelf\n    url: " + rx.url() +
              "\n  gl0:\n    type: graylog_http_gelf\n    http_code: 0\n    url: " + rx.url() + "\n");
    std::string out = capture([&] {
        send_metrology(load_check());
        send_metrology(load_check());
    });
    EXPECT_EQ(count_of(out, " : Alert couldn't send to Graylog HTTP - bad response: <Response [500]>\n"), 2u) << out;
    EXPECT_EQ(rx.requests().size(), 4u);
    EXPECT_FALSE(GRAYLOG_HTTP_SUSPENDED);
}

TEST_F(Metrology, a_refused_transport_is_suspended_for_the_rest_of_the_pass) {
    RefusedPort dead;
    UdpReceiver udp;
    HttpReceiver es(201), influx(204);
    configure("metrology_servers:\n"
              "  gl:\n    type: graylog_http_gelf\n    url: " + dead.url() + "\n"
              "  udp:\n    type: graylog_udp_gelf\n    host: 127.0.0.1\n    port: " + std::to_string(udp.port()) + "\n"
              "  es:\n    type: elastic_http_json\n    url: " + es.url() + "\n"
              "  influx:\n    type: influxdb\n    url: " + influx.url() + "\n");
    std::string out = capture([&] {
        send_metrology(load_check());
        send_metrology(load_check());
        send_metrology_batch();
    });
    EXPECT_EQ(count_of(out, " : Error - couldn't send graylog message (http/gelf) to " + dead.url() + " - "), 1u)
        << out;
    EXPECT_EQ(count_of(out, " : suspended - HTTP graylog message (http/gelf) not sent to " + dead.url() + "\n"), 1u)
        << out;
    EXPECT_TRUE(GRAYLOG_HTTP_SUSPENDED);
    EXPECT_EQ(udp.receive(2).size(), 2u);
    EXPECT_EQ(es.requests().size(), 2u);
    ASSERT_EQ(influx.requests().size(), 1u);
    EXPECT_EQ(count_of(influx.requests()[0].body, "\n"), 2u);
}

TEST_F(Metrology, influx_suspension_covers_the_batch) {
    RefusedPort dead;
    configure("metrology_servers:\n  now:\n    type: influxdb\n    batch: no\n    url: " + dead.url() +
              "\n  later:\n    type: influxdb\n    url: " + dead.url() + "\n");
    std::string out = capture([&] {
        send_metrology(load_check());
        send_metrology(load_check());
        send_metrology_batch();
    });
    EXPECT_EQ(count_of(out, "Error - couldn't send INFLUXDB message to "), 1u) << out;
    EXPECT_EQ(count_of(out, "suspended - INFLUXDB message suspended/not sent to " + dead.url() + "\n"), 3u) << out;
}

TEST_F(Metrology, a_server_that_never_answers_times_out_then_is_suspended) {
    HVK_PLAIN_BUILD_ONLY();
    SilentPort silent;
    configure("metrology_servers:\n  es:\n    type: elastic_http_json\n    url: " + silent.url() + "\n");
    auto start = std::chrono::steady_clock::now();
    std::string out = capture([&] {
        send_metrology(load_check());
        send_metrology(load_check());
    });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(count_of(out, "Error - couldn't send elastic message (http/json) to "), 1u) << out;
    EXPECT_EQ(count_of(out, "suspended - elastic message (http/json) not sent to "), 1u) << out;
    EXPECT_TRUE(METROLOGY_HTTP_SUSPENDED);
    EXPECT_LT(seconds, 30.0);
}

TEST_F(Metrology, elastic_token_wins_over_basic_authentication) {
    HttpReceiver rx(201);
    configure("metrology_servers:\n  es:\n    type: elastic_http_json\n    token: ApiKey abc\n    username: u\n"
              "    password: pw\n    url: " + rx.url("/idx/_doc?pipeline=timestamp") +
              "\n  es2:\n    type: elastic_http_json\n    username: u\n    password: pw\n    url: " + rx.url() + "\n");
    send_metrology(load_check());
    auto reqs = rx.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), "ApiKey abc");
    EXPECT_EQ(reqs[1].header("Authorization"), "Basic dTpwdw==");
}

TEST_F(Metrology, elastic_expects_201_by_default) {
    HttpReceiver rx(200);
    configure("metrology_servers:\n  es:\n    type: elastic_http_json\n    url: " + rx.url() + "\n");
    std::string out = capture([&] { send_metrology(sendfile_check()); });
    EXPECT_EQ(count_of(out, "Alert couldn't send to Elastic - bad response: <Response [200]>"), 3u) << out;
    EXPECT_EQ(rx.requests().size(), 3u);
}

TEST_F(Metrology, influx_batch_is_built_once_with_the_first_batching_server) {
    HttpReceiver a(204), b(204);
    configure("metrology_servers:\n  a:\n    type: influxdb\n    prefix: a_\n    url: " + a.url("/write?db=x") +
              "\n  b:\n    type: influxdb\n    prefix: b_\n    url: " + b.url("/write?db=x") + "\n");
    send_metrology(sendfile_check());
    send_metrology(load_check());
    EXPECT_TRUE(a.requests().empty());
    send_metrology_batch();
    ASSERT_EQ(a.requests().size(), 1u);
    ASSERT_EQ(b.requests().size(), 1u);
    std::string body = a.requests()[0].body;
    EXPECT_EQ(body, b.requests()[0].body);
    auto lines = lines_of(body);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(body.back(), '\n');
    EXPECT_NE(lines[0].find("a_group=nogroup"), std::string::npos);
    EXPECT_NE(lines[1].find(" raw_id=0,"), std::string::npos);
    EXPECT_EQ(lines[3].find("b_"), std::string::npos);
    EXPECT_EQ(a.requests()[0].header("Content-type"), "application/x-www-form-urlencoded");
}

TEST_F(Metrology, an_unbatched_server_posts_at_once_and_still_gets_the_batch) {
    HttpReceiver a(204), b(204);
    configure("metrology_servers:\n  a:\n    type: influxdb\n    batch: no\n    prefix: a_\n    url: " + a.url() +
              "\n  b:\n    type: influxdb\n    prefix: b_\n    url: " + b.url() + "\n");
    send_metrology(sendfile_check());
    EXPECT_EQ(a.requests().size(), 3u);
    EXPECT_NE(a.requests()[0].body.find("a_group"), std::string::npos);
    send_metrology_batch();
    ASSERT_EQ(a.requests().size(), 4u);
    ASSERT_EQ(b.requests().size(), 1u);
    EXPECT_EQ(a.requests()[3].body, b.requests()[0].body);
    EXPECT_NE(b.requests()[0].body.find("b_group"), std::string::npos);
}

TEST_F(Metrology, an_empty_batch_is_still_posted) {
    HttpReceiver a(204);
    configure("metrology_servers:\n  a:\n    type: influxdb\n    enable: no\n    url: " + a.url() + "\n");
    send_metrology(load_check());
    send_metrology_batch();
    ASSERT_EQ(a.requests().size(), 1u);
    EXPECT_EQ(a.requests()[0].body, "");
}

// ---------------------------------------------------------------------------
// Proxies

class MetrologyProxy : public Metrology {
protected:
    void SetUp() override {
        Metrology::SetUp();
        // The environment names a proxy that refuses every connection.
        for (const char* v : {"no_proxy", "NO_PROXY"}) ::unsetenv(v);
        ::setenv("http_proxy", dead_.url().c_str(), 1);
        ::setenv("HTTP_PROXY", dead_.url().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("http_proxy");
        ::unsetenv("HTTP_PROXY");
    }
    RefusedPort dead_;
};

TEST_F(MetrologyProxy, environment_proxy_applies_without_noenv) {
    HttpReceiver rx(201);
    configure("metrology_servers:\n  es:\n    type: elastic_http_json\n    url: " + rx.url() + "\n");
    std::string out = capture([&] { send_metrology(load_check()); });
    EXPECT_TRUE(rx.requests().empty());
    EXPECT_NE(out.find("Error - couldn't send elastic message"), std::string::npos) << out;
}

TEST_F(MetrologyProxy, noenv_on_one_server_holds_for_every_later_post) {
    HttpReceiver gl(202), es(201);
    configure("metrology_servers:\n  gl:\n    type: graylog_http_gelf\n    http_proxy: noenv\n    url: " +
              gl.url() + "\n  es:\n    type: elastic_http_json\n    url: " + es.url() + "\n");
    send_metrology(load_check());
    EXPECT_EQ(gl.requests().size(), 1u);
    EXPECT_EQ(es.requests().size(), 1u);
    EXPECT_TRUE(SESSION.noenv());
}

// ---------------------------------------------------------------------------
// The real InfluxDB

std::string influx_query(const std::string& base, const std::string& db, const std::string& q) {
    httplib::Client cli(base);
    cli.set_read_timeout(10, 0);
    httplib::Params params{{"q", q}, {"epoch", "ms"}};
    if (!db.empty()) params.emplace("db", db);
    auto res = cli.Post("/query", params);
    return res ? res->body : std::string();
}

TEST_F(Metrology, influxdb_stores_what_we_send) {
    HVK_REQUIRE_INFLUXDB(base);
    std::string db = "unit_" + std::to_string(::getpid());
    // A server kept across runs may hold the database of an earlier process with this pid.
    influx_query(base, "", "DROP DATABASE " + db);
    influx_query(base, "", "CREATE DATABASE " + db);
    configure("global:\n  hvk_group: my group\n  hvk_node: n,1\n  hvk_node_env: E\n  tags: site=a,b\n"
              "metrology_servers:\n  influx:\n    type: influxdb\n    send_tags: true\n    time_format: msec\n"
              "    url: " + base + "/write?db=" + db + "&precision=ms\n");
    Check c = sendfile_check();
    c.add_tags();
    c.add_item(CheckItem("sendfile_note", "say \"hi\", ok"));
    c.severity = SEVERITY_WARNING;
    c.alert = ALERT_NEW;
    std::string out = capture([&] {
        send_metrology(c);
        send_metrology_batch();
    });
    EXPECT_EQ(out.find("Alert couldn't send"), std::string::npos) << out << influxdb_batch;
    json main = json::parse(influx_query(base, db, "SELECT * FROM hvk WHERE raw_id !~ /./ AND \"check\" = 'mysendfile'"));
    json r = json::parse(influx_query(base, db, "SELECT * FROM hvk"));
    auto series = r["results"][0]["series"][0];
    ASSERT_TRUE(series.is_object()) << r.dump();
    std::vector<std::string> cols = series["columns"].get<std::vector<std::string>>();
    auto col = [&](const std::string& name) {
        for (size_t i = 0; i < cols.size(); ++i)
            if (cols[i] == name) return i;
        ADD_FAILURE() << "no column " << name << " in " << series["columns"].dump();
        return size_t(0);
    };
    ASSERT_EQ(series["values"].size(), 3u) << r.dump();
    int main_rows = 0, raw_rows = 0;
    for (const auto& row : series["values"]) {
        EXPECT_EQ(row[col("group")], "my group");
        EXPECT_EQ(row[col("node")], "n,1");
        EXPECT_EQ(row[col("key")], "my group.E.n,1.sendfile.mysendfile");
        EXPECT_EQ(row[col("tag_site")], "a,b");
        EXPECT_EQ(row[col("sendfile_name")], "/tmp/x.json");
        // state and severity are both tags and fields: InfluxDB shows the tags as *_1.
        EXPECT_EQ(row[col("severity_1")], "WARNING");
        EXPECT_EQ(row[col("state_1")], "ALERT_NEW");
        if (row[col("raw_id")].is_null()) {
            ++main_rows;
            EXPECT_EQ(row[col("sendfile_lines")], 2);
            EXPECT_EQ(row[col("sendfile_note")], "say \"hi\", ok");
            EXPECT_EQ(row[col("state")], "ALERT_NEW");
            EXPECT_EQ(row[col("severity")], "WARNING");
        } else {
            ++raw_rows;
            int id = row[col("raw_id")].get<int>();
            EXPECT_EQ(row[col("raw_id_1")], std::to_string(id));
            EXPECT_EQ(row[col("raw__mysendfile_user")], id == 0 ? "u1" : "u2");
            EXPECT_EQ(row[col("raw__mysendfile_last-login-days")], id == 0 ? 4 : 7);
            EXPECT_TRUE(row[col("state")].is_null());
        }
    }
    EXPECT_EQ(main_rows, 1);
    EXPECT_EQ(raw_rows, 2);
    (void)main;
}

}  // namespace

// The batch keeps a check's raw points packed and writes them out as it is
// read: the body comes out as the lines one by one would be, whatever the
// size of the reads, and again after a rewind (a redirect sends it anew).
TEST_F(Metrology, influx_batch_packed_points_read_as_the_lines_they_stand_for) {
    Check c("sendfile", "pk");
    c.add_item(CheckItem("sendfile_lines", 5));
    c.multievent.assign(json::array({
        json::object({{"user", "u1"}, {"days", 4}, {"ok", true}}),
        json::object({{"days", 5}, {"user", "u 2,=\"\\"}, {"note", nullptr}}),
        json("not a map"),
        json::object(),
        json::object({{"user", "a\nb"}, {"f", 2.5}, {"big", "123456789012345678901234"}, {"new key", -7}}),
    }));
    for (const std::string yaml : {"", "rawdata_prefix: r\nprefix: p_\nfieldmap: {check: c}\n"}) {
        const MetrologyServer s = influx(yaml);
        std::string expected = build_influxdb_message(c, s) + "\n";
        InfluxRawLines lines(c, s);
        for (size_t i = 0; i < c.multievent.size(); ++i) {
            lines.append(expected, i);
            expected += '\n';
        }
        influxdb_batch.clear();
        influxdb_add_to_batch(build_influxdb_message(c, s));
        influxdb_batch.add_points(InfluxRawPoints(c, s, c.multievent.size()));
        influxdb_add_to_batch("tail");
        expected += "tail\n";
        EXPECT_EQ(influxdb_batch.size(), expected.size()) << yaml;
        EXPECT_EQ(influxdb_batch.text(), expected) << yaml;
        InfluxBatch::Reader reader(influxdb_batch);
        for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
            reader.rewind();
            std::string got;
            char buf[1 << 12];
            for (size_t n; (n = reader.read(buf, std::min(piece, sizeof buf))) > 0;) got.append(buf, n);
            EXPECT_EQ(got, expected) << yaml << " read by " << piece;
        }
    }
}
