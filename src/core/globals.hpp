// Run-wide constants, scales and state shared by every unit.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"

namespace hvk {

using json = nlohmann::ordered_json;

inline constexpr const char* VERSION = "HVK - Velmoran Monitoring - Version 3.1 - 2023/04/23";
inline constexpr const char* VERSION_NUMBER = "3.1";
inline constexpr int MAX_EXECUTION_TIME = 55;
inline constexpr const char* HOME_DIR = "/opt/hvk";
inline constexpr int REMOTE_CONFIG_TIMEOUT = 3;
inline constexpr int TEAMS_TIMEOUT = 5;
inline constexpr int PAGERDUTY_TIMEOUT = 5;
inline constexpr int DEFAULT_HYSTERESIS_ALERT_DELAY = 120;
inline constexpr int GRAYLOG_HTTP_TIMEOUT = 5;
inline constexpr int METROLOGY_HTTP_TIMEOUT = 5;
inline constexpr int METROLOGY_INFLUXDB_TIMEOUT = 5;

inline const char* const DEFAULT_CONF_TOP_ENTRIES[] = {"global", "modules", "checks",
                                                       "metrology_servers", "pagers"};

// Transport suspension flags: false in every new process, set by the owning
// transport after a transport-level failure, and kept for the rest of the pass.
extern bool GRAYLOG_HTTP_SUSPENDED;
extern bool METROLOGY_HTTP_SUSPENDED;
extern bool METROLOGY_INFLUXDB_SUSPENDED;

/// The home directory: HVK_HOME when set and not empty, else HOME_DIR.
std::string home_dir();
/// home_dir() joined with name.
std::string home_path(const std::string& name);
/// The state file, persist.json in the home directory.
std::string default_persist_file();

enum : int {
    SEVERITY_CRITICAL = 1,
    SEVERITY_ERROR = 2,
    SEVERITY_WARNING = 3,
    SEVERITY_NOTICE = 4,
    SEVERITY_NONE = 5,
};

enum : int {
    ALERT_NONE = 0,
    ALERT_NEW = 1,
    ALERT_ACTIVE = 2,
    ALERT_DOWN = 3,
};

std::string get_severity_label(int severity);
std::string get_alert_label(int alert);

namespace bcolors {
inline constexpr const char* HEADER = "\033[95m";
inline constexpr const char* OKBLUE = "\033[94m";
inline constexpr const char* OKGREEN = "\033[92m";
inline constexpr const char* WARNING = "\033[93m";
inline constexpr const char* FAIL = "\033[91m";
inline constexpr const char* BLACK = "\033[90m";
inline constexpr const char* RED = "\033[91m";
inline constexpr const char* BOLD = "\033[1m";
inline constexpr const char* YELLOW = "\033[93m";
inline constexpr const char* GREEN = "\033[92m";
inline constexpr const char* BLUE = "\033[94m";
inline constexpr const char* MAGENTA = "\033[95m";
inline constexpr const char* CYAN = "\033[96m";
inline constexpr const char* WHITE = "\033[97m";
inline constexpr const char* ENDC = "\033[0m";
inline constexpr const char* UNDERLINE = "\033[4m";
}  // namespace bcolors

/// One row per severity: the name a configuration writes (severity_max,
/// reverse_severity), the label of lines and events, the console colour.
struct SeverityRow {
    int level;
    const char* name;
    const char* label;
    const char* colour;
};
inline constexpr SeverityRow SEVERITIES[] = {
    {SEVERITY_CRITICAL, "critical", "CRITICAL", bcolors::FAIL},
    {SEVERITY_ERROR, "error", "ERROR", bcolors::FAIL},
    {SEVERITY_WARNING, "warning", "WARNING", bcolors::WARNING},
    {SEVERITY_NOTICE, "notice", "NOTICE", bcolors::CYAN},
    {SEVERITY_NONE, "none", "OK", bcolors::OKGREEN},
};
/// The row of a severity; a level that is none of them reads as none.
const SeverityRow& severity_row(int severity);

class Persist;

// Filled once each by the run sequence, in this order.
extern json ARGS;
extern json CONF;
extern Persist* PERSIST;
/// The one HTTP session of the GELF-over-HTTP, Elasticsearch, InfluxDB and
/// Teams posts: it keeps connections alive between posts.
extern platform::HttpSession SESSION;

/// Read-only views of ARGS and CONF, for the code that only reads them
/// (modules, and anything a worker thread runs while the pass goes on); only
/// the run sequence and the configuration loader write them.
inline const json& const_args() { return ARGS; }
inline const json& const_conf() { return CONF; }

/// True when the flag option `key` was given.
bool arg_flag(const char* key);
/// The value of option `key`, or "" when it was not given.
std::string arg_text(const char* key);
/// The words given to a list option (`modules`, `pager`): those of its first
/// use; nullopt when the option was not given at all.
std::optional<std::vector<std::string>> arg_words(const char* key);

}  // namespace hvk
