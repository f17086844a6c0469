#include "outputs/spool.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "core/logger.hpp"
#include "engine/check.hpp"

namespace hvk {

namespace {

// Messages of a suspended transport come one by one, as fast as the checks
// run. Each is written at once, so that the alarm ending the pass loses none
// of them (what is written survives the process), and synced at most a second
// later or at the end of the pass, so that a pass of thousands of messages
// costs a few syncs, not thousands.
constexpr auto SPOOL_SYNC_TIME = std::chrono::seconds(1);

// The state of the pass.
std::set<std::string> drained;  // servers whose spool this pass has posted
std::chrono::steady_clock::duration drain_used{};
struct Unsynced {
    MetrologyServer server;
    std::chrono::steady_clock::time_point since;
};
std::map<std::string, Unsynced> unsynced;  // by server name

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The precision= parameter of an InfluxDB write URL (v1 and v2): the unit a
// time stamp must be written in; nanoseconds when absent.
long long influxdb_url_time(const std::string& url, long long ms) {
    size_t q = url.find('?');
    std::string precision = "ns";
    while (q != std::string::npos) {
        size_t start = q + 1, end = url.find('&', start);
        std::string param = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (param.rfind("precision=", 0) == 0) precision = param.substr(10);
        q = end;
    }
    if (precision == "s") return ms / 1000;
    if (precision == "ms") return ms;
    if (precision == "u" || precision == "us") return ms * 1000;
    if (precision == "m") return ms / 60000;
    if (precision == "h") return ms / 3600000;
    return ms * 1000000;
}

// message with the member name = value_json put first, unless it has one.
std::string with_member(const std::string& message, const char* name, const std::string& value_json) {
    try {
        json doc = json::parse(message);
        if (!doc.is_object() || doc.contains(name)) return message;
    } catch (const std::exception&) {
        return message;
    }
    size_t brace = message.find('{');
    std::string member = "\"" + std::string(name) + "\":" + value_json;
    bool empty = message.find_first_not_of(" \t\r\n", brace + 1) == message.find('}', brace + 1);
    return message.substr(0, brace + 1) + member + (empty ? "" : ",") + message.substr(brace + 1);
}

std::string iso_time(long long ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "\"%s.%03lldZ\"", buf, ms % 1000);
    return out;
}

Spool server_spool(const MetrologyServer& server) { return Spool(home_path("spool"), server.name, server.spool_cap); }

}  // namespace

bool influxdb_line_has_timestamp(std::string_view line) {
    size_t i = 0;
    // measurement and tags: up to the first blank that is not escaped
    while (i < line.size() && line[i] != ' ') i += line[i] == '\\' ? 2 : 1;
    ++i;
    bool quoted = false;
    while (i < line.size() && (quoted || line[i] != ' ')) {
        if (line[i] == '\\') i += 2;
        else {
            if (line[i] == '"') quoted = !quoted;
            ++i;
        }
    }
    return i + 1 < line.size();
}

int spool_drain_budget_s() {
    // The limit as the pass itself reads it: clamped, so the quarter fits.
    const long long limit = pass_time_limit();
    if (limit <= 0) return 15;
    return static_cast<int>(std::max(1LL, limit / 4));
}

void spool_new_pass() {
    spool_files_new_pass();
    drained.clear();
    drain_used = {};
}

void spool_drain_once(const MetrologyServer& server, const std::function<PostResult(const std::string&)>& post) {
    if (arg_flag("devmode") || server.spool_cap == 0 || !drained.insert(server.name).second) return;
    auto budget = std::chrono::seconds(spool_drain_budget_s()) - drain_used;
    if (budget <= std::chrono::steady_clock::duration::zero()) return;
    auto start = std::chrono::steady_clock::now();
    server_spool(server).drain(post, server.type == MetrologyType::influxdb, start + budget);
    drain_used += std::chrono::steady_clock::now() - start;
}

void spool_keep(const MetrologyServer& server, const std::string& message) {
    if (arg_flag("devmode") || server.spool_cap == 0 || message.empty()) return;
    const long long ms = now_ms();
    std::vector<std::string> records;
    if (server.type == MetrologyType::influxdb) {
        const std::string stamp = " " + std::to_string(influxdb_url_time(server.url, ms));
        std::string rec;
        size_t pos = 0;
        while (pos < message.size()) {
            size_t nl = message.find('\n', pos);
            std::string_view line(message.data() + pos, (nl == std::string::npos ? message.size() : nl) - pos);
            pos = nl == std::string::npos ? message.size() : nl + 1;
            if (line.empty()) continue;
            if (!rec.empty() && rec.size() + line.size() > SPOOL_RECORD_BYTES) {
                records.push_back(std::move(rec));
                rec.clear();
            }
            if (!rec.empty()) rec.push_back('\n');
            rec.append(line);
            if (!influxdb_line_has_timestamp(line)) rec += stamp;
        }
        if (!rec.empty()) records.push_back(std::move(rec));
    } else if (server.type == MetrologyType::elastic_http_json) {
        records.push_back(with_member(message, "@timestamp", iso_time(ms)));
    } else {
        records.push_back(with_member(message, "timestamp", std::to_string(ms / 1000) + "." +
                                                                 std::to_string(1000 + ms % 1000).substr(1)));
    }
    const auto now = std::chrono::steady_clock::now();
    auto it = unsynced.find(server.name);
    const bool sync = server.type == MetrologyType::influxdb ||
                      (it != unsynced.end() && now - it->second.since >= SPOOL_SYNC_TIME);
    server_spool(server).append(records, sync);
    if (sync) unsynced.erase(server.name);
    else if (it == unsynced.end()) unsynced[server.name] = {server, now};
}

void spool_flush() {
    for (const auto& [name, u] : unsynced) server_spool(u.server).sync();
    unsynced.clear();
}

}  // namespace hvk
