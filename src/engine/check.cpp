#include "engine/check.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <optional>
#include <unistd.h>

#include "config/args.hpp"
#include "config/conf.hpp"
#include "core/error.hpp"
#include "core/jsonwriter.hpp"
#include "core/logger.hpp"
#include "engine/map.hpp"
#include "outputs/metrology.hpp"
#include "engine/persist.hpp"
#include "config/schema.hpp"
#include "config/settings.hpp"
#include "core/value.hpp"
#include "engine/worker.hpp"
#include "platform/io.hpp"

namespace hvk {

using platform::now_seconds;

static std::string pad_right(const std::string& s, size_t width) {
    std::string out(std::max(width, s.size()), ' ');
    out.replace(0, s.size(), s);
    return out;
}

static int severity_from_name(const json& v, bool& known) {
    known = true;
    if (v.is_string())
        for (const auto& row : SEVERITIES)
            if (v.get_ref<const std::string&>() == row.name) return row.level;
    known = false;
    return SEVERITY_CRITICAL;
}

Check::Check(std::string module_, std::string check_, json conf_, RunOptions opt_)
    : module(std::move(module_)), check(std::move(check_)), opt(opt_),
      conf(conf_.is_object() ? std::move(conf_) : json::object()) {
    const GlobalSettings& global = settings().global;
    group = global.group;
    node = global.node;
    node_env = global.node_env;
    common = check_settings(conf);

    const json& smax = common.severity_max;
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

void Check::add_tags() {
    for (const auto& piece : common.tags) {
        // Split at the first "=": the value may itself hold one (a=b=c gives a -> b=c).
        size_t eq = piece.find('=');
        if (eq == std::string::npos)
            add_item(CheckItem("tag_" + piece, 1));
        else
            add_item(CheckItem("tag_" + piece.substr(0, eq), piece.substr(eq + 1)));
    }
}

bool Check::frequency() {
    long long last = PERSIST ? stored_time(PERSIST->get_entry("frequency", id_, 0), now_seconds()) : 0;

    // The frequency is compared and printed as given: 0.5 stays 0.5, and only
    // a value equal to -1 means "no frequency".
    json fconf = schema::number(schema::check_table(), conf, "frequency");
    const double f = *as_number(fconf);
    if (f == -1) {
        debug2("Frequency: no Frequency at check level");
        return true;
    }
    long long now = now_seconds();
    long long delta = saturating_sub(now, last);
    const std::string f_text = to_text(fconf);
    if (static_cast<double>(delta) > f) {
        if (PERSIST) PERSIST->set_entry("frequency", id_, now);
        debug("Frequency: allowed " + std::to_string(now) + " > " + std::to_string(last) + " (f=" + f_text +
              ", delta=" + std::to_string(delta) + ")");
        return true;
    }
    debug("Frequency: not allowed : f=" + f_text + ", delta=" + std::to_string(delta));
    return false;
}

std::string severity_colour(int severity) {
    // A critical check stands out in bold among the others.
    const std::string colour = severity_row(severity).colour;
    return severity == SEVERITY_CRITICAL ? colour + bcolors::BOLD : colour;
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
    if (!common.reverse_configured) return;
    const json& rs = common.reverse_severity;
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
    // A check without its own delay takes the global one; an unusable global
    // one is named as such.
    long long global_delay = delay_value(settings().global.alert_delay, DEFAULT_HYSTERESIS_ALERT_DELAY, "global");
    long long delay = delay_value(common.alert_delay, global_delay, check);

    json record = PERSIST ? PERSIST->get_entry("hysteresis", id_, json::object()) : json::object();
    if (!record.is_object()) record = json::object();
    long long lastrun = stored_time(record_field(record, "lastrun", 0), now_seconds());
    long long duration = as_integer(record_field(record, "duration_alert", 0)).value_or(0);
    json state_v = record_field(record, "state", "normal");
    bool normal = state_v.is_string() && state_v.get<std::string>() == "normal";

    long long now = now_seconds();
    long long delta = saturating_sub(now, lastrun);
    bool failing = severity < SEVERITY_NONE;
    // A stored state other than "normal", of any kind, stays as it is while
    // the check fails: it reads as "alert" and is not rewritten.
    json state = state_v;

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
    if (is_timeswitch_on(common.enable_pager)) {
        debug("pager active for check ", id_);
        pager = true;
    }
}

// What --status shows without running anything: the last severity, since
// when the check stands where it stands, and whether its alert was paged.
void record_status(const Check& c) {
    if (!PERSIST) return;
    const std::string id = c.get_id();
    json prev = PERSIST->get_entry(STATUS_KEY, id, json::object());
    if (!prev.is_object()) prev = json::object();
    const json hyst = PERSIST->get_entry("hysteresis", id, json::object());
    const json state = hyst.is_object() ? record_field(hyst, "state", "normal") : json("normal");
    const long long now = static_cast<long long>(std::time(nullptr));
    const bool same = record_field(prev, "severity") == json(c.severity) && record_field(prev, "state") == state;
    json rec = json::object();
    rec["module"] = c.module;
    rec["check"] = c.check;
    rec["severity"] = c.severity;
    rec["state"] = state;
    rec["since"] = same ? as_integer(record_field(prev, "since", now)).value_or(now) : now;
    // Paged once during this alert stays paged until the alert ends.
    const bool in_alert = state.is_string() && state.get<std::string>() != "normal";
    rec["paged"] = in_alert && (c.pager || is_true(record_field(prev, "paged", false)));
    PERSIST->set_entry(STATUS_KEY, id, rec);
}

static std::string human_duration(long long s) {
    if (s < 0) s = 0;
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    if (s < 86400) return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
    return std::to_string(s / 86400) + " d " + std::to_string(s % 86400 / 3600) + " h";
}

static std::string iso_time(long long t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm local{};
    localtime_r(&tt, &local);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
    return buf;
}

void print_status() {
    const long long now = static_cast<long long>(std::time(nullptr));
    // The window of the managed pagers that is still closed the longest: no
    // new alert reaches every pager before it opens.
    long long window = 0;
    const json stamps = PERSIST ? PERSIST->get_key("pager_last_timestamps", json::object()) : json::object();
    if (stamps.is_object())
        for (const PagerSettings& p : settings().pagers) {
            if (p.mode != "managed") continue;
            const long long limit = rate_limit_seconds(p.rate_limit).value_or(default_rate_limit());
            long long stamp = as_integer(record_field(stamps, p.name, 0)).value_or(0);
            window = std::max(window, saturating_sub(saturating_add(stamp, limit), now) + 1);
        }
    const std::string window_text = window > 0 ? "pager rate-limit " + human_duration(window) + " left"
                                               : "pager rate-limit open";
    const json all = PERSIST ? PERSIST->get_key(STATUS_KEY, json::object()) : json::object();
    if (!all.is_object() || all.empty()) {
        out("No check status in the state file yet: it is written by passes with --cron or --persist.");
        return;
    }
    for (auto it = all.begin(); it != all.end(); ++it) {
        const json& r = *it;
        if (!r.is_object()) continue;
        int severity = static_cast<int>(as_integer(record_field(r, "severity", SEVERITY_NONE)).value_or(SEVERITY_NONE));
        long long since = as_integer(record_field(r, "since", now)).value_or(now);
        std::string line = to_text(record_field(r, "module", "")) + " " + to_text(record_field(r, "check", it.key()));
        line = severity_colour(severity) + pad_right(get_severity_label(severity), 8) + bcolors::ENDC + " " + line;
        line += " - " + to_text(record_field(r, "state", "normal")) + " since " + human_duration(saturating_sub(now, since)) +
                " (" + iso_time(since) + ")";
        line += is_true(record_field(r, "paged", false)) ? " - paged" : " - not paged";
        line += " - " + window_text;
        out(line);
    }
}

// A failure the module did not handle itself: only this check fails.
static void fail_check(Check& c, const std::string& cause) {
    c.result = "ok";
    c.severity = SEVERITY_CRITICAL;
    c.add_message(c.module + " check " + c.check + " failed : " + cause);
}

namespace {

std::optional<std::chrono::steady_clock::time_point> checks_deadline;

// A check's time limit in seconds (0: none) and its text for the message;
// an unusable value gives the default, and unusable says so.
std::pair<double, std::string> time_limit_of(const json& v, bool* unusable = nullptr) {
    if (v.is_null()) return {DEFAULT_CHECK_TIME_LIMIT, std::to_string(DEFAULT_CHECK_TIME_LIMIT)};
    auto n = v.is_boolean() ? std::nullopt : as_number(v);
    if (!n || !(*n >= 0)) {
        if (unusable) *unusable = true;
        return {DEFAULT_CHECK_TIME_LIMIT, std::to_string(DEFAULT_CHECK_TIME_LIMIT)};
    }
    if (*n > TIME_LIMIT_CAP) return {TIME_LIMIT_CAP, std::to_string(TIME_LIMIT_CAP)};
    return {*n, to_text(v)};
}

// The check's own limit; an unusable value falls back to the default with a log line.
std::pair<double, std::string> time_limit(const Check& c) {
    bool unusable = false;
    auto limit = time_limit_of(c.common.check_time_limit, &unusable);
    if (unusable)
        logit("Unknown check_time_limit " + to_text(c.common.check_time_limit) + " in (" + c.module + "," + c.check +
              ") - default to " + std::to_string(DEFAULT_CHECK_TIME_LIMIT) + ".");
    return limit;
}

void time_failure(Check& c, const std::string& what) {
    c.result = "ok";
    c.severity = SEVERITY_CRITICAL;
    c.add_message(c.module + " check " + c.check + " " + what);
}

// Runs the module on c; the failure it did not handle itself, if any.
std::optional<std::string> call_module(const ModuleEntry* entry, Check& c) {
    try {
        if (!entry) throw Error("no such module");
        entry->check(c);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
    return std::nullopt;
}

// What the checks of a pass share with the thread that watches their time:
// where the run is, what is finished, and the check under way as it was
// before its module began, which the pass records when that module overruns.
struct ChecksLoop {
    std::vector<CheckName> todo;
    std::size_t next = 0;
    ChecksRun run;
    std::optional<Check> before;
    std::string overrun;  // what its message says then

    void take(CheckResult r) {
        if (auto* c = std::get_if<Check>(&r))
            run.finished.push_back(std::move(*c));
        else if (std::get<Flow>(r) == Flow::stop)
            run.stopped = true;
    }
    bool more() const { return !run.stopped && next < todo.size(); }
    void go();
};

}  // namespace

long long pass_time_limit() {
    const json& v = settings().global.max_execution_time;
    auto n = v.is_boolean() ? std::optional<double>(v.get<bool>() ? 1 : 0) : as_number(v);
    if (!n || std::isnan(*n)) return MAX_EXECUTION_TIME;
    if (*n > TIME_LIMIT_CAP) return TIME_LIMIT_CAP;
    return *n <= 0 ? 0 : static_cast<long long>(*n);
}

void set_checks_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    checks_deadline = deadline;
}

// Runs the module on c within the check's time limit and what is left of the
// pass; false when the check failed (c then says why). A module that overruns
// never comes back: its thread is abandoned, and the pass records the check
// from loop.before.
static bool run_module(Check& c, ChecksLoop& loop) {
    using Clock = std::chrono::steady_clock;
    const ModuleEntry* entry = find_module(c.module);
    auto [limit, limit_text] = time_limit(c);
    Clock::time_point now = Clock::now();
    if (checks_deadline && now >= *checks_deadline) {
        time_failure(c, "not run: pass time exhausted");
        return false;
    }
    std::optional<Clock::time_point> deadline;
    bool cut_by_pass = false;
    if (limit > 0)
        deadline = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
    if (checks_deadline && (!deadline || *checks_deadline < *deadline)) {
        deadline = checks_deadline;
        cut_by_pass = true;
    }

    std::optional<std::string> error;
    if (!deadline) {  // no bound at all
        error = call_module(entry, c);
    } else {
        loop.before = c;
        loop.overrun = cut_by_pass ? "not run: pass time exhausted" : "timed out after " + limit_text + " s";
        BoundedWorker::bounded([&] { error = call_module(entry, c); }, *deadline);
        loop.before.reset();
    }
    if (error) fail_check(c, *error);
    return !error;
}

namespace {

// The gate: whether the check runs in this pass at all. It yields the check
// ready to run, or the flow of the pass when the check is passed over (a
// skipped line, when one is due, is already printed).
struct Gate {
    std::optional<Check> check;
    std::string conf_error;  // a configuration that is not a map fails the check by name
};

Gate gate(const std::string& name, const std::string& module) {
    json conf = schema::entry(schema::section(CONF, module), name);
    // A check written as false (or no) is switched off; a check written with
    // nothing after it runs with every default; any other value that is not
    // a map fails this check, by name, once it reaches its module.
    if (conf.is_boolean() && !conf.get<bool>()) {
        debug("check disabled by conf ", name);
        return {};
    }
    Gate g;
    if (!conf.is_null() && !conf.is_boolean() && !conf.is_object())
        g.conf_error = "configuration " + value_text(conf) + " is not a map of keys";
    if (!conf.is_object()) conf = json::object();

    const json enable = schema::value(schema::check_table(), conf, "enable");
    // A switch outside the language is off at every moment: such a check is
    // not switched off but broken, and says so on a skipped line below.
    std::optional<std::string> unreadable;
    if (!is_timeswitch_on(enable)) {
        debug("check disabled by conf ", name);
        unreadable = schema::timeswitch_problem(enable);
        if (!unreadable) return {};
        debug("check " + module + " " + name + " never runs : enable " + to_text(enable) + " - " + *unreadable);
    }
    if (!is_module_allowed_in_args(module)) return {};

    RunOptions opt;
    opt.single_module_run = is_module_alone_in_args(module);

    std::string only = arg_text("check");
    if (!only.empty()) {
        if (only == name) {
            debug2("  specific check name : match " + name);
            opt.specific_checkname_run = true;
        } else {
            debug2("  specific check name : skip " + name);
            return {};
        }
    }

    Check c(module, name, conf, opt);
    c.add_tags();
    if (!arg_flag("cron") && !arg_flag("short")) c.print_to_cli_detail_head();

    auto skip = [&c](const std::string& why) {
        c.result = "skip";
        c.result_info = why;
        c.print_to_cli_skipped();
    };
    if (unreadable) {
        skip("enable unreadable : " + *unreadable);
        return {};
    }
    if (c.common.root_required && ::getuid() != 0) {
        debug("check " + name + " must run as root.");
        skip("must run as root");
        return {};
    }
    try {
        if (arg_flag("cron") && !c.frequency()) {
            skip("check skipped (frequency)");
            return {};
        }
    } catch (const std::exception& e) {
        // An unreadable frequency fails the check, which goes on to be graded.
        g.conf_error = e.what();
    }
    g.check = std::move(c);
    return g;
}

// The grade: the severity as configured, the hysteresis, the pager and the
// standing that --status shows.
void grade(Check& c, bool failed) {
    // A check whose module failed stays CRITICAL: neither a reversal nor a
    // cap may turn a failure to measure into a passing check.
    if (!failed) {
        c.reverse_severity();
        c.adjust_severity();
    }
    c.compute_alert();
    c.compute_pager();
    record_status(c);
}

// The record: the console line, the check's own state and the metrology.
void record(Check& c) {
    if (arg_flag("cron") || arg_flag("short"))
        c.print_to_cli_short();
    else
        c.print_to_cli_detail();

    if (PERSIST) PERSIST->set_key(c.get_id(), c.persist);

    if (arg_flag("cron") || arg_flag("report")) {
        try {
            send_metrology(c);
        } catch (const std::exception& e) {
            logit("metrology failed for " + c.get_id() + " : " + e.what());
        }
        // Every server has taken the raw events' lines: they are not kept to the end of the pass.
        c.multievent.clear();
    }
}

// The rest of the pipeline once the module has run (or failed, or overrun).
CheckResult finish_check(Check&& c, bool failed) {
    if (arg_flag("available")) return Flow::stop;
    if (!failed && c.result == "skip") {
        c.print_to_cli_skipped();
        debug("  skipped in module");
        return Flow::next;
    }
    grade(c, failed);
    record(c);
    return std::move(c);
}

// The check name of module through the whole pipeline.
CheckResult perform_check(const std::string& name, const std::string& module, ChecksLoop& loop) {
    debug2("Starting check : ", name);
    Gate g = gate(name, module);
    if (!g.check) return Flow::next;
    Check& c = *g.check;

    // The run: the module, unless the check already failed at the gate.
    bool failed = !g.conf_error.empty();
    if (failed) fail_check(c, g.conf_error);
    if (!failed) failed = !run_module(c, loop);
    return finish_check(std::move(c), failed);
}

void ChecksLoop::go() {
    while (more()) {
        const CheckName& n = todo[next++];
        take(perform_check(n.name, n.module, *this));
    }
}

// The least time limit of the checks of todo, as run_module will find it
// (zero when none has one); a check switched off on the way only makes the
// watcher wake earlier than needed.
std::chrono::steady_clock::duration least_time_limit(const std::vector<CheckName>& todo) {
    double least = 0;
    std::string module;
    json section;  // of module, read once for its checks
    for (const CheckName& n : todo) {
        if (n.module != module) {
            module = n.module;
            section = schema::section(CONF, module);
        }
        json conf = schema::entry(section, n.name);
        if (!conf.is_object()) conf = json::object();
        const double limit = time_limit_of(check_settings(conf).check_time_limit).first;
        if (limit > 0 && (least == 0 || limit < least)) least = limit;
    }
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(least));
}

}  // namespace

ChecksRun perform_checks(const std::vector<CheckName>& todo) {
    auto loop = std::make_shared<ChecksLoop>();
    loop->todo = todo;
    BoundedWorker::Horizon horizon;
    horizon.least = least_time_limit(todo);
    const bool own_limits = horizon.least > std::chrono::steady_clock::duration::zero();
    if (!own_limits && !checks_deadline) {
        loop->go();  // no limit at all: the checks run on this thread
        return std::move(loop->run);
    }
    // Without limits of their own, the checks still end with the pass time.
    if (!own_limits) horizon.least = std::chrono::seconds(TIME_LIMIT_CAP);
    if (checks_deadline) horizon.latest = *checks_deadline;
    // The checks run one after the other on a worker thread, this one
    // watching their limits. The module that overruns is abandoned there
    // with its thread; its check ends CRITICAL here, as it was before the
    // module began, and the rest go on on a fresh thread.
    BoundedWorker worker;
    while (!worker.run([loop] { loop->go(); }, horizon)) {
        Check c = std::move(*loop->before);
        loop->before.reset();
        time_failure(c, loop->overrun);
        loop->take(finish_check(std::move(c), true));
        if (!loop->more()) break;
    }
    return std::move(loop->run);
}

}  // namespace hvk
