#include "core/globals.hpp"

#include <cstdlib>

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
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + name;
}

std::string default_persist_file() { return home_path("persist.json"); }

std::string get_severity_label(int severity) {
    switch (severity) {
        case SEVERITY_CRITICAL: return "CRITICAL";
        case SEVERITY_ERROR: return "ERROR";
        case SEVERITY_WARNING: return "WARNING";
        case SEVERITY_NOTICE: return "NOTICE";
        default: return "OK";
    }
}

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

}  // namespace hvk
