#include "config/settings.hpp"

#include <optional>

#include "config/schema.hpp"
#include "core/value.hpp"

namespace hvk {

namespace {

std::optional<Settings> current;

// A words key: its text form split at blanks; a list gives the text of each
// element, so "tags: 42" gives the tag 42 rather than an error.
void add_words(std::vector<std::string>& out, const json& v) {
    if (v.is_null()) return;
    std::string text;
    if (v.is_array())
        for (const auto& e : v) text += to_text(e) + " ";
    else
        text = to_text(v);
    for (auto& w : split_ws(text)) out.push_back(std::move(w));
}

GlobalSettings global_of(const json& tree) {
    const schema::Table& t = schema::global_table();
    const json g = schema::section(tree, "global");
    GlobalSettings s;
    s.section = g;
    s.enable = schema::value(t, g, "enable");
    s.enable_pager = schema::value(t, g, "enable_pager");
    s.group = to_text(schema::value(t, g, "hvk_group"));
    s.node = to_text(schema::value(t, g, "hvk_node"));
    s.node_env = to_text(schema::value(t, g, "hvk_node_env"));
    s.max_execution_time = schema::value(t, g, "max_execution_time");
    s.check_time_limit = schema::value(t, g, "check_time_limit");
    s.alert_delay = schema::value(t, g, "alert_delay");
    add_words(s.tags, schema::value(t, g, "tags"));
    add_words(s.tags, schema::value(t, g, "tag"));
    s.start_offset = schema::value(t, g, "start_offset");
    const json file = schema::entry(tree, "__config_file");
    s.config_file = file.is_null() ? std::string() : to_text(file);
    return s;
}

}  // namespace

const Settings& settings() {
    if (!current) {
        Settings s;
        s.global = global_of(const_conf());
        s.metrology = metrology_servers_of(const_conf());
        s.pagers = pagers_of(const_conf());
        current = std::move(s);
    }
    return *current;
}

void load_settings() { current.reset(); }

CheckSettings check_settings(const json& conf) {
    const schema::Table& t = schema::check_table();
    const json& global = settings().global.section;
    CheckSettings s;
    s.enable = schema::value(t, conf, "enable");
    s.enable_pager = schema::value(t, conf, "enable_pager");
    s.alert_delay = schema::value(t, conf, "alert_delay");
    s.check_time_limit = schema::inherited(t, conf, global, "check_time_limit");
    // Written with nothing after it, the limit is the global one as well.
    if (s.check_time_limit.is_null())
        s.check_time_limit = schema::value(schema::global_table(), global, "check_time_limit");
    s.severity_max = schema::value(t, conf, "severity_max");
    s.reverse_severity = schema::value(t, conf, "reverse_severity");
    // Only an absent key is not configured: a key written with nothing after
    // it is present, and its null is an unknown value like any other.
    s.reverse_configured = schema::present(t, conf, "reverse_severity") &&
                           !(s.reverse_severity.is_string() && s.reverse_severity.get<std::string>() == "not_configured");
    s.root_required = schema::flag(t, conf, "root_required");
    s.tags = settings().global.tags;
    add_words(s.tags, schema::value(t, conf, "tags"));
    add_words(s.tags, schema::value(t, conf, "tag"));
    return s;
}

}  // namespace hvk
