// The records of a JSON file (an array of flat objects) as raw data events.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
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
    explicit EventBuilder(MultiEvent& events) : events_(events) {}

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
            places_.clear();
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
    // Past a few members the places are looked up in an index, so that a
    // record of many keys is not read in quadratic time.
    void member(json v) {
        auto& members = record_.get_ref<json::object_t&>();
        if (members.size() < INDEX_FROM) {
            for (auto& m : members) {
                if (m.first == key_) {
                    m.second = std::move(v);
                    return;
                }
            }
        } else {
            if (places_.empty())
                for (auto m = members.begin(); m != members.end(); ++m) places_.emplace(m->first, m - members.begin());
            if (auto it = places_.find(key_); it != places_.end()) {
                (members.begin() + it->second)->second = std::move(v);
                return;
            }
            places_.emplace(key_, members.size());
        }
        members.emplace_back(std::move(key_), std::move(v));
    }
    static constexpr size_t INDEX_FROM = 16;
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
            events_.push_back(record_);
            record_ = json();
            ++position_;
            depth_ = 1;
        } else if (depth_ == 1) {
            depth_ = 0;
        }
        return true;
    }

    MultiEvent& events_;
    int depth_ = 0;  // 0: outside the array; 1: in the array; 2: in a record
    bool top_seen_ = false;
    bool top_other_ = false;
    size_t skip_ = 0;  // depth inside a structure that is left out
    size_t position_ = 0;
    size_t last_size_ = 0;
    std::vector<size_t> left_out_;
    json record_;
    std::unordered_map<std::string, std::ptrdiff_t> places_;  // of the record's keys, once it has many
    json::string_t key_;
    json nested_tree_;
    size_t nested_depth_ = 0;
    std::unique_ptr<nlohmann::detail::json_sax_dom_parser<json>> nested_;
};

// The usual file of records, read directly: an array of objects whose members
// are strings, numbers, true, false or null. It gives exactly the events the
// parser's events give (EventBuilder); on anything else (a nested member, an
// element that is no object, a \u escape, a byte order mark, a number the
// general parser reads otherwise, an error) it gives up and the general path
// reads the file again. nlohmann's lexer costs about 60 instructions a byte,
// and such files run to megabytes.
class FlatRecords {
public:
    FlatRecords(std::string_view text, MultiEvent& events) : p_(text.data()), end_(text.data() + text.size()), events_(events) {}

    bool read() {
        ws();
        if (!take('[')) return false;
        ws();
        if (!take(']')) {
            const char* first = p_;
            for (;;) {
                ws();
                if (!record()) return false;
                if (events_.size() == 1) {
                    // Room for the other records at once, from the first
                    // one's length in the text and in the store: room left
                    // unused is never touched, so it costs no memory.
                    const std::size_t each = static_cast<std::size_t>(p_ - first) + 1;
                    const std::size_t guess =
                        std::min<std::size_t>(static_cast<std::size_t>(end_ - first) / each * 9 / 8 + 16, RESERVE_MAX);
                    events_.reserve(guess, guess * (events_.bytes() + 1));
                }
                ws();
                if (take(']')) break;
                if (!take(',')) return false;
            }
        }
        ws();
        return p_ == end_;
    }

private:
    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool take(char ch) {
        if (p_ < end_ && *p_ == ch) {
            ++p_;
            return true;
        }
        return false;
    }
    bool word(std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
        p_ += w.size();
        return true;
    }

    // A repeated key keeps its first place and takes the last value (the
    // events' own rule).
    bool record() {
        if (!take('{')) return false;
        events_.begin_event();
        ws();
        if (!take('}')) {
            for (;;) {
                ws();
                std::string_view key;
                if (!string(key_, key)) return false;
                ws();
                if (!take(':')) return false;
                ws();
                if (!value(events_.key_id(key))) return false;
                ws();
                if (take('}')) break;
                if (!take(',')) return false;
            }
        }
        events_.end_event();
        return true;
    }

    bool value(std::uint32_t key) {
        using Type = MultiEvent::Type;
        if (p_ == end_) return false;
        switch (*p_) {
            case '"': {
                std::string_view text;
                if (!string(value_, text)) return false;
                events_.add(key, Type::string, text);
                return true;
            }
            case 't': events_.add(key, Type::boolean_true, {}); return word("true");
            case 'f': events_.add(key, Type::boolean_false, {}); return word("false");
            case 'n': events_.add(key, Type::null, {}); return word("null");
            default: return number(key);
        }
    }

    // The bytes a string copies as they stand: printable ASCII but the quote
    // and the backslash.
    static constexpr auto PLAIN = [] {
        std::array<bool, 256> plain{};
        for (int ch = 0x20; ch < 0x80; ++ch) plain[ch] = ch != '"' && ch != '\\';
        return plain;
    }();

    // A string without \u escapes, its bytes valid UTF-8 as the parser wants.
    // Most strings hold nothing to decode: they are read in place (view),
    // others are decoded into out (and view shows it).
    bool string(std::string& out, std::string_view& view) {
        if (!take('"')) return false;
        const char* first = p_;
        while (p_ < end_ && PLAIN[static_cast<unsigned char>(*p_)]) ++p_;
        if (p_ < end_ && *p_ == '"') {
            view = std::string_view(first, static_cast<std::size_t>(p_ - first));
            ++p_;
            return true;
        }
        out.assign(first, static_cast<std::size_t>(p_ - first));
        if (!decode_rest(out)) return false;
        view = out;
        return true;
    }
    bool decode_rest(std::string& out) {
        for (;;) {
            const char* run = p_;
            while (p_ < end_ && PLAIN[static_cast<unsigned char>(*p_)]) ++p_;
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (end_ - p_ < 2) return false;
                char e = p_[1];
                switch (e) {
                    case '"': case '\\': case '/': break;
                    case 'b': e = '\b'; break;
                    case 'f': e = '\f'; break;
                    case 'n': e = '\n'; break;
                    case 'r': e = '\r'; break;
                    case 't': e = '\t'; break;
                    default: return false;  // \u and anything else: the general path
                }
                out.push_back(e);
                p_ += 2;
                continue;
            }
            const std::size_t n = utf8_length();
            if (n == 0) return false;
            out.append(p_, n);
            p_ += n;
        }
    }

    // The length of the well-formed UTF-8 sequence at p_ (RFC 3629), 0 if none.
    std::size_t utf8_length() const {
        const auto* u = reinterpret_cast<const unsigned char*>(p_);
        const std::size_t left = static_cast<std::size_t>(end_ - p_);
        auto in = [&](std::size_t i, unsigned lo, unsigned hi) { return i < left && u[i] >= lo && u[i] <= hi; };
        const unsigned c = u[0];
        if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
        if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
        if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
        if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
        if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
        if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
        if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
        return 0;
    }

    // A number as the parser reads it: an integer that fits 64 bits as one
    // (signed when negative), a larger one as its digits, others as a double.
    bool number(std::uint32_t key) {
        const char* start = p_;
        take('-');
        if (take('0')) {
        } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
            digits();
        } else {
            return false;
        }
        bool integer = true;
        if (take('.')) {
            integer = false;
            if (!digits()) return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        const char* stop = p_;
        if (integer) {
            if (*start == '-') {
                json::number_integer_t n = 0;
                if (std::from_chars(start, stop, n).ec == std::errc()) {
                    events_.add_integer(key, n);
                    return true;
                }
            } else {
                json::number_unsigned_t n = 0;
                if (std::from_chars(start, stop, n).ec == std::errc()) {
                    events_.add_unsigned(key, n);
                    return true;
                }
            }
        }
        // The parser takes a number out of a double's range for an error.
        double d = 0;
        if (std::from_chars(start, stop, d).ec != std::errc()) return false;
        if (integer) events_.add(key, MultiEvent::Type::string, std::string_view(start, static_cast<std::size_t>(stop - start)));
        else events_.add_real(key, d);
        return true;
    }
    bool digits() {
        const char* from = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ > from;
    }

    // At most this many records are reserved from a guess.
    static constexpr std::size_t RESERVE_MAX = 1u << 20;

    const char* p_;
    const char* end_;
    MultiEvent& events_;
    std::string key_, value_;
};

// The two readers of a file's text, apart (for the tests): the direct one,
// false when it gives up (events then unusable), and the general one.
bool read_flat_records(std::string_view text, MultiEvent& events);
void read_any_records(const std::string& text, MultiEvent& events);

// The general path: any JSON text, through the parser's events.
static void read_events(const std::string& jsonfile, const std::string& text, MultiEvent& events) {
    try {
        EventBuilder builder(events);
        json::sax_parse(text, &builder);
        if (builder.not_an_array()) {
            events.clear();
            debug("sendfile - " + jsonfile + " holds no JSON array");
        } else {
            for (size_t position : builder.left_out())
                debug("sendfile - record " + std::to_string(position) + " is not an object, left out");
        }
    } catch (const json::exception& e) {
        events.clear();
        debug(std::string("sendfile - couldn't decode data - ") + e.what());
    }
}

bool read_flat_records(std::string_view text, MultiEvent& events) { return FlatRecords(text, events).read(); }

void read_any_records(const std::string& text, MultiEvent& events) { read_events("", text, events); }

Check& check(Check& c) {
    const std::string jsonfile = schema::text(KEYS, c.conf, "jsonfile");

    std::string text;
    read_text(jsonfile, text);
    MultiEvent& events = c.multievent;
    events.clear();
    if (!FlatRecords(text, events).read()) {
        events.clear();
        read_events(jsonfile, text, events);
    }
    text = std::string();  // the file's text is not needed past here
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
