#include "core/error.hpp"
#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/regex.hpp"
#include "platform/spawn.hpp"
#include "core/value.hpp"

namespace hvk::modules::ping {

// The keys of a ping check.
const schema::Table KEYS{"ping", {
    {"host", schema::Kind::text, nullptr, schema::MANDATORY},
}};

// "-W2" bounds the wait for the answer; name resolution is not covered by it,
// so the child is killed if it is still running after this.
inline constexpr int PING_COMMAND_TIMEOUT_MS = 15000;

Check& check(Check& c) {
    std::string host = to_text(schema::required(KEYS, c.conf, "host"));
    c.add_item(CheckItem("ping", host, "", "", false));

    // The command would read such a host as one of its options.
    if (!host.empty() && host[0] == '-') throw Error("host " + host + " refused : it begins with \"-\"");

    platform::SpawnResult r = platform::spawn_capture({"ping", "-c", "1", "-W2", host}, PING_COMMAND_TIMEOUT_MS, false);
    if (!r.started) throw Error("cannot run ping : " + r.error);
    if (r.timed_out || r.exit_code != 0) {
        c.severity = SEVERITY_CRITICAL;
        c.add_message("ping " + host + " not responding");
        return c;
    }

    static const platform::Regex rtt_re(R"(time=(\d+\S+))");
    static const platform::Regex ip_re(R"(\((.*?)\))");
    auto rtt = rtt_re.search_groups(r.output);
    auto ip = ip_re.search_groups(r.output);
    if (!rtt || !ip) {
        std::string shown = r.output.substr(0, 200);
        for (char& ch : shown)
            if (ch == '\n' || ch == '\r') ch = ' ';
        throw Error("cannot read the ping output : " + shown);
    }

    c.add_item(CheckItem("ping_rtt", (*rtt)[1], "", "ms"));
    c.add_item(CheckItem("ping_ip", (*ip)[1]));
    c.add_message("host " + host + " - ip " + (*ip)[1] + " - rtt " + (*rtt)[1] + " ms");
    return c;
}

void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module ping : one ICMP echo request (ping -c 1 -W2)
# ------------------------------------------------------------------
# conf.yml
ping:
  gateway:
    host: 192.0.2.1             # host name or address to ping (mandatory)

# output
key                  mygroup.dev.vm1.ping.gateway
module               ping
check                gateway
message              host 192.0.2.1 - ip 192.0.2.1 - rtt 0.934 ms
ping                 192.0.2.1
ping_rtt             0.934 ms
ping_ip              192.0.2.1)HVK");
}

}  // namespace hvk::modules::ping
