// Text helpers shared by every layer: the one strict UTF-8 decoder and the
// Python text forms built on it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hvk::text {

/// One UTF-8 sequence as a strict decoder sees it: overlong forms, surrogates
/// and code points above U+10FFFF are invalid.
struct Utf8 {
    std::size_t length;  // bytes of the valid sequence; 0 when invalid
    char32_t cp;         // its code point when valid
    std::size_t bad;     // when invalid: bytes of its longest valid-looking start (at least 1)
    bool cut;            // when invalid: that start was cut short by the end of the text
};

/// Decodes the sequence that starts at text[i] (i < text.size()).
Utf8 decode_utf8(std::string_view text, std::size_t i);

/// The text with every invalid sequence replaced by U+FFFD, one per maximal
/// invalid subpart as the Unicode standard recommends.
std::string utf8_replace_invalid(std::string_view text);

/// Whether Python's str.isprintable() holds for a code point beyond ASCII's
/// controls; unassigned code points count as printable, since telling them
/// apart needs the full Unicode tables.
bool is_python_printable(char32_t cp);

/// Python's repr() of a text read with the surrogate-escape error handler:
/// quotes chosen as Python chooses them, \x, \u and \U escapes, a byte that is
/// not UTF-8 as \udcXX.
// frozen: see COMPATIBILITY.md
std::string python_repr(std::string_view text);

}  // namespace hvk::text
