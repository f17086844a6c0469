#include "config/conf.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "engine/map.hpp"
#include "platform/io.hpp"
#include "engine/persist.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/tls.hpp"
#include "config/schema.hpp"
#include "config/settings.hpp"
#include "core/value.hpp"

namespace hvk {

// ---------------------------------------------------------------------------
// YAML 1.1 scalar resolution. yaml-cpp tells plain scalars (tag "?") from
// quoted and block ones (tag "!"); only plain scalars are resolved, by the
// rules of YAML 1.1: yes/no/on/off booleans, 0x1F, 013, 1_000, 1:30, .5.
// Dates and time stamps stay text.

namespace {

// Any base other than 2, 8 or 10 is taken as 16, so callers must pass only those four.
bool is_digit(char c, int base) {
    if (base == 2) return c == '0' || c == '1';
    if (base == 8) return c >= '0' && c <= '7';
    if (base == 10) return c >= '0' && c <= '9';
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// True when s (after an optional sign) is made of digits of base and '_'.
bool all_digits(const std::string& s, size_t from, int base) {
    // An empty digit run is refused, so "0x" or a lone sign is not an integer, but a run of only
    // underscores passes: "0x_" reaches integer_value with no digits and becomes 0.
    if (from >= s.size()) return false;
    for (size_t i = from; i < s.size(); ++i)
        if (s[i] != '_' && !is_digit(s[i], base)) return false;
    return true;
}

// "1_000" becomes "1000"; YAML 1.1 lets underscores sit anywhere among the digits.
std::string strip_underscores(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

// digits has no sign or base prefix; the sign is applied after conversion, so "-0x1F" gives 0x1F =
// 31, then -31.
json integer_value(bool negative, const std::string& digits, int base) {
    errno = 0;
    std::string d = strip_underscores(digits);
    if (d.empty()) d = "0";
    unsigned long long v = std::strtoull(d.c_str(), nullptr, base);
    // Example: "0xFFFFFFFFFFFFFFFF" fits unsigned but exceeds the signed maximum, so it is rebuilt
    // digit by digit as a double of about 1.8e19 instead of wrapping.
    if (errno == ERANGE || v > 9223372036854775807ULL) {
        // Past the 64-bit range the value is kept as a real, read in its own base.
        double f = 0;
        for (char ch : d) {
            // Hex letters of either case map to 10 to 15 through tolower; other bases only ever
            // hold decimal digits here.
            int digit = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                                                                     : std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10;
            f = f * base + digit;
        }
        return negative ? -f : f;
    }
    long long n = static_cast<long long>(v);
    return negative ? -n : n;
}

// "1:30:00" style base-60 parts after the first; returns false when not base 60.
bool sexagesimal_parts(const std::string& s, size_t from, std::vector<std::string>& parts) {
    // Splits at every colon, so "1:30:00" gives {"1","30","00"}; an empty piece such as that of
    // "1::2" is kept and refused below.
    parts.clear();
    size_t pos = from;
    while (true) {
        size_t colon = s.find(':', pos);
        parts.push_back(s.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos));
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    if (parts.size() < 2) return false;
    const std::string& first = parts[0];
    // The first part is a decimal run with underscores and may not start with 0; every later part
    // is one or two digits, and a two-digit part must start with 0 to 5, so "1:60" is refused.
    if (first.empty() || first[0] < '1' || first[0] > '9' || !all_digits(first, 0, 10)) return false;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        if (p.empty() || p.size() > 2) return false;
        if (p.size() == 2 && (p[0] < '0' || p[0] > '5')) return false;
        if (!std::isdigit(static_cast<unsigned char>(p.back()))) return false;
    }
    return true;
}

// The tests run in order: 0b binary, 0x hex, a lone "0", leading-0 octal ("013" gives 11),
// decimal, then base 60. The first match wins, and nullopt leaves the text to resolve_float.
std::optional<json> resolve_int(const std::string& s) {
    size_t i = 0;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        i = 1;
    }
    std::string body = s.substr(i);
    if (body.empty()) return std::nullopt;
    if (body.rfind("0b", 0) == 0 && all_digits(body, 2, 2)) return integer_value(neg, body.substr(2), 2);
    if (body.rfind("0x", 0) == 0 && all_digits(body, 2, 16)) return integer_value(neg, body.substr(2), 16);
    if (body == "0") return json(0);
    // "08" fails here and in every later test, so it stays text rather than becoming 8.
    if (body[0] == '0' && all_digits(body, 1, 8)) return integer_value(neg, body.substr(1), 8);
    if (body[0] >= '1' && body[0] <= '9' && all_digits(body, 0, 10)) return integer_value(neg, body, 10);
    std::vector<std::string> parts;
    // Example: "1:30:00" gives (1*60+30)*60+0 = 5400.
    if (body.find(':') != std::string::npos && sexagesimal_parts(body, 0, parts)) {
        // Past the 64-bit range the value is kept as a real, as for other integers.
        long long v = 0;
        // The double is built alongside the integer so that, once the integer overflows, the
        // double result is already there.
        double f = 0;
        bool fits = true;
        for (const auto& p : parts) {
            std::string d = strip_underscores(p);
            f = f * 60 + std::strtod(d.c_str(), nullptr);
            errno = 0;
            unsigned long long part = std::strtoull(d.c_str(), nullptr, 10);
            if (errno == ERANGE || part > 9223372036854775807ULL || __builtin_mul_overflow(v, 60LL, &v) ||
                __builtin_add_overflow(v, static_cast<long long>(part), &v))
                fits = false;
            // After the first overflow v stays 0 and fits stays false, so the later steps only
            // keep f going.
            if (!fits) v = 0;
        }
        if (!fits) return json(neg ? -f : f);
        return json(neg ? -v : v);
    }
    return std::nullopt;
}

// [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?  |  \.[0-9_]+([eE][-+][0-9]+)?
bool plain_float(const std::string& s, size_t i) {
    size_t n = s.size();
    size_t start = i;
    while (i < n && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    bool int_part = i > start;
    // The integer part may hold underscores but must begin with a digit, so "_1.0" is refused.
    if (int_part && !std::isdigit(static_cast<unsigned char>(s[start]))) return false;
    if (i >= n || s[i] != '.') return false;
    ++i;
    size_t frac = i;
    while (i < n && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    // A dot needs digits on at least one side: "1." and ".5" pass, a lone "." does not.
    if (!int_part && i == frac) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i >= n || (s[i] != '-' && s[i] != '+')) return false;
        ++i;
        size_t exp = i;
        while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        if (i == exp) return false;
    }
    return i == n;
}

// Called only after resolve_int has failed on the same text.
std::optional<json> resolve_float(const std::string& s) {
    size_t i = 0;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        i = 1;
    }
    std::string body = s.substr(i);
    // Infinity may carry a sign, "-.inf" giving minus infinity; NaN is accepted only unsigned.
    if (body == ".inf" || body == ".Inf" || body == ".INF") return json(neg ? -INFINITY : INFINITY);
    if (i == 0 && (body == ".nan" || body == ".NaN" || body == ".NAN")) return json(NAN);
    if (plain_float(s, i)) {
        bool dot_first = s[i] == '.';
        if (dot_first && i != 0) return std::nullopt;  // a sign before ".5" is not a float here
        // The sign was already stripped from body, so strtod reads the magnitude only.
        double v = std::strtod(strip_underscores(body).c_str(), nullptr);
        return json(neg ? -v : v);
    }
    // base 60 with a fraction: 190:20:30.15
    size_t dot = body.rfind('.');
    std::vector<std::string> parts;
    // The colons must all come before the last dot, and the part before the dot must itself pass
    // the base-60 rules.
    if (dot != std::string::npos && body.find(':') != std::string::npos &&
        body.find(':') < dot && sexagesimal_parts(body.substr(0, dot), 0, parts)) {
        std::string frac = body.substr(dot + 1);
        // The fraction may be empty, as in "1:30.", but may not hold underscores or other
        // characters.
        if (!frac.empty() && !all_digits(frac, 0, 10)) return std::nullopt;
        double v = 0;
        // Example: "190:20:30.15" gives (190*60+20)*60+30.15 = 685230.15.
        for (size_t k = 0; k + 1 < parts.size(); ++k) v = v * 60 + std::stod(strip_underscores(parts[k]));
        // The trailing "0" keeps stod from failing on an empty fraction: "30." + "" + "0" is read
        // as 30.0.
        v = v * 60 + std::stod(strip_underscores(parts.back()) + "." + strip_underscores(frac) + "0");
        return json(neg ? -v : v);
    }
    return std::nullopt;
}

// Receives only plain (untagged) scalar text; quoted text never reaches here. An empty scalar is
// null, like "~".
json resolve_plain(const std::string& s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    static const char* const truths[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
    static const char* const lies[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
    for (const char* t : truths)
        if (s == t) return true;
    for (const char* f : lies)
        if (s == f) return false;
    char c = s[0];
    // Only text that starts with a digit, sign or dot is tried as a number, which keeps words such
    // as "inf" or "nan" as text.
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
        if (auto v = resolve_int(s)) return *v;
        if (auto v = resolve_float(s)) return *v;
    }
    return s;
}

// The state of one conversion. An alias may name the node it sits in
// (yaml-cpp then hands us a cycle), so the collections being converted are
// kept, outermost first. Aliases of aliases also multiply a few hundred bytes
// into billions of values, so the values made are counted against a bound far
// above any real configuration.
struct Conversion {
    // Compared by node identity in convert, not by content, so two equal but separate maps are not
    // taken for a cycle.
    std::vector<YAML::Node> open;
    // Incremented for every value converted, scalars, map keys and merged sources included, and
    // checked against MAX_YAML_VALUES.
    size_t values = 0;
    // The key path being converted, and where each key path stands (1-based
    // lines), so --checkconfig can name the line of a mistake.
    std::vector<std::string> path;
    // Null pointers turn off recording of lines and duplicates; parse_yaml always sets both.
    std::map<std::string, int>* lines = nullptr;
    std::vector<std::string>* duplicates = nullptr;
};

// Each part is followed by a 0x1F unit separator, so {"a","b"} becomes "a\x1fb\x1f" and cannot
// collide with a single key "a.b".
std::string path_key(const std::vector<std::string>& path) {
    std::string k;
    for (const auto& p : path) k.append(p).push_back('\x1f');
    return k;
}

// file -> key path -> line, for every file read; and, for the checks that a
// later file brought in, the file they came from.
std::map<std::string, std::map<std::string, int>> KEY_LINES;
// Per file, the duplicate messages without the file name; conf_duplicate_keys adds the file in
// front.
std::map<std::string, std::vector<std::string>> DUPLICATE_KEYS;
// Keyed by path_key of {module, check}; a later file overwrites an earlier one, matching the
// replacement done by conf_merge.
std::map<std::string, std::string> CHECK_ORIGIN;
// The file conf_key_origin falls back to for any path that no recorded check covers.
std::string MASTER_FILE;
// The error text of every conf.d file skipped by load_conf_dirs.
std::vector<std::string> LOAD_PROBLEMS;

// Counts values after aliases are expanded, not bytes of text.
constexpr size_t MAX_YAML_VALUES = 100000;

json convert(const YAML::Node& node, Conversion& conv);

// yaml-cpp gives "?" to plain scalars and "!" to quoted and block ones; only plain text and
// explicit non-string tags go through resolution.
json scalar_value(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    if (tag == "?") return resolve_plain(text);
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
    return resolve_plain(text);  // an explicit !!int, !!bool... is read by its text
}

// A map or sequence used as a key becomes its compact JSON text, and its values count toward the
// bound.
std::string key_text(const YAML::Node& key, Conversion& conv) {
    if (key.IsScalar()) return key.Scalar();
    if (key.IsNull()) return "null";
    return dump_compact(convert(key, conv));
}

json convert_collection(const YAML::Node& node, Conversion& conv);

// A key met again in the same map: where, and where it was first.
void note_duplicate(Conversion& conv, const YAML::Node& key) {
    // The path already holds the repeated key, so the message names it in full, for example
    // "mod.check".
    std::string dotted;
    for (const auto& p : conv.path) dotted += (dotted.empty() ? "" : ".") + p;
    std::string first;
    // This runs before the caller records the repeated key's line, so the stored line is still the
    // first one.
    if (conv.lines)
        if (auto l = conv.lines->find(path_key(conv.path)); l != conv.lines->end())
            first = " (first at line " + std::to_string(l->second) + ")";
    std::string at = key.Mark().is_null() ? std::string() : ":" + std::to_string(key.Mark().line + 1);
    conv.duplicates->push_back(at + ": duplicate key " + dotted + first + " : the later one replaces the earlier one");
}

json convert(const YAML::Node& node, Conversion& conv) {
    // The bound is checked before the node type, so scalars count as well as collections.
    if (++conv.values > MAX_YAML_VALUES)
        throw YAML::Exception(node.Mark(), "more than " + std::to_string(MAX_YAML_VALUES) +
                                               " values once aliases are expanded");
    if (!node.IsSequence() && !node.IsMap()) return node.IsScalar() ? scalar_value(node) : nullptr;
    // A collection already open above this one means an alias refers back to its container;
    // converting it would recurse without end.
    for (const auto& o : conv.open)
        if (o.is(node)) throw YAML::Exception(node.Mark(), "an alias refers to a node that contains it");
    conv.open.push_back(node);
    json v = convert_collection(node, conv);
    // The pop must follow every successful conversion, or a sibling alias to the same node would
    // later be taken for a cycle.
    conv.open.pop_back();
    return v;
}

json convert_collection(const YAML::Node& node, Conversion& conv) {
    switch (node.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            return nullptr;
        case YAML::NodeType::Scalar:
            return scalar_value(node);
        case YAML::NodeType::Sequence: {
            json arr = json::array();
            for (const auto& child : node) arr.push_back(convert(child, conv));
            return arr;
        }
        case YAML::NodeType::Map: {
            // Built through an index: ordered_json finds a key by a linear
            // search, which made a map of 60,000 keys take 40 s.
            json obj = json::object();
            // Entries are edited in place through the underlying object_t, while the at map gives
            // each key's index.
            auto& entries = obj.get_ref<json::object_t&>();
            std::unordered_map<std::string, size_t> at;
            json::object_t merged;
            std::unordered_map<std::string, size_t> merged_at;
            for (const auto& kv : node) {
                YAML::Node key = kv.first;
                YAML::Node value = kv.second;
                // "<<" merge keys: the keys of the named maps, unless the map sets them itself.
                if (key.IsScalar() && key.Scalar() == "<<" && key.Tag() == "?") {
                    // The merge source is converted like any value, so an alias to an anchored map
                    // works and counts toward the bound.
                    json src = convert(value, conv);
                    std::vector<json> maps;
                    if (src.is_object()) maps.push_back(src);
                    else if (src.is_array())
                        for (auto& m : src)
                            if (m.is_object()) maps.push_back(m);
                    for (auto& m : maps)
                        for (auto it = m.begin(); it != m.end(); ++it)
                            if (merged_at.emplace(it.key(), merged.size()).second) merged.emplace_back(it.key(), *it);
                    continue;
                }
                // A repeated key: the later value wins at the first one's place.
                std::string name = key_text(key, conv);
                conv.path.push_back(name);
                // An existing name keeps its first index, so a repeat overwrites the earlier value
                // in place and key order stays that of first appearance.
                auto [slot, fresh] = at.emplace(name, entries.size());
                if (!fresh && conv.duplicates) note_duplicate(conv, key);
                // This comes after note_duplicate, so a repeated key's recorded line moves to the
                // later occurrence only once its message has used the first.
                if (conv.lines && !key.Mark().is_null()) (*conv.lines)[path_key(conv.path)] = key.Mark().line + 1;
                json v = convert(value, conv);
                if (fresh) entries.emplace_back(name, std::move(v));
                else (entries.begin() + static_cast<long>(slot->second))->second = std::move(v);
                conv.path.pop_back();
            }
            // Merged keys come after the map's own keys and only where the map did not set them
            // itself.
            for (auto& [k, v] : merged)
                if (at.emplace(k, entries.size()).second) entries.emplace_back(k, std::move(v));
            return obj;
        }
    }
    return nullptr;
}

}  // namespace

// parse_yaml clears the line and duplicate tables of each origin it parses.
void conf_reset_load_state() {
    KEY_LINES.clear();
    CHECK_ORIGIN.clear();
    MASTER_FILE.clear();
    LOAD_PROBLEMS.clear();
}

// The origin names the text in error messages and keys its line and duplicate records, so a second
// parse under the same origin replaces the first one's records.
json parse_yaml(const std::string& text, const std::string& origin) {
    try {
        YAML::Node root = YAML::Load(text);
        Conversion conv;
        std::map<std::string, int>& lines = KEY_LINES[origin];
        lines.clear();
        conv.lines = &lines;
        std::vector<std::string>& duplicates = DUPLICATE_KEYS[origin];
        duplicates.clear();
        conv.duplicates = &duplicates;
        return convert(root, conv);
    } catch (const YAML::Exception& e) {
        // yaml-cpp marks lines from 0; the message gives them from 1, as "origin line N :
        // message".
        throw Error(origin + " line " + std::to_string(e.mark.line + 1) + " : " + e.msg);
    }
}

// Returns the reason for refusing as text, or "" to accept; st is the caller's stat of the opened
// file or directory.
std::string conf_trust_refusal(const std::string& path, const struct stat& st) {
    // Only root is at stake: a file that another user can change would make
    // root run their checks, ship the files they name, or write where they say.
    if (::geteuid() != 0) return "";
    struct stat link{};
    // For a symbolic link the owner of the link itself is checked too, besides that of its target
    // in st.
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != ::geteuid())
        return path + " is owned by another user";
    if (st.st_uid != ::geteuid()) return path + " is owned by another user";
    if (st.st_mode & S_IWOTH) return path + " is writable by others";
    if (st.st_mode & S_IWGRP) return path + " is writable by its group";
    return "";
}

json conf_load_file(const std::string& path) {
    // Checked and read through one descriptor, so the file judged is the file
    // read; a FIFO or a device there must not hold the pass before its alarm.
    struct stat st{};
    int fd = platform::open_regular(path, CONF_FILE_MAX_BYTES, &st);
    std::string text;
    try {
        if (std::string why = conf_trust_refusal(path, st); !why.empty()) throw Error(why);
        // Reads in 64 KiB pieces until end of file and stops as soon as the text exceeds the
        // limit.
        char buf[65536];
        while (true) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            // A read cut short by a signal is retried rather than taken as an error.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw Error(path + " : " + std::strerror(errno));
            if (n == 0) break;
            text.append(buf, static_cast<size_t>(n));
            if (text.size() > CONF_FILE_MAX_BYTES)
                throw Error(path + " : larger than " + std::to_string(CONF_FILE_MAX_BYTES) + " bytes");
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    json tree = parse_yaml(text, path);
    if (tree.is_null()) return json::object();  // empty, or comments only
    // A top-level sequence or scalar is an error; only maps are configurations.
    if (!tree.is_object()) throw Error(path + " : the top level is not a map");
    return tree;
}

void conf_add_top_entries(json& conf) {
    // Sections that are missing become empty objects, so later code can read any module or default
    // section without checking.
    auto add = [&conf](const std::string& name) {
        if (conf.emplace(name, json::object()).second)
            debug2("No " + name + " entry in config ; added automatically.");
    };
    for (const char* name : DEFAULT_CONF_TOP_ENTRIES) add(name);
    for (const auto& [name, entry] : GLOBAL_MODULE_MAP) add(name);
}

json load_conf_master() {
    debug("Load master conf");
    std::string path = arg_text("conf");
    if (path.empty()) path = home_path("conf.yml");
    debug("Config file : ", path);
    struct stat st{};
    // A configuration test that cannot read its file has failed: status 1.
    const int status = arg_flag("checkconfig") ? 1 : 0;
    if (::stat(path.c_str(), &st) != 0) {
        logit("Config file not found : " + path);
        std::exit(status);
    }
    json tree;
    try {
        tree = conf_load_file(path);
    } catch (const std::exception& e) {
        // The pass cannot do without its master file.
        logit(std::string("Config file error : ") + e.what());
        std::exit(status);
    }
    // The loaded path is stored in the tree under "__config_file" and remembered as the fallback
    // for conf_key_origin.
    tree["__config_file"] = path;
    MASTER_FILE = path;
    conf_add_top_entries(tree);
    return tree;
}

// Only sections named in GLOBAL_MODULE_MAP are merged; other top-level keys of source, and any
// section that is not a map, are ignored.
void conf_merge(json& target, const json& source) {
    debug("merge conf");
    for (const auto& [name, entry] : GLOBAL_MODULE_MAP) {
        auto src = source.find(name);
        if (src == source.end() || !src->is_object()) continue;
        json& dst = target[name];
        if (!dst.is_object()) dst = json::object();
        // Through an index: a section of many thousand checks would otherwise
        // cost a search of the section per check.
        auto& entries = dst.get_ref<json::object_t&>();
        std::unordered_map<std::string, size_t> at;
        for (size_t i = 0; i < entries.size(); ++i) at.emplace((entries.begin() + static_cast<long>(i))->first, i);
        for (auto it = src->begin(); it != src->end(); ++it) {
            auto [slot, fresh] = at.emplace(it.key(), entries.size());
            // A new check is appended; one already present is replaced whole at its place, not
            // merged key by key.
            if (fresh) entries.emplace_back(it.key(), *it);
            else (entries.begin() + static_cast<long>(slot->second))->second = *it;
        }
    }
}

// A quoted "no" or "" turns conf.d off, as do false, null and 0; any other string, "No" included,
// and any map or list keep it on.
static bool confd_wanted(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !(v.get<std::string>().empty() || v.get<std::string>() == "no");
    return true;
}

void load_conf_dirs(json& conf) {
    debug("Load conf dirs");
    if (!confd_wanted(schema::value(schema::global_table(), schema::section(conf, "global"), "load_confd"))) return;
    std::string dir = home_path("conf.d");
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        debug("no conf.d/ found. Ignoring.");
        return;
    }
    struct stat dst{};
    // The directory is judged through its open descriptor, like conf_load_file; a failed fstat
    // does not refuse it.
    std::string why = ::fstat(::dirfd(d), &dst) == 0 ? conf_trust_refusal(dir, dst) : std::string();
    if (!why.empty()) {
        logit("Config file error, skipped : " + why);
        ::closedir(d);
        return;
    }
    std::vector<std::string> files;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // Only names ending in ".yml" are taken; ".yaml" files are passed over.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".yml") != 0) continue;
        std::string path = dir + "/" + name;
        struct stat st{};
        // lstat: a symbolic link is skipped whatever it points to.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // The files are merged in the order readdir returns them, which this code does not sort.
        files.push_back(path);
    }
    ::closedir(d);
    for (const auto& path : files) {
        debug("Additionnal config file found : ", path);
        json tree;
        try {
            // A bad file is logged, kept in LOAD_PROBLEMS and skipped, and the others are still
            // merged.
            tree = conf_load_file(path);
        } catch (const std::exception& e) {
            logit(std::string("Config file error, skipped : ") + e.what());
            LOAD_PROBLEMS.push_back(e.what());
            continue;
        }
        conf_add_top_entries(tree);
        conf_merge(conf, tree);
        // Recorded after the merge, so each check is credited to the last file that defined it.
        conf_note_origin(tree, path);
    }
}

json load_conf() {
    debug("Load conf");
    json conf = load_conf_master();
    load_conf_dirs(conf);
    return conf;
}

// Returns the body text only on a transport success with status 200; any other outcome logs and
// returns nullopt.
std::optional<std::string> conf_load_http(const std::string& url) {
    const json global = schema::section(CONF, "global");
    platform::HttpRequest req;
    req.url = url;
    req.headers = {{"Content-Type", "application/text"}};
    req.connect_timeout_s = REMOTE_CONFIG_TIMEOUT;
    req.timeout_s = REMOTE_CONFIG_TIMEOUT;
    // Redirects are not followed, so a 3xx answer counts as a failure.
    req.follow_redirects = false;
    // The remote configuration decides what runs here: its server is verified
    // unless the operator turns that off for a self-signed set-up.
    req.verify = schema::flag(schema::global_table(), global, "conf_url_ssl_verify");
    if (arg_flag("devmode")) out("DEVMODE : GET " + mask_url(url) + " {'Content-Type': 'application/text'}");
    platform::HttpResponse resp = platform::http_request(req);
    if (!resp.transport_ok) {
        std::string cause = resp.error;
        // Verification is on by default: a failure of it says what was wrong
        // with the certificate and which key turns verification off.
        if (resp.certificate_failed)
            cause += (resp.detail.empty() ? "" : " (" + resp.detail + ")") +
                     " - the certificate of the remote configuration server is verified ;"
                     " conf_url_ssl_verify: no in the global section turns that off";
        logit("Load remote conf failed (network) : " + cause);
        return std::nullopt;
    }
    if (resp.status != 200) {
        debug("Load remote conf failed : " + std::to_string(resp.status));
        return std::nullopt;
    }
    if (debug_enabled()) {
        // Printed masked, like --checkconfig: the remote tree may hold secrets.
        std::string shown = "(" + std::to_string(resp.body.size()) + " bytes, not a YAML map)";
        try {
            json tree = parse_yaml(resp.body, "remote configuration");
            // A body that parses to anything other than a map keeps the size-only text.
            if (tree.is_object()) shown = dump_compact(mask_secrets(tree));
        } catch (const std::exception&) {
        }
        debug("Load remote conf OK : ", shown);
    }
    return resp.body;
}

using platform::now_seconds;

void load_conf_remote(json& conf) {
    debug("Load remote conf");
    const schema::Table& keys = schema::global_table();
    const json global = schema::section(conf, "global");
    json conf_url = schema::value(keys, global, "conf_url");
    // Nothing is fetched when conf_url is null or an empty string, though the closing debug lines
    // still run.
    if (!conf_url.is_null() && !(conf_url.is_string() && conf_url.get<std::string>().empty())) {
        std::string group = to_text(schema::value(keys, global, "hvk_group"));
        std::string node = to_text(schema::value(keys, global, "hvk_node"));
        std::string url = to_text(conf_url);
        const std::string txt = "/txt/";
        // A URL ending in "/txt/" gets a file name: with group g and node n it becomes
        // ".../txt/g_n.txt?group=g&node=n".
        if (url.size() >= txt.size() && url.compare(url.size() - txt.size(), txt.size(), txt) == 0)
            url += group + "_" + node + ".txt";
        url += "?group=" + group + "&node=" + node;
        debug("Remote config URL : ", mask_url(url));

        json tree;
        if (auto body = conf_load_http(url)) {
            try {
                json parsed = parse_yaml(*body, "remote configuration");
                if (parsed.is_object()) tree = std::move(parsed);
            } catch (const std::exception& e) {
                debug(std::string("Load remote conf unusable : ") + e.what());
            }
        }

        // Without PERSIST there is no cache and age stays 0.
        json cache = PERSIST ? PERSIST->get_key("remote_conf_cache") : json();
        long long age = PERSIST ? stored_time(PERSIST->get_key("remote_conf_cache_age", 0), now_seconds()) : 0;
        // A cache older than 86400 seconds, one day, is thrown away rather than used.
        if (saturating_sub(now_seconds(), age) > 86400) cache = nullptr;
        // The cache is used only when the fetch or its parse gave no map.
        if (tree.is_null() && cache.is_object()) tree = cache;

        if (tree.is_object()) {
            // Whichever tree is used is written back as the cache with the current time as its
            // age.
            if (PERSIST) {
                PERSIST->set_key("remote_conf_cache", tree);
                PERSIST->set_key("remote_conf_cache_age", now_seconds());
                PERSIST->save();
            }
            conf_add_top_entries(tree);
            conf_merge(conf, tree);
            conf_note_origin(tree, "remote configuration");
        }
    }
    debug("Configuration loaded");
    if (debug2_enabled()) debug2(dump_pretty(mask_secrets(conf)));
}

void conf_note_origin(const json& tree, const std::string& file) {
    for (const auto& [name, entry] : GLOBAL_MODULE_MAP) {
        auto section = tree.find(name);
        if (section == tree.end() || !section->is_object()) continue;
        // Only module sections that are maps are recorded, one entry per check.
        for (auto it = section->begin(); it != section->end(); ++it) CHECK_ORIGIN[path_key({name, it.key()})] = file;
    }
}

// Example: {"mod","check","interval"} looks up the file that last defined mod.check, then the
// deepest prefix with a recorded line, giving "file:12"; with no lines for the file, only its name
// is returned.
std::string conf_key_origin(const std::vector<std::string>& path) {
    std::string file = MASTER_FILE;
    if (path.size() >= 2) {
        auto o = CHECK_ORIGIN.find(path_key({path[0], path[1]}));
        if (o != CHECK_ORIGIN.end()) file = o->second;
    }
    // Empty when no master file was loaded and no origin matched.
    if (file.empty()) return "";
    auto f = KEY_LINES.find(file);
    if (f == KEY_LINES.end()) return file;
    // The deepest part of the path that the file names.
    for (size_t n = path.size(); n > 0; --n) {
        auto l = f->second.find(path_key(std::vector<std::string>(path.begin(), path.begin() + static_cast<long>(n))));
        if (l != f->second.end()) return file + ":" + std::to_string(l->second);
    }
    return file;
}

const std::vector<std::string>& conf_load_problems() { return LOAD_PROBLEMS; }

std::vector<std::string> conf_duplicate_keys() {
    std::vector<std::string> all;
    for (const auto& [file, found] : DUPLICATE_KEYS)
        for (const auto& d : found) all.push_back(file + d);
    return all;
}

std::string md5String(const std::string& text) { return platform::md5_hex(text); }

// Always in 0 to 59: a configured start_offset of -5 gives ((-5 % 60) + 60) % 60 = 55.
int get_startoffset() {
    const GlobalSettings& global = settings().global;
    const json& v = global.start_offset;
    if (auto n = v.is_null() ? std::nullopt : as_integer(v)) return static_cast<int>(((*n % 60) + 60) % 60);
    std::string text = global.group + global.node;
    // Without start_offset the first two hex digits of the MD5 of group and node give 0 to 255;
    // "a3" is 163, and 163 % 60 = 43.
    int first = std::stoi(md5String(text).substr(0, 2), nullptr, 16);
    return first % 60;
}


// ---------------------------------------------------------------------------
// Time-range switches. Every comparison is between texts, character by
// character, exactly as the values are written.

static std::optional<std::string> switch_text(const json& v) {
    // frozen: see COMPATIBILITY.md
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    // Numbers compare as their to_text form, booleans as "True" and "False"; maps, lists and null
    // never switch on.
    if (v.is_number()) return to_text(v);
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}

bool is_timeswitch_on_at(const json& value, const std::tm& local, const json& global) {
    auto text = switch_text(value);
    if (!text) return false;
    const std::string& t = *text;
    // The ALWAYS and NEVER words are matched against the whole value, before it is split into
    // words.
    if (timeswitch::among(timeswitch::ALWAYS, t)) return true;
    if (timeswitch::among(timeswitch::NEVER, t)) return false;

    std::vector<std::string> words = split_ws(t);
    if (words.empty()) return false;
    const std::string& kw = words[0];

    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    const std::string now_full = buf;
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    const std::string now_time = buf;
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // The weekday index is forced into 0 to 6 before indexing days.
    const std::string weekday = days[((local.tm_wday % 7) + 7) % 7];

    // The words after the keyword, rejoined with single spaces, so "after A  B" compares against
    // "A B".
    auto target = [&words]() {
        std::string joined;
        for (size_t i = 1; i < words.size(); ++i) {
            if (i > 1) joined += ' ';
            joined += words[i];
        }
        return joined;
    };
    auto in_business_hours = [&](bool& valid) {
        std::vector<std::string> bh =
            split_ws(to_text(schema::value(schema::global_table(), global, "business_hours")));
        // business_hours must be exactly two words, such as "08:00:00 18:00:00", compared as text
        // against the current time; Saturday and Sunday are always outside.
        valid = bh.size() == 2;
        if (!valid) return false;
        return weekday != "Sat" && weekday != "Sun" && bh[0] <= now_time && now_time <= bh[1];
    };

    // The bounds count as inside, and the current time is in "%Y-%m-%d %H:%M:%S" form, so the
    // target must be written the same way to compare as intended.
    if (kw == "after") return now_full >= target();
    if (kw == "before") return now_full <= target();
    if (timeswitch::among(timeswitch::HOURS, kw)) {
        if (words.size() < 3) return false;  // a range needs both ends
        // Example: "hrange 08:00:00 18:00:00" is on from 08:00:00 through 18:00:00; a bound
        // written "8:00" sorts after "09:00:00" as text.
        bool inside = words[1] <= now_time && now_time <= words[2];
        // Any other keyword in HOURS gives the inverse of the range.
        return kw == "hrange" ? inside : !inside;
    }
    if (timeswitch::among(timeswitch::BUSINESS_HOURS, kw)) {
        bool valid = false;
        bool inside = in_business_hours(valid);
        // An invalid business_hours setting leaves both business-hours keywords off.
        return valid && inside;
    }
    if (timeswitch::among(timeswitch::OUTSIDE_BUSINESS_HOURS, kw)) {
        bool valid = false;
        bool inside = in_business_hours(valid);
        return valid && !inside;
    }
    return false;
}

bool is_timeswitch_on(const json& value) {
    // Reads the clock once and uses local time, so every part of the test sees the same instant.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return is_timeswitch_on_at(value, local, settings().global.section);
}

}  // namespace hvk
