// Metrology servers and pagers as settings: one struct per configured server
// or pager, its type as an enum, its keys read through the declared tables.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/globals.hpp"

namespace hvk {

enum class MetrologyType { graylog_udp_gelf, graylog_http_gelf, elastic_http_json, influxdb, unknown };

struct MetrologyServer {
    std::string name;
    MetrologyType type = MetrologyType::unknown;
    json conf = json::object();  // the server's keys as written
};

enum class PagerType { teams, pagerduty, smtp, unknown };

struct PagerSettings {
    std::string name;
    PagerType type = PagerType::unknown;
    json conf = json::object();  // the pager's keys as written
    std::string mode;            // "managed" or "allnotifications"
    json rate_limit;             // as written; rate_limit_seconds() reads it
};

/// Seconds of a pager's rate_limit as written; nullopt when unusable.
std::optional<long long> rate_limit_seconds(const json& written);
/// The rate_limit of a pager that names none, or an unusable one.
long long default_rate_limit();

/// The metrology servers of a configuration tree, in the order of the file.
std::vector<MetrologyServer> metrology_servers_of(const json& tree);
/// The pagers of a configuration tree, in the order of the file.
std::vector<PagerSettings> pagers_of(const json& tree);

}  // namespace hvk
