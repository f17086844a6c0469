#include "config/servers.hpp"

#include "config/schema.hpp"
#include "core/jsonwriter.hpp"
#include "core/value.hpp"

namespace hvk {

namespace {

MetrologyType metrology_type(const std::string& name) {
    if (name == "graylog_udp_gelf") return MetrologyType::graylog_udp_gelf;
    if (name == "graylog_http_gelf") return MetrologyType::graylog_http_gelf;
    if (name == "elastic_http_json") return MetrologyType::elastic_http_json;
    if (name == "influxdb") return MetrologyType::influxdb;
    return MetrologyType::unknown;
}

PagerType pager_type(const std::string& name) {
    if (name == "teams" || name == "team_channel") return PagerType::teams;
    if (name == "pagerduty") return PagerType::pagerduty;
    if (name == "smtp") return PagerType::smtp;
    return PagerType::unknown;
}

}  // namespace

std::optional<long long> rate_limit_seconds(const json& written) {
    return written.is_boolean() ? std::nullopt : as_integer(written);
}

long long default_rate_limit() { return *as_integer(schema::pager_table().declared("rate_limit").def); }

std::vector<MetrologyServer> metrology_servers_of(const json& tree) {
    std::vector<MetrologyServer> out;
    const json servers = schema::section(tree, "metrology_servers");
    for (auto it = servers.begin(); it != servers.end(); ++it) {
        MetrologyServer s;
        s.name = it.key();
        s.conf = it->is_object() ? *it : json::object();
        s.type = metrology_type(schema::text(schema::metrology_table(), s.conf, "type", ""));
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<PagerSettings> pagers_of(const json& tree) {
    std::vector<PagerSettings> out;
    const json pagers = schema::section(tree, "pagers");
    for (auto it = pagers.begin(); it != pagers.end(); ++it) {
        PagerSettings p;
        p.name = it.key();
        p.conf = it->is_object() ? *it : json::object();
        p.type = pager_type(schema::text(schema::pager_table(), p.conf, "type", ""));
        const json mode = schema::value(schema::pager_table(), p.conf, "mode");
        p.mode = mode.is_string() ? mode.get<std::string>() : value_text(mode);
        p.rate_limit = schema::value(schema::pager_table(), p.conf, "rate_limit");
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace hvk
