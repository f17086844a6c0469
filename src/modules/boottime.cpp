#include <ctime>

#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/proc.hpp"
#include "core/value.hpp"

namespace hvk::modules::boottime {

// The keys of a boottime check.
const schema::Table KEYS{"boottime", {
    {"threshold", schema::Kind::number, 180},
}};

Check& check(Check& c) {
    json threshold = schema::number(KEYS, c.conf, "threshold");

    long long seconds = static_cast<long long>(std::time(nullptr)) - platform::boot_time(platform::proc_root());
    long long days = seconds / 86400;

    CheckItem uptime("boottime_seconds", seconds, "Seconds since last reboot", "seconds");
    std::string uptime_text = uptime.human();
    c.add_item(std::move(uptime));
    c.add_item(CheckItem("boottime_days", days, "Days since last reboot", "days"));

    if (days > *as_number(threshold)) {
        c.severity = SEVERITY_CRITICAL;
        c.add_message("boottime above threshold : " + std::to_string(days) + " days > " + to_text(threshold) +
                      " days");
        return c;
    }
    c.add_message("boot : " + std::to_string(days) + " days since last reboot - " + uptime_text + " sec.");
    return c;
}

void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module boottime : time since the last reboot
# ------------------------------------------------------------------
# conf.yml
boottime:
  boot:
    threshold: 180                # days since the last reboot above which the check fails ; default 180

# output
key                  mygroup.dev.vm1.boottime.boot
module               boottime
check                boot
message              boot : 7 days since last reboot - 7 days, 3:07:54 sec.
boottime_seconds     616074 seconds  [7 days, 3:07:54] - Seconds since last reboot
boottime_days        7 days  - Days since last reboot)HVK");
}

}  // namespace hvk::modules::boottime
