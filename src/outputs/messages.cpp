#include "outputs/messages.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "core/jsonwriter.hpp"
#include "core/logger.hpp"
#include "core/multievent.hpp"
#include "core/value.hpp"
#include "engine/check.hpp"

namespace hvk {

namespace {


std::string source_of(const Check& c) { return c.group + "." + c.node_env + "." + c.node; }

// Rows shared by GELF and Elasticsearch: version, source, id and identity.
void add_identity(JsonWriter& w, const Check& c, const FieldNames& names) {
    const std::string& prefix = names.prefix;
    w.text(prefix + names.of("hvkversion"), c.version)
        .text(prefix + names.of("source"), source_of(c))
        .text(prefix + names.of("key"), c.get_id())
        .text(prefix + names.of("group"), c.group)
        .text(prefix + names.of("env"), c.node_env)
        .text(prefix + names.of("node"), c.node)
        .text(prefix + names.of("module"), c.module)
        .text(prefix + names.of("check"), c.check);
}

// A raw data event as a flat map (one that is no map carries no fields).
json raw_event(const Check& c, size_t rawid) { return c.multievent.at(rawid); }

std::string raw_field_name(const std::string& rawdata_prefix, const Check& c, const std::string& field) {
    return rawdata_prefix + "_" + c.check + "_" + field;
}

// The line protocol cannot carry a line break, or a backslash before a
// character it escapes (or at the very end), in a name or tag: line breaks
// become blanks and such backslashes slashes, so the line stays valid.
void append_lp_escaped(std::string& out, std::string_view s, bool equals_too) {
    // Most names and values need no escape: they are copied whole.
    size_t plain = 0;
    while (plain < s.size()) {
        char ch = s[plain];
        if (ch == ',' || ch == ' ' || ch == '\\' || ch == '\n' || ch == '\r' || (equals_too && ch == '=')) break;
        ++plain;
    }
    out.append(s.data(), plain);
    for (size_t i = plain; i < s.size(); ++i) {
        char ch = s[i];
        if (ch == '\n' || ch == '\r') ch = ' ';
        bool special = ch == ',' || ch == ' ' || (equals_too && ch == '=');
        if (ch == '\\') {
            char next = i + 1 < s.size() ? s[i + 1] : '\0';
            bool next_special = next == '\0' || next == ',' || next == ' ' || next == '\n' ||
                                next == '\r' || (equals_too && next == '=');
            out.push_back(next_special ? '/' : '\\');
            continue;
        }
        if (special) out.push_back('\\');
        out.push_back(ch);
    }
}

// A line that starts with '#' is a comment, and the protocol has no escape
// for it: a leading '#' of a measurement becomes a slash, as backslashes do.
std::string lp_measurement(std::string_view s) {
    std::string out;
    append_lp_escaped(out, s, false);
    if (!out.empty() && out[0] == '#') out[0] = '/';
    return out;
}

// A string field value cannot carry a line break either (a receiver reads the
// batch line by line): it becomes a blank, as in names and tags.
void append_lp_quoted(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] != '"' && text[i] != '\\' && text[i] != '\n' && text[i] != '\r') ++i;
    if (i == text.size()) {
        // Nothing to escape, the usual case: one copy between the quotes.
        const size_t start = out.size();
        out.resize(start + text.size() + 2);
        char* w = out.data() + start;
        w[0] = '"';
        std::memcpy(w + 1, text.data(), text.size());
        w[text.size() + 1] = '"';
        return;
    }
    out.push_back('"');
    // Plain runs are copied whole; only quotes, backslashes and line breaks stop them.
    size_t from = 0;
    for (; i < text.size(); ++i) {
        char ch = text[i];
        if (ch != '"' && ch != '\\' && ch != '\n' && ch != '\r') continue;
        out.append(text.data() + from, i - from);
        if (ch == '\n' || ch == '\r') {
            out.push_back(' ');
            from = i + 1;
            continue;
        }
        out.push_back('\\');
        from = i;
    }
    out.append(text.data() + from, text.size() - from);
    out.push_back('"');
}

// A text that holds a decimal number goes out as that number, as a number does.
void append_lp_text_value(std::string& out, std::string_view text) {
    if (is_decimal_text(text)) out.append(text);
    else append_lp_quoted(out, text);
}

void append_lp_field_value(std::string& out, const json& v) {
    if (v.is_string()) return append_lp_text_value(out, v.get_ref<const std::string&>());
    if (!append_bare_number(out, v)) append_lp_quoted(out, value_text(v));
}

// ",key=value"; the line protocol has no empty tag key or value, so such a tag is left out.
void add_tag(std::string& line, std::string_view key, std::string_view value) {
    if (key.empty() || value.empty()) return;
    line.push_back(',');
    append_lp_escaped(line, key, true);
    line.push_back('=');
    append_lp_escaped(line, value, true);
}

void add_field(std::string& fields, std::string_view key, const json& value) {
    if (key.empty()) return;
    if (!fields.empty()) fields.push_back(',');
    append_lp_escaped(fields, key, true);
    fields.push_back('=');
    append_lp_field_value(fields, value);
}


double now_unix_ms() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
           1000.0;
}

std::string influxdb_check_tags(const Check& c, const MetrologyServer& server, const FieldNames& names) {
    const std::string& P = names.prefix;
    auto F = [&names](const std::string& key) { return names.of(key); };
    std::string line;
    if (server.single_measurement) {
        line = "hvk";
        add_tag(line, P + F("module"), c.module);
    } else {
        line = lp_measurement(P + c.module);
    }
    add_tag(line, P + F("group"), c.group);
    add_tag(line, P + F("env"), c.node_env);
    add_tag(line, P + F("node"), c.node);
    add_tag(line, P + F("check"), c.check);
    add_tag(line, P + F("key"), c.get_id());
    for (const auto& item : c.checkitems)
        if (!item.datapoint) add_tag(line, P + item.name, value_text(item.value));
    if (server.send_tags)
        for (const auto& item : c.checkitems)
            if (item.name.starts_with("tag_")) add_tag(line, P + item.name, value_text(item.value));
    add_tag(line, F("state"), get_alert_label(c.alert));
    add_tag(line, F("severity"), get_severity_label(c.severity));
    return line;
}

std::string influxdb_line_time(const std::string& time_format) {
    return time_format.empty() ? std::string() : influxdb_timestamp(time_format, now_unix_ms());
}

}  // namespace

// ---------------------------------------------------------------------------
// GELF

std::string build_gelf_message(const Check& c, std::optional<size_t> rawid, const MetrologyServer& server) {
    const FieldNames& names = rawid ? server.raw.names : server.names;
    const std::string& prefix = names.prefix;
    JsonWriter w;
    w.text("version", "1.1").text("host", source_of(c));
    add_identity(w, c, names);
    if (!rawid) {
        std::string m = c.module + " - " + c.get_message_as_str();
        w.text("short_message", m);
        if (!prefix.empty()) w.text(prefix + names.of("message"), m);
        for (const auto& item : c.checkitems) {
            if (debug2_enabled()) debug2("Build gelf data : ", item.name, value_text(item.value));
            w.data(prefix + names.of(item.name), item.value);
        }
        w.text(prefix + names.of("state"), get_alert_label(c.alert))
            .text(prefix + names.of("severity"), get_severity_label(c.severity));
        return w.str();
    }
    const json ev = raw_event(c, *rawid);
    w.integer(prefix + "raw_id", static_cast<long long>(*rawid));
    std::string n = c.check;
    for (auto it = ev.begin(); it != ev.end(); ++it) n += " ; " + it.key() + "=" + value_text(*it);
    w.text("short_message", n);
    if (!prefix.empty()) w.text(prefix + names.of("message"), n);
    for (auto it = ev.begin(); it != ev.end(); ++it) {
        if (debug2_enabled()) debug2("Build gelf rawdata multievent: ", it.key(), value_text(*it));
        w.data(raw_field_name(server.raw.prefix, c, it.key()), *it);
    }
    return w.str();
}

std::vector<std::string> gelf_datagrams(const std::string& message, uint64_t message_id, size_t max_datagram) {
    if (message.size() <= max_datagram) return {message};
    const size_t header = 12;
    const size_t piece = max_datagram - header;
    size_t count = (message.size() + piece - 1) / piece;
    if (count > GELF_MAX_CHUNKS) return {};
    std::vector<std::string> chunks;
    chunks.reserve(count);
    for (size_t seq = 0; seq < count; ++seq) {
        std::string d;
        d.reserve(max_datagram);
        d.push_back('\x1e');
        d.push_back('\x0f');
        for (int b = 7; b >= 0; --b) d.push_back(static_cast<char>((message_id >> (8 * b)) & 0xFF));
        d.push_back(static_cast<char>(seq));
        d.push_back(static_cast<char>(count));
        d.append(message, seq * piece, piece);
        chunks.push_back(std::move(d));
    }
    return chunks;
}

// ---------------------------------------------------------------------------
// Elasticsearch

std::string build_json_message(const Check& c, std::optional<size_t> rawid, const MetrologyServer& server) {
    const FieldNames& names = rawid ? server.raw.names : server.names;
    const std::string& prefix = names.prefix;
    JsonWriter w;
    add_identity(w, c, names);
    if (!rawid) {
        w.text(prefix + names.of("message"), c.module + " - " + c.get_message_as_str());
        for (const auto& item : c.checkitems) {
            json value = item.value;
            if (item.multiline && value.is_string()) {
                std::string s;
                for (char ch : value.get_ref<const std::string&>()) {
                    if (ch == '\n') s += " ; ";
                    else if (ch == '\r') s += ' ';
                    else s += ch;
                }
                value = s;
            }
            if (debug2_enabled()) debug2("Build json data : ", item.name, value_text(value));
            w.data(prefix + names.of(item.name), value);
        }
        w.text(prefix + names.of("state"), get_alert_label(c.alert))
            .text(prefix + names.of("severity"), get_severity_label(c.severity));
        return w.str();
    }
    const json ev = raw_event(c, *rawid);
    w.integer(prefix + "raw_id", static_cast<long long>(*rawid));
    std::string n = c.check + " ";
    for (auto it = ev.begin(); it != ev.end(); ++it) n += "; " + it.key() + "=" + value_text(*it);
    w.text("short_message", n).text(prefix + "message", n);
    for (auto it = ev.begin(); it != ev.end(); ++it) {
        if (debug2_enabled()) debug2("Build json data rawdata multievent: ", it.key(), value_text(*it));
        w.data(raw_field_name(server.raw.prefix, c, it.key()), *it);
    }
    return w.str();
}

// ---------------------------------------------------------------------------
// InfluxDB

std::string influxdb_timestamp(const std::string& time_format, double unix_ms) {
    // nearbyint rounds half to even in the default rounding mode.
    double ms = std::nearbyint(unix_ms);
    char buf[48];
    if (time_format == "msec") {
        std::snprintf(buf, sizeof buf, " %.0f", ms);
    } else if (time_format == "sec") {
        std::snprintf(buf, sizeof buf, " %.0f", std::nearbyint(ms / 1000.0));
    } else if (time_format == "nsec") {
        std::snprintf(buf, sizeof buf, " %.0f000000", ms);
    } else {
        return "";
    }
    return buf;
}

InfluxRawLines::InfluxRawLines(const Check& c, const MetrologyServer& server)
    : c_(c),
      tags_(influxdb_check_tags(c, server, server.raw.names)),
      raw_id_key_(server.raw.names.prefix + "raw_id"),
      rawdata_prefix_(server.raw.prefix),
      time_format_(server.time_format) {}

void InfluxRawLines::append(std::string& out, size_t rawid) {
    // A raw point shares the check's tags and, in a batch or with a time
    // stamp, its time: without a tag of its own InfluxDB would keep only
    // the last of them as one point.
    const std::string id = std::to_string(rawid);
    out += tags_;
    add_tag(out, raw_id_key_, id);
    out += ' ';
    append_lp_escaped(out, raw_id_key_, true);
    out += '=';
    append_lp_field_value(out, json(static_cast<long long>(rawid)));
    const json ev = raw_event(c_, rawid);
    for (auto it = ev.begin(); it != ev.end(); ++it) {
        name_.assign(rawdata_prefix_).append("_").append(c_.check).append("_").append(it.key());
        out += ',';
        append_lp_escaped(out, name_, true);
        out += '=';
        append_lp_field_value(out, *it);
    }
    out += influxdb_line_time(time_format_);
}

namespace {

size_t digits_of(size_t n) {
    size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// A member's value as append_lp_field_value writes it, the usual ones (texts
// and whole numbers) without a JSON value in between.
void append_lp_member_value(std::string& out, const MultiEvent& events, const MultiEvent::Member& m) {
    auto whole = [&out, &m](auto n) {
        std::memcpy(&n, m.bytes.data(), sizeof n);
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, n);
        out.append(digits, static_cast<size_t>(r.ptr - digits));
    };
    switch (m.type) {
        case MultiEvent::Type::string: append_lp_text_value(out, m.bytes); break;
        case MultiEvent::Type::integer: whole(0LL); break;
        case MultiEvent::Type::unsigned_integer: whole(0ULL); break;
        default: append_lp_field_value(out, events.value(m)); break;
    }
}

}  // namespace

InfluxRawPoints::InfluxRawPoints(const Check& c, const MetrologyServer& server, size_t npoints)
    : tags_(influxdb_check_tags(c, server, server.raw.names)), points_(npoints) {
    // The same pieces, in the same order, as InfluxRawLines::append.
    const std::string raw_id_key = server.raw.names.prefix + "raw_id";
    id_tag_ = ",";
    append_lp_escaped(id_tag_, raw_id_key, true);
    id_tag_ += '=';
    id_field_ = " ";
    append_lp_escaped(id_field_, raw_id_key, true);
    id_field_ += '=';
    const std::string name_start = server.raw.prefix + "_" + c.check + "_";
    // The values in line-protocol form take about the room of the packed
    // events: reserved at once, the data is not copied as it grows (room
    // left unused is never touched).
    data_.reserve(c.multievent.bytes() + c.multievent.bytes() / 4 + 2 * npoints + 64);
    // The written name of each key of the events, by key id, made on first use.
    std::vector<size_t> name_of(c.multievent.keys(), SIZE_MAX);
    std::string value, name;
    for (size_t i = 0; i < npoints; ++i) {
        size_t line = tags_.size() + id_tag_.size() + id_field_.size() + 2 * digits_of(i) + 1;
        put_count(data_, c.multievent.members(i));
        c.multievent.for_each_member(i, [&](const MultiEvent::Member& m) {
            size_t& n = name_of[m.key_id];
            if (n == SIZE_MAX) {
                n = names_.size();
                name.assign(name_start).append(m.key);
                std::string written = ",";
                append_lp_escaped(written, name, true);
                written += '=';
                names_.push_back(std::move(written));
            }
            value.clear();
            append_lp_member_value(value, c.multievent, m);
            put_count(data_, n);
            put_count(data_, value.size());
            data_ += value;
            line += names_[n].size() + value.size();
        });
        const std::string time = influxdb_line_time(server.time_format);
        put_count(data_, time.size());
        data_ += time;
        bytes_ += line + time.size();
    }
}

void InfluxRawPoints::append_next(std::string& out, Cursor& cursor) const {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, cursor.point);
    const std::string_view id(digits, static_cast<size_t>(r.ptr - digits));
    out += tags_;
    out += id_tag_;
    out += id;
    out += id_field_;
    out += id;
    size_t& at = cursor.at;
    for (size_t members = get_count(data_, at); members; --members) {
        const size_t n = get_count(data_, at);
        const size_t len = get_count(data_, at);
        out += names_[n];
        out.append(data_, at, len);
        at += len;
    }
    const size_t len = get_count(data_, at);
    out.append(data_, at, len);
    at += len;
    out += '\n';
    ++cursor.point;
}

std::string build_influxdb_message(const Check& c, const MetrologyServer& server, std::optional<size_t> rawid) {
    std::string line;
    if (rawid) {
        InfluxRawLines(c, server).append(line, *rawid);
        return line;
    }
    const FieldNames& names = server.names;
    const std::string& P = names.prefix;
    auto F = [&names](const std::string& key) { return names.of(key); };
    line = influxdb_check_tags(c, server, names);
    std::string fields;
    for (const auto& item : c.checkitems) {
        if (item.name.starts_with("tag_") || !item.datapoint || item.multiline) continue;
        add_field(fields, P + F(item.name), item.value);
    }
    add_field(fields, F("state"), get_alert_label(c.alert));
    add_field(fields, F("severity"), get_severity_label(c.severity));
    // The line protocol needs a field: with state and severity hidden by the
    // field map and no data point, there is no point to write.
    if (fields.empty()) return "";
    line += ' ';
    line += fields;
    line += influxdb_line_time(server.time_format);
    return line;
}

}  // namespace hvk
