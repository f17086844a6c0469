// One writer for every JSON text we send (GELF, Elasticsearch documents,
// MessageCards, PagerDuty events): members are appended in the order the
// receiver expects, with one escaping and one number rule for all of them.
#pragma once

#include <string>
#include <string_view>

#include "core/globals.hpp"

namespace hvk {

/// Appends s as a JSON string (quotes included). Quotes, backslashes and
/// control characters are escaped; bytes that are not valid UTF-8 become
/// U+FFFD, so the result is always valid JSON whatever the input.
void append_json_string(std::string& out, std::string_view s);
std::string json_string(std::string_view s);

/// True when s reads entirely as a decimal number that every JSON reader and
/// the line protocol accept as written: optional minus, digits without a
/// leading zero, optional fraction, optional exponent, finite.
bool is_decimal_text(std::string_view s);

/// The text of a value inside messages: to_text, except that null, lists and
/// maps are written as their JSON text.
std::string value_text(const json& v);

/// The number rule: writes v bare when it is a finite number or a decimal
/// text, and answers whether it did.
bool append_bare_number(std::string& out, const json& v);

/// A value written as a bare JSON number (integers, finite reals and decimal
/// texts), or as the JSON string of its text otherwise.
void append_json_data(std::string& out, const json& v);

/// A JSON text laid out with an indent of two blanks per level. Every token
/// is copied as written, so numbers keep their digits (an integer past 64
/// bits included) and strings their escapes. Text that is not well-formed
/// JSON comes back unchanged.
std::string indent_json(std::string_view text);

/// Builds one JSON object, member by member.
class JsonWriter {
public:
    JsonWriter& text(std::string_view name, std::string_view value);
    JsonWriter& data(std::string_view name, const json& value);
    JsonWriter& integer(std::string_view name, long long value);
    JsonWriter& boolean(std::string_view name, bool value);
    /// A member whose value is JSON text built elsewhere (a nested object or array).
    JsonWriter& raw(std::string_view name, std::string_view json_text);
    /// The object: the members between braces.
    std::string str() const { return "{" + body_ + "}"; }

private:
    std::string& member(std::string_view name);
    std::string body_;
};

}  // namespace hvk
