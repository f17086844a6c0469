#include <chrono>

#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/proc.hpp"
#include "core/value.hpp"

namespace hvk::modules::cpu {

// The keys of a cpu check.
const schema::Table KEYS{"cpu", {
    {"threshold", schema::Kind::number, 101},
}};

// Long enough to smooth out a burst, short enough for the cron minute.
constexpr std::chrono::milliseconds CPU_INTERVAL{2000};

Check& check(Check& c) {
    json threshold = schema::number(KEYS, c.conf, "threshold");
    const std::string root = platform::proc_root();

    long long cpus = platform::cpu_count(root);
    c.add_item(CheckItem("cpu_count", cpus, "Available CPUs"));

    double percent = platform::cpu_percent(root, CPU_INTERVAL);
    c.add_item(CheckItem("cpu", percent, "CPU Percentage in use", "%"));

    if (percent > *as_number(threshold)) {
        c.severity = SEVERITY_CRITICAL;
        c.add_message("cpu above threshold : " + format_float(percent) + " % > " + to_text(threshold) + " %");
        return c;
    }
    // frozen: see COMPATIBILITY.md
    c.add_message("cpu usage : " + format_float(percent) + " %  - host with " + std::to_string(cpus) + " cpus");
    return c;
}

void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module cpu : CPU use in percent, measured over 2 seconds
# ------------------------------------------------------------------
# conf.yml
cpu:
  mycpu:
    threshold: 90                 # percent of CPU in use above which the check fails ; default 101 (never fails)
    #severity_max: warning        # common options : hvk --doc module

# output
key                  mygroup.dev.vm1.cpu.mycpu
module               cpu
check                mycpu
message              cpu usage : 12.5 %  - host with 4 cpus
cpu_count            4 - Available CPUs
cpu                  12.5 %  - CPU Percentage in use)HVK");
}

}  // namespace hvk::modules::cpu
