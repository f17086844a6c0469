/*
 * Reports swap usage read by platform::swap_figures under the proc root as three data points:
 * percent, used bytes and total bytes. The check turns critical when the percent exceeds the
 * threshold key. Otherwise the message shows the percent and byte sizes.
 */
#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/proc.hpp"
#include "core/value.hpp"

namespace hvk::modules::swap {

// The keys of a swap check.
const schema::Table KEYS{"swap", {
    {"threshold", schema::Kind::number, 101},
}};

Check& check(Check& c) {
    // The default of 101 lets every percent up to 100 pass.
    json threshold = schema::number(KEYS, c.conf, "threshold");

    platform::SwapFigures swap = platform::swap_figures(platform::proc_root());
    c.add_item(CheckItem("swap_percent", swap.percent, "Swap used (percent)", "%"));
    c.add_item(CheckItem("swap_used", swap.used, "Swap used (bytes)", "bytes"));
    c.add_item(CheckItem("swap_total", swap.total, "Swap total (bytes)", "bytes"));

    // The comparison is strict: with threshold 50 the check passes at 50 % and fails at 50.1 %.
    // The message shows the threshold as configured.
    if (swap.percent > *as_number(threshold)) {
        c.severity = SEVERITY_CRITICAL;
        c.add_message("swap above threshold : " + format_float(swap.percent) + " % > " + to_text(threshold) +
                      " %");
        return c;
    }
    c.add_message("swap used: " + format_float(swap.percent) + " % /  " + fmt_bytes(swap.used) + " - total " +
                  fmt_bytes(swap.total));
    return c;
}

void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module swap : swap in use
# ------------------------------------------------------------------
# conf.yml
swap:
  myswap:
    threshold: 50                 # percent of swap in use above which the check fails ; default 101 (never fails)

# output
key                  mygroup.dev.vm1.swap.myswap
module               swap
check                myswap
message              swap used: 1.5 % /  31.5 MB - total 2.1 GB
swap_percent         1.5 %  - Swap used (percent)
swap_used            31457280 bytes  [31.5 MB] - Swap used (bytes)
swap_total           2147479552 bytes  [2.1 GB] - Swap total (bytes))HVK");
}

}  // namespace hvk::modules::swap
