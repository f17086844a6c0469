#include "core/value.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/error.hpp"

namespace hvk {

void throw_errno(const std::string& what, int err) {
    throw Error(what + ": " + std::strerror(err));
}

bool is_true(const json& v) { return v.is_boolean() && v.get<bool>(); }

std::string format_float(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    // The shortest digits that read back to d, then placed like a float's
    // repr: plain decimals while the point falls within 16 digits of the
    // first one and no further than 4 zeros after the point, an exponent of
    // at least two digits otherwise.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out = "-";
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e))
        if (ch != '.') digits += ch;
    int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    int point = exponent + 1;  // digits before the decimal point
    const int ndigits = static_cast<int>(digits.size());
    if (point > -4 && point <= 16) {
        if (point <= 0)
            out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
        else if (point >= ndigits)
            out += digits + std::string(static_cast<size_t>(point - ndigits), '0') + ".0";
        else
            out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
        return out;
    }
    out += digits[0];
    if (ndigits > 1) out += "." + digits.substr(1);
    std::string exp_digits = std::to_string(exponent < 0 ? -exponent : exponent);
    if (exp_digits.size() < 2) exp_digits.insert(0, "0");
    return out + (exponent < 0 ? "e-" : "e+") + exp_digits;
}

std::string to_text(const json& v) {
    switch (v.type()) {
        case json::value_t::string: return v.get<std::string>();
        // frozen: see COMPATIBILITY.md
        case json::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case json::value_t::number_integer: return std::to_string(v.get<long long>());
        case json::value_t::number_unsigned: return std::to_string(v.get<unsigned long long>());
        case json::value_t::number_float: return format_float(v.get<double>());
        case json::value_t::null: return "None";
        default: return dump_compact(v);
    }
}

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

long long saturating_add(long long a, long long b) {
    long long r = 0;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? LLONG_MAX : LLONG_MIN;
}

long long saturating_sub(long long a, long long b) {
    long long r = 0;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? LLONG_MAX : LLONG_MIN;
}

namespace {

// The JSON writer behind dump_pretty and dump_compact: the layout of
// nlohmann's dump (one member per line and ": " when indented, no blanks
// when compact, {} and [] when empty, non-finite reals as null, ASCII
// escapes), with reals in the text form of format_float.
void write_json(std::string& out, const json& v, int indent, int level) {
    auto newline = [&](int depth) {
        if (indent < 0) return;
        out.push_back('\n');
        out.append(static_cast<size_t>(indent * depth), ' ');
    };
    switch (v.type()) {
        case json::value_t::object:
        case json::value_t::array: {
            const bool object = v.is_object();
            if (v.empty()) {
                out += object ? "{}" : "[]";
                return;
            }
            out.push_back(object ? '{' : '[');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                newline(level + 1);
                if (object) {
                    out += json(it.key()).dump(-1, ' ', true, json::error_handler_t::replace);
                    out += indent < 0 ? ":" : ": ";
                }
                write_json(out, *it, indent, level + 1);
            }
            newline(level);
            out.push_back(object ? '}' : ']');
            return;
        }
        case json::value_t::number_float: {
            double d = v.get<double>();
            out += std::isfinite(d) ? format_float(d) : "null";
            return;
        }
        default:
            out += v.dump(-1, ' ', true, json::error_handler_t::replace);
    }
}

// The DOM builder of nlohmann, except that an integer too large for 64 bits,
// which it would turn into a real, keeps its digits as a text.
class DigitKeepingSax {
public:
    explicit DigitKeepingSax(json& root) : dom_(root, true) {}
    bool null() { return dom_.null(); }
    bool boolean(bool b) { return dom_.boolean(b); }
    bool number_integer(json::number_integer_t n) { return dom_.number_integer(n); }
    bool number_unsigned(json::number_unsigned_t n) { return dom_.number_unsigned(n); }
    bool number_float(json::number_float_t d, const json::string_t& text) {
        if (text.find_first_of(".eE") == std::string::npos) {
            json::string_t digits = text;
            return dom_.string(digits);
        }
        return dom_.number_float(d, text);
    }
    bool string(json::string_t& s) { return dom_.string(s); }
    bool binary(json::binary_t& b) { return dom_.binary(b); }
    bool start_object(std::size_t n) { return dom_.start_object(n); }
    bool key(json::string_t& k) { return dom_.key(k); }
    bool end_object() { return dom_.end_object(); }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& e) {
        return dom_.parse_error(pos, token, e);
    }

private:
    nlohmann::detail::json_sax_dom_parser<json> dom_;
};

}  // namespace

std::string dump_pretty(const json& v) {
    std::string out;
    write_json(out, v, 2, 0);
    return out;
}

std::string dump_compact(const json& v) {
    std::string out;
    write_json(out, v, -1, 0);
    return out;
}

json parse_json_keeping_digits(const std::string& text) {
    json root;
    DigitKeepingSax sax(root);
    json::sax_parse(text, &sax);
    return root;
}

bool is_secret_key(const std::string& k) {
    return k == "password" || k == "passwd" || k == "secret" || k == "token" || k == "routing_key" ||
           k.ends_with("_password") || k.ends_with("_secret") || k.ends_with("_token") || k.ends_with("_key");
}

static const char* const MASK = "********";

std::string mask_userinfo(const std::string& url) {
    std::string out = url;
    size_t scheme = out.find("://");
    if (scheme == std::string::npos) return out;
    size_t auth = scheme + 3;
    size_t end = out.find_first_of("/?#", auth);
    if (end == std::string::npos) end = out.size();
    size_t at = out.rfind('@', end);
    if (at != std::string::npos && at > auth) {
        // user:password shows the user; a user name alone is a token.
        size_t colon = out.find(':', auth);
        if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, MASK);
        else out.replace(auth, at - auth, MASK);
    }
    return out;
}

// Query parameters that carry credentials, by their lower-case name.
static bool is_secret_param(std::string name) {
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::replace(name.begin(), name.end(), '-', '_');
    static const char* const names[] = {"p", "pass", "passwd", "password", "pwd", "secret", "token", "key",
                                        "apikey", "sig", "signature", "auth", "authorization", "credential",
                                        "credentials", "access_token", "client_secret"};
    for (const char* n : names)
        if (name == n) return true;
    return is_secret_key(name);
}

std::string mask_url(const std::string& url) {
    std::string out = mask_userinfo(url);
    size_t q = out.find('?');
    if (q == std::string::npos) return out;
    size_t frag = out.find('#', q);
    std::string query = out.substr(q + 1, frag == std::string::npos ? std::string::npos : frag - q - 1);
    std::string rest = frag == std::string::npos ? "" : out.substr(frag);
    std::string masked;
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = part.find('=');
        if (eq != std::string::npos) {
            std::string name = part.substr(0, eq);
            if (is_secret_param(name)) part = name + "=" + MASK;
        }
        if (pos) masked += '&';
        masked += part;
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return out.substr(0, q + 1) + masked + rest;
}

std::string mask_pager_url(const std::string& url) {
    // A webhook's path is its credential: the host alone is shown.
    std::string out = mask_userinfo(url);
    size_t scheme = out.find("://");
    size_t path = out.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3);
    if (path == std::string::npos) return out;
    size_t q = out.find_first_of("?#", path);
    std::string head = out.substr(0, path);
    if (out[path] == '/' && path + 1 < (q == std::string::npos ? out.size() : q)) head += std::string("/") + MASK;
    else if (out[path] == '/') head += "/";
    if (q == std::string::npos) return head;
    if (out[q] == '#') return head + out.substr(q);
    size_t frag = out.find('#', q);
    return head + "?" + MASK + (frag == std::string::npos ? "" : out.substr(frag));
}

namespace {

// in_fieldmap: a field map names fields, so its "key" entry is no secret.
json mask_tree(const json& tree, bool in_fieldmap, bool pager_map) {
    if (tree.is_object()) {
        json out = json::object();
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            const std::string& k = it.key();
            const json& v = *it;
            bool scalar = !v.is_null() && !v.is_object() && !v.is_array();
            // Keys of a map are unique: appended, not searched for.
            auto& entries = out.get_ref<json::object_t&>();
            if (scalar && (is_secret_key(k) || (k == "key" && !in_fieldmap)))
                entries.emplace_back(k, MASK);
            else if (pager_map && k == "url" && v.is_string())
                entries.emplace_back(k, mask_pager_url(v.get<std::string>()));
            else
                entries.emplace_back(k, mask_tree(v, in_fieldmap || k == "fieldmap", false));
        }
        return out;
    }
    if (tree.is_array()) {
        json out = json::array();
        for (const auto& e : tree) out.push_back(mask_tree(e, in_fieldmap, false));
        return out;
    }
    if (tree.is_string()) {
        const std::string& s = tree.get_ref<const std::string&>();
        if (s.find("://") != std::string::npos) return mask_url(s);
    }
    return tree;
}

}  // namespace

json mask_secrets(const json& tree) {
    if (!tree.is_object()) return mask_tree(tree, false, false);
    json out = json::object();
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        if (it.key() == "pagers" && it->is_object()) {
            json pagers = json::object();
            for (auto p = it->begin(); p != it->end(); ++p) pagers[p.key()] = mask_tree(*p, false, true);
            out[it.key()] = pagers;
        } else {
            out[it.key()] = mask_tree(*it, false, false);
        }
    }
    return out;
}

std::vector<std::string> split_ws(const std::string& s) {
    std::vector<std::string> words;
    std::istringstream in(s);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

}  // namespace hvk
