/*
 * Describes each configuration section as a table of keys (name, kind, default, whether it is
 * mandatory, allowed values, whether it inherits from global), reads single values from the parsed
 * JSON configuration through those tables, and validates a whole configuration. Every reader first
 * looks the key up with Table::declared, so asking for an undeclared key throws, and then applies
 * the table's default when the key is absent. The tables are function-local statics built on first
 * use and returned by reference or pointer. validate runs a fixed sequence of Validator passes
 * that append Problems (a path, a text and a warning bit) instead of throwing. describe then turns
 * each Problem into one printable line that starts with the key's origin.
 */
#include "config/schema.hpp"

#include <algorithm>
#include <sys/stat.h>

#include "config/args.hpp"
#include "config/conf.hpp"
#include "config/servers.hpp"
#include "core/error.hpp"
#include "engine/check.hpp"
#include "engine/map.hpp"
#include "core/value.hpp"

namespace hvk {

// Falls back to def only when m is not a map or lacks the key; a key that is written but holds
// null returns null, which is why the callers below test is_null again.
json get_or(const json& m, const std::string& key, const json& def) {
    if (!m.is_object()) return def;
    auto it = m.find(key);
    return it == m.end() ? def : *it;
}

namespace {

// One key read by hand, with the default the table gives.
json number_key(const json& conf, const std::string& key, const json& def) {
    json v = get_or(conf, key, def);
    // A key written with nothing after it counts as absent here, so it takes the default.
    if (v.is_null()) v = def;
    if (v.is_number() && !v.is_boolean()) return v;
    // A numeric string such as "30" is accepted but returned as the string itself, not converted;
    // callers get either a JSON number or a numeric string.
    if (v.is_string() && as_number(v)) return v;
    throw Error("key " + key + " : " + to_text(v) + " is not a number");
}

json required_key(const json& conf, const std::string& key) {
    // Both a missing key and a key written as null count as missing.
    json v = get_or(conf, key);
    if (v.is_null()) throw Error("missing mandatory key " + key);
    return v;
}

std::string text_key(const json& conf, const std::string& key, const std::string& def) {
    json v = get_or(conf, key, def);
    if (v.is_null()) return def;
    // Scalars are rendered through to_text, so 30 or true come back as text; arrays and maps throw
    // with their compact dump in the message.
    if (v.is_string() || v.is_number() || v.is_boolean()) return to_text(v);
    throw Error("key " + key + " : " + dump_compact(v) + " is not a text");
}

}  // namespace

}  // namespace hvk

namespace hvk::schema {

const Key* Table::find(std::string_view key) const {
    // Linear search where the first key with that name wins; the returned pointer stays valid
    // because every table is a static that outlives its callers.
    for (const auto& k : keys)
        if (k.name == key) return &k;
    return nullptr;
}

const Key& Table::declared(std::string_view key) const {
    // Reading a key the table does not declare is treated as an error in the calling code, not in
    // the configuration, so it throws instead of returning a default.
    if (const Key* k = find(key)) return *k;
    throw Error("key " + std::string(key) + " is not declared for " + name);
}

json value(const Table& t, const json& conf, std::string_view key) {
    const Key& k = t.declared(key);
    // Raw value with no kind check; use number, text, flag or port when the kind matters.
    return get_or(conf, k.name, k.def);
}

json number(const Table& t, const json& conf, std::string_view key) {
    const Key& k = t.declared(key);
    return number_key(conf, k.name, k.def);
}

std::string text(const Table& t, const json& conf, std::string_view key) {
    const Key& k = t.declared(key);
    // A table default of null becomes the empty string, so the result is never null.
    return text_key(conf, k.name, k.def.is_null() ? std::string() : to_text(k.def));
}

std::string text(const Table& t, const json& conf, std::string_view key, const std::string& fallback) {
    const Key& k = t.declared(key);
    // The caller's fallback replaces the table default, but the key must still be declared.
    return text_key(conf, k.name, fallback);
}

// Accepts a JSON boolean, the integers 0 and 1, or a case-insensitive word: "Yes" lowers to "yes"
// and gives true. 2, 1.0, "maybe", arrays and null all give nullopt, which callers read as "not a
// flag word".
std::optional<bool> flag_word(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) {
        long long n = v.get<long long>();
        if (n == 1) return true;
        if (n == 0) return false;
        return std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    std::string s = v.get<std::string>();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    if (s == "yes" || s == "true" || s == "on" || s == "1") return true;
    if (s == "no" || s == "false" || s == "off" || s == "0") return false;
    return std::nullopt;
}

// Null and booleans are rejected before as_integer is tried, so true never becomes port 1. "8080"
// gives 8080, while 70000 and -1 throw, and so does an absent key whose table default is null.
int port(const Table& t, const json& conf, std::string_view key) {
    json v = value(t, conf, key);
    auto p = v.is_null() || v.is_boolean() ? std::nullopt : as_integer(v);
    if (!p || *p < 0 || *p > 65535)
        throw Error("key " + std::string(key) + " : " + to_text(v) + " is not a port number");
    return static_cast<int>(*p);
}

bool flag(const Table& t, const json& conf, std::string_view key) {
    const Key& k = t.declared(key);
    json v = get_or(conf, k.name, k.def);
    // For verify keys an unreadable value keeps the table default. For example, ssl_verify:
    // "maybe" stays true, and only no, off, false or 0 turn it off.
    if (k.kind == Kind::verify) {
        // Verification fails closed: where it is on by default, only a clear
        // "off" word turns it off; where it is off, only a clear "on" word.
        bool def = is_true(k.def);
        auto w = flag_word(v);
        return w ? *w : def;
    }
    // Every other kind goes through is_true, so the flag's strictness depends on that helper.
    return is_true(v);
}

json required(const Table& t, const json& conf, std::string_view key) {
    const Key& k = t.declared(key);
    return required_key(conf, k.name);
}

bool present(const Table& t, const json& conf, std::string_view key) {
    const Key& k = t.declared(key);
    // A key written as null still counts as present, and a non-map conf has no keys.
    return conf.is_object() && conf.contains(k.name);
}

// Checks keys marked INHERITS take the global value when they are absent. For example, a check
// without alert_delay gets global's alert_delay, or global's default when global lacks it too. The
// key must also be declared in global_table, or declared throws there.
json inherited(const Table& t, const json& conf, const json& global, std::string_view key) {
    const Key& k = t.declared(key);
    if (present(t, conf, key) || !k.inherits) return value(t, conf, key);
    return value(global_table(), global, key);
}

json section(const json& tree, std::string_view name) {
    // A missing or non-map section becomes an empty map, so callers can iterate without checking
    // the type.
    if (!tree.is_object()) return json::object();
    auto it = tree.find(std::string(name));
    return it != tree.end() && it->is_object() ? *it : json::object();
}

json entry(const json& section, const std::string& name) { return get_or(section, name); }

// ---------------------------------------------------------------------------
// Tables of the sections that are not modules.

const Table& global_table() {
    // Key initialisers read as name, kind, default, mandatory, allowed values, inherits, as the
    // longer entries below show. The table is built once on the first call and shared by readers
    // and the validator.
    static const Table t{"global",
                         {
                             {"enable", Kind::timeswitch, "no"},
                             {"enable_pager", Kind::timeswitch, "no"},
                             {"hvk_group", Kind::text, "nogroup"},
                             {"hvk_node", Kind::text, "nonode"},
                             {"hvk_node_env", Kind::text, "noenv"},
                             {"max_execution_time", Kind::number, MAX_EXECUTION_TIME},
                             {"check_time_limit", Kind::number, DEFAULT_CHECK_TIME_LIMIT},
                             {"alert_delay", Kind::number, DEFAULT_HYSTERESIS_ALERT_DELAY},
                             {"tags", Kind::words, ""},
                             {"tag", Kind::words, ""},
                             {"start_offset", Kind::number},
                             {"business_hours", Kind::text, "08:30:00 17:30:00"},
                             {"load_confd", Kind::any, "no"},
                             {"conf_url", Kind::text},
                             {"conf_url_ssl_verify", Kind::verify, true},
                             {"http_proxy", Kind::text, ""},
                             {"https_proxy", Kind::text},
                             {"prefix", Kind::text, ""},
                             {"fieldmap", Kind::map},
                         }};
    return t;
}

const Table& check_table() {
    // alert_delay and check_time_limit have a null default and INHERITS, so inherited() falls
    // through to the global table's defaults. frequency defaults to -1.
    static const Table t{"check",
                         {
                             {"enable", Kind::timeswitch, "yes"},
                             {"enable_pager", Kind::timeswitch, "no"},
                             {"alert_delay", Kind::number, nullptr, false, {}, INHERITS},
                             {"severity_max", Kind::severity, "critical"},
                             {"reverse_severity", Kind::severity},
                             {"frequency", Kind::number, -1},
                             {"root_required", Kind::flag, false},
                             {"check_time_limit", Kind::number, nullptr, false, {}, INHERITS},
                             {"tags", Kind::words, ""},
                             {"tag", Kind::words, ""},
                         }};
    return t;
}

const Table& metrology_table() {
    // type is a mandatory choice among the known metrology type names, and prefix inherits from
    // global.
    static const Table t{"metrology server",
                         {
                             {"type", Kind::choice, "unknown", MANDATORY, metrology_type_names()},
                             {"enable", Kind::timeswitch, "yes"},
                             {"prefix", Kind::text, nullptr, false, {}, INHERITS},
                             {"send_rawdata", Kind::flag, true},
                             {"rawdata_prefix", Kind::text, "raw_"},
                             {"fieldmap", Kind::map},
                             {"http_proxy", Kind::text},
                             {"https_proxy", Kind::text},
                         }};
    return t;
}

// Returns the keys specific to one metrology type. For example, "influxdb" gets the shared HTTP
// keys, the auth keys and its four batch and format keys. An unknown type returns nullptr.
const Table* metrology_type_table(const std::string& type) {
    // The keys every HTTP transport shares; only the expected status differs.
    auto http = [](const char* name, int code, bool auth) {
        // code becomes the default expected HTTP status: 202 for GELF over HTTP, 201 for Elastic
        // and 204 for InfluxDB.
        std::vector<Key> keys = {
            {"url", Kind::text, "http://localhost/"},
            {"ssl_verify", Kind::verify, true},
            {"http_code", Kind::number, code},
            {"spool_mb", Kind::number, 0},
            {"compress", Kind::choice, "none", false, {"none", "gzip"}},
        };
        // Only Elastic and InfluxDB are built with auth, so only they declare token, username and
        // password.
        if (auth) {
            keys.push_back({"token", Kind::text, ""});
            keys.push_back({"username", Kind::text, ""});
            keys.push_back({"password", Kind::text, ""});
        }
        return Table{name, std::move(keys)};
    };
    using T = MetrologyType;
    // Each table is a static initialised on the first call, so the http lambda, captured by
    // reference, is used only while those initialisers run.
    static const Table udp{metrology_type_name(T::graylog_udp_gelf),
                           {{"host", Kind::text, "localhost"},
                            {"port", Kind::number, 12201},
                            {"chunk_size", Kind::number, 8192}}};
    static const Table gelf_http = [&http] {
        Table t = http(metrology_type_name(T::graylog_http_gelf), 202, false);
        t.keys.push_back({"bulk", Kind::flag, false});
        return t;
    }();
    static const Table elastic = [&http] {
        Table t = http(metrology_type_name(T::elastic_http_json), 201, true);
        t.keys.push_back({"bulk", Kind::flag, false});
        return t;
    }();
    static const Table influx = [&http] {
        Table t = http(metrology_type_name(T::influxdb), 204, true);
        t.keys.push_back({"batch", Kind::flag, true});
        t.keys.push_back({"single_measurement", Kind::flag, true});
        t.keys.push_back({"send_tags", Kind::flag, false});
        t.keys.push_back({"time_format", Kind::text, ""});
        return t;
    }();
    // The switch names every enumerator; unknown falls to the nullptr return, and callers then
    // substitute a table of every type's keys.
    switch (metrology_type_of(type)) {
        case T::graylog_udp_gelf: return &udp;
        case T::graylog_http_gelf: return &gelf_http;
        case T::elastic_http_json: return &elastic;
        case T::influxdb: return &influx;
        case T::unknown: break;
    }
    return nullptr;
}

const Table& pager_table() {
    // url is mandatory for every typed pager; smtp escapes this only through the lenient copy
    // built in check_pagers.
    static const Table t{"pager",
                         {
                             {"type", Kind::choice, "unknown", MANDATORY, pager_type_names()},
                             {"mode", Kind::choice, "managed", false, {"managed", "allnotifications"}},
                             {"rate_limit", Kind::number, 7200},
                             {"enable", Kind::timeswitch, "yes"},
                             {"url", Kind::text, nullptr, MANDATORY},
                             {"ssl_verify", Kind::verify, true},
                             {"http_code", Kind::number},
                             {"http_proxy", Kind::text},
                             {"https_proxy", Kind::text},
                         }};
    return t;
}

const Table* pager_type_table(const std::string& type) {
    // teams declares url and http_code again with its own defaults. In validation pager_table
    // comes first in the table list, so its mandatory url is the one that applies.
    static const Table teams{"teams",
                             {{"card", Kind::choice, "messagecard", false, {"messagecard", "adaptive"}},
                              {"url", Kind::text, "http://localhost/"},
                              {"http_code", Kind::number, 200}}};
    static const Table pagerduty{"pagerduty",
                                  {{"key", Kind::text, nullptr, MANDATORY},
                                   {"resolve", Kind::flag, false},
                                   {"http_code", Kind::number, 202}}};
    // smtp takes no keys of its own.
    static const Table smtp{"smtp", {}};
    switch (pager_type_of(type)) {
        case PagerType::teams: return &teams;
        case PagerType::pagerduty: return &pagerduty;
        case PagerType::smtp: return &smtp;
        case PagerType::unknown: break;
    }
    return nullptr;
}

const Table* module_table(const std::string& module) {
    // nullptr both for an unknown module and for a known module that declares no keys.
    const ModuleEntry* e = find_module(module);
    return e ? e->keys : nullptr;
}

// ---------------------------------------------------------------------------
// Time-range switches, as is_timeswitch_on reads them.

std::optional<std::string> timeswitch_problem(const json& v) {
    // Returns nullopt for a usable switch and otherwise the reason it is unusable. Booleans are
    // always usable, and the always and never words are accepted as whole strings before any
    // splitting.
    if (v.is_boolean()) return std::nullopt;
    if (v.is_null()) return "empty time switch";
    if (!v.is_string()) return "value " + to_text(v) + " is not a time switch";
    const std::string& s = v.get_ref<const std::string&>();
    if (timeswitch::among(timeswitch::ALWAYS, s) || timeswitch::among(timeswitch::NEVER, s)) return std::nullopt;
    std::vector<std::string> words = split_ws(s);
    const std::string quoted = "'" + s + "'";
    // A string of only spaces splits into no words and is reported like null.
    if (words.empty()) return "empty time switch";
    const std::string& kw = words[0];
    // Checks only the shape of the start: "08:30" and "08:30:00" pass, while "8:30:00" fails on
    // its second character.
    auto is_time = [](const std::string& t) {
        return t.size() >= 5 && std::isdigit(static_cast<unsigned char>(t[0])) &&
               std::isdigit(static_cast<unsigned char>(t[1])) && t[2] == ':';
    };
    // A date switch needs at least one word after the keyword; the dates themselves are not parsed
    // here.
    if (timeswitch::among(timeswitch::DATES, kw)) {
        if (words.size() < 2) return "time switch " + quoted + " names no date";
        return std::nullopt;
    }
    // For example, "hours 08:00:00 18:00:00" passes, "hours 08:00:00" lacks a second time and
    // "hours 8:00 18:00" fails the shape check.
    if (timeswitch::among(timeswitch::HOURS, kw)) {
        if (words.size() < 3) return "time switch " + quoted + " needs two times";
        if (!is_time(words[1]) || !is_time(words[2]))
            return "time switch " + quoted + " : times are written HH:MM:SS";
        return std::nullopt;
    }
    if (timeswitch::among(timeswitch::BUSINESS_HOURS, kw) || timeswitch::among(timeswitch::OUTSIDE_BUSINESS_HOURS, kw))
        return std::nullopt;
    return "unusable time switch " + quoted;
}

// ---------------------------------------------------------------------------
// Suggestions: optimal string alignment distance, so "dsik" is one edit from "disk".

static size_t edit_distance(const std::string& a, const std::string& b) {
    // Full (n+1) by (m+1) table where d[i][j] is the distance between the first i characters of a
    // and the first j of b, with the first row and column counting pure insertions or deletions.
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= m; ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // The transposition step makes swapped neighbours cost one edit. For "dsik" against
            // "disk", at i=j=3 "si" matches "is" reversed, so d[3][3] = d[1][1]+1 = 1, and the
            // equal final k keeps d[4][4] at 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

std::optional<std::string> nearest_name(const std::string& name, const std::vector<std::string>& candidates) {
    // Short names allow one edit, longer ones two: beyond that a suggestion is a guess.
    const size_t limit = name.size() <= 4 ? 1 : 2;
    std::optional<std::string> best;
    size_t best_d = limit + 1;
    for (const auto& c : candidates) {
        size_t d = edit_distance(name, c);
        // The strict < keeps the first candidate among equal distances, so candidate order decides
        // ties. An exact match at distance 0 is also returned, and no candidates gives nullopt.
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------
// Validation.

namespace {

// Completes the message "value X is not ..." for a key of this kind.
const char* kind_name(Kind k) {
    switch (k) {
        case Kind::number: return "a number";
        case Kind::text: return "a text";
        case Kind::flag: return "a flag (yes or no, unquoted)";
        case Kind::verify: return "a flag (yes or no)";
        case Kind::timeswitch: return "a time switch";
        case Kind::words: return "a text or a list of words";
        case Kind::list: return "a list";
        case Kind::map: return "a map";
        case Kind::severity: return "a severity (critical, error, warning, notice or none)";
        case Kind::choice: return "one of its listed values";
        case Kind::any: return "a value";
    }
    return "a value";
}

bool is_scalar(const json& v) { return v.is_string() || v.is_number() || v.is_boolean(); }

// Collects every problem of a configuration without throwing, so one run reports all of them. Each
// pass appends in the order validate calls it, and add marks warnings with its third argument.
struct Validator {
    std::vector<Problem> problems;

    void add(std::vector<std::string> path, std::string text, bool warning = false) {
        problems.push_back({std::move(path), std::move(text), warning});
    }

    // What an unusable switch means, by where it stands.
    static std::string never_means(const std::vector<std::string>& path) {
        // Every caller passes a path that starts with its section name. Under global, "enable"
        // stops the agent and any other switch (enable_pager) stops paging; in module checks the
        // last element tells enable from enable_pager.
        if (path.size() == 2 && path[0] == "global")
            return path[1] == "enable" ? "the agent will never run" : "no pager will ever be notified";
        if (path[0] == "metrology_servers") return "the server will never receive anything";
        if (path[0] == "pagers") return "the pager will never be used";
        return path.back() == "enable" ? "the check will never run" : "the check will never page";
    }

    void check_value(const Key& k, const json& v, const std::vector<std::string>& path) {
        // Null is checked first: a mandatory key is missing, a time switch is never on, and null
        // for any other kind is accepted silently.
        if (v.is_null()) {
            if (k.mandatory) add(path, "missing mandatory key " + k.name);
            // A switch written with nothing after it is off at every moment.
            else if (k.kind == Kind::timeswitch) add(path, "empty time switch : " + never_means(path));
            return;
        }
        auto wrong = [&] { add(path, "value " + to_text(v) + " is not " + kind_name(k.kind)); };
        switch (k.kind) {
            case Kind::number:
                // Booleans are rejected before as_number, so yes is never taken as 1. Numeric
                // strings pass, as number_key accepts them.
                if (v.is_boolean() || !as_number(v)) wrong();
                break;
            case Kind::text:
                if (!is_scalar(v)) wrong();
                break;
            case Kind::flag:
                // A quoted "yes" or the number 1 is a flag word but not a JSON boolean; it is
                // reported as an error, not a warning, and the message says it counts as off.
                if (!v.is_boolean()) {
                    if (flag_word(v)) add(path, "value " + to_text(v) + " is quoted or a number: it counts as off; write yes or no without quotes");
                    else wrong();
                }
                break;
            case Kind::verify:
                // Any flag word is accepted here, quoted or not, matching flag(). Anything else is
                // reported together with the default that stays in force.
                if (!flag_word(v)) add(path, "value " + to_text(v) + " is not a flag (yes or no); verification stays " +
                                                 (is_true(k.def) ? "on" : "off"));
                break;
            case Kind::timeswitch:
                if (auto why = timeswitch_problem(v)) add(path, *why + " : " + never_means(path));
                break;
            case Kind::words:
                if (!is_scalar(v) && !v.is_array()) wrong();
                break;
            case Kind::list:
                if (!v.is_array()) wrong();
                break;
            case Kind::map:
                if (!v.is_object()) {
                    wrong();
                } else if (!k.allowed.empty()) {
                    for (auto it = v.begin(); it != v.end(); ++it)
                        if (std::find(k.allowed.begin(), k.allowed.end(), it.key()) == k.allowed.end()) {
                            auto p = path;
                            p.push_back(it.key());
                            add(p, unknown_text("entry", it.key(), k.allowed));
                        }
                }
                break;
            case Kind::severity:
            case Kind::choice: {
                std::vector<std::string> allowed = k.allowed;
                if (k.kind == Kind::severity)
                    for (const auto& row : SEVERITIES) allowed.push_back(row.name);
                std::string s = v.is_string() ? v.get<std::string>() : to_text(v);
                if (!v.is_string() || std::find(allowed.begin(), allowed.end(), s) == allowed.end())
                    add(path, unknown_text("value", s, allowed));
                break;
            }
            case Kind::any:
                break;
        }
    }

    static std::string unknown_text(const std::string& what, const std::string& name,
                                    const std::vector<std::string>& known) {
        // For example, key "dsik" among module keys gives "unknown key dsik, did you mean disk?";
        // with no close name the suggestion is left out.
        std::string text = "unknown " + what + " " + name;
        if (auto near = nearest_name(name, known)) text += ", did you mean " + *near + "?";
        return text;
    }

    // The keys of one map against the tables that apply to it, in order.
    void check_keys(const json& m, const std::vector<const Table*>& tables, const std::vector<std::string>& path) {
        // Every table's names are pooled for suggestions, but the lookup below takes the first
        // table that declares a key, so earlier tables win: check_table before a module's keys,
        // and pager_table before a pager type's.
        std::vector<std::string> known;
        for (const Table* t : tables)
            for (const auto& k : t->keys) known.push_back(k.name);
        for (auto it = m.begin(); it != m.end(); ++it) {
            auto p = path;
            p.push_back(it.key());
            const Key* k = nullptr;
            for (const Table* t : tables)
                if ((k = t->find(it.key()))) break;
            if (!k) {
                add(p, unknown_text("key", it.key(), known));
                continue;
            }
            check_value(*k, *it, p);
            verification_off(*k, *it, p);
            limit_clamped(*k, *it, p);
        }
        // A mandatory key written as null passes this contains test; check_value reports it
        // instead.
        for (const Table* t : tables)
            for (const auto& k : t->keys)
                if (k.mandatory && !m.contains(k.name)) add(path, "missing mandatory key " + k.name);
    }

    // A time limit past the cap is cut to it when the pass runs.
    void limit_clamped(const Key& k, const json& v, const std::vector<std::string>& path) {
        // Matched by name, so it applies in global and in checks alike. Booleans are skipped, and
        // a value above TIME_LIMIT_CAP gives only a warning because the cap is applied when the
        // pass runs.
        if (k.name != "max_execution_time" && k.name != "check_time_limit") return;
        auto n = v.is_boolean() ? std::nullopt : as_number(v);
        if (n && *n > TIME_LIMIT_CAP)
            add(path, "value " + to_text(v) + " is above the largest limit : " + std::to_string(TIME_LIMIT_CAP) +
                          " is used", true);
    }

    void verification_off(const Key& k, const json& v, const std::vector<std::string>& path) {
        // Comparing the optional with false holds only when a flag word was read and it is off, so
        // an unreadable value (nullopt) raises no warning here.
        if (k.kind == Kind::verify && flag_word(v) == false)
            add(path, "TLS verification is turned off", true);
    }

    void check_global(const json& conf) {
        // A missing global section defaults to an empty map and then only earns the missing-enable
        // warning; global written as null is not a map and returns silently.
        const json g = get_or(conf, "global", json::object());
        if (!g.is_object()) {
            if (!g.is_null()) add({"global"}, "section global is not a map");
            return;
        }
        check_keys(g, {&global_table()}, {"global"});
        if (!g.contains("enable")) add({"global"}, "no enable key : the agent is disabled (default no)", true);
        json url = get_or(g, "conf_url");
        if (url.is_string() && url.get<std::string>().rfind("http://", 0) == 0)
            add({"global", "conf_url"}, "conf_url uses plain http : the configuration can be read and changed on the way", true);
        json bh = get_or(g, "business_hours");
        // Only the word count is checked here: "08:30:00" alone or three words is reported, while
        // the format of each time is not.
        if (!bh.is_null() && split_ws(to_text(bh)).size() != 2)
            add({"global", "business_hours"}, "business_hours needs two times HH:MM:SS");
    }

    void check_modules(const json& conf) {
        // Iterates the known modules, not the configuration, so unknown sections are left to
        // check_sections; absent and null sections are skipped.
        for (const auto& [module, entry] : GLOBAL_MODULE_MAP) {
            auto section = conf.find(module);
            if (section == conf.end() || section->is_null()) continue;
            if (!section->is_object()) {
                add({module}, "section " + module + " is not a map of checks");
                continue;
            }
            std::vector<const Table*> tables = {&check_table()};
            if (entry.keys) tables.push_back(entry.keys);
            for (auto it = section->begin(); it != section->end(); ++it) {
                // A check written with nothing after it takes every default.
                if (it->is_null()) continue;
                if (!it->is_object()) {
                    add({module, it.key()}, "check " + it.key() + " is not a map of keys (a key at the wrong indentation?)");
                    continue;
                }
                check_keys(*it, tables, {module, it.key()});
            }
        }
    }

    // Each member (server, pager) of a section is a map of keys, checked
    // against the tables that its type selects.
    template <typename TablesOf>
    void check_members(const json& section, const std::string& name, const std::string& member,
                       TablesOf tables_of) {
        // A missing or null section is fine; any other non-map is reported once. Each member's
        // type is passed as text, or "" when absent, so tables_of can choose its tables.
        if (!section.is_object()) {
            if (!section.is_null()) add({name}, "section " + name + " is not a map of " + member + "s");
            return;
        }
        for (auto it = section.begin(); it != section.end(); ++it) {
            std::vector<std::string> path = {name, it.key()};
            if (!it->is_object()) {
                add(path, member + " " + it.key() + " is not a map of keys");
                continue;
            }
            check_keys(*it, tables_of(to_text(get_or(*it, "type", ""))), path);
        }
    }

    void check_metrology(const json& conf) {
        check_members(get_or(conf, "metrology_servers", json::object()), "metrology_servers", "server",
                      [](const std::string& type) {
                          // For an unknown type the server's keys are matched against every type's
                          // keys, so only the type itself is reported, by metrology_table's choice
                          // and mandatory checks.
                          const Table* own = metrology_type_table(type);
                          return std::vector<const Table*>{&metrology_table(), own ? own : &every_metrology_key()};
                      });
    }

    void check_pagers(const json& conf) {
        const json pagers = get_or(conf, "pagers", json::object());
        check_members(pagers, "pagers", "pager", [](const std::string& type) {
            // An smtp pager is accepted and ignored: it needs no url.
            static const Table lenient = [] {
                // Copy of pager_table in which only type stays mandatory, so an smtp pager with no
                // url passes.
                Table t = pager_table();
                for (auto& k : t.keys) k.mandatory = k.name == "type";
                return t;
            }();
            // Matched on the exact text "smtp" before pager_type_table is consulted.
            if (type == "smtp") return std::vector<const Table*>{&lenient};
            const Table* own = pager_type_table(type);
            return std::vector<const Table*>{&pager_table(), own ? own : &every_pager_key()};
        });
        // A non-map pagers section was already reported by check_members; nothing is left to
        // check.
        if (!pagers.is_object()) return;
        for (auto it = pagers.begin(); it != pagers.end(); ++it) teams_card_kind(*it, {"pagers", it.key()});
        // --pager names that name no pager select nothing.
        const json sel = get_or(ARGS, "pager");
        // Only the shape where the first element of the --pager argument is itself an array of
        // names is checked. Each name not found among the pagers is reported with a suggestion
        // from the pager names.
        if (sel.is_array() && !sel.empty() && sel[0].is_array())
            for (const auto& name : sel[0])
                if (name.is_string() && !pagers.contains(name.get<std::string>())) {
                    std::vector<std::string> known;
                    for (auto p = pagers.begin(); p != pagers.end(); ++p) known.push_back(p.key());
                    add({"pagers"}, unknown_text("pager", name.get<std::string>(), known) + " (--pager)");
                }
    }

    // Office 365 connectors, the only webhooks that take MessageCards, are
    // retired; a Workflows webhook takes Adaptive Cards and answers 202.
    void teams_card_kind(const json& pager, const std::vector<std::string>& path) {
        // Only teams pagers with a string url and no card key are looked at; an explicit card key
        // means the choice was made.
        if (!pager.is_object() || pager.contains("card")) return;
        const std::string type = to_text(get_or(pager, "type", ""));
        const json url = get_or(pager, "url");
        if (pager_type_of(type) != PagerType::teams || !url.is_string()) return;
        const std::string host = url_host(url.get<std::string>());
        if (host == "outlook.office.com" || ends_with(host, ".webhook.office.com")) return;
        auto p = path;
        p.push_back("url");
        add(p, "not an Office 365 connector address: a Workflows webhook needs card: adaptive and answers 202", true);
    }

    // What the template leaves for the operator to fill in.
    void check_placeholders(const json& v, std::vector<std::string>& path) {
        // Walks the whole tree, pushing each map key onto path and popping it after, so path is
        // back to its entry state on return; array elements are reported under their array's path.
        if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                path.push_back(it.key());
                check_placeholders(*it, path);
                path.pop_back();
            }
            return;
        }
        if (v.is_array()) {
            for (const auto& e : v) check_placeholders(e, path);
            return;
        }
        if (!v.is_string()) return;
        const std::string& s = v.get_ref<const std::string&>();
        std::string found;
        for (const char* word : {"ROUTING_KEY", "USER", "PASSWORD"})
            if (has_word(s, word)) found += std::string(found.empty() ? "" : ", ") + word;
        // A URL whose host ends in ".invalid" is taken as a template address left unchanged.
        if (s.find("://") != std::string::npos && ends_with(url_host(s), ".invalid"))
            found += std::string(found.empty() ? "" : ", ") + url_host(s);
        if (!found.empty()) add(path, "placeholder of the template still in place (" + found + ")", true);
    }

    static bool ends_with(const std::string& s, const std::string& tail) {
        // False when tail is longer than s, so compare never starts before the string.
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }

    // A word in capitals that stands alone (USER in u=USER&, not in USERNAME).
    static bool has_word(const std::string& s, const std::string& word) {
        auto part_of_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
        // For example, in "u=USER&" the neighbours '=' and '&' are not word characters, so it
        // matches; in "USERNAME" the 'N' after it is, so the search resumes one character on.
        for (size_t at = s.find(word); at != std::string::npos; at = s.find(word, at + 1)) {
            bool before = at > 0 && part_of_word(s[at - 1]);
            size_t end = at + word.size();
            bool after = end < s.size() && part_of_word(s[end]);
            if (!before && !after) return true;
        }
        return false;
    }

    static std::string url_host(const std::string& url) {
        size_t start = url.find("://");
        if (start == std::string::npos) return "";
        start += 3;
        size_t end = url.find_first_of("/?#", start);
        std::string auth = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t at = auth.rfind('@');
        if (at != std::string::npos) auth.erase(0, at + 1);
        size_t colon = auth.rfind(':');
        // With a ']' present the colon is left alone, so "[::1]:8080" comes back whole.
        if (colon != std::string::npos && auth.find(']') == std::string::npos) auth.erase(colon);
        std::transform(auth.begin(), auth.end(), auth.begin(), [](unsigned char c) { return std::tolower(c); });
        return auth;
    }

    void check_sections(const json& conf) {
        // Known sections are the fixed top entries plus every module name; "__config_file" is
        // skipped as a key the loader adds, not a section.
        std::vector<std::string> known(std::begin(DEFAULT_CONF_TOP_ENTRIES), std::end(DEFAULT_CONF_TOP_ENTRIES));
        for (const auto& [name, entry] : GLOBAL_MODULE_MAP) known.push_back(name);
        for (auto it = conf.begin(); it != conf.end(); ++it) {
            if (it.key() == "__config_file") continue;
            if (std::find(known.begin(), known.end(), it.key()) == known.end())
                add({it.key()}, unknown_text("section", it.key(), known));
        }
    }

    // Secrets in a master file that other users can read.
    void check_master_file(const json& conf) {
        // Silent when no file path is recorded or stat fails. Only the read bit for others
        // (S_IROTH) matters, not group access.
        json path = get_or(conf, "__config_file");
        if (!path.is_string()) return;
        struct stat st{};
        if (::stat(path.get<std::string>().c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return;
        if (holds_secret(conf) || holds_pager_key(conf))
            add({}, "the file is readable by other users and holds a password, token or key", true);
    }

    // A PagerDuty routing key is named plain "key", which elsewhere names no secret.
    static bool holds_pager_key(const json& conf) {
        // Any non-empty scalar key in any pager counts as a routing key.
        const json pagers = get_or(conf, "pagers", json::object());
        if (!pagers.is_object()) return false;
        for (const auto& p : pagers) {
            if (!p.is_object()) continue;
            const json key = get_or(p, "key");
            if (is_scalar(key) && !to_text(key).empty()) return true;
        }
        return false;
    }

    // A named secret key counts only with a non-empty scalar value. Any string counts when
    // mask_url changes it, meaning it carries something mask_url hides.
    static bool holds_secret(const json& v) {
        if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (is_secret_key(it.key()) && is_scalar(*it) && !to_text(*it).empty()) return true;
                if (holds_secret(*it)) return true;
            }
            return false;
        }
        if (v.is_array()) {
            for (const auto& e : v)
                if (holds_secret(e)) return true;
            return false;
        }
        return v.is_string() && mask_url(v.get<std::string>()) != v.get<std::string>();
    }

    // An unknown type gets its other keys checked against every type's keys,
    // so the one problem reported is the type.
    static const Table& every_metrology_key() {
        // Union of every type's keys in type order; for a name several types share, such as
        // http_code, the first type's definition and default are kept. Each listed type name must
        // map to a table here.
        static const Table t = [] {
            Table all{"metrology server", {}};
            for (const auto& type : metrology_type_names())
                for (const auto& k : metrology_type_table(type)->keys)
                    if (!all.find(k.name)) all.keys.push_back(k);
            return all;
        }();
        return t;
    }
    static const Table& every_pager_key() {
        // Mandatory is cleared so an unknown type is not also asked for pagerduty's key; smtp adds
        // nothing since its table is empty.
        static const Table t = [] {
            Table all{"pager", {}};
            for (const auto& type : pager_type_names())
                for (const auto& k : pager_type_table(type)->keys) {
                    if (all.find(k.name)) continue;  // team_channel is teams again
                    Key copy = k;
                    copy.mandatory = false;
                    all.keys.push_back(copy);
                }
            return all;
        }();
        return t;
    }
};

}  // namespace

// For example, path {disk, root, tags} gives "section disk, check root, key tags: ". {global,
// fieldmap, x} gives "section global, key fieldmap.x: ". {pagers, ops, url} gives "section pagers,
// pager ops, key url: ".
std::string describe(const Problem& p) {
    std::string where = conf_key_origin(p.path);
    std::string line = where.empty() ? std::string() : where + ": ";
    if (p.warning) line += "warning: ";
    if (!p.path.empty()) {
        // section S[, check|server|pager N][, key K[.entry]]
        const std::string& section = p.path[0];
        const char* member = section == "metrology_servers" ? "server" : section == "pagers" ? "pager" : "check";
        // global has no member level, so its keys start at the second path element; every other
        // section has a member name there.
        size_t key_at = section == "global" ? 1 : 2;
        line += "section " + section;
        if (key_at == 2 && p.path.size() > 1) line += std::string(", ") + member + " " + p.path[1];
        for (size_t i = key_at; i < p.path.size(); ++i) line += (i == key_at ? ", key " : ".") + p.path[i];
        line += ": ";
    }
    return line + p.text;
}

std::vector<Problem> validate(const json& conf) {
    // Problems come out in pass order: sections, global, metrology, pagers, modules, file
    // permissions, then placeholders.
    Validator v;
    v.check_sections(conf);
    v.check_global(conf);
    v.check_metrology(conf);
    v.check_pagers(conf);
    v.check_modules(conf);
    v.check_master_file(conf);
    std::vector<std::string> path;
    // Placeholders are searched section by section with the path reset to the section name,
    // skipping the loader's "__config_file" entry.
    for (auto it = conf.begin(); it != conf.end(); ++it) {
        if (it.key() == "__config_file") continue;
        path.assign(1, it.key());
        v.check_placeholders(*it, path);
    }
    return v.problems;
}

}  // namespace hvk::schema
