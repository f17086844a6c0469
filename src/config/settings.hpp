// The configuration as the pass uses it: typed settings read once per pass
// from the tree, through the declared tables, so that each key has one
// reading and one default. Modules read their own keys through their table;
// everything else reads these.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/servers.hpp"
#include "core/globals.hpp"

namespace hvk {

/// The global section. Values kept "as written" are read at their use, where
/// an unusable one falls back to its default with a log line. The keys that
/// shape the tree itself (load_confd, conf_url and its verification) are read
/// by the loader while it assembles the tree, through the same table; the
/// time switches read business_hours from the section.
struct GlobalSettings {
    json section = json::object();  // as written, for the readers that take it whole
    json enable;        // time switch of the whole agent
    json enable_pager;  // time switch of every pager
    std::string group;
    std::string node;
    std::string node_env;
    json max_execution_time;  // as written; pass_time_limit() reads it
    json check_time_limit;    // as written; what a check without its own inherits
    json alert_delay;         // as written; what a check without its own inherits
    std::vector<std::string> tags;  // the words of tags, then of tag
    json start_offset;        // as written; null: from the host's name
    std::string config_file;  // the file the tree was read from
};

/// The settings every check takes, whatever its module, with what it
/// inherits from the global section already resolved.
struct CheckSettings {
    json enable;
    json enable_pager;
    json alert_delay;        // as written (null: the global one)
    json check_time_limit;   // as written, else the global one (null: the default)
    json severity_max;
    json reverse_severity;   // as written
    bool reverse_configured = false;  // written, and not "not_configured"
    bool root_required = false;
    std::vector<std::string> tags;  // the global words, then the check's own
};

struct Settings {
    GlobalSettings global;
    std::vector<MetrologyServer> metrology;  // in the order of the file
    std::vector<PagerSettings> pagers;       // in the order of the file
};

/// The settings of the tree in CONF, read once per pass (on first use after
/// load_settings() or reset_pass_state()).
const Settings& settings();
/// Drops the settings read so far: the next settings() reads CONF again.
void load_settings();

/// A check's common settings, from its own keys and the global section.
CheckSettings check_settings(const json& check_conf);

}  // namespace hvk
