#include "config/servers.hpp"

#include "config/schema.hpp"
#include "core/jsonwriter.hpp"
#include "core/value.hpp"

namespace hvk {

namespace {

// The one list of type names: what the configuration writes, the type it means.
struct TypeName {
    const char* name;
    MetrologyType type;
};
constexpr TypeName METROLOGY_TYPES[] = {
    {"graylog_udp_gelf", MetrologyType::graylog_udp_gelf},
    {"graylog_http_gelf", MetrologyType::graylog_http_gelf},
    {"elastic_http_json", MetrologyType::elastic_http_json},
    {"influxdb", MetrologyType::influxdb},
};

struct PagerTypeName {
    const char* name;
    PagerType type;
};
constexpr PagerTypeName PAGER_TYPES[] = {
    {"teams", PagerType::teams},
    {"team_channel", PagerType::teams},
    {"pagerduty", PagerType::pagerduty},
    {"smtp", PagerType::smtp},
};

// A Teams Workflows webhook (card: adaptive) answers 202 Accepted; the
// connectors that took MessageCards answered the default of the table.
constexpr long TEAMS_WORKFLOWS_CODE = 202;

// A text as written, else the table's default: a key written with nothing
// after it is "", numbers and booleans are their text, lists and maps JSON.
std::string text_of(const schema::Table& t, const json& conf, const char* key) {
    const json v = schema::value(t, conf, key);
    return v.is_null() ? std::string() : value_text(v);
}

// The table among own and common that declares key (own first): a type may
// give a common key a default of its own.
const schema::Table& declaring(const schema::Table* own, const schema::Table& common, const char* key) {
    return own && own->find(key) ? *own : common;
}

// An expected status as written: a number, or a text holding one; nullopt
// for anything else.
std::optional<long> written_status(const schema::Table& t, const json& conf) {
    if (!schema::present(t, conf, "http_code")) return std::nullopt;
    const json v = schema::value(t, conf, "http_code");
    auto n = v.is_boolean() ? std::nullopt : as_integer(v);
    return n ? std::optional<long>(static_cast<long>(*n)) : std::nullopt;
}

// The table's default status.
long default_status(const schema::Table& t) {
    auto def = as_integer(t.declared("http_code").def);
    return def ? static_cast<long>(*def) : 0;
}

// An expected status as written, else the table's default.
long status_of(const schema::Table& t, const json& conf) {
    return written_status(t, conf).value_or(default_status(t));
}

// The entries of a field map (a map; anything else maps nothing) over names.
void add_renames(std::map<std::string, std::string>& names, const json& fieldmap) {
    if (!fieldmap.is_object()) return;
    for (auto it = fieldmap.begin(); it != fieldmap.end(); ++it)
        names[it.key()] = it->is_null() ? std::string() : value_text(*it);
}

}  // namespace

MetrologyType metrology_type_of(const std::string& name) {
    for (const auto& t : METROLOGY_TYPES)
        if (name == t.name) return t.type;
    return MetrologyType::unknown;
}

std::vector<std::string> metrology_type_names() {
    std::vector<std::string> names;
    for (const auto& t : METROLOGY_TYPES) names.push_back(t.name);
    return names;
}

PagerType pager_type_of(const std::string& name) {
    for (const auto& t : PAGER_TYPES)
        if (name == t.name) return t.type;
    return PagerType::unknown;
}

std::vector<std::string> pager_type_names() {
    std::vector<std::string> names;
    for (const auto& t : PAGER_TYPES) names.push_back(t.name);
    return names;
}

const char* metrology_type_name(MetrologyType type) {
    for (const auto& t : METROLOGY_TYPES)
        if (type == t.type) return t.name;
    return "unknown";
}

std::string FieldNames::of(const std::string& key) const {
    auto it = renamed.find(key);
    return it == renamed.end() ? key : it->second;
}

std::optional<long long> rate_limit_seconds(const json& written) {
    return written.is_boolean() ? std::nullopt : as_integer(written);
}

Proxies proxies_of(const schema::Table& t, const json& section, const json& global) {
    const schema::Table& g = schema::global_table();
    // Written with nothing after it, a proxy is none.
    auto text = [](const json& v) { return v.is_null() ? std::string() : to_text(v); };
    const std::string gh = text(schema::value(g, global, "http_proxy"));
    const std::string ghs = schema::present(g, global, "https_proxy") ? text(schema::value(g, global, "https_proxy")) : gh;
    const std::string h = schema::present(t, section, "http_proxy") ? text(schema::value(t, section, "http_proxy")) : gh;
    const std::string hs =
        schema::present(t, section, "https_proxy") ? text(schema::value(t, section, "https_proxy")) : ghs;
    Proxies p;
    if (!h.empty()) p.by_scheme["http"] = h;
    if (!hs.empty()) p.by_scheme["https"] = hs;
    p.noenv = h == "noenv";
    return p;
}

long long default_rate_limit() { return *as_integer(schema::pager_table().declared("rate_limit").def); }

MetrologyServer metrology_server_of(const std::string& name, const json& conf, const json& tree) {
    const schema::Table& common = schema::metrology_table();
    const json global = schema::section(tree, "global");
    MetrologyServer s;
    s.name = name;
    const json own = conf.is_object() ? conf : json::object();
    const std::string type = text_of(common, own, "type");
    s.type = metrology_type_of(type);
    s.enable = schema::value(common, own, "enable");
    s.proxies = proxies_of(common, own, global);

    // The server's field names: its prefix, else the global one; its field
    // map entry for a name, else the global one's. Raw events of GELF and
    // Elasticsearch name their identity fields by the global map alone.
    const json prefix = schema::inherited(common, own, global, "prefix");
    s.names.prefix = prefix.is_null() ? std::string() : value_text(prefix);
    FieldNames global_names;
    add_renames(global_names.renamed, schema::value(schema::global_table(), global, "fieldmap"));
    s.names.renamed = global_names.renamed;
    add_renames(s.names.renamed, schema::value(common, own, "fieldmap"));
    s.raw.send = schema::flag(common, own, "send_rawdata");
    s.raw.prefix = text_of(common, own, "rawdata_prefix");
    s.raw.names = s.type == MetrologyType::influxdb ? FieldNames{"", s.names.renamed} : global_names;

    const schema::Table* t = schema::metrology_type_table(type);
    if (!t) return s;
    if (t->find("url")) {
        s.url = text_of(*t, own, "url");
        s.ssl_verify = schema::flag(*t, own, "ssl_verify");
        s.http_code = status_of(*t, own);
        const json mb = schema::value(*t, own, "spool_mb");
        auto n = mb.is_boolean() ? std::nullopt : as_number(mb);
        s.spool_cap = n && *n > 0 ? static_cast<size_t>(*n * 1024 * 1024) : 0;
        s.gzip = text_of(*t, own, "compress") == "gzip";
    }
    if (t->find("token")) {
        s.token = text_of(*t, own, "token");
        s.username = text_of(*t, own, "username");
        s.password = text_of(*t, own, "password");
    }
    if (t->find("bulk")) s.bulk = schema::flag(*t, own, "bulk");
    if (s.type == MetrologyType::influxdb) {
        s.batch = schema::flag(*t, own, "batch");
        s.single_measurement = schema::flag(*t, own, "single_measurement");
        s.send_tags = schema::flag(*t, own, "send_tags");
        s.time_format = text_of(*t, own, "time_format");
    }
    if (s.type == MetrologyType::graylog_udp_gelf) {
        s.host = text_of(*t, own, "host");
        // A flag for a port is taken as no port given.
        const json port = schema::value(*t, own, "port");
        s.port_text = value_text(port);
        s.port = as_integer(port.is_boolean() ? t->declared("port").def : port);
        s.chunk_size = schema::value(*t, own, "chunk_size");
    }
    return s;
}

std::vector<MetrologyServer> metrology_servers_of(const json& tree) {
    std::vector<MetrologyServer> out;
    const json servers = schema::section(tree, "metrology_servers");
    for (auto it = servers.begin(); it != servers.end(); ++it) out.push_back(metrology_server_of(it.key(), *it, tree));
    return out;
}

PagerSettings pager_of(const std::string& name, const json& conf, const json& tree) {
    const schema::Table& common = schema::pager_table();
    PagerSettings p;
    p.name = name;
    const json own = conf.is_object() ? conf : json::object();
    const std::string type = text_of(common, own, "type");
    p.type = pager_type_of(type);
    const json mode = schema::value(common, own, "mode");
    p.mode = mode.is_string() ? mode.get<std::string>() : value_text(mode);
    p.rate_limit = schema::value(common, own, "rate_limit");
    p.enable = schema::value(common, own, "enable");
    p.proxies = proxies_of(common, own, schema::section(tree, "global"));
    p.ssl_verify = schema::flag(common, own, "ssl_verify");
    const schema::Table* typed = schema::pager_type_table(type);
    p.url = text_of(declaring(typed, common, "url"), own, "url");
    if (p.type == PagerType::teams) p.adaptive = text_of(*typed, own, "card") == "adaptive";
    if (p.type == PagerType::pagerduty) {
        p.key = text_of(*typed, own, "key");
        p.resolve = schema::flag(*typed, own, "resolve");
    }
    const schema::Table& codes = declaring(typed, common, "http_code");
    p.http_code = written_status(codes, own).value_or(p.adaptive ? TEAMS_WORKFLOWS_CODE : default_status(codes));
    return p;
}

std::vector<PagerSettings> pagers_of(const json& tree) {
    std::vector<PagerSettings> out;
    const json pagers = schema::section(tree, "pagers");
    for (auto it = pagers.begin(); it != pagers.end(); ++it) out.push_back(pager_of(it.key(), *it, tree));
    return out;
}

}  // namespace hvk
