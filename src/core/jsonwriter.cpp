/*
 * Writes JSON text by hand. Strings are escaped so the output stays valid whatever the bytes,
 * numbers go out bare only when every reader takes them as written, and a pretty-printer lays out
 * existing JSON text without parsing it into values. JsonWriter builds one object by appending
 * "name":value pairs to a single body string through these free functions; str() adds the braces.
 */
#include "core/jsonwriter.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/value.hpp"
#include "core/text.hpp"

namespace hvk {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    static const char* const HEX = "0123456789abcdef";
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t len = text::decode_utf8(s, i).length;
            if (len == 0) {
                out.append("\\ufffd");
                ++i;
            } else {
                out.append(s.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out.append("\\u00");
                    out.push_back(HEX[c >> 4]);
                    out.push_back(HEX[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

std::string json_string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_json_string(out, s);
    return out;
}

bool is_decimal_text(std::string_view s) {
    size_t i = 0, n = s.size();
    if (i < n && s[i] == '-') ++i;
    if (i == n || !is_digit(s[i])) return false;
    // A leading zero is a number only on its own ("0", "0.5"): JSON has no "007".
    if (s[i] == '0' && i + 1 < n && is_digit(s[i + 1])) return false;
    while (i < n && is_digit(s[i])) ++i;
    if (i < n && s[i] == '.') {
        ++i;
        if (i == n || !is_digit(s[i])) return false;
        while (i < n && is_digit(s[i])) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (i == n || !is_digit(s[i])) return false;
        while (i < n && is_digit(s[i])) ++i;
    }
    // Any trailing text fails the match: "-0.5e3" passes, while "1.", ".5", "+1" and "12px" do
    // not.
    if (i != n) return false;
    // 1e999 is well formed but no reader can hold it as a number.
    return std::isfinite(std::strtod(std::string(s).c_str(), nullptr));
}

std::string value_text(const json& v) {
    // Null, arrays and objects go out as compact JSON text; strings, numbers and booleans go out
    // as to_text gives them.
    if (v.is_null() || v.is_array() || v.is_object()) return dump_compact(v);
    return to_text(v);
}

bool append_bare_number(std::string& out, const json& v) {
    switch (v.type()) {
        // Written in place: a batch of raw points holds tens of thousands.
        case json::value_t::number_integer: {
            // 24 bytes hold any 64-bit integer with its sign, which needs at most 20 characters,
            // so to_chars cannot run out of room.
            char digits[24];
            const auto r = std::to_chars(digits, digits + sizeof digits, v.get<long long>());
            out.append(digits, static_cast<size_t>(r.ptr - digits));
            return true;
        }
        case json::value_t::number_unsigned: {
            char digits[24];
            const auto r = std::to_chars(digits, digits + sizeof digits, v.get<unsigned long long>());
            out.append(digits, static_cast<size_t>(r.ptr - digits));
            return true;
        }
        case json::value_t::number_float:
            // NaN and infinities have no JSON form, so returning false sends them to the
            // quoted-text fallback.
            if (!std::isfinite(v.get<double>())) return false;
            out.append(format_float(v.get<double>()));
            return true;
        case json::value_t::string:
            // Text is written bare only when it already is a valid number: "42" becomes 42, while
            // "042" stays a quoted string.
            if (!is_decimal_text(v.get_ref<const std::string&>())) return false;
            out.append(v.get_ref<const std::string&>());
            return true;
        default:
            return false;
    }
}

void append_json_data(std::string& out, const json& v) {
    if (!append_bare_number(out, v)) append_json_string(out, value_text(v));
}

std::string indent_json(std::string_view text) {
    // Checking the whole text first also keeps the string scan below within bounds, since every
    // string in accepted text has its closing quote.
    if (!json::accept(text)) return std::string(text);
    std::string out;
    int level = 0;
    auto newline = [&] {
        out.push_back('\n');
        out.append(static_cast<size_t>(2 * level), ' ');
    };
    auto next_token = [&](size_t i) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
        return i < text.size() ? text[i] : '\0';
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        // Strings are copied whole. A backslash skips the character after it, so an escaped quote
        // does not end the copy, and blanks inside the string are kept.
        if (ch == '"') {
            // A string is copied whole, escapes included.
            size_t end = i + 1;
            while (text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            out.append(text.substr(i, end - i + 1));
            i = end;
        } else if (ch == '{' || ch == '[') {
            out.push_back(ch);
            char close = ch == '{' ? '}' : ']';
            // An empty container stays on one line as {} or []. Only blanks lie before its closer,
            // so find lands exactly on it.
            if (next_token(i + 1) == close) {
                out.push_back(close);
                i = text.find(close, i + 1);
            } else {
                ++level;
                newline();
            }
        } else if (ch == '}' || ch == ']') {
            // The level drops before the line break, so a closer lines up with the line of its
            // opener.
            --level;
            newline();
            out.push_back(ch);
        } else if (ch == ',') {
            out.push_back(',');
            newline();
        } else if (ch == ':') {
            out.append(": ");
        } else if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') {
            out.push_back(ch);
        }
    }
    return out;
}

std::string& JsonWriter::member(std::string_view name) {
    // An empty body means no member has been written yet, so the comma goes before every member
    // but the first. Names are not checked for repeats.
    if (!body_.empty()) body_.push_back(',');
    append_json_string(body_, name);
    body_.push_back(':');
    return body_;
}

JsonWriter& JsonWriter::text(std::string_view name, std::string_view value) {
    append_json_string(member(name), value);
    return *this;
}

JsonWriter& JsonWriter::data(std::string_view name, const json& value) {
    append_json_data(member(name), value);
    return *this;
}

JsonWriter& JsonWriter::integer(std::string_view name, long long value) {
    member(name).append(std::to_string(value));
    return *this;
}

JsonWriter& JsonWriter::boolean(std::string_view name, bool value) {
    member(name).append(value ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view name, std::string_view json_text) {
    // The text is appended as given, so the object is valid JSON only when the caller passes valid
    // JSON text.
    member(name).append(json_text);
    return *this;
}

}  // namespace hvk
