// One value piped on standard input, sent as one named data point. Only a
// hand run that names this module alone and this check reads the input.
#include "core/error.hpp"
#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/stdin.hpp"
#include "core/value.hpp"

namespace hvk::modules::send {

// The keys of a send check.
const schema::Table KEYS{"send", {
    {"attribute", schema::Kind::text, nullptr, schema::MANDATORY},
    {"unit", schema::Kind::text, ""},
    {"comment", schema::Kind::text, ""},
}};

constexpr int SEND_STDIN_TIMEOUT_MS = 5000;

/// The first line of standard input, trailing white space removed; "" when
/// nothing arrives within 5 s. A line that has begun is read to its end.
std::string get_value() {
    std::string line = platform::read_first_line(SEND_STDIN_TIMEOUT_MS);
    size_t end = line.find_last_not_of(" \t\n\r\v\f");
    return end == std::string::npos ? "" : line.substr(0, end + 1);
}

Check& check(Check& c) {
    if (!c.opt.single_module_run || !c.opt.specific_checkname_run) {
        c.result = "skip";
        c.result_info = "must be run as single check w/ stdin piped command";
        return c;
    }
    schema::required(KEYS, c.conf, "attribute");
    const std::string name = "send_" + schema::text(KEYS, c.conf, "attribute");
    const std::string unit = schema::text(KEYS, c.conf, "unit");
    const std::string comment = schema::text(KEYS, c.conf, "comment");

    const std::string value = get_value();
    c.add_item(CheckItem(name, value, comment, unit));
    c.add_message(name + " = " + value + " - (unit = " + unit + " - " + comment + ")");
    return c;
}

void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module send : one value piped on standard input
# ------------------------------------------------------------------
# command line : name the module send alone and the check with --check
#   echo "42" | hvk send --check mysend --report
#   df --output=pcent /data | tail -1 | hvk send --check data_used --report
# only the first line is read ; nothing piped : the value is empty after 5 seconds
# input that starts within the 5 seconds is read to the end of its first line
# any other run (cron, other modules, no --check) skips the check

# conf.yml
send:
  mysend:
    attribute: token1             # the data point is named send_ATTRIBUTE (mandatory)
    unit: no_unit                 # unit of the value
    comment: a comment            # description of the value

# output
key                  mygroup.dev.vm1.send.mysend
module               send
check                mysend
message              send_token1 = 42 - (unit = no_unit - a comment)
send_token1          42 no_unit  - a comment)HVK");
}

}  // namespace hvk::modules::send
