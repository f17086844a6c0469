// The record of one run of one configured check, and the pipeline that runs it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/settings.hpp"
#include "engine/checkitem.hpp"
#include "core/multievent.hpp"
#include "core/globals.hpp"

namespace hvk {

/// How the command line chose a check: its module alone (-m with one
/// module), and the check by its name (--check).
struct RunOptions {
    bool single_module_run = false;
    bool specific_checkname_run = false;
};

class Check {
public:
    std::string group;
    std::string node;
    std::string node_env;
    std::string module;
    std::string check;
    RunOptions opt;
    std::string result = "ok";
    std::string result_info;
    std::string version = VERSION_NUMBER;
    std::vector<std::string> message;
    MultiEvent multievent;  // raw data events: flat maps
    std::vector<CheckItem> checkitems;
    json conf = json::object();
    CheckSettings common;  // the keys every check takes, read from conf
    int severity = SEVERITY_NONE;
    int severity_max = SEVERITY_CRITICAL;
    int alert = ALERT_NONE;
    bool pager = false;
    json persist = json::object();

    Check(std::string module = "nomodule", std::string check = "noname",
          json conf = json::object(), RunOptions opt = {});

    void add_message(std::string text) { message.push_back(std::move(text)); }
    void add_item(CheckItem item) { checkitems.push_back(std::move(item)); }
    std::string get_id() const;
    std::string get_message_as_str() const;
    void add_tags();

    /// True when the check may run now (the frequency gate under --cron).
    bool frequency();

    void print_to_cli_skipped() const;
    void print_to_cli_short() const;
    void print_to_cli_detail_head() const;
    void print_to_cli_detail() const;

    void reverse_severity();
    void adjust_severity();
    void compute_alert();
    void compute_pager();

private:
    std::string id_;
};

/// The colour sequence of a severity on the console lines.
std::string severity_colour(int severity);

/// Seconds a check may run before it is abandoned (key check_time_limit,
/// global or per check; 0: no limit).
constexpr int DEFAULT_CHECK_TIME_LIMIT = 20;
/// Seconds kept at the end of a pass for the summary, metrology, pagers and
/// the save of the state, when max_execution_time leaves room for them
/// (above twice this).
constexpr int PASS_RESERVE_TIME = 10;
/// The largest max_execution_time and check_time_limit honoured, in seconds.
/// A pass starts every minute, so an hour is already no limit; above it the
/// deadline arithmetic and alarm()'s unsigned argument would wrap.
constexpr int TIME_LIMIT_CAP = 3600;

/// The global max_execution_time in whole seconds, clamped to TIME_LIMIT_CAP
/// (.inf included); 0 or less: no limit. An unusable value gives the default.
long long pass_time_limit();

/// The time by which every check must be over, so that the rest of the pass
/// still runs within max_execution_time; nullopt: no such time.
void set_checks_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

/// Key of the state file under which every completed check leaves what
/// --status shows: check id -> module, check, severity, state, since, paged.
inline constexpr const char* STATUS_KEY = "check_status";
/// Records a finished check's standing for --status.
void record_status(const Check& c);
/// --status: one line per check from the state file; runs and sends nothing.
void print_status();

/// What the pass does after a check that did not finish: go on with the
/// next one, or stop (--available stops after the first check run).
enum class Flow { next, stop };
/// A finished check, or what the pass does next.
using CheckResult = std::variant<Flow, Check>;

/// A check of the pass: its module and its name in that module's section.
struct CheckName {
    std::string module;
    std::string name;
};

/// The checks a pass finished, in their order; stopped when it ended after
/// the first check run (--available).
struct ChecksRun {
    std::vector<Check> finished;
    bool stopped = false;
};

/// Runs the checks through the whole pipeline, one after the other. When any
/// of them has a time limit (its own, or what is left of the pass), they run
/// on a worker thread while the calling thread watches their limits: a check
/// whose module overruns is abandoned with its thread and ends CRITICAL, and
/// the rest go on on a fresh one.
ChecksRun perform_checks(const std::vector<CheckName>& todo);

}  // namespace hvk
