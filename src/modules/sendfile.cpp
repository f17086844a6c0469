// The records of a JSON file (an array of flat objects) as raw data events.
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>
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

// Builds the raw data events straight from the parser's events, one record
// at a time: a file of records runs to tens of thousands of them, and a tree
// of the whole file would be built only to be taken apart again. Metrology
// sends every event as a flat map: a nested member goes out as its JSON text,
// and an element that is no object at all is left out. As with the whole
// tree, an integer too large for 64 bits keeps its digits as a text, and a
// key given twice in a record keeps its first place and its last value.
class EventBuilder {
public:
    explicit EventBuilder(json& events) : events_(events) {}

    bool null() { return value(json()); }
    bool boolean(bool b) { return value(json(b)); }
    bool number_integer(json::number_integer_t n) { return value(json(n)); }
    bool number_unsigned(json::number_unsigned_t n) { return value(json(n)); }
    bool number_float(json::number_float_t d, const json::string_t& text) {
        if (nested_) return nested_number_float(d, text);
        if (text.find_first_of(".eE") == std::string::npos) return value(json(text));
        return value(json(d));
    }
    bool string(json::string_t& s) {
        if (nested_) return nested_->string(s);
        return value(json(std::move(s)));
    }
    bool binary(json::binary_t& b) {
        if (nested_) return nested_->binary(b);
        return value(json::binary(std::move(b)));
    }
    bool key(json::string_t& k) {
        if (nested_) return nested_->key(k);
        if (depth_ == 2) key_ = std::move(k);
        return true;
    }
    bool start_object(std::size_t n) {
        if (depth_ == 1 && !skip_) {
            record_ = json::object();
            // Records of one file mostly share their keys: room for as many
            // members as the last one had saves growing (and copying) each.
            record_.get_ref<json::object_t&>().reserve(last_size_);
            depth_ = 2;
            return true;
        }
        return start_structure(n, true);
    }
    bool end_object() { return end_structure(true); }
    bool start_array(std::size_t n) {
        if (depth_ == 0 && !skip_ && !top_seen_) {
            top_seen_ = true;
            depth_ = 1;
            return true;
        }
        return start_structure(n, false);
    }
    bool end_array() { return end_structure(false); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { throw e; }

    bool not_an_array() const { return !top_seen_ || top_other_; }
    const std::vector<size_t>& left_out() const { return left_out_; }

private:
    // A scalar: a member of a record, a record that is no object, or the
    // whole document when it is no array.
    bool value(json v) {
        if (nested_) return nested_value(std::move(v));
        if (skip_) return true;
        if (depth_ == 2) {
            member(std::move(v));
        } else if (depth_ == 1) {
            left_out_.push_back(position_++);
        } else {
            top_other_ = true;
        }
        return true;
    }
    // A repeated key keeps its first place and takes the last value, as in a tree.
    void member(json v) {
        auto& members = record_.get_ref<json::object_t&>();
        for (auto& m : members) {
            if (m.first == key_) {
                m.second = std::move(v);
                return;
            }
        }
        members.emplace_back(std::move(key_), std::move(v));
    }
    bool nested_value(json v) {
        switch (v.type()) {
            case json::value_t::null: return nested_->null();
            case json::value_t::boolean: return nested_->boolean(v.get<bool>());
            case json::value_t::number_integer: return nested_->number_integer(v.get<json::number_integer_t>());
            case json::value_t::number_unsigned: return nested_->number_unsigned(v.get<json::number_unsigned_t>());
            case json::value_t::number_float: return nested_->number_float(v.get<double>(), "");
            case json::value_t::string: return nested_->string(v.get_ref<json::string_t&>());
            case json::value_t::binary: return nested_->binary(v.get_binary());
            default: return true;
        }
    }
    bool nested_number_float(json::number_float_t d, const json::string_t& text) {
        if (text.find_first_of(".eE") == std::string::npos) {
            json::string_t digits = text;
            return nested_->string(digits);
        }
        return nested_->number_float(d, text);
    }
    bool start_structure(std::size_t n, bool object) {
        if (depth_ == 2 && !nested_) {
            // A nested member: its own small tree, then its text.
            nested_tree_ = json();
            nested_ = std::make_unique<nlohmann::detail::json_sax_dom_parser<json>>(nested_tree_, true);
        }
        if (nested_) {
            ++nested_depth_;
            return object ? nested_->start_object(n) : nested_->start_array(n);
        }
        // An array or object standing for a record, or inside a document
        // that is no array: only its end matters.
        if (depth_ == 1 && skip_ == 0) left_out_.push_back(position_++);
        if (depth_ == 0 && skip_ == 0) top_other_ = true;
        ++skip_;
        return true;
    }
    bool end_structure(bool object) {
        if (nested_) {
            bool ok = object ? nested_->end_object() : nested_->end_array();
            if (--nested_depth_ == 0) {
                nested_.reset();
                member(json(dump_compact(nested_tree_)));
                nested_tree_ = json();
            }
            return ok;
        }
        if (skip_) {
            --skip_;
            return true;
        }
        if (depth_ == 2) {
            last_size_ = record_.size();
            events_.push_back(std::move(record_));
            record_ = json();
            ++position_;
            depth_ = 1;
        } else if (depth_ == 1) {
            depth_ = 0;
        }
        return true;
    }

    json& events_;
    int depth_ = 0;  // 0: outside the array; 1: in the array; 2: in a record
    bool top_seen_ = false;
    bool top_other_ = false;
    size_t skip_ = 0;  // depth inside a structure that is left out
    size_t position_ = 0;
    size_t last_size_ = 0;
    std::vector<size_t> left_out_;
    json record_;
    json::string_t key_;
    json nested_tree_;
    size_t nested_depth_ = 0;
    std::unique_ptr<nlohmann::detail::json_sax_dom_parser<json>> nested_;
};

Check& check(Check& c) {
    const std::string jsonfile = schema::text(KEYS, c.conf, "jsonfile");

    std::string text;
    read_text(jsonfile, text);
    json events = json::array();
    try {
        EventBuilder builder(events);
        json::sax_parse(text, &builder);
        if (builder.not_an_array()) {
            events = json::array();
            debug("sendfile - " + jsonfile + " holds no JSON array");
        } else {
            for (size_t position : builder.left_out())
                debug("sendfile - record " + std::to_string(position) + " is not an object, left out");
        }
    } catch (const json::exception& e) {
        events = json::array();
        debug(std::string("sendfile - couldn't decode data - ") + e.what());
    }
    text = std::string();  // the file's text is not needed past here
    c.multievent = std::move(events);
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
