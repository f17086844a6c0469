/*
 * Reads configuration values held as nlohmann json and converts them strictly to numbers, integers
 * and text. Text forms use "True", "False" and "None". It also provides saturating 64-bit
 * arithmetic and copies of URLs or whole trees with passwords and tokens masked, for printing.
 */
#include "value.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <sstream>

#include "error.hpp"

namespace hvk {

// The message reads what, a colon, then the system's text for err.
void throw_errno(const std::string& what, int err) {
    throw Error(what + ": " + std::strerror(err));
}

// Returns a copy. A non-object gives def, but a key that is present with a null value gives null,
// which callers such as number_key then replace.
json get_or(const json& m, const std::string& key, const json& def) {
    if (!m.is_object()) return def;
    auto it = m.find(key);
    return it == m.end() ? def : *it;
}

bool is_true(const json& v) { return v.is_boolean() && v.get<bool>(); }

// Non-finite values are handled first because a json dump writes them as null.
std::string format_float(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    // nlohmann writes the shortest round-trip form and keeps ".0" on whole
    // values, switching to an exponent where a float's repr would.
    return json(d).dump();
}

// Strings come back unquoted; objects and arrays become compact JSON.
std::string to_text(const json& v) {
    switch (v.type()) {
        case json::value_t::string: return v.get<std::string>();
        case json::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case json::value_t::number_integer: return std::to_string(v.get<long long>());
        case json::value_t::number_unsigned: return std::to_string(v.get<unsigned long long>());
        case json::value_t::number_float: return format_float(v.get<double>());
        case json::value_t::null: return "None";
        default: return dump_compact(v);
    }
}

// Accepts one optional sign followed only by digits. "", "+", " 12" and "1.5" are rejected, and
// "9223372036854775808" fails through ERANGE.
static std::optional<long long> parse_decimal(const std::string& s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size()) return std::nullopt;
    for (size_t j = i; j < s.size(); ++j)
        if (s[j] < '0' || s[j] > '9') return std::nullopt;
    errno = 0;
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return v;
}

// json booleans are not numbers here and give nothing. " 3.5 " gives 3.5; an all-blank string,
// trailing text, or a value strtod reports out of range (1e999) gives nothing.
std::optional<double> as_number(const json& v) {
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    std::string s = v.get<std::string>();
    // Blanks around a number are tolerated, as a float() conversion would.
    size_t b = s.find_first_not_of(" \t\n\r"), e = s.find_last_not_of(" \t\n\r");
    if (b == std::string::npos) return std::nullopt;
    s = s.substr(b, e - b + 1);
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
    // strtod also reads hexadecimal and "infinity"; a configured number is decimal.
    if (s.find_first_of("xXpP") != std::string::npos) return std::nullopt;
    return d;
}

// Floats truncate toward zero, so -2.7 gives -2. Magnitudes above 9.2e18 are refused because
// LLONG_MAX is about 9.22e18 and the cast would overflow. Strings must be strict decimals, so the
// string "2.5" fails while the number 2.5 gives 2.
std::optional<long long> as_integer(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) {
        unsigned long long u = v.get<unsigned long long>();
        return u > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(u);
    }
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) return parse_decimal(v.get<std::string>());
    return std::nullopt;
}

// On overflow the sign of b picks the bound: LLONG_MAX + 1 stays LLONG_MAX.
long long saturating_add(long long a, long long b) {
    long long r = 0;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? LLONG_MAX : LLONG_MIN;
}

// Subtracting a negative b can only overflow upward, so that case gives LLONG_MAX.
long long saturating_sub(long long a, long long b) {
    long long r = 0;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? LLONG_MAX : LLONG_MIN;
}

// An absent or null key falls back to def, and def is then checked like any value. A numeric
// string is returned unchanged as a string, not converted.
json number_key(const json& conf, const std::string& key, const json& def) {
    json v = get_or(conf, key, def);
    if (v.is_null()) v = def;
    if (v.is_number() && !v.is_boolean()) return v;
    if (v.is_string() && as_number(v)) return v;
    throw Error("key " + key + " : " + to_text(v) + " is not a number");
}

json required_key(const json& conf, const std::string& key) {
    json v = get_or(conf, key);
    if (v.is_null()) throw Error("missing mandatory key " + key);
    return v;
}

// A null value returns def; a number or boolean is rendered by to_text, so true becomes "True".
std::string text_key(const json& conf, const std::string& key, const std::string& def) {
    json v = get_or(conf, key, def);
    if (v.is_null()) return def;
    if (v.is_string() || v.is_number() || v.is_boolean()) return to_text(v);
    throw Error("key " + key + " : " + dump_compact(v) + " is not a text");
}

std::string dump_pretty(const json& v) {
    return v.dump(2, ' ', true, json::error_handler_t::replace);
}

std::string dump_compact(const json& v) {
    return v.dump(-1, ' ', true, json::error_handler_t::replace);
}

// Exact, case-sensitive matches only.
static bool is_secret_key(const std::string& k) {
    return k == "password" || k == "token" || k == "key";
}

static const char* const MASK = "********";

std::string mask_url(const std::string& url) {
    std::string out = url;
    // user:password@ in the authority
    size_t scheme = out.find("://");
    if (scheme != std::string::npos) {
        size_t auth = scheme + 3;
        size_t end = out.find_first_of("/?#", auth);
        if (end == std::string::npos) end = out.size();
        size_t at = out.rfind('@', end);
        if (at != std::string::npos && at > auth) {
            size_t colon = out.find(':', auth);
            if (colon != std::string::npos && colon < at)
                out.replace(colon + 1, at - colon - 1, MASK);
        }
    }
    size_t q = out.find('?');
    if (q == std::string::npos) return out;
    size_t frag = out.find('#', q);
    std::string query = out.substr(q + 1, frag == std::string::npos ? std::string::npos : frag - q - 1);
    std::string rest = frag == std::string::npos ? "" : out.substr(frag);
    std::string masked;
    size_t pos = 0;
    // Runs at least once, so an empty query still yields "?" and parameters without '=' pass
    // through as they are.
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = part.find('=');
        if (eq != std::string::npos) {
            std::string name = part.substr(0, eq);
            if (name == "p" || name == "password" || name == "token") part = name + "=" + MASK;
        }
        if (pos) masked += '&';
        masked += part;
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return out.substr(0, q + 1) + masked + rest;
}

// Builds a copy. A secret key with a scalar value, numbers and booleans included, is masked; under
// a secret key, objects and arrays are searched instead, and null is kept. Any string containing
// "://" is treated as a URL.
json mask_secrets(const json& tree) {
    if (tree.is_object()) {
        json out = json::object();
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            if (is_secret_key(it.key()) && !it->is_null() && !it->is_object() && !it->is_array())
                out[it.key()] = MASK;
            else
                out[it.key()] = mask_secrets(*it);
        }
        return out;
    }
    if (tree.is_array()) {
        json out = json::array();
        for (const auto& e : tree) out.push_back(mask_secrets(e));
        return out;
    }
    if (tree.is_string()) {
        const std::string& s = tree.get_ref<const std::string&>();
        if (s.find("://") != std::string::npos) return mask_url(s);
    }
    return tree;
}

// Splits on any whitespace, so blank input gives an empty list.
std::vector<std::string> split_ws(const std::string& s) {
    std::vector<std::string> words;
    std::istringstream in(s);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

}  // namespace hvk
