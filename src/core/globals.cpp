/*
 * Defines the run-wide state declared beside it, along with small readers over it: the home
 * directory and paths inside it, the labels of severities and alert states, and typed reads of the
 * parsed options in ARGS. The option readers treat a missing or wrongly typed option as not given
 * rather than failing.
 */
#include "core/globals.hpp"

#include <cstdlib>
#include <iterator>

namespace hvk {

bool GRAYLOG_HTTP_SUSPENDED = false;
bool METROLOGY_HTTP_SUSPENDED = false;
bool METROLOGY_INFLUXDB_SUSPENDED = false;

json ARGS = json::object();
json CONF = json::object();
Persist* PERSIST = nullptr;
platform::HttpSession SESSION;

std::string home_dir() {
    const char* env = std::getenv("HVK_HOME");
    return env && *env ? env : HOME_DIR;
}

std::string home_path(const std::string& name) {
    std::string dir = home_dir();
    // A slash is added only when it is missing, so "/opt/hvk" and "/opt/hvk/" both give
    // "/opt/hvk/persist.json".
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + name;
}

std::string default_persist_file() { return home_path("persist.json"); }

const SeverityRow& severity_row(int severity) {
    for (const auto& row : SEVERITIES)
        if (row.level == severity) return row;
    // An unknown level gets the last row, which is the none row, so severity 9 reads as "OK".
    return SEVERITIES[std::size(SEVERITIES) - 1];
}

std::string get_severity_label(int severity) { return severity_row(severity).label; }

std::string get_alert_label(int alert) {
    switch (alert) {
        case ALERT_NONE: return "OK";
        case ALERT_NEW: return "ALERT_NEW";
        case ALERT_ACTIVE: return "ALERT_ACTIVE";
        case ALERT_DOWN: return "ALERT_DOWN";
        default: return "NA";
    }
}

bool arg_flag(const char* key) {
    auto it = ARGS.find(key);
    return it != ARGS.end() && it->is_boolean() && it->get<bool>();
}

std::string arg_text(const char* key) {
    auto it = ARGS.find(key);
    return it != ARGS.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::vector<std::string>> arg_words(const char* key) {
    auto it = ARGS.find(key);
    if (it == ARGS.end() || it->is_null()) return std::nullopt;
    std::vector<std::string> words;
    // Only the list from the first use is read, and its non-string items are skipped. An option
    // given with no words yields an empty list, not nullopt.
    if (it->is_array() && !it->empty() && (*it)[0].is_array())
        for (const auto& w : (*it)[0])
            if (w.is_string()) words.push_back(w.get<std::string>());
    return words;
}

}  // namespace hvk
