#include "outputs/metrology.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <ostream>
#include <random>

#include "config/conf.hpp"
#include "config/schema.hpp"
#include "config/settings.hpp"
#include "core/error.hpp"
#include "core/jsonwriter.hpp"
#include "core/logger.hpp"
#include "core/value.hpp"
#include "engine/check.hpp"
#include "platform/compress.hpp"
#include "platform/http.hpp"
#include "platform/udp.hpp"

namespace hvk {

InfluxBatch influxdb_batch;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The messages a bulk server has collected in this pass, in order.
struct BulkQueue {
    MetrologyServer server;
    std::vector<std::string> messages;
    size_t bytes = 0;
};

// The state of the pass.
std::optional<std::chrono::steady_clock::time_point> metrology_deadline;
std::vector<BulkQueue> bulk_queues;

// ---------------------------------------------------------------------------
// Transports: how each type of server is sent a message.

struct Transport;
using Builder = std::string (*)(const Check& c, std::optional<size_t> rawid, const MetrologyServer& server);
using DevPrint = void (*)(const Transport& t, const std::string& url, const std::string& body);

struct Transport {
    MetrologyType type;
    Builder build;
    bool http;         // posted over HTTP, with a spool; else GELF datagrams over UDP
    bool* suspended;   // set when a post cannot reach its server: the rest of the pass waits
    int timeout_s;
    Headers headers;   // the Authorization header of a token comes after them
    bool auth;         // token, else username and password
    // The status a post expects is the server's http_code, whose default for
    // each type is declared with its keys.
    // Texts of the log lines, each followed by the URL (or the status).
    const char* suspended_text;
    const char* failed_text;
    const char* sent_text;
    const char* refused_text;
    const char* devmode_text;
    DevPrint devmode_print;
    // Debug lines of the dispatch, each followed by the server's name.
    const char* dispatched_text;
    const char* raw_dispatched_text;  // debug2; nullptr: none
};

// --devmode: the message, the headers and the message again, indented.
void print_message(const Transport& t, const std::string& url, const std::string& body);
// --devmode: the URL, then the body as it is.
void print_body(const Transport& t, const std::string& url, const std::string& body);

std::string influxdb_build(const Check& c, std::optional<size_t> rawid, const MetrologyServer& server) {
    return build_influxdb_message(c, server, rawid);
}

const Transport TRANSPORTS[] = {
    {MetrologyType::graylog_udp_gelf, build_gelf_message, false, nullptr, 0, {}, false,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     "Data sent to metrology server ", "Data sent to metrology server (multievent) "},
    {MetrologyType::graylog_http_gelf, build_gelf_message, true, &GRAYLOG_HTTP_SUSPENDED, GRAYLOG_HTTP_TIMEOUT,
     {{"Content-type", "application/json"}, {"Accept", "text/plain"}}, false,
     "suspended - HTTP graylog message (http/gelf) not sent to ",
     "Error - couldn't send graylog message (http/gelf) to ",
     "Message sent to graylog(http/gelf) ; status = ",
     "Alert couldn't send to Graylog HTTP - bad response: ",
     "DEVMODE : graylog http : ", print_message,
     "Data sent to metrology server ", "Data sent to metrology server (multievent) "},
    {MetrologyType::elastic_http_json, build_json_message, true, &METROLOGY_HTTP_SUSPENDED, METROLOGY_HTTP_TIMEOUT,
     {{"Content-type", "application/json"}, {"Accept", "text/plain"}}, true,
     "suspended - elastic message (http/json) not sent to ",
     "Error - couldn't send elastic message (http/json) to ",
     "Message sent to elastic(http/json) ; status = ",
     "Alert couldn't send to Elastic - bad response: ",
     "DEVMODE : elastic http : ", print_message,
     "Data sent to metrology server ", nullptr},
    {MetrologyType::influxdb, influxdb_build, true, &METROLOGY_INFLUXDB_SUSPENDED, METROLOGY_INFLUXDB_TIMEOUT,
     {{"Content-type", "application/x-www-form-urlencoded"}, {"Accept", "*/*"}}, true,
     "suspended - INFLUXDB message suspended/not sent to ",
     "Error - couldn't send INFLUXDB message to ",
     "Message sent to INFLUXDB ; status = ",
     "Alert couldn't send to InfluxDB - bad response: ",
     "DEVMODE : INFLUXDB :  ", print_body,
     "Data sent to influx server ", nullptr},
};

const Transport* transport_of(MetrologyType type) {
    for (const auto& t : TRANSPORTS)
        if (t.type == type) return &t;
    return nullptr;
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

// Headers as a printout shows them, Authorization masked.
std::string headers_text(const Headers& headers) {
    std::string s = "{";
    for (size_t i = 0; i < headers.size(); ++i) {
        if (i) s += ", ";
        const std::string& v = headers[i].first == "Authorization" ? std::string("********") : headers[i].second;
        s += "'" + headers[i].first + "': '" + v + "'";
    }
    return s + "}";
}

void print_message(const Transport& t, const std::string& url, const std::string& body) {
    out(t.devmode_text + url + " " + body + " " + headers_text(t.headers));
    out(indent_json(body));
}

void print_body(const Transport& t, const std::string& url, const std::string& body) {
    out(t.devmode_text + url);
    out(body);
}

// True once the pass has reached the time kept for the pagers and the save.
bool metrology_time_over() {
    if (!metrology_deadline || std::chrono::steady_clock::now() < *metrology_deadline) return false;
    static bool told = false;
    if (!told) logit("Metrology stopped : the rest of the pass is kept for the pagers and the state save");
    told = true;
    return true;
}

// One HTTP post to a server, with the server's settings.
struct MetrologyPost {
    std::string url;
    long http_code;
    platform::HttpRequest req;
};

MetrologyPost prepare_post(const MetrologyServer& s, std::string body, int timeout, Headers headers, bool with_auth) {
    MetrologyPost p;
    p.url = s.url;
    p.http_code = s.http_code;
    p.req.method = "POST";
    p.req.url = p.url;
    p.req.body = std::move(body);
    p.req.connect_timeout_s = timeout;
    p.req.timeout_s = timeout;
    p.req.verify = s.ssl_verify;
    p.req.follow_redirects = true;
    p.req.keep_body = platform::ANSWER_HEAD;  // only the status is used
    if (metrology_deadline) {
        // No post runs into the time kept for the pagers and the save.
        double left = std::chrono::duration<double>(*metrology_deadline - std::chrono::steady_clock::now()).count();
        p.req.overall_s = std::max(0.1, std::min(3.0 * timeout, left));
    }
    if (with_auth) {
        if (!s.token.empty()) {
            headers.emplace_back("Authorization", s.token);
        } else if (!s.username.empty()) {
            p.req.user = s.username;
            p.req.password = s.password;
        }
    }
    p.req.headers = std::move(headers);
    const Proxies& proxies = s.proxies;
    if (proxies.noenv) {
        // Sticky for the rest of the pass: every later post through the
        // session ignores the environment's proxies too.
        p.req.noenv = true;
        SESSION.set_noenv();
    } else {
        p.req.proxies = std::move(proxies.by_scheme);
    }
    return p;
}

// Posts p.req through the session; with `compress: gzip` the body travels
// gzip-encoded, and p.req keeps its plain body for the caller afterwards.
platform::HttpResponse perform_post(MetrologyPost& p, const MetrologyServer& s) {
    if (!s.gzip) return SESSION.perform(p.req);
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

// The whole of a body source.
std::string whole_body(platform::BodySource& source) {
    std::string text(source.size(), '\0');
    source.rewind();
    size_t got = 0;
    while (got < text.size()) {
        const size_t n = source.read(text.data() + got, text.size() - got);
        if (!n) break;
        got += n;
    }
    text.resize(got);
    return text;
}

// One post of body by transport t. body is lent to the request and given
// back afterwards: a pass's InfluxDB batch can weigh megabytes, and a copy of
// it costs as much as building it. With a source, body is empty and the body
// is read from the source as it is sent (built whole only to be printed or
// compressed).
PostResult post(const Transport& t, const MetrologyServer& s, std::string& body,
                platform::BodySource* source = nullptr) {
    MetrologyPost p = prepare_post(s, std::move(body), t.timeout_s, t.headers, t.auth);
    struct GiveBack {
        std::string& owner;
        std::string& lent;
        ~GiveBack() { owner = std::move(lent); }
    } give_back{body, p.req.body};
    if (*t.suspended) {
        logit(t.suspended_text + mask_url(p.url));
        return PostResult::retry;
    }
    if (source && (s.gzip || arg_flag("devmode"))) {
        p.req.body = whole_body(*source);
        source = nullptr;
    }
    if (arg_flag("devmode")) {
        t.devmode_print(t, mask_url(p.url), p.req.body);
        return PostResult::sent;
    }
    p.req.body_source = source;
    platform::HttpResponse r = perform_post(p, s);
    if (!r.transport_ok) {
        logit(t.failed_text + mask_url(p.url) + " - " + r.error);
        *t.suspended = true;
        return PostResult::retry;
    }
    debug(t.sent_text + std::to_string(r.status));
    if (p.http_code > 0 && r.status != p.http_code) logit(t.refused_text + response_text(r.status));
    return status_result(p.http_code, r.status);
}

// ---------------------------------------------------------------------------
// GELF over UDP

uint64_t new_message_id() {
    static std::mt19937_64 gen{std::random_device{}()};
    return gen();
}

// The datagram size: chunk_size, within what a chunk header and an IPv4 UDP
// datagram allow; anything else is logged once per message and the default used.
size_t gelf_chunk_size(const MetrologyServer& s) {
    const json& v = s.chunk_size;
    if (v.is_null()) return GELF_MAX_DATAGRAM;
    auto n = v.is_boolean() ? std::nullopt : as_integer(v);
    if (!n || *n < static_cast<long long>(GELF_MIN_CHUNK_SIZE) || *n > static_cast<long long>(GELF_MAX_CHUNK_SIZE)) {
        logit("Unknown chunk_size " + value_text(v) + " for graylog_udp_gelf - default to " +
              std::to_string(GELF_MAX_DATAGRAM));
        return GELF_MAX_DATAGRAM;
    }
    return static_cast<size_t>(*n);
}

void graylog_send_udp_gelf(const MetrologyServer& s, const std::string& message) {
    const std::string& host = s.host;
    if (arg_flag("devmode")) {
        out("DEVMODE : graylog udp : " + host + " " + (s.port ? std::to_string(*s.port) : s.port_text) + " " +
            message);
        out(message);
        out(indent_json(message));
        return;
    }
    try {
        if (!s.port) throw Error("invalid port " + s.port_text);
        const size_t chunk_size = gelf_chunk_size(s);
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
        platform::udp_send(host, static_cast<int>(*s.port), datagrams, GELF_UDP_BURST_BYTES, GELF_UDP_PAUSE_US);
        debug("Message sent to graylog(udp/gelf)");
    } catch (const std::exception& e) {
        // frozen: see COMPATIBILITY.md
        logit("Error - couldn't send graylod message (udp/gelf) to " + host + " - " + e.what());
    }
}

// ---------------------------------------------------------------------------
// The spool around HTTP posts

// A post to an HTTP server with its spool: the spool goes first (once per
// pass), and what could not be posted is kept.
void send_spooled(const MetrologyServer& s, const std::string& message) {
    if (metrology_time_over()) {
        spool_keep(s, message);
        return;
    }
    spool_drain_once(s, [&s](const std::string& body) { return metrology_post(s, body); });
    if (metrology_post(s, message) == PostResult::retry) spool_keep(s, message);
}

// ---------------------------------------------------------------------------
// Bulk: the messages of a pass to one server in as few requests as possible.

// What a create action and its line feeds add to a document in a bulk body.
const std::string ELASTIC_BULK_ACTION = "{\"create\":{}}\n";

size_t bulk_overhead(MetrologyType type) {
    return type == MetrologyType::elastic_http_json ? ELASTIC_BULK_ACTION.size() + 1 : 1;
}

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
    if (q.server.spool_cap == 0 || arg_flag("devmode")) return 0;
    for (size_t i : indexes) spool_keep(q.server, messages[i]);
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
    MetrologyPost p = prepare_post(q.server, std::move(body), METROLOGY_HTTP_TIMEOUT, headers, true);
    p.url = elastic_bulk_url(p.url);
    p.req.url = p.url;
    p.http_code = 200;  // the answer of _bulk, whatever a single document expects
    p.req.keep_body = SIZE_MAX;
    const size_t n = messages.size();
    bool& suspended = *transport_of(MetrologyType::elastic_http_json)->suspended;
    if (suspended) {
        logit("suspended - elastic bulk (http/json) of " + std::to_string(n) + " documents not sent to " + mask_url(p.url));
        bulk_keep(q, messages, all_of(n));
        return;
    }
    if (arg_flag("devmode")) {
        out("DEVMODE : elastic http bulk : " + mask_url(p.url) + " " + headers_text(headers));
        out(p.req.body);
        return;
    }
    platform::HttpResponse r = perform_post(p, q.server);
    if (!r.transport_ok) {
        logit("Error - couldn't send elastic message (http/json) to " + mask_url(p.url) + " - " + r.error);
        suspended = true;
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
    const PostResult result = metrology_post(q.server, body);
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
        for (const auto& m : q.messages) spool_keep(q.server, m);
        q.messages.clear();
        q.bytes = 0;
        return;
    }
    spool_drain_once(q.server, [&q](const std::string& m) { return metrology_post(q.server, m); });
    const size_t overhead = bulk_overhead(q.server.type);
    std::vector<std::string> part;
    size_t part_bytes = 0;
    auto post = [&] {
        if (part.empty()) return;
        if (q.server.type == MetrologyType::elastic_http_json) elastic_post_bulk(q, part);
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
void bulk_add(const MetrologyServer& s, std::string message) {
    BulkQueue* q = nullptr;
    for (auto& b : bulk_queues)
        if (b.server.name == s.name) q = &b;
    if (!q) {
        bulk_queues.push_back(BulkQueue{s, {}, 0});
        q = &bulk_queues.back();
    }
    const size_t size = message.size() + bulk_overhead(s.type);
    if (!q->messages.empty() && q->bytes + size > METROLOGY_BULK_MAX_BYTES) bulk_flush(*q);
    q->bytes += size;
    q->messages.push_back(std::move(message));
}
// ---------------------------------------------------------------------------
// The InfluxDB batch

// The check's lines (and its raw points) into the pass's InfluxDB batch.
void add_to_batch(const Check& c, const MetrologyServer& s, size_t nraw) {
    influxdb_add_to_batch(build_influxdb_message(c, s));
    debug("Data batched for influx servers");
    if (!s.raw.send || !nraw) return;
    influxdb_batch.add_points(InfluxRawPoints(c, s, nraw));
}

// A batch smaller than this goes as one string, as any other body.
constexpr size_t STREAMED_BATCH_BYTES = 64 * 1024;

}  // namespace

PostResult metrology_post(const MetrologyServer& server, const std::string& body) {
    const Transport* t = transport_of(server.type);
    if (!t || !t->http) return PostResult::refused;
    std::string copy = body;
    return post(*t, server, copy);
}

void influxdb_add_to_batch(const std::string& line) {
    if (line.empty()) return;
    influxdb_batch.add_line(line);
}

void InfluxBatch::clear() {
    parts_.clear();
    bytes_ = 0;
}

void InfluxBatch::add_line(std::string_view line) {
    if (parts_.empty() || parts_.back().points) parts_.emplace_back();
    parts_.back().lines.append(line).push_back('\n');
    bytes_ += line.size() + 1;
}

void InfluxBatch::add_points(InfluxRawPoints points) {
    bytes_ += points.size();
    parts_.push_back(Part{{}, std::move(points)});
}

std::string InfluxBatch::text() const {
    std::string text;
    text.reserve(bytes_);
    for (const Part& part : parts_) {
        if (!part.points) {
            text += part.lines;
            continue;
        }
        InfluxRawPoints::Cursor cursor;
        while (cursor.point < part.points->points()) part.points->append_next(text, cursor);
    }
    return text;
}

std::ostream& operator<<(std::ostream& os, const InfluxBatch& batch) { return os << batch.text(); }

void InfluxBatch::Reader::rewind() {
    part_ = at_ = pending_at_ = 0;
    cursor_ = {};
    pending_.clear();
}

size_t InfluxBatch::Reader::read(char* buf, size_t len) {
    // The raw points are written some lines at a time into pending_, which
    // is reused: the whole body is never held.
    constexpr size_t PIECE = 64 * 1024;
    size_t done = 0;
    while (done < len) {
        if (pending_at_ < pending_.size()) {
            const size_t n = std::min(len - done, pending_.size() - pending_at_);
            std::memcpy(buf + done, pending_.data() + pending_at_, n);
            pending_at_ += n;
            done += n;
            continue;
        }
        if (part_ >= batch_.parts_.size()) break;
        const Part& part = batch_.parts_[part_];
        if (!part.points) {
            const size_t n = std::min(len - done, part.lines.size() - at_);
            std::memcpy(buf + done, part.lines.data() + at_, n);
            at_ += n;
            done += n;
            if (at_ == part.lines.size()) {
                ++part_;
                at_ = 0;
            }
            continue;
        }
        if (cursor_.point >= part.points->points()) {
            ++part_;
            cursor_ = {};
            continue;
        }
        pending_.clear();
        pending_at_ = 0;
        while (pending_.size() < PIECE && cursor_.point < part.points->points()) part.points->append_next(pending_, cursor_);
    }
    return done;
}

// ---------------------------------------------------------------------------
// Dispatch

void set_metrology_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    metrology_deadline = deadline;
}

void send_metrology(const Check& c) {
    const size_t nraw = c.multievent.size();
    bool batched = false;
    for (const MetrologyServer& s : settings().metrology) {
        if (!is_timeswitch_on(s.enable)) {
            debug("Metrology server disabled in conf : ", s.name);
            continue;
        }
        const Transport* t = transport_of(s.type);
        if (!t) {
            debug("Unknown metrology server type in conf.");
            continue;
        }
        if (s.type == MetrologyType::influxdb && s.batch) {
            // The first batching server builds the check's lines for every
            // InfluxDB server: the batch goes to all of them at the end.
            if (!batched) add_to_batch(c, s, nraw);
            batched = true;
            continue;
        }
        // UDP cannot tell a lost datagram: only the HTTP transports have a spool.
        auto deliver = [&s, t](std::string message) {
            if (message.empty()) return;
            if (!t->http) {
                if (!metrology_time_over()) graylog_send_udp_gelf(s, message);
            } else if (s.bulk) {
                bulk_add(s, std::move(message));
            } else {
                send_spooled(s, message);
            }
        };
        deliver(t->build(c, std::nullopt, s));
        debug(t->dispatched_text, s.name);
        if (!s.raw.send) continue;
        for (size_t i = 0; i < nraw; ++i) {
            deliver(t->build(c, i, s));
            if (t->raw_dispatched_text) debug2(t->raw_dispatched_text, s.name);
        }
    }
}

void send_metrology_batch() {
    // The bulk servers' requests of the pass go first: their documents are
    // as old as the InfluxDB batch.
    for (auto& q : bulk_queues) {
        bulk_flush(q);
        debug("Data (bulk) sent to metrology server ", q.server.name);
    }
    bulk_queues.clear();
    const Transport& influxdb = *transport_of(MetrologyType::influxdb);
    // A large batch is written out while it is sent; the whole body is built
    // only for a spool that must keep it, and then once for every server.
    const bool streamed = influxdb_batch.size() >= STREAMED_BATCH_BYTES;
    std::string whole = streamed ? std::string() : influxdb_batch.text();
    bool built = !streamed;
#ifdef __GLIBC__
    // The checks' raw events went as their points were packed; their pages
    // go back before the HTTP client loads, instead of staying resident
    // next to it for the rest of the pass.
    if (streamed) malloc_trim(0);
#endif
    auto body = [&]() -> const std::string& {
        if (!built) whole = influxdb_batch.text();
        built = true;
        return whole;
    };
    for (const MetrologyServer& s : settings().metrology) {
        if (s.type != MetrologyType::influxdb) continue;
        if (metrology_time_over()) {
            spool_keep(s, body());
            continue;
        }
        spool_drain_once(s, [&s](const std::string& body) { return metrology_post(s, body); });
        PostResult result;
        if (built) {
            result = post(influxdb, s, whole);
        } else {
            std::string none;
            InfluxBatch::Reader reader(influxdb_batch);
            result = post(influxdb, s, none, &reader);
        }
        if (result == PostResult::retry) spool_keep(s, body());
        debug("Data (batch) sent to metrology server ", s.name);
    }
    spool_flush();
}

}  // namespace hvk
