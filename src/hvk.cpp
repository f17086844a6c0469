// hvk: one monitoring pass, then exit.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <unistd.h>

#include "config/args.hpp"
#include "engine/check.hpp"
#include "config/conf.hpp"
#include "config/doc.hpp"
#include "core/globals.hpp"
#include "core/logger.hpp"
#include "engine/map.hpp"
#include "outputs/metrology.hpp"
#include "outputs/pager.hpp"
#include "engine/persist.hpp"
#include "engine/report.hpp"
#include "config/schema.hpp"
#include "config/settings.hpp"
#include "engine/statelock.hpp"
#include "core/value.hpp"
#include "engine/worker.hpp"

namespace {

// Console lines are written unbuffered, so ending here loses or repeats nothing.
void timeout_handler(int, siginfo_t*, void*) {
    static const char line[] = "Timed out ! (max_execution_time)\n";
    ssize_t rc = ::write(STDOUT_FILENO, line, sizeof line - 1);
    (void)rc;
    // A check stuck in the kernel may keep the process from ending.
    hvk::release_state_lock();
    ::_exit(0);
}

// The merged tree (masked), one line per problem, then the verdict. Warnings
// alone keep status 0.
int check_config() {
    using namespace hvk;
    out(dump_pretty(mask_secrets(CONF)));
    int problems = 0;
    for (const auto& reason : conf_load_problems()) {
        out(reason + " : file skipped");
        ++problems;
    }
    for (const auto& line : conf_duplicate_keys()) {
        out(line);
        ++problems;
    }
    for (const auto& p : schema::validate(CONF)) {
        out(schema::describe(p));
        if (!p.warning) ++problems;
    }
    if (problems == 0) {
        out("config OK.");
        return 0;
    }
    out("config has " + std::to_string(problems) + " problem(s).");
    return 1;
}

// A pass is as loud as --checkconfig about what is wrong, so a mistake does
// not wait for someone to test the file; warnings stay with --checkconfig, so
// a working configuration logs nothing new.
void log_config_problems() {
    using namespace hvk;
    constexpr size_t SHOWN = 10;
    size_t count = 0;
    for (const auto& p : schema::validate(CONF)) {
        if (p.warning) continue;
        if (++count <= SHOWN) logit("Config problem : " + schema::describe(p));
    }
    if (count > SHOWN) logit("Config problem : \u2026 and " + std::to_string(count - SHOWN) + " more (hvk --checkconfig)");
}

// True when a section of a module selected on the command line (all when
// none is named) holds a check of this name.
bool check_name_exists(const std::string& name) {
    using namespace hvk;
    const std::vector<std::string> selected = arg_words("modules").value_or(std::vector<std::string>{});
    for (const auto& [module, entry] : GLOBAL_MODULE_MAP) {
        bool chosen = selected.empty() || std::find(selected.begin(), selected.end(), module) != selected.end();
        if (chosen && schema::section(CONF, module).contains(name)) return true;
    }
    return false;
}

void arm_time_limit() {
    using namespace hvk;
    long long seconds = pass_time_limit();
    struct sigaction sa{};
    sa.sa_sigaction = timeout_handler;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    if (seconds <= 0) return;
    ::alarm(static_cast<unsigned>(seconds));
    // The checks and metrology leave the end of the pass to the summary, the
    // pagers and the save, so neither a hung check nor a slow metrology
    // server can cost the pass its pages and its state. A short pass keeps
    // half its time.
    const double reserve = std::min<double>(PASS_RESERVE_TIME, seconds / 2.0);
    const auto by = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(seconds) - reserve));
    set_checks_deadline(by);
    set_metrology_deadline(by);
}

// A pass held off by a lock that one process has kept for more than
// STATE_LOCK_STUCK seconds: every pass is skipped, so nothing tells that the
// host is blind but these passes. Each one sends a CRITICAL event to the
// metrology servers; the allnotifications pagers get one page per holder.
// The state is neither read nor written: its holder may still save it.
void report_stuck_lock(const std::string& lock_path, const hvk::LockHolder& holder) {
    using namespace hvk;
    const long long now = static_cast<long long>(std::time(nullptr));
    if (holder.since <= 0 || now - holder.since <= STATE_LOCK_STUCK) return;
    if (!is_timeswitch_on(settings().global.enable)) return;
    std::time_t since = static_cast<std::time_t>(holder.since);
    std::tm tm{};
    ::localtime_r(&since, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    Check c("hvk", "state_lock");
    c.severity = SEVERITY_CRITICAL;
    c.alert = ALERT_NEW;
    c.pager = true;
    c.add_message("pass skipped: state lock held by pid " + holder.pid + " since " + when);
    if (arg_flag("cron") || arg_flag("report")) {
        send_metrology(c);
        send_metrology_batch();
    }
    if ((arg_flag("cron") || arg_flag("pager_enable")) && first_notice_of(lock_path, holder)) {
        Report report;
        report.add_check(std::move(c));
        send_real(report, true);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace hvk;
    std::vector<std::string> words(argv + 1, argv + argc);
    ARGS = parse_arguments(words);

    if (arg_flag("version")) {
        out(VERSION);
        return 0;
    }
    if (arg_flag("template")) {
        display_template();
        return 0;
    }
    if (!arg_text("doc").empty()) {
        display_doc(arg_text("doc"));
        return 0;
    }
    std::vector<std::string> invalid = get_invalid_modules_in_args();
    if (!invalid.empty()) {
        std::string names;
        for (size_t i = 0; i < invalid.size(); ++i) names += (i ? "," : "") + invalid[i];
        // frozen: see COMPATIBILITY.md
        out("ERR - Unknow module(s)  : " + names);
        return 0;
    }

    CONF = load_conf();
    load_settings();
    if (arg_flag("cron")) {
        int offset = get_startoffset();
        if (offset > 0) ::sleep(static_cast<unsigned>(offset));
    }

    // Passes that save state run one at a time, from before the state is
    // read until after it is written; hand runs that save nothing take no lock.
    if (arg_flag("cron") || arg_flag("persist")) {
        LockHolder holder;
        const std::string lock = home_path("persist.lock");
        if (take_state_lock(lock, std::chrono::seconds(STATE_LOCK_WAIT), &holder) == StateLock::busy) {
            report_stuck_lock(lock, holder);
            return 0;
        }
    }
    static Persist persist(default_persist_file());
    PERSIST = &persist;
    if (arg_flag("nopersist")) persist.clear();

    // The standing of every check as the last passes left it: nothing runs,
    // nothing is fetched or sent.
    if (arg_flag("status")) {
        print_status();
        return 0;
    }
    load_conf_remote(CONF);
    load_settings();

    // A configuration test runs whatever the global switch says: a file
    // whose switch is misspelt is exactly what it must report.
    if (arg_flag("checkconfig")) return check_config();
    // Passes only: the exits below report on what they were asked themselves.
    if (!arg_flag("pager_test") && !arg_flag("listmodules")) log_config_problems();
    if (!is_timeswitch_on(settings().global.enable)) {
        logit("HVK globally disabled by conf");
        return 0;
    }
    if (arg_flag("pager_test")) {
        send_test();
        return 0;
    }
    if (arg_flag("listmodules")) {
        out("Available modules: ");
        for (const auto& [name, entry] : GLOBAL_MODULE_MAP) out("  -  " + name);
        return 0;
    }

    Report report;
    report.print_header();
    arm_time_limit();

    std::vector<CheckName> todo;
    for (const auto& [module, entry] : GLOBAL_MODULE_MAP) {
        // A module section that is null or not a map holds no checks.
        const json section = schema::section(CONF, module);
        for (auto it = section.begin(); it != section.end(); ++it) todo.push_back({module, it.key()});
    }
    ChecksRun run = perform_checks(todo);
    for (Check& c : run.finished) report.add_check(std::move(c));
    const bool stop = run.stopped;

    if (!arg_text("check").empty() && !stop && !check_name_exists(arg_text("check")))
        out("No check named " + arg_text("check") + " in the selected modules.");
    report.print_line_summary();
    if (arg_flag("cron") || arg_flag("report")) send_metrology_batch();
    if (arg_flag("cron") || arg_flag("pager_enable")) send_real(report);

    persist.set_key("hvk_last_run", static_cast<long long>(std::time(nullptr)));
    persist.save();
    // Nothing more is saved: the next pass may start even if a check stuck
    // in the kernel keeps this process from ending.
    release_state_lock();
    // A check abandoned past its time limit may still hold a thread.
    end_process(0);
}
