#include "core/text.hpp"

#include <cstdio>
#include <utility>

namespace hvk::text {

Utf8 decode_utf8(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return {1, c, 0, false};
    std::size_t length;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) length = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;  // overlong below U+10000
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else return {0, 0, 1, false};
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= text.size()) return {0, 0, k, true};
        unsigned char b = byte(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, 0, k, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {length, cp, 0, false};
}

std::string utf8_replace_invalid(std::string_view text) {
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Utf8 u = decode_utf8(text, i);
        if (u.length) {
            out.append(text.substr(i, u.length));
            i += u.length;
        } else {
            out += REPLACEMENT;
            i += u.bad;
        }
    }
    return out;
}

bool is_python_printable(char32_t cp) {
    // Controls (Cc), separators other than the blank (Zl, Zp, Zs), format
    // characters (Cf), surrogates (Cs), private use (Co), the tag block
    // U+E0000-U+E007F (format or unassigned) and the non-characters at FFFE/FFFF.
    static const std::pair<char32_t, char32_t> hidden[] = {
        {0x00, 0x1F},     {0x7F, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},   {0x61C, 0x61C},
        {0x6DD, 0x6DD},   {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E}, {0x2000, 0x200F},
        {0x2028, 0x202F}, {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000}, {0xD800, 0xF8FF},
        {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
    };
    for (auto [low, high] : hidden)
        if (cp >= low && cp <= high) return false;
    return true;
}

namespace {

void append_escape(std::string& out, char32_t cp) {
    char buf[16];
    if (cp <= 0xFF) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    else if (cp <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
    out += buf;
}

}  // namespace

std::string python_repr(std::string_view text) {
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t i = 0; i < text.size();) {
        Utf8 u = decode_utf8(text, i);
        if (u.length == 0) {
            // A byte that is not UTF-8, as the surrogate-escape decoding keeps it.
            append_escape(out, 0xDC00 + static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (u.cp == static_cast<char32_t>(quote) || u.cp == '\\') {
            out += '\\';
            out += static_cast<char>(u.cp);
        } else if (u.cp == '\t') out += "\\t";
        else if (u.cp == '\n') out += "\\n";
        else if (u.cp == '\r') out += "\\r";
        else if (is_python_printable(u.cp)) out.append(text.substr(i, u.length));
        else append_escape(out, u.cp);
        i += u.length;
    }
    out += quote;
    return out;
}

}  // namespace hvk::text
