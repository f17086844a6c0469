// Metrology servers and pagers as settings: one struct per configured server
// or pager, its type as an enum, every key read once through the declared
// tables (the defaults live there). Values an unusable form of which is told
// at its use (a port, a chunk size, a rate limit) are kept as written.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/globals.hpp"

namespace hvk {

namespace schema {
struct Table;
}

/// Proxies of one HTTP sender: scheme ("http", "https") -> proxy URL, and
/// whether the environment's proxies are ignored ("noenv").
struct Proxies {
    std::map<std::string, std::string> by_scheme;
    bool noenv = false;
};

/// The proxies of a section whose table t declares http_proxy and
/// https_proxy (a metrology server, a pager): its own, else those of the
/// global section given (whose https proxy is its http proxy when it names
/// none).
Proxies proxies_of(const schema::Table& t, const json& section, const json& global);

enum class MetrologyType { graylog_udp_gelf, graylog_http_gelf, elastic_http_json, influxdb, unknown };

/// The name of a type as the configuration writes it ("unknown" for unknown).
const char* metrology_type_name(MetrologyType type);
/// The type a configuration names (unknown for any other text).
MetrologyType metrology_type_of(const std::string& name);
/// Every metrology type name a configuration may write.
std::vector<std::string> metrology_type_names();

/// How a message names its fields: prefix + the mapped name of each.
struct FieldNames {
    std::string prefix;
    std::map<std::string, std::string> renamed;  // internal name -> name sent
    /// The name sent for the internal field name key (without the prefix).
    std::string of(const std::string& key) const;
};

/// The raw data events of a check (a sendfile's lines) as one server gets them.
struct RawEvents {
    bool send = true;                 // send_rawdata
    std::string prefix = "raw_";      // rawdata_prefix: first part of each field name
    FieldNames names;                 // the identity fields' names, no prefix
};

struct MetrologyServer {
    std::string name;
    MetrologyType type = MetrologyType::unknown;
    json enable = "yes";         // time switch, as written
    Proxies proxies;
    FieldNames names;            // prefix (else the global one), fieldmap over the global one
    RawEvents raw;
    // HTTP transports
    std::string url;
    bool ssl_verify = true;
    long http_code = 0;     // the status that counts as accepted; 0 or less: any
    size_t spool_cap = 0;   // spool_mb in bytes; 0: no spool
    bool gzip = false;      // compress: gzip
    bool bulk = false;      // GELF HTTP and Elasticsearch: the pass's messages in few requests
    std::string token, username, password;
    // InfluxDB
    bool batch = true;
    bool single_measurement = true;
    bool send_tags = false;
    std::string time_format;
    // GELF over UDP
    std::string host;
    std::optional<long long> port;  // nullopt: unusable, as port_text tells
    std::string port_text;          // the port as written
    json chunk_size;  // as written; null: the largest datagram
};

enum class PagerType { teams, pagerduty, smtp, unknown };

/// The pager type a configuration names ("team_channel" is another name of
/// teams; unknown for any other text).
PagerType pager_type_of(const std::string& name);
/// Every pager type name a configuration may write.
std::vector<std::string> pager_type_names();

struct PagerSettings {
    std::string name;
    PagerType type = PagerType::unknown;
    Proxies proxies;
    std::string mode;            // "managed" or "allnotifications"
    json rate_limit;             // as written; rate_limit_seconds() reads it
    json enable = "yes";         // time switch, as written
    std::string url;
    bool ssl_verify = true;
    long http_code = 0;          // the status that counts as accepted
    bool adaptive = false;       // Teams: card adaptive (else a MessageCard)
    std::string key;             // PagerDuty routing key
    bool resolve = false;        // PagerDuty: close the incident on recovery
};

/// Seconds of a pager's rate_limit as written; nullopt when unusable.
std::optional<long long> rate_limit_seconds(const json& written);
/// The rate_limit of a pager that names none, or an unusable one.
long long default_rate_limit();

/// The metrology servers of a configuration tree, in the order of the file.
std::vector<MetrologyServer> metrology_servers_of(const json& tree);
/// One metrology server from its keys and the global section of tree.
MetrologyServer metrology_server_of(const std::string& name, const json& conf, const json& tree);
/// The pagers of a configuration tree, in the order of the file.
std::vector<PagerSettings> pagers_of(const json& tree);
/// One pager from its keys and the global section of tree.
PagerSettings pager_of(const std::string& name, const json& conf, const json& tree = const_conf());

}  // namespace hvk
