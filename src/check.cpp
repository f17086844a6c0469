#include "check.hpp"

#include <algorithm>
#include <ctime>
#include <unistd.h>

#include "args.hpp"
#include "conf.hpp"
#include "error.hpp"
#include "logger.hpp"
#include "map.hpp"
#include "metrology.hpp"
#include "persist.hpp"
#include "value.hpp"

namespace hvk {

static long long now_seconds() { return static_cast<long long>(std::time(nullptr)); }

static std::string pad_right(const std::string& s, size_t width) {
    std::string out(std::max(width, s.size()), ' ');
    out.replace(0, s.size(), s);
    return out;
}

static int severity_from_name(const json& v, bool& known) {
    known = true;
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        if (s == "critical") return SEVERITY_CRITICAL;
        if (s == "error") return SEVERITY_ERROR;
        if (s == "warning") return SEVERITY_WARNING;
        if (s == "notice") return SEVERITY_NOTICE;
        if (s == "none") return SEVERITY_NONE;
    }
    known = false;
    return SEVERITY_CRITICAL;
}

Check::Check(std::string module_, std::string check_, json conf_, json opt_)
    : module(std::move(module_)), check(std::move(check_)), opt(std::move(opt_)),
      conf(conf_.is_object() ? std::move(conf_) : json::object()) {
    const json global = get_or(CONF, "global", json::object());
    group = to_text(get_or(global, "hvk_group", "nogroup"));
    node = to_text(get_or(global, "hvk_node", "nonode"));
    node_env = to_text(get_or(global, "hvk_node_env", "noenv"));

    json smax = get_or(conf, "severity_max", "critical");
    bool known = false;
    severity_max = severity_from_name(smax, known);
    if (!known)
        logit("Unknown severity_max " + to_text(smax) + " in (" + module + "," + check +
              ") - default to critical.");

    id_ = group + "." + node_env + "." + node + "." + module + "." + check;
    if (PERSIST) {
        json stored = PERSIST->get_key(id_, json::object());
        persist = stored.is_object() ? stored : json::object();
    }
}

std::string Check::get_id() const { return id_; }

std::string Check::get_message_as_str() const {
    std::string text;
    for (size_t i = 0; i < message.size(); ++i) {
        if (i) text += " ; ";
        text += message[i];
    }
    return text;
}

// A tags value that is not text (a number, a list) is taken as its text form,
// so "tags: 42" gives the tag 42 rather than an error.
static std::string tags_text(const json& v) {
    if (v.is_null()) return "";
    if (v.is_array()) {
        std::string joined;
        for (const auto& e : v) joined += to_text(e) + " ";
        return joined;
    }
    return to_text(v);
}

void Check::add_tags() {
    const json global = get_or(CONF, "global", json::object());
    std::vector<std::string> pieces;
    for (const json* src : {&global, static_cast<const json*>(&conf)}) {
        for (const char* key : {"tags", "tag"}) {
            for (auto& w : split_ws(tags_text(get_or(*src, key, "")))) pieces.push_back(w);
        }
    }
    for (const auto& piece : pieces) {
        // Split at the first "=": the value may itself hold one (a=b=c gives a -> b=c).
        size_t eq = piece.find('=');
        if (eq == std::string::npos)
            add_item(CheckItem("tag_" + piece, 1));
        else
            add_item(CheckItem("tag_" + piece.substr(0, eq), piece.substr(eq + 1)));
    }
}

bool Check::frequency() {
    long long last = PERSIST ? as_integer(PERSIST->get_entry("frequency", id_, 0)).value_or(0) : 0;

    json fconf = get_or(conf, "frequency", -1);
    if (fconf.is_null()) fconf = -1;
    auto f = as_integer(fconf);
    if (!f || fconf.is_boolean()) throw Error("key frequency : " + to_text(fconf) + " is not a number");
    if (*f == -1) {
        debug2("Frequency: no Frequency at check level");
        return true;
    }
    long long now = now_seconds();
    long long delta = saturating_sub(now, last);
    if (delta > *f) {
        if (PERSIST) PERSIST->set_entry("frequency", id_, now);
        debug("Frequency: allowed " + std::to_string(now) + " > " + std::to_string(last) +
              " (f=" + std::to_string(*f) + ", delta=" + std::to_string(delta) + ")");
        return true;
    }
    debug("Frequency: not allowed : f=" + std::to_string(*f) + ", delta=" + std::to_string(delta));
    return false;
}

std::string severity_colour(int severity) {
    switch (severity) {
        case SEVERITY_CRITICAL: return std::string(bcolors::FAIL) + bcolors::BOLD;
        case SEVERITY_ERROR: return bcolors::FAIL;
        case SEVERITY_WARNING: return bcolors::WARNING;
        case SEVERITY_NOTICE: return bcolors::CYAN;
        default: return bcolors::OKGREEN;
    }
}

void Check::print_to_cli_skipped() const {
    std::string head = std::string(bcolors::WHITE) + "SKIPPED" + bcolors::ENDC;
    out(head + "  " + pad_right(module, 12) + " " + check + " " + result_info);
}

void Check::print_to_cli_short() const {
    std::string head = severity_colour(severity) + pad_right(get_severity_label(severity), 8) + bcolors::ENDC;
    out(head + " " + pad_right(module, 12) + " " + get_message_as_str());
}

void Check::print_to_cli_detail_head() const {
    const std::string rule(66, '-');
    out(rule);
    out(std::string(bcolors::WHITE) + module + " " + check + bcolors::ENDC);
    out(rule);
}

void Check::print_to_cli_detail() const {
    for (const auto& item : checkitems) {
        std::string text = to_text(item.value);
        if (!item.unit.empty()) text += " " + item.unit + " ";
        std::string h = item.human();
        if (!h.empty()) text += " [" + h + "]";
        if (!item.description.empty()) text += " - " + item.description;
        std::string line = "hvk_";
        line.append(pad_right(item.name, 20)).append(" ").append(text);
        out(line);
    }
    out(severity_colour(severity) + get_severity_label(severity) + " " + bcolors::ENDC + " : " +
        get_message_as_str());
}

void Check::reverse_severity() {
    json rs = get_or(conf, "reverse_severity", "not_configured");
    // A key written with nothing after it is taken as absent too.
    if (rs.is_null() || (rs.is_string() && rs.get<std::string>() == "not_configured")) return;
    if (severity != SEVERITY_NONE) {
        severity = SEVERITY_NONE;
    } else {
        bool known = false;
        severity = severity_from_name(rs, known);
        if (!known)
            logit("Unknown reverse_severity " + to_text(rs) + " in (" + check + ") - default to critical.");
    }
    debug("severity = " + std::to_string(severity) + " (from reverse_severity)");
}

void Check::adjust_severity() {
    if (severity < severity_max) severity = severity_max;
    debug("severity = " + std::to_string(severity));
}

// Reads an alert_delay value as whole seconds; an unusable value falls back to
// fallback with a log line, so a typing error cannot silence the hysteresis.
static long long delay_value(const json& v, long long fallback, const std::string& where) {
    if (v.is_null()) return fallback;
    auto n = v.is_boolean() ? std::nullopt : as_integer(v);
    if (n) return *n;
    logit("Unknown alert_delay " + to_text(v) + " in (" + where + ") - default to " +
          std::to_string(fallback) + ".");
    return fallback;
}

void Check::compute_alert() {
    const json global = get_or(CONF, "global", json::object());
    long long global_delay =
        delay_value(get_or(global, "alert_delay"), DEFAULT_HYSTERESIS_ALERT_DELAY, "global");
    long long delay = delay_value(get_or(conf, "alert_delay"), global_delay, check);

    json record = PERSIST ? PERSIST->get_entry("hysteresis", id_, json::object()) : json::object();
    if (!record.is_object()) record = json::object();
    long long lastrun = as_integer(get_or(record, "lastrun", 0)).value_or(0);
    long long duration = as_integer(get_or(record, "duration_alert", 0)).value_or(0);
    json state_v = get_or(record, "state", "normal");
    bool normal = state_v.is_string() && state_v.get<std::string>() == "normal";

    long long now = now_seconds();
    long long delta = saturating_sub(now, lastrun);
    bool failing = severity < SEVERITY_NONE;
    std::string state = normal ? "normal" : (state_v.is_string() ? state_v.get<std::string>() : "alert");

    if (failing) {
        duration = saturating_add(duration, delta);
        if (normal) {
            if (duration > delay) {
                state = "alert";
                alert = ALERT_NEW;
            } else {
                alert = ALERT_NONE;
            }
        } else {
            alert = ALERT_ACTIVE;
        }
    } else {
        duration = 0;
        alert = normal ? ALERT_NONE : ALERT_DOWN;
        state = "normal";
    }

    record["lastrun"] = now;
    record["duration_alert"] = duration;
    record["state"] = state;
    if (PERSIST) PERSIST->set_entry("hysteresis", id_, record);
}

void Check::compute_pager() {
    if (alert == ALERT_NONE) return;
    if (is_timeswitch_on(get_or(conf, "enable_pager", "no"))) {
        debug("pager active for check ", id_);
        pager = true;
    }
}

// A failure the module did not handle itself: only this check fails.
static void fail_check(Check& c, const std::string& cause) {
    c.result = "ok";
    c.severity = SEVERITY_CRITICAL;
    c.add_message(c.module + " check " + c.check + " failed : " + cause);
}

CheckResult perform_check(const std::string& name, const std::string& module) {
    debug2("Starting check : ", name);
    json section = get_or(CONF, module, json::object());
    json conf = get_or(section, name, json::object());
    if (!conf.is_object()) conf = json::object();

    if (!is_timeswitch_on(get_or(conf, "enable", "yes"))) {
        debug("check disabled by conf ", name);
        return std::string("continue");
    }
    if (!is_module_allowed_in_args(module)) return std::string("continue");

    json opt = json::object();
    opt["single_module_run"] = is_module_alone_in_args(module);
    opt["specific_checkname_run"] = false;

    std::string only = arg_text("check");
    if (!only.empty()) {
        if (only == name) {
            debug2("  specific check name : match " + name);
            opt["specific_checkname_run"] = true;
        } else {
            debug2("  specific check name : skip " + name);
            return std::string("continue");
        }
    }

    Check c(module, name, conf, opt);
    c.add_tags();

    bool cron = arg_flag("cron");
    bool brief = cron || arg_flag("short");
    if (!brief) c.print_to_cli_detail_head();

    bool failed = false;
    if (is_true(get_or(c.conf, "root_required", false)) && ::getuid() != 0) {
        debug("check " + name + " must run as root.");
        c.result = "skip";
        c.result_info = "must run as root";
        c.print_to_cli_skipped();
        return std::string("continue");
    }

    try {
        if (cron && !c.frequency()) {
            c.result = "skip";
            c.result_info = "check skipped (frequency)";
            c.print_to_cli_skipped();
            return std::string("continue");
        }
    } catch (const std::exception& e) {
        fail_check(c, e.what());
        failed = true;
    }

    if (!failed) {
        const ModuleEntry* entry = find_module(module);
        try {
            if (!entry) throw Error("no such module");
            entry->check(c);
        } catch (const std::exception& e) {
            fail_check(c, e.what());
            failed = true;
        }
    }

    if (arg_flag("available")) return std::string("break");

    if (!failed && c.result == "skip") {
        c.print_to_cli_skipped();
        debug("  skipped in module");
        return std::string("continue");
    }

    c.reverse_severity();
    c.adjust_severity();
    c.compute_alert();
    c.compute_pager();

    if (brief)
        c.print_to_cli_short();
    else
        c.print_to_cli_detail();

    if (PERSIST) PERSIST->set_key(c.get_id(), c.persist);

    if (cron || arg_flag("report")) {
        try {
            send_metrology(c);
        } catch (const std::exception& e) {
            logit("metrology failed for " + c.get_id() + " : " + e.what());
        }
    }
    return c;
}

}  // namespace hvk
