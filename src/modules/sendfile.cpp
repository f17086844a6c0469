// The records of a JSON file (an array of flat objects) as raw data events.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/fs.hpp"
#include "core/value.hpp"

namespace hvk::modules::sendfile {

// The keys of a sendfile check.
const schema::Table KEYS{"sendfile", {
    {"jsonfile", schema::Kind::text, ""},
}};

// The largest file of records read: tens of megabytes are usual; a mistaken
// path (a device, a log) must not fill the memory.
constexpr std::uint64_t SENDFILE_MAX_BYTES = 256u << 20;

// Read without waiting on a FIFO, regular files only; as root, a link that
// another user planted is not followed, and the log says why.
static bool read_text(const std::string& path, std::string& text) {
    text.clear();
    if (path.empty()) {
        debug("sendfile - couldn't read file  - no file name");
        return false;
    }
    try {
        text = platform::read_regular(path, SENDFILE_MAX_BYTES);
        return true;
    } catch (const platform::FileError& e) {
        if (!platform::link_refusal(path).empty()) logit("sendfile - " + std::string(e.what()));
        debug("sendfile - couldn't read file " + path + " - " + e.reason);
        return false;
    }
}

// Metrology sends every event as a flat map: a nested member goes out as its
// JSON text, and an element that is no object at all is left out.
static json flat_events(json records) {
    json events = json::array();
    size_t position = 0;
    for (auto& record : records) {
        if (!record.is_object()) {
            debug("sendfile - record " + std::to_string(position) + " is not an object, left out");
        } else {
            for (auto& [key, value] : record.items())
                if (value.is_structured()) value = dump_compact(value);
            events.push_back(std::move(record));
        }
        ++position;
    }
    return events;
}

Check& check(Check& c) {
    const std::string jsonfile = schema::text(KEYS, c.conf, "jsonfile");

    std::string text;
    read_text(jsonfile, text);
    json records = json::array();
    try {
        // The records pass unchanged: an integer of any size keeps its digits.
        json parsed = parse_json_keeping_digits(text);
        if (parsed.is_array())
            records = std::move(parsed);
        else
            debug("sendfile - " + jsonfile + " holds no JSON array");
    } catch (const json::exception& e) {
        debug(std::string("sendfile - couldn't decode data - ") + e.what());
    }
    c.multievent = flat_events(std::move(records));
    const long long count = static_cast<long long>(c.multievent.size());

    c.add_item(CheckItem("sendfile_name", jsonfile, "", "", false));
    c.add_item(CheckItem("sendfile_lines", count));
    c.add_message(jsonfile + " - " + std::to_string(count) + " lines/events");
    return c;
}

void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module sendfile : records of a JSON file sent to metrology as raw data events
# ------------------------------------------------------------------
# /opt/hvk/demo.json : one array of flat records, written by another program
# [
#   {"user": "alice", "logins": 3},
#   {"user": "bob", "logins": 5},
#   {"user": "carol", "logins": 1}
# ]

# conf.yml
sendfile:
  demo:
    jsonfile: /opt/hvk/demo.json  # path of the JSON file ; missing or invalid : 0 lines/events

# output
key                  mygroup.dev.vm1.sendfile.demo
module               sendfile
check                demo
message              /opt/hvk/demo.json - 3 lines/events
sendfile_name        /opt/hvk/demo.json
sendfile_lines       3

# metrology (--cron or --report) : the check above as one event (its fields named as in hvk --doc global),
# then one raw data event per record ; its fields are named RAWDATA_PREFIX_CHECK_FIELD
# (rawdata_prefix of the server, default raw_ : raw__demo_user). Raw data event 0 with rawdata_prefix raw :
raw_id               0
short_message        demo ; user=alice ; logins=3
raw_demo_user        alice
raw_demo_logins      3)HVK");
}

}  // namespace hvk::modules::sendfile
