/*
 * Report gathers a pass's finished checks, keeping the most severe level among them and whether
 * any asked for a pager. The header prints the version, group, node and configuration file, or
 * only a start line when the cron flag is set. The summary line counts checks at severities 1 to
 * 4, counts any other severity as OK, and leads with the pass's overall severity in colour.
 */
#include "engine/report.hpp"

#include "config/settings.hpp"
#include "core/logger.hpp"
#include "core/value.hpp"

namespace hvk {

void Report::add_check(Check c) {
    // A smaller number is more severe, so keeping the minimum keeps the worst.
    if (c.severity < severity) severity = c.severity;
    if (c.pager) pager = true;
    checks.push_back(std::move(c));
}

void Report::print_header() const {
    const std::string rule(60, '-');
    out(rule);
    if (arg_flag("cron")) {
        logit("Starting ...");
        out("");
        return;
    }
    const GlobalSettings& global = settings().global;
    out(VERSION);
    out(rule);
    out("hvk_group      :  " + global.group);
    out("hvk_node       :  " + global.node);
    out("config file    :  " + global.config_file);
    out("");
}

std::string Report::get_severity_string() const {
    // The summary is all bold; a pass where nothing failed reads NONE, in white.
    const SeverityRow& row = severity_row(severity);
    const bool none = row.level == SEVERITY_NONE;
    return std::string(none ? bcolors::WHITE : row.colour) + bcolors::BOLD + (none ? "NONE" : row.label) + bcolors::ENDC;
}

void Report::print_line_summary() const {
    long total = static_cast<long>(checks.size());
    long by[5] = {0, 0, 0, 0, 0};
    long ok = 0;
    for (const auto& c : checks) {
        if (c.severity >= 1 && c.severity <= 4)
            ++by[c.severity];
        else
            ++ok;
    }
    long nok = total - ok;
    // Integer division truncates: 2 OK of 3 gives 66, and an empty report reads 100.
    long percent = total == 0 ? 100 : 100 * ok / total;
    out("");
    // frozen: see COMPATIBILITY.md
    logit("SEVERITY=" + get_severity_string() + " - " + std::to_string(ok) + "/" + std::to_string(total) +
          " OK (" + std::to_string(percent) + " %) - " + std::to_string(nok) + " NOK : " +
          std::to_string(by[1]) + " criticial - " + std::to_string(by[2]) + " error - " +
          std::to_string(by[3]) + " warning - " + std::to_string(by[4]) + " notice.");
    out("");
}

}  // namespace hvk
