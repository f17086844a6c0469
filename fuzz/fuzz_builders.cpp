// The messages built from a finished check: GELF, Elasticsearch documents,
// InfluxDB lines and the pager payloads, for checks whose names, tags, data
// points, messages and raw events come from the input (any bytes, quotes,
// backslashes, control characters, line breaks, invalid UTF-8, NaN, infinities,
// huge and negative numbers). Every JSON text must be read back by a strict
// reader with its fixed members in place, and every line must be valid line protocol.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/check.hpp"
#include "fuzz_common.hpp"
#include "core/jsonwriter.hpp"
#include "lineprotocol.hpp"
#include "outputs/metrology.hpp"
#include "outputs/pager.hpp"
#include "engine/report.hpp"

using hvk::json;
using hvk::fuzz::finding;
using hvk::fuzz::parse_or_fail;

namespace {

const char* const MODULES[] = {"cpu", "disk", "load", "memory", "mount", "process", "url", "socket", "ping", "mysql"};
const char* const NAMES[] = {"message", "state", "severity", "key", "group", "node", "env", "module", "check",
                             "source", "hvkversion", "tag_role", "raw_id", "version", "host", "short_message"};

std::string text_of(FuzzedDataProvider& in, size_t max = 24) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: return in.PickValueInArray(NAMES);
        case 1: return "";
        case 2: return std::string("tag_") + in.ConsumeRandomLengthString(max);
        default: return in.ConsumeRandomLengthString(max);
    }
}

json value_of(FuzzedDataProvider& in, int depth = 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 13)) {
        case 0: return in.ConsumeIntegral<int64_t>();
        case 1: return in.ConsumeIntegral<uint64_t>();
        case 2: return in.ConsumeFloatingPoint<double>();
        case 3: return std::numeric_limits<double>::quiet_NaN();
        case 4: return in.ConsumeBool() ? std::numeric_limits<double>::infinity()
                                        : -std::numeric_limits<double>::infinity();
        case 5: return in.ConsumeBool();
        case 6: return nullptr;
        case 7: {
            static const char* const numeric[] = {"1e999", "-0", "01", "1.", ".5", "-1.5e-3", "12", "NaN",
                                                  "inf", "1_000", " 7", "0x10", "-", "9223372036854775808"};
            return in.PickValueInArray(numeric);
        }
        case 8:
            if (depth < 2) return json::array({value_of(in, depth + 1), value_of(in, depth + 1)});
            return json::array();
        case 9:
            if (depth < 2) return json::object({{text_of(in), value_of(in, depth + 1)}});
            return json::object();
        default: return in.ConsumeRandomLengthString(48);
    }
}

// A server's key map: field map, measurement layout, tags, raw data prefix, time stamps.
json metroconf_of(FuzzedDataProvider& in) {
    json m = json::object();
    if (in.ConsumeBool()) {
        json fm = json::object();
        for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
            fm[in.PickValueInArray(NAMES)] = in.ConsumeBool() ? json(text_of(in)) : value_of(in);
        m["fieldmap"] = fm;
    }
    if (in.ConsumeBool()) m["single_measurement"] = in.ConsumeBool();
    if (in.ConsumeBool()) m["send_tags"] = in.ConsumeBool();
    if (in.ConsumeBool()) m["rawdata_prefix"] = value_of(in);
    static const char* const formats[] = {"", "msec", "sec", "nsec", "usec"};
    m["time_format"] = in.PickValueInArray(formats);
    return m;
}

void expect_members(const nlohmann::json& doc, std::initializer_list<const char*> names, const std::string& what,
                    const std::string& text) {
    if (!doc.is_object()) finding(what + " is not a JSON object", text);
    for (const char* n : names)
        if (!doc.contains(n)) finding(what + " lacks the member " + n, text);
}

void expect_line(const std::string& line) {
    if (line.empty()) return;  // a point without any field is not written
    if (std::string why = hvk::fuzz::line_protocol_error(line); !why.empty())
        finding("invalid line-protocol line: " + why, line);
}

hvk::Check check_of(FuzzedDataProvider& in) {
    json conf = json::object();
    hvk::Check c(in.PickValueInArray(MODULES), text_of(in, 32), conf);
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) c.add_message(in.ConsumeRandomLengthString(48));
    for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
        std::string name = text_of(in);
        json value = value_of(in);
        bool datapoint = in.ConsumeIntegralInRange(0, 3) != 0;
        bool multiline = in.ConsumeIntegralInRange(0, 3) == 0;
        c.add_item(hvk::CheckItem(name, value, "", "", datapoint, multiline));
    }
    for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) {
        if (in.ConsumeIntegralInRange(0, 5) == 0) {
            c.multievent.push_back(value_of(in));  // not a map: carries no fields
            continue;
        }
        json ev = json::object();
        for (int k = in.ConsumeIntegralInRange(0, 3); k > 0; --k) ev[text_of(in)] = value_of(in);
        c.multievent.push_back(ev);
    }
    c.severity = in.ConsumeIntegralInRange<int>(hvk::SEVERITY_CRITICAL, hvk::SEVERITY_NONE);
    c.alert = in.ConsumeIntegralInRange<int>(hvk::ALERT_NONE, hvk::ALERT_DOWN);
    c.pager = in.ConsumeBool();
    return c;
}

// The server of a type with the fuzzed keys and prefix, as a pass reads it.
hvk::MetrologyServer server_of(const char* type, json metroconf, const std::string& prefix) {
    metroconf["type"] = type;
    metroconf["prefix"] = prefix;
    return hvk::metrology_server_of("fuzz", metroconf, hvk::CONF);
}

void metrology(const hvk::Check& c, const json& metroconf, const std::string& prefix) {
    const hvk::MetrologyServer gelf_server = server_of("graylog_http_gelf", metroconf, prefix);
    const hvk::MetrologyServer es_server = server_of("elastic_http_json", metroconf, prefix);
    const hvk::MetrologyServer influx_server = server_of("influxdb", metroconf, prefix);
    const std::string severity = hvk::get_severity_label(c.severity);
    // The member name as a JSON reader sees it (invalid UTF-8 replaced).
    const std::string severity_name =
        parse_or_fail(hvk::json_string(prefix + gelf_server.names.of("severity")), "a JSON string")
            .get<std::string>();

    const std::string gelf = hvk::build_gelf_message(c, std::nullopt, gelf_server);
    nlohmann::json doc = parse_or_fail(gelf, "GELF message");
    expect_members(doc, {"version", "host", "short_message"}, "GELF message", gelf);
    if (!severity_name.empty() && doc[severity_name] != severity)
        finding("GELF message: the severity is not the last word", gelf);

    // The chunks of a long message put back together give the message.
    std::vector<std::string> chunks = hvk::gelf_datagrams(gelf, 42, 64);
    if (!chunks.empty() && gelf.size() > 64) {
        std::string joined;
        for (const auto& d : chunks) joined += d.substr(12);
        if (joined != gelf) finding("GELF chunks do not rebuild the message", gelf);
    }

    const std::string es = hvk::build_json_message(c, std::nullopt, es_server);
    doc = parse_or_fail(es, "Elasticsearch document");
    expect_members(doc, {}, "Elasticsearch document", es);
    if (!severity_name.empty() && doc[severity_name] != severity)
        finding("Elasticsearch document: the severity is not the last word", es);

    expect_line(hvk::build_influxdb_message(c, influx_server));

    for (size_t raw = 0; raw < c.multievent.size(); ++raw) {
        const std::string rg = hvk::build_gelf_message(c, raw, gelf_server);
        expect_members(parse_or_fail(rg, "GELF raw message"), {"version", "host", "short_message"},
                       "GELF raw message", rg);
        const std::string rj = hvk::build_json_message(c, raw, es_server);
        expect_members(parse_or_fail(rj, "Elasticsearch raw document"), {"short_message"},
                       "Elasticsearch raw document", rj);
        expect_line(hvk::build_influxdb_message(c, influx_server, raw));
    }
}

void pagers(const hvk::Report& report, FuzzedDataProvider& in) {
    const std::vector<int> selected = {hvk::ALERT_NEW, hvk::ALERT_ACTIVE, hvk::ALERT_DOWN};
    auto [card, content] = hvk::teams_build_message(report, selected);
    expect_members(parse_or_fail(card, "Teams card"), {"@type", "@context", "summary", "themeColor", "sections"},
                   "Teams card", card);
    auto [test_card, title] = hvk::teams_build_test_message();
    expect_members(parse_or_fail(test_card, "Teams test card"), {"@type", "sections"}, "Teams test card",
                   test_card);

    json pagerconf = json::object();
    if (in.ConsumeBool()) pagerconf["key"] = in.ConsumeBool() ? json(in.ConsumeRandomLengthString(24)) : value_of(in);
    pagerconf["type"] = "pagerduty";
    const hvk::PagerSettings pager = hvk::pager_of("fuzz", pagerconf);
    auto [event, summary] = hvk::pagerduty_build_message(report, pager, selected);
    expect_members(parse_or_fail(event, "PagerDuty event"), {"payload", "routing_key", "dedup_key", "event_action"},
                   "PagerDuty event", event);
    auto [test_event, test_summary] = hvk::pagerduty_build_test_message(pager);
    expect_members(parse_or_fail(test_event, "PagerDuty test event"), {"payload", "routing_key"},
                   "PagerDuty test event", test_event);

    // The printed form hides the routing key and stays an event.
    const json key = pagerconf.contains("key") ? pagerconf["key"] : json("");
    if (key.is_string() && !key.get<std::string>().empty()) {
        const std::string shown = hvk::mask_routing_key(event, key.get<std::string>());
        nlohmann::json doc = parse_or_fail(shown, "masked PagerDuty event");
        expect_members(doc, {"payload", "routing_key"}, "masked PagerDuty event", shown);
        if (doc["routing_key"] != "********") finding("the routing key is not masked", shown);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    json global = json::object();
    if (in.ConsumeBool()) global["hvk_group"] = value_of(in);
    if (in.ConsumeBool()) global["hvk_node"] = value_of(in);
    if (in.ConsumeBool()) global["hvk_node_env"] = value_of(in);
    if (in.ConsumeBool()) {
        json fm = json::object();
        fm[in.PickValueInArray(NAMES)] = value_of(in);
        global["fieldmap"] = fm;
    }
    hvk::CONF = json::object({{"global", global}});

    const json metroconf = metroconf_of(in);
    const std::string prefix = in.ConsumeBool() ? in.ConsumeRandomLengthString(12) : std::string();

    hvk::Report report;
    for (int n = in.ConsumeIntegralInRange(1, 3); n > 0; --n) {
        hvk::Check c = check_of(in);
        try {
            metrology(c, metroconf, prefix);
        } catch (const std::exception& e) {
            finding(std::string("a metrology builder threw: ") + e.what());
        }
        report.checks.push_back(std::move(c));
    }
    try {
        pagers(report, in);
    } catch (const std::exception& e) {
        finding(std::string("a pager builder threw: ") + e.what());
    }
    hvk::CONF = json::object();
    return 0;
}
