#include "outputs/metrology.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "engine/check.hpp"
#include "config/conf.hpp"
#include "core/error.hpp"
#include "core/jsonwriter.hpp"
#include "core/logger.hpp"
#include "platform/compress.hpp"
#include "platform/http.hpp"
#include "platform/udp.hpp"
#include "outputs/spool.hpp"
#include "config/schema.hpp"
#include "core/value.hpp"

namespace hvk {

std::string influxdb_batch;

namespace {

const json EMPTY_MAP = json::object();

const json* find_key(const json& m, const std::string& key) {
    if (!m.is_object()) return nullptr;
    auto it = m.find(key);
    return it == m.end() ? nullptr : &*it;
}

// A configured text: null (a key written with nothing after it) is "".
std::string conf_text(const json& conf, const std::string& key, const std::string& def) {
    const json* v = find_key(conf, key);
    if (!v) return def;
    return v->is_null() ? std::string() : value_text(*v);
}

// The expected status: a number, or a text holding one; 0 or less turns the test off.
long conf_status(const json& conf, long def) {
    const json* v = find_key(conf, "http_code");
    if (!v) return def;
    auto n = v->is_boolean() ? std::nullopt : as_integer(*v);
    return n ? static_cast<long>(*n) : def;
}

std::string response_text(long status) { return "<Response [" + std::to_string(status) + "]>"; }

// An answer other than the expected one: worth trying again later when the
// server says it could not take the message now; the message's own fault only
// when the server says so of the message (a bad request, too large, not
// processable). Any other status (a credential refused, a wrong path behind a
// proxy) says nothing against the message.
PostResult status_result(long http_code, long status) {
    if (http_code <= 0 || status == http_code) return PostResult::sent;
    if (status >= 500 || status == 408 || status == 429) return PostResult::retry;
    if (status == 400 || status == 413 || status == 422) return PostResult::refused;
    return PostResult::rejected;
}

std::string source_of(const Check& c) { return c.group + "." + c.node_env + "." + c.node; }

// Rows shared by GELF and Elasticsearch: version, source, id and identity.
void add_identity(JsonWriter& w, const Check& c, const json& metroconf, const std::string& prefix) {
    w.text(prefix + get_fieldname("hvkversion", metroconf), c.version)
        .text(prefix + get_fieldname("source", metroconf), source_of(c))
        .text(prefix + get_fieldname("key", metroconf), c.get_id())
        .text(prefix + get_fieldname("group", metroconf), c.group)
        .text(prefix + get_fieldname("env", metroconf), c.node_env)
        .text(prefix + get_fieldname("node", metroconf), c.node)
        .text(prefix + get_fieldname("module", metroconf), c.module)
        .text(prefix + get_fieldname("check", metroconf), c.check);
}

const json& raw_event(const Check& c, size_t rawid) {
    const json& ev = c.multievent.at(rawid);
    // A raw data event is a flat map; anything else carries no fields.
    return ev.is_object() ? ev : EMPTY_MAP;
}

std::string raw_field_name(const std::string& rawdata_prefix, const Check& c, const std::string& field) {
    return rawdata_prefix + "_" + c.check + "_" + field;
}

// Headers as a printout shows them, Authorization masked.
std::string headers_text(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string s = "{";
    for (size_t i = 0; i < headers.size(); ++i) {
        if (i) s += ", ";
        const std::string& v = headers[i].first == "Authorization" ? std::string("********") : headers[i].second;
        s += "'" + headers[i].first + "': '" + v + "'";
    }
    return s + "}";
}

std::string pretty_json(const std::string& text) { return indent_json(text); }

// One HTTP post of a metrology transport, with its own settings read from the
// server's key map.
struct MetrologyPost {
    std::string url;
    long http_code;
    platform::HttpRequest req;
};

std::optional<std::chrono::steady_clock::time_point> metrology_deadline;

// True once the pass has reached the time kept for the pagers and the save.
bool metrology_time_over() {
    if (!metrology_deadline || std::chrono::steady_clock::now() < *metrology_deadline) return false;
    static bool told = false;
    if (!told) logit("Metrology stopped : the rest of the pass is kept for the pagers and the state save");
    told = true;
    return true;
}

MetrologyPost prepare_post(const json& conf, std::string body, long default_code, int timeout,
                           std::vector<std::pair<std::string, std::string>> headers, bool with_auth) {
    MetrologyPost p;
    p.url = conf_text(conf, "url", "http://localhost/");
    p.http_code = conf_status(conf, default_code);
    p.req.method = "POST";
    p.req.url = p.url;
    p.req.body = std::move(body);
    p.req.connect_timeout_s = timeout;
    p.req.timeout_s = timeout;
    // Verification fails closed: only a clear "off" word turns it off.
    const schema::Table* keys = schema::metrology_type_table(conf_text(conf, "type", ""));
    p.req.verify = keys && keys->find("ssl_verify") ? schema::flag(*keys, conf, "ssl_verify") : true;
    p.req.follow_redirects = true;
    p.req.keep_body = platform::ANSWER_HEAD;  // only the status is used
    if (metrology_deadline) {
        // No post runs into the time kept for the pagers and the save.
        double left = std::chrono::duration<double>(*metrology_deadline - std::chrono::steady_clock::now()).count();
        p.req.overall_s = std::max(0.1, std::min(3.0 * timeout, left));
    }
    if (with_auth) {
        std::string token = conf_text(conf, "token", "");
        std::string user = conf_text(conf, "username", "");
        if (!token.empty()) {
            headers.emplace_back("Authorization", token);
        } else if (!user.empty()) {
            p.req.user = user;
            p.req.password = conf_text(conf, "password", "");
        }
    }
    p.req.headers = std::move(headers);
    auto [proxies, noenv] = get_proxies(conf);
    if (noenv) {
        // Sticky for the rest of the pass: every later post through the
        // session ignores the environment's proxies too.
        p.req.noenv = true;
        SESSION.set_noenv();
    } else {
        p.req.proxies = std::move(proxies);
    }
    return p;
}

// The datagram size: chunk_size, within what a chunk header and an IPv4 UDP
// datagram allow; anything else is logged once per message and the default used.
size_t gelf_chunk_size(const json& metroconf) {
    const json* v = find_key(metroconf, "chunk_size");
    if (!v || v->is_null()) return GELF_MAX_DATAGRAM;
    auto n = v->is_boolean() ? std::nullopt : as_integer(*v);
    if (!n || *n < static_cast<long long>(GELF_MIN_CHUNK_SIZE) || *n > static_cast<long long>(GELF_MAX_CHUNK_SIZE)) {
        logit("Unknown chunk_size " + value_text(*v) + " for graylog_udp_gelf - default to " +
              std::to_string(GELF_MAX_DATAGRAM));
        return GELF_MAX_DATAGRAM;
    }
    return static_cast<size_t>(*n);
}

// Posts p.req through the session; with `compress: gzip` the body travels
// gzip-encoded, and p.req keeps its plain body for the caller afterwards.
platform::HttpResponse perform_post(MetrologyPost& p, const json& conf) {
    if (conf_text(conf, "compress", "none") != "gzip") return SESSION.perform(p.req);
    std::string packed;
    try {
        packed = platform::gzip_compress(p.req.body);
    } catch (const std::exception& e) {
        debug("gzip failed, body sent as it is: ", e.what());
        return SESSION.perform(p.req);
    }
    std::string plain = std::move(p.req.body);
    p.req.body = std::move(packed);
    p.req.headers.emplace_back("Content-Encoding", "gzip");
    platform::HttpResponse r = SESSION.perform(p.req);
    p.req.headers.pop_back();
    p.req.body = std::move(plain);
    return r;
}

uint64_t new_message_id() {
    static std::mt19937_64 gen{std::random_device{}()};
    return gen();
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
void append_lp_field_value(std::string& out, const json& v) {
    if (append_bare_number(out, v)) return;
    out.push_back('"');
    // Plain runs are copied whole; only quotes, backslashes and line breaks stop them.
    auto quote = [&out](std::string_view text) {
        size_t from = 0;
        for (size_t i = 0; i < text.size(); ++i) {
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
    };
    if (v.is_string()) quote(v.get_ref<const std::string&>());
    else quote(value_text(v));
    out.push_back('"');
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

}  // namespace

std::string get_fieldname(const std::string& key, const json& metroconf) {
    if (const json* fm = find_key(metroconf, "fieldmap"))
        if (const json* v = find_key(*fm, key)) return v->is_null() ? std::string() : value_text(*v);
    if (const json* global = find_key(CONF, "global"))
        if (const json* fm = find_key(*global, "fieldmap"))
            if (const json* v = find_key(*fm, key)) return v->is_null() ? std::string() : value_text(*v);
    return key;
}

// ---------------------------------------------------------------------------
// GELF

std::string build_gelf_message(const Check& c, std::optional<size_t> rawid, const json& metroconf,
                               const std::string& prefix, const std::string& rawdata_prefix) {
    JsonWriter w;
    w.text("version", "1.1").text("host", source_of(c));
    add_identity(w, c, metroconf, prefix);
    if (!rawid) {
        std::string m = c.module + " - " + c.get_message_as_str();
        w.text("short_message", m);
        if (!prefix.empty()) w.text(prefix + get_fieldname("message", metroconf), m);
        for (const auto& item : c.checkitems) {
            if (debug2_enabled()) debug2("Build gelf data : ", item.name, value_text(item.value));
            w.data(prefix + get_fieldname(item.name, metroconf), item.value);
        }
        w.text(prefix + get_fieldname("state", metroconf), get_alert_label(c.alert))
            .text(prefix + get_fieldname("severity", metroconf), get_severity_label(c.severity));
        return w.str();
    }
    const json& ev = raw_event(c, *rawid);
    w.integer(prefix + "raw_id", static_cast<long long>(*rawid));
    std::string n = c.check;
    for (auto it = ev.begin(); it != ev.end(); ++it) n += " ; " + it.key() + "=" + value_text(*it);
    w.text("short_message", n);
    if (!prefix.empty()) w.text(prefix + get_fieldname("message", metroconf), n);
    for (auto it = ev.begin(); it != ev.end(); ++it) {
        if (debug2_enabled()) debug2("Build gelf rawdata multievent: ", it.key(), value_text(*it));
        w.data(raw_field_name(rawdata_prefix, c, it.key()), *it);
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

void graylog_send_udp_gelf(const json& metroconf, const std::string& message) {
    std::string host = conf_text(metroconf, "host", "localhost");
    const json* pv = find_key(metroconf, "port");
    auto port = pv && !pv->is_boolean() ? as_integer(*pv) : std::optional<long long>(12201);
    if (arg_flag("devmode")) {
        out("DEVMODE : graylog udp : " + host + " " + (port ? std::to_string(*port) : value_text(*pv)) + " " +
            message);
        out(message);
        out(pretty_json(message));
        return;
    }
    try {
        if (!port) throw Error("invalid port " + value_text(*pv));
        const size_t chunk_size = gelf_chunk_size(metroconf);
        // A message that fits one datagram goes as it is. A larger one is
        // compressed first (GELF receivers inflate zlib), then travels as
        // chunks; past 128 chunks GELF cannot carry it at all.
        std::vector<std::string> datagrams;
        if (message.size() <= chunk_size) {
            datagrams.push_back(message);
        } else {
            const std::string packed = platform::zlib_compress(message);
            datagrams = gelf_datagrams(packed, new_message_id(), chunk_size);
            if (datagrams.empty())
                throw Error("message of " + std::to_string(message.size()) + " bytes (" +
                            std::to_string(packed.size()) + " compressed) needs more than " +
                            std::to_string(GELF_MAX_CHUNKS) + " GELF chunks");
            debug2("GELF message of " + std::to_string(message.size()) + " bytes sent compressed in " +
                   std::to_string(datagrams.size()) + " chunks");
        }
        // A burst of chunks overflows the socket buffer of a busy receiver:
        // a short pause after every GELF_UDP_BURST_BYTES lets it read them.
        // At most one pause per 64 KB of 128 chunks: a quarter second at worst.
        platform::udp_send(host, static_cast<int>(*port), datagrams, GELF_UDP_BURST_BYTES, GELF_UDP_PAUSE_US);
        debug("Message sent to graylog(udp/gelf)");
    } catch (const std::exception& e) {
        // frozen: see COMPATIBILITY.md
        logit("Error - couldn't send graylod message (udp/gelf) to " + host + " - " + e.what());
    }
}

PostResult graylog_send_http_gelf(const json& metroconf, const std::string& message) {
    MetrologyPost p = prepare_post(metroconf, message, 202, GRAYLOG_HTTP_TIMEOUT,
                                   {{"Content-type", "application/json"}, {"Accept", "text/plain"}}, false);
    if (GRAYLOG_HTTP_SUSPENDED) {
        logit("suspended - HTTP graylog message (http/gelf) not sent to " + mask_url(p.url));
        return PostResult::retry;
    }
    if (arg_flag("devmode")) {
        out("DEVMODE : graylog http : " + mask_url(p.url) + " " + message + " " + headers_text(p.req.headers));
        out(pretty_json(message));
        return PostResult::sent;
    }
    platform::HttpResponse r = perform_post(p, metroconf);
    if (!r.transport_ok) {
        logit("Error - couldn't send graylog message (http/gelf) to " + mask_url(p.url) + " - " + r.error);
        GRAYLOG_HTTP_SUSPENDED = true;
        return PostResult::retry;
    }
    debug("Message sent to graylog(http/gelf) ; status = " + std::to_string(r.status));
    if (p.http_code > 0 && r.status != p.http_code)
        logit("Alert couldn't send to Graylog HTTP - bad response: " + response_text(r.status));
    return status_result(p.http_code, r.status);
}

// ---------------------------------------------------------------------------
// Elasticsearch

std::string build_json_message(const Check& c, std::optional<size_t> rawid, const json& metroconf,
                               const std::string& prefix, const std::string& rawdata_prefix) {
    JsonWriter w;
    add_identity(w, c, metroconf, prefix);
    if (!rawid) {
        w.text(prefix + get_fieldname("message", metroconf), c.module + " - " + c.get_message_as_str());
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
            w.data(prefix + get_fieldname(item.name, metroconf), value);
        }
        w.text(prefix + get_fieldname("state", metroconf), get_alert_label(c.alert))
            .text(prefix + get_fieldname("severity", metroconf), get_severity_label(c.severity));
        return w.str();
    }
    const json& ev = raw_event(c, *rawid);
    w.integer(prefix + "raw_id", static_cast<long long>(*rawid));
    std::string n = c.check + " ";
    for (auto it = ev.begin(); it != ev.end(); ++it) n += "; " + it.key() + "=" + value_text(*it);
    w.text("short_message", n).text(prefix + "message", n);
    for (auto it = ev.begin(); it != ev.end(); ++it) {
        if (debug2_enabled()) debug2("Build json data rawdata multievent: ", it.key(), value_text(*it));
        w.data(raw_field_name(rawdata_prefix, c, it.key()), *it);
    }
    return w.str();
}

PostResult elastic_send_http_json(const json& metroconf, const std::string& message) {
    // The printout shows these headers only: the Authorization header that
    // prepare_post adds from the token stays out of it.
    const std::vector<std::pair<std::string, std::string>> headers = {{"Content-type", "application/json"},
                                                                      {"Accept", "text/plain"}};
    MetrologyPost p = prepare_post(metroconf, message, 201, METROLOGY_HTTP_TIMEOUT, headers, true);
    if (METROLOGY_HTTP_SUSPENDED) {
        logit("suspended - elastic message (http/json) not sent to " + mask_url(p.url));
        return PostResult::retry;
    }
    if (arg_flag("devmode")) {
        out("DEVMODE : elastic http : " + mask_url(p.url) + " " + message + " " + headers_text(headers));
        out(pretty_json(message));
        return PostResult::sent;
    }
    platform::HttpResponse r = perform_post(p, metroconf);
    if (!r.transport_ok) {
        logit("Error - couldn't send elastic message (http/json) to " + mask_url(p.url) + " - " + r.error);
        METROLOGY_HTTP_SUSPENDED = true;
        return PostResult::retry;
    }
    debug("Message sent to elastic(http/json) ; status = " + std::to_string(r.status));
    if (p.http_code > 0 && r.status != p.http_code)
        logit("Alert couldn't send to Elastic - bad response: " + response_text(r.status));
    return status_result(p.http_code, r.status);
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

namespace {

// The measurement and the tags every line of a check shares.
std::string influxdb_check_tags(const Check& c, const json& metroconf, const std::string& P) {
    auto F = [&](const std::string& key) { return get_fieldname(key, metroconf); };
    std::string line;
    if (is_true(get_or(metroconf, "single_measurement", true))) {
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
    if (is_true(get_or(metroconf, "send_tags", false)))
        for (const auto& item : c.checkitems)
            if (item.name.starts_with("tag_")) add_tag(line, P + item.name, value_text(item.value));
    add_tag(line, F("state"), get_alert_label(c.alert));
    add_tag(line, F("severity"), get_severity_label(c.severity));
    return line;
}

std::string influxdb_line_time(const std::string& time_format) {
    return time_format.empty() ? std::string() : influxdb_timestamp(time_format, now_unix_ms());
}

// How the raw points of one check are written: what they share is worked out
// once, since a check may carry many thousands of them.
struct InfluxRawLines {
    const Check& c;
    std::string tags;  // the check's own tags
    std::string raw_id_key;
    std::string rawdata_prefix;
    std::string time_format;
    std::string name;  // scratch for the field names

    InfluxRawLines(const Check& check, const json& metroconf, const std::string& P)
        : c(check),
          tags(influxdb_check_tags(check, metroconf, P)),
          raw_id_key(P + "raw_id"),
          rawdata_prefix(conf_text(metroconf, "rawdata_prefix", "raw_")),
          time_format(conf_text(metroconf, "time_format", "")) {}

    void append(std::string& out, size_t rawid) {
        // A raw point shares the check's tags and, in a batch or with a time
        // stamp, its time: without a tag of its own InfluxDB would keep only
        // the last of them as one point.
        const std::string id = std::to_string(rawid);
        out += tags;
        add_tag(out, raw_id_key, id);
        out += ' ';
        append_lp_escaped(out, raw_id_key, true);
        out += '=';
        append_lp_field_value(out, json(static_cast<long long>(rawid)));
        const json& ev = raw_event(c, rawid);
        for (auto it = ev.begin(); it != ev.end(); ++it) {
            name.assign(rawdata_prefix).append("_").append(c.check).append("_").append(it.key());
            out += ',';
            append_lp_escaped(out, name, true);
            out += '=';
            append_lp_field_value(out, *it);
        }
        out += influxdb_line_time(time_format);
    }
};

}  // namespace

std::string build_influxdb_message(const Check& c, const json& metroconf, const std::string& prefix,
                                   std::optional<size_t> rawid) {
    std::string line;
    if (rawid) {
        InfluxRawLines(c, metroconf, prefix).append(line, *rawid);
        return line;
    }
    const std::string& P = prefix;
    auto F = [&](const std::string& key) { return get_fieldname(key, metroconf); };
    line = influxdb_check_tags(c, metroconf, P);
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
    line += influxdb_line_time(conf_text(metroconf, "time_format", ""));
    return line;
}

void influxdb_add_to_batch(const std::string& line) {
    if (line.empty()) return;
    influxdb_batch += line;
    influxdb_batch += '\n';
}

namespace {

// body is lent to the request and given back afterwards: a pass's batch can
// weigh megabytes, and a copy of it costs as much as building it.
PostResult influxdb_post(const json& metroconf, std::string& body) {
    MetrologyPost p = prepare_post(metroconf, std::move(body), 204, METROLOGY_INFLUXDB_TIMEOUT,
                                   {{"Content-type", "application/x-www-form-urlencoded"}, {"Accept", "*/*"}},
                                   true);
    struct GiveBack {
        std::string& owner;
        std::string& lent;
        ~GiveBack() { owner = std::move(lent); }
    } give_back{body, p.req.body};
    if (METROLOGY_INFLUXDB_SUSPENDED) {
        logit("suspended - INFLUXDB message suspended/not sent to " + mask_url(p.url));
        return PostResult::retry;
    }
    if (arg_flag("devmode")) {
        out("DEVMODE : INFLUXDB :  " + mask_url(p.url));
        out(p.req.body);
        return PostResult::sent;
    }
    platform::HttpResponse r = perform_post(p, metroconf);
    if (!r.transport_ok) {
        logit("Error - couldn't send INFLUXDB message to " + mask_url(p.url) + " - " + r.error);
        METROLOGY_INFLUXDB_SUSPENDED = true;
        return PostResult::retry;
    }
    debug("Message sent to INFLUXDB ; status = " + std::to_string(r.status));
    if (p.http_code > 0 && r.status != p.http_code)
        logit("Alert couldn't send to InfluxDB - bad response: " + response_text(r.status));
    return status_result(p.http_code, r.status);
}

}  // namespace

PostResult influxdb_send_http(const json& metroconf, const std::string& body) {
    std::string copy = body;
    return influxdb_post(metroconf, copy);
}

namespace {

// A send through one of the HTTP senders to the server name, with its spool:
// the spool goes first (once per pass), and what could not be posted is kept.
void send_spooled(const std::string& name, const json& conf, const std::string& type, const std::string& message,
                  PostResult (*send)(const json&, const std::string&)) {
    if (metrology_time_over()) {
        spool_keep(name, conf, type, message);
        return;
    }
    auto post = [&](const std::string& body) { return send(conf, body); };
    spool_drain_once(name, conf, type, post);
    if (send(conf, message) == PostResult::retry) spool_keep(name, conf, type, message);
}

// ---------------------------------------------------------------------------
// Bulk: the messages of a pass to one server in as few requests as possible.

// The messages a bulk server has collected in this pass, in order.
struct BulkQueue {
    std::string name, type;
    json conf;
    std::vector<std::string> messages;
    size_t bytes = 0;
};

std::vector<BulkQueue> bulk_queues;

// What a create action and its line feeds add to a document in a bulk body.
const std::string ELASTIC_BULK_ACTION = "{\"create\":{}}\n";

size_t bulk_overhead(const std::string& type) { return type == "elastic_http_json" ? ELASTIC_BULK_ACTION.size() + 1 : 1; }

// The _bulk address of an index URL: …/INDEX/_doc (or _create) becomes
// …/INDEX/_bulk, a bare index gets /_bulk; a query string stays at the end.
std::string elastic_bulk_url(const std::string& url) {
    size_t q = url.find('?');
    std::string path = url.substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : url.substr(q);
    while (!path.empty() && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    if (last == "_doc" || last == "_create") path.erase(slash);
    return path + "/_bulk" + query;
}

// "status type: reason" of the first failed item of a bulk answer.
std::string item_reason(const json& result) {
    std::string reason = std::to_string(result.value("status", 0));
    const json& err = result.contains("error") ? result["error"] : json();
    if (err.is_object()) {
        if (err.contains("type")) reason += " " + value_text(err["type"]) + ":";
        if (err.contains("reason")) reason += " " + value_text(err["reason"]);
    } else if (!err.is_null()) {
        reason += " " + value_text(err);
    }
    return reason;
}

// Keeps the messages at indexes for a later pass (when the server has a
// spool); returns how many were kept.
size_t bulk_keep(const BulkQueue& q, const std::vector<std::string>& messages, const std::vector<size_t>& indexes) {
    if (spool_cap(q.conf) == 0 || arg_flag("devmode")) return 0;
    for (size_t i : indexes) spool_keep(q.name, q.conf, q.type, messages[i]);
    return indexes.size();
}

std::vector<size_t> all_of(size_t n) {
    std::vector<size_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

// One Elasticsearch _bulk request for messages. Elasticsearch answers 200 even
// when items fail: each item's own status says what became of its document.
void elastic_post_bulk(const BulkQueue& q, const std::vector<std::string>& messages) {
    std::string body;
    for (const auto& m : messages) body.append(ELASTIC_BULK_ACTION).append(m).push_back('\n');
    const std::vector<std::pair<std::string, std::string>> headers = {{"Content-type", "application/x-ndjson"},
                                                                      {"Accept", "application/json"}};
    MetrologyPost p = prepare_post(q.conf, std::move(body), 200, METROLOGY_HTTP_TIMEOUT, headers, true);
    p.url = elastic_bulk_url(p.url);
    p.req.url = p.url;
    p.http_code = 200;  // the answer of _bulk, whatever a single document expects
    p.req.keep_body = SIZE_MAX;
    const size_t n = messages.size();
    if (METROLOGY_HTTP_SUSPENDED) {
        logit("suspended - elastic bulk (http/json) of " + std::to_string(n) + " documents not sent to " + mask_url(p.url));
        bulk_keep(q, messages, all_of(n));
        return;
    }
    if (arg_flag("devmode")) {
        out("DEVMODE : elastic http bulk : " + mask_url(p.url) + " " + headers_text(headers));
        out(p.req.body);
        return;
    }
    platform::HttpResponse r = perform_post(p, q.conf);
    if (!r.transport_ok) {
        logit("Error - couldn't send elastic message (http/json) to " + mask_url(p.url) + " - " + r.error);
        METROLOGY_HTTP_SUSPENDED = true;
        bulk_keep(q, messages, all_of(n));
        return;
    }
    debug("Message sent to elastic(http/json bulk) ; status = " + std::to_string(r.status) + " ; documents = " +
          std::to_string(n));
    if (r.status != 200) {
        logit("Alert couldn't send to Elastic - bad response: " + response_text(r.status));
        if (status_result(200, r.status) == PostResult::retry) {
            size_t kept = bulk_keep(q, messages, all_of(n));
            if (kept < n) logit("Elastic bulk - " + std::to_string(n - kept) + " documents lost");
        } else {
            logit("Elastic bulk - " + std::to_string(n) + " documents lost");
        }
        return;
    }
    json answer = json::parse(r.body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        logit("Elastic bulk - unreadable answer, " + std::to_string(n) + " documents taken as sent");
        return;
    }
    if (!is_true(answer.value("errors", json(false)))) return;
    const json items = answer.value("items", json::array());
    std::vector<size_t> retry;
    size_t failed = 0, lost = 0;
    std::string first;
    for (size_t i = 0; i < n && i < items.size(); ++i) {
        const json& item = items[i];
        const json result = item.is_object() && !item.empty() ? item.begin().value() : json::object();
        const long status = result.is_object() ? result.value("status", 0L) : 0L;
        if (status >= 200 && status < 300) continue;
        ++failed;
        if (first.empty()) first = item_reason(result);
        if (status == 429 || status >= 500) retry.push_back(i);
        else ++lost;
    }
    if (!failed) return;
    logit("Elastic bulk - " + std::to_string(failed) + " of " + std::to_string(n) + " documents failed, first: " + first);
    const size_t kept = bulk_keep(q, messages, retry);
    lost += retry.size() - kept;
    if (kept) logit("Elastic bulk - " + std::to_string(kept) + " documents kept in the spool");
    if (lost) logit("Elastic bulk - " + std::to_string(lost) + " documents lost");
}

// One GELF HTTP post of messages separated by line feeds, as a Graylog GELF
// HTTP input with bulk receiving on reads them.
void graylog_post_bulk(const BulkQueue& q, const std::vector<std::string>& messages) {
    std::string body;
    for (const auto& m : messages) {
        if (!body.empty()) body.push_back('\n');
        body.append(m);
    }
    const PostResult result = graylog_send_http_gelf(q.conf, body);
    if (result == PostResult::sent) return;
    const size_t n = messages.size();
    const size_t kept = result == PostResult::retry ? bulk_keep(q, messages, all_of(n)) : 0;
    if (kept < n) logit("Graylog bulk - " + std::to_string(n - kept) + " messages lost");
}

// Sends what a queue holds, in requests of at most METROLOGY_BULK_MAX_BYTES.
void bulk_flush(BulkQueue& q) {
    if (q.messages.empty()) return;
    // Past the metrology deadline a bulk request waits like any other post.
    if (metrology_time_over()) {
        for (const auto& m : q.messages) spool_keep(q.name, q.conf, q.type, m);
        q.messages.clear();
        q.bytes = 0;
        return;
    }
    spool_drain_once(q.name, q.conf, q.type, [&](const std::string& m) {
        return q.type == "elastic_http_json" ? elastic_send_http_json(q.conf, m) : graylog_send_http_gelf(q.conf, m);
    });
    const size_t overhead = bulk_overhead(q.type);
    std::vector<std::string> part;
    size_t part_bytes = 0;
    auto post = [&] {
        if (part.empty()) return;
        if (q.type == "elastic_http_json") elastic_post_bulk(q, part);
        else graylog_post_bulk(q, part);
        part.clear();
        part_bytes = 0;
    };
    for (auto& m : q.messages) {
        if (!part.empty() && part_bytes + m.size() + overhead > METROLOGY_BULK_MAX_BYTES) post();
        part_bytes += m.size() + overhead;
        part.push_back(std::move(m));
    }
    post();
    q.messages.clear();
    q.bytes = 0;
}

// Adds a message to the server's queue; a queue that reaches the size of one
// request is sent at once, so a pass never holds more than that per server.
void bulk_add(const std::string& name, const json& conf, const std::string& type, std::string message) {
    BulkQueue* q = nullptr;
    for (auto& b : bulk_queues)
        if (b.name == name) q = &b;
    if (!q) {
        bulk_queues.push_back(BulkQueue{name, type, conf, {}, 0});
        q = &bulk_queues.back();
    }
    const size_t size = message.size() + bulk_overhead(type);
    if (!q->messages.empty() && q->bytes + size > METROLOGY_BULK_MAX_BYTES) bulk_flush(*q);
    q->bytes += size;
    q->messages.push_back(std::move(message));
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch

void set_metrology_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    metrology_deadline = deadline;
}

void send_metrology(const Check& c) {
    const json* servers = find_key(CONF, "metrology_servers");
    if (!servers || !servers->is_object()) return;
    const json* global = find_key(CONF, "global");
    const std::string global_prefix = global ? conf_text(*global, "prefix", "") : std::string();
    const size_t nraw = c.multievent.is_array() ? c.multievent.size() : 0;
    bool batched = false;

    for (auto it = servers->begin(); it != servers->end(); ++it) {
        const std::string& name = it.key();
        const json& conf = it->is_object() ? *it : EMPTY_MAP;
        const std::string type = conf_text(conf, "type", "unknown");
        const std::string prefix = conf_text(conf, "prefix", global_prefix);
        const bool send_raw = is_true(get_or(conf, "send_rawdata", true));
        const std::string raw_prefix = conf_text(conf, "rawdata_prefix", "raw_");
        if (!is_timeswitch_on(get_or(conf, "enable", "yes"))) {
            debug("Metrology server disabled in conf : ", name);
            continue;
        }

        if (type == "graylog_udp_gelf" || type == "graylog_http_gelf") {
            // UDP cannot tell a lost datagram: only the HTTP transport has a spool.
            const bool bulk = type == "graylog_http_gelf" && is_true(get_or(conf, "bulk", false));
            auto send = [&](std::string message) {
                if (type == "graylog_udp_gelf") {
                    if (!metrology_time_over()) graylog_send_udp_gelf(conf, message);
                } else if (bulk) {
                    bulk_add(name, conf, type, std::move(message));
                } else {
                    send_spooled(name, conf, type, message, graylog_send_http_gelf);
                }
            };
            send(build_gelf_message(c, std::nullopt, conf, prefix));
            debug("Data sent to metrology server ", name);
            if (!send_raw) continue;
            for (size_t i = 0; i < nraw; ++i) {
                send(build_gelf_message(c, i, EMPTY_MAP, "", raw_prefix));
                debug2("Data sent to metrology server (multievent) ", name);
            }
        } else if (type == "elastic_http_json") {
            const bool bulk = is_true(get_or(conf, "bulk", false));
            auto send = [&](std::string message) {
                if (bulk) bulk_add(name, conf, type, std::move(message));
                else send_spooled(name, conf, type, message, elastic_send_http_json);
            };
            send(build_json_message(c, std::nullopt, conf, prefix));
            debug("Data sent to metrology server ", name);
            if (!send_raw) continue;
            for (size_t i = 0; i < nraw; ++i) send(build_json_message(c, i, EMPTY_MAP, "", raw_prefix));
        } else if (type == "influxdb") {
            std::string line = build_influxdb_message(c, conf, prefix);
            if (is_true(get_or(conf, "batch", true))) {
                // The first batching server builds the check's lines for every
                // InfluxDB server: the batch goes to all of them at the end.
                if (batched) continue;
                influxdb_add_to_batch(line);
                batched = true;
                debug("Data batched for influx servers");
                if (!send_raw) continue;
                InfluxRawLines raw(c, conf, "");
                for (size_t i = 0; i < nraw; ++i) {
                    const size_t before = influxdb_batch.size();
                    raw.append(influxdb_batch, i);
                    influxdb_batch += '\n';
                    // Room for the other points at once, from the first one's
                    // length and some slack, rather than growing step by step.
                    if (i == 0) {
                        const size_t first = influxdb_batch.size() - before;
                        influxdb_batch.reserve(influxdb_batch.size() + (nraw - 1) * (first + first / 8));
                    }
                }
            } else {
                if (!line.empty()) send_spooled(name, conf, type, line, influxdb_send_http);
                debug("Data sent to influx server ", name);
                if (!send_raw) continue;
                for (size_t i = 0; i < nraw; ++i)
                    send_spooled(name, conf, type, build_influxdb_message(c, conf, "", i), influxdb_send_http);
            }
        } else {
            debug("Unknown metrology server type in conf.");
        }
    }
}

void send_metrology_batch() {
    // The bulk servers' requests of the pass go first: their documents are
    // as old as the InfluxDB batch.
    for (auto& q : bulk_queues) {
        bulk_flush(q);
        debug("Data (bulk) sent to metrology server ", q.name);
    }
    bulk_queues.clear();
    const json* servers = find_key(CONF, "metrology_servers");
    if (!servers || !servers->is_object()) return;
    for (auto it = servers->begin(); it != servers->end(); ++it) {
        const json& conf = it->is_object() ? *it : EMPTY_MAP;
        if (conf_text(conf, "type", "unknown") != "influxdb") continue;
        if (metrology_time_over()) {
            spool_keep(it.key(), conf, "influxdb", influxdb_batch);
            continue;
        }
        spool_drain_once(it.key(), conf, "influxdb", [&](const std::string& body) { return influxdb_send_http(conf, body); });
        if (influxdb_post(conf, influxdb_batch) == PostResult::retry) spool_keep(it.key(), conf, "influxdb", influxdb_batch);
        debug("Data (batch) sent to metrology server ", it.key());
    }
    spool_flush();
}

}  // namespace hvk
