// disk: space of the file system that holds a path, against a used-share limit.
#include <functional>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/fs.hpp"
#include "core/value.hpp"

namespace hvk::modules::disk {

// The keys of a disk check.
const schema::Table KEYS{"disk", {
    {"path", schema::Kind::text, nullptr, schema::MANDATORY},
    {"alert", schema::Kind::number, nullptr, schema::MANDATORY},
}};

/// The check with the space figures taken from read(path); check() reads the host.
Check& check_with(Check& c, const std::function<platform::SpaceFigures(const std::string&)>& read) {
    const json path = schema::required(KEYS, c.conf, "path");
    const json alert_value = schema::required(KEYS, c.conf, "alert");
    // A number is accepted as a path and turned into text by to_text. Any other kind stops the
    // check with an Error before the host is read.
    if (!path.is_string() && !path.is_number()) throw Error("key path : " + to_text(path) + " is not a text");
    // A whole number, as int() takes it: 80.9 counts as 80, the text "80" as 80.
    auto alert = alert_value.is_boolean() ? std::nullopt : as_integer(alert_value);
    // alert is empty for a flag, which is refused before as_integer so that true cannot count as
    // 1, and for a value that as_integer rejects. Both cases stop the check here.
    if (!alert) throw Error("key alert : " + to_text(alert_value) + " is not a whole number");
    const std::string where = to_text(path);
    // The figures are read once, so every item and the message describe the same sample.
    const platform::SpaceFigures s = read(where);

    // The path item keeps the value as configured, so a numeric path stays a number here.
    c.add_item(CheckItem("disk", path, "Path", "", false));
    CheckItem total("disk_total", s.total, "Total (Bytes)", "bytes");
    CheckItem used("disk_used", s.used, "Used (Bytes)", "bytes");
    CheckItem free("disk_free", s.free, "Free (Bytes)", "bytes");
    // The human-readable forms are taken before the items are moved into the check, because total,
    // used and free cannot be read after std::move.
    const std::string human_total = total.human(), human_used = used.human(), human_free = free.human();
    c.add_item(std::move(total));
    c.add_item(std::move(used));
    c.add_item(std::move(free));

    const std::string percent = format_float(s.percent);
    // Strictly above: with alert 90, a share of 90.0 % passes and 90.1 % is critical. The test
    // uses the raw share, not the formatted text.
    if (s.percent > static_cast<double>(*alert)) {
        c.severity = SEVERITY_CRITICAL;
        c.add_message("disk " + where + " - critical capacity (" + percent + " %)");
    } else {
        // The passing message carries every figure; the critical one carries only the share.
        c.add_message("disk " + where + " - used: " + percent + " % - used: " + human_used + " - free: " +
                      human_free + " - total: " + human_total + " ");
    }
    // Last, so that a failed check carries every figure too.
    c.add_item(CheckItem("disk_percent", s.percent, "Used (percent)", "%"));
    return c;
}

// Reads the real host through platform::disk_space.
Check& check(Check& c) { return check_with(c, platform::disk_space); }

void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module disk : space of a file system
# ------------------------------------------------------------------
# conf.yml
disk:
  root:
    path: /                       # any path of the file system to watch, usually its mount point (mandatory)
    alert: 90                     # used share in percent above which the check fails, whole number (mandatory)
  data:
    path: /data
    alert: 80

# output
key                  mygroup.dev.vm1.disk.data
module               disk
check                data
message              disk /data - used: 61.5 % - used: 2.3 TB - free: 1.4 TB - total: 3.9 TB
disk                 /data - Path
disk_total           3912345678848 bytes  [3.9 TB] - Total (Bytes)
disk_used            2312345678848 bytes  [2.3 TB] - Used (Bytes)
disk_free            1445678901248 bytes  [1.4 TB] - Free (Bytes)
disk_percent         61.5 %  - Used (percent))HVK");
}

}  // namespace hvk::modules::disk
