/*
 * Reads the CPU count and the 1, 5 and 15-minute load averages from one proc root, and reports
 * them as items. The check fails on the first average that is strictly above its per-CPU threshold
 * times the CPU count. The thresholds come from the key table, with defaults 6, 4 and 2, and are
 * read once at the start of each check.
 */
#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/proc.hpp"
#include "core/value.hpp"

namespace hvk::modules::load {

// The keys of a load check.
const schema::Table KEYS{"load", {
    {"threshold1", schema::Kind::number, 6},
    {"threshold5", schema::Kind::number, 4},
    {"threshold15", schema::Kind::number, 2},
}};

namespace {

// Thresholds are per CPU, so one configuration fits hosts of every size.
bool is_above_threshold(double average, const json& threshold, long long cpus) {
    // The limit scales with the host: with 4 CPUs and a threshold of 2 the limit is 8, so 8.0
    // passes and 8.01 fails.
    return average > static_cast<double>(cpus) * *as_number(threshold);
}

}  // namespace

Check& check(Check& c) {
    json threshold1 = schema::number(KEYS, c.conf, "threshold1");
    json threshold5 = schema::number(KEYS, c.conf, "threshold5");
    json threshold15 = schema::number(KEYS, c.conf, "threshold15");
    // The root is read once, so the CPU count and the averages come from the same tree.
    const std::string root = platform::proc_root();

    // Every figure is added as an item before any test, so a failed check still carries all four.
    long long cpus = platform::cpu_count(root);
    c.add_item(CheckItem("load_cpu", cpus, "available CPUs"));
    platform::LoadAverages load = platform::load_averages(root);
    c.add_item(CheckItem("load1", load.load1, "CPU Load Average, one minute"));
    c.add_item(CheckItem("load5", load.load5, "CPU Load Average, 5 minutes"));
    c.add_item(CheckItem("load15", load.load15, "CPU Load Average, 15 minutes"));

    // The longest average first: a lasting overload says more than a spike.
    struct Test {
        const char* label;
        double average;
        // A reference to the json locals above, which outlive the tests array built from them.
        const json& threshold;
    };
    const Test tests[] = {{"load-15", load.load15, threshold15},
                          {"load-5", load.load5, threshold5},
                          {"load-1", load.load1, threshold1}};
    // The loop returns at the first average over its limit, so a check carries at most one failure
    // message, naming the longest window that fails.
    for (const auto& t : tests) {
        if (!is_above_threshold(t.average, t.threshold, cpus)) continue;
        c.severity = SEVERITY_CRITICAL;
        c.add_message(std::string(t.label) + "/cpu is above threshold : " + format_float(t.average) + " > " +
                      to_text(t.threshold) + " x " + std::to_string(cpus) + " CPUs");
        return c;
    }
    // This message is reached only when no test failed.
    c.add_message("load 1/5/15 min : " + format_float(load.load1) + "  " + format_float(load.load5) + "  " +
                  format_float(load.load15) + " (" + std::to_string(cpus) + " cpus)");
    return c;
}

void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module load : load averages per CPU
# ------------------------------------------------------------------
# conf.yml
load:
  myload:
    threshold1: 6                 # 1-minute load average per CPU above which the check fails ; default 6
    threshold5: 4                 # 5-minute load average per CPU ; default 4
    threshold15: 2                # 15-minute load average per CPU ; default 2
    #severity_max: warning        # common options : hvk --doc module

# the 15-minute average is tested first, then the 5-minute one, then the 1-minute one:
# load-15/cpu is above threshold : 8.01 > 2 x 4 CPUs

# output
key                  mygroup.dev.vm1.load.myload
module               load
check                myload
message              load 1/5/15 min : 0.52  0.61  0.58 (4 cpus)
load_cpu             4 - available CPUs
load1                0.52 - CPU Load Average, one minute
load5                0.61 - CPU Load Average, 5 minutes
load15               0.58 - CPU Load Average, 15 minutes)HVK");
}

}  // namespace hvk::modules::load
