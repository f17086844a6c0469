/*
 * Reads the host's memory figures from the proc root and reports the used share, used, available
 * and total bytes as items. The check fails when the used share is strictly above the threshold.
 * The default threshold of 101 is above any share up to 100, so a check with no threshold only
 * reports.
 */
#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/proc.hpp"
#include "core/value.hpp"

namespace hvk::modules::memory {

// The keys of a memory check.
const schema::Table KEYS{"memory", {
    {"threshold", schema::Kind::number, 101},
}};

Check& check(Check& c) {
    // The threshold is read once per check; the default applies when the key is absent.
    json threshold = schema::number(KEYS, c.conf, "threshold");

    platform::MemoryFigures mem = platform::memory_figures(platform::proc_root());
    // The items go in before the test, so a critical check still carries every figure.
    c.add_item(CheckItem("memory_percent", mem.percent, "Memory used (percent)", "%"));
    c.add_item(CheckItem("memory_used", mem.used, "Memory used (bytes)", "bytes"));
    c.add_item(CheckItem("memory_available", mem.available, "Memory available (bytes)", "bytes"));
    c.add_item(CheckItem("memory_total", mem.total, "Memory total (bytes)", "bytes"));

    // Strictly above: with threshold 90, a share of 90.0 passes and 90.1 is critical.
    if (mem.percent > *as_number(threshold)) {
        c.severity = SEVERITY_CRITICAL;
        c.add_message("memory above threshold : " + format_float(mem.percent) + " % > " + to_text(threshold) +
                      " %");
        return c;
    }
    // The passing message repeats the byte figures in human-readable form.
    c.add_message("mem used " + format_float(mem.percent) + " % - used " + fmt_bytes(mem.used) + " - avail " +
                  fmt_bytes(mem.available) + " - total " + fmt_bytes(mem.total));
    return c;
}

void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module memory : memory in use
# ------------------------------------------------------------------
# conf.yml
memory:
  mymemory:
    threshold: 90                 # percent of memory in use above which the check fails ; default 101 (never fails)

# output
key                  mygroup.dev.vm1.memory.mymemory
module               memory
check                mymemory
message              mem used 19.2 % - used 2.3 GB - avail 13.5 GB - total 16.7 GB
memory_percent       19.2 %  - Memory used (percent)
memory_used          2312345600 bytes  [2.3 GB] - Memory used (bytes)
memory_available     13512345600 bytes  [13.5 GB] - Memory available (bytes)
memory_total         16723456000 bytes  [16.7 GB] - Memory total (bytes))HVK");
}

}  // namespace hvk::modules::memory
