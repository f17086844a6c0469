#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cerrno>
#include <iconv.h>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"
#include "modules/modules.hpp"
#include "platform/http.hpp"
#include "platform/regex.hpp"
#include "core/value.hpp"

namespace hvk::modules::url {

// The keys of a url check.
// https_proxy: the check's http_proxy when absent.
const schema::Table KEYS{"url", {
    {"url", schema::Kind::text, nullptr, schema::MANDATORY},
    {"allow_redirects", schema::Kind::flag, false},
    {"ssl_verify", schema::Kind::verify, false},
    {"host", schema::Kind::text, ""},
    {"timeout", schema::Kind::number, 4},
    {"username", schema::Kind::text, ""},
    {"password", schema::Kind::text, ""},
    {"http_code", schema::Kind::number, 200},
    {"pattern", schema::Kind::text, ""},
    {"pattern_reject", schema::Kind::text, ""},
    {"obfuscate_url", schema::Kind::choice, "param", false, {"param", "full", "no"}},
    {"http_proxy", schema::Kind::text, ""},
    {"https_proxy", schema::Kind::text, nullptr},
}};
/// Bytes of a page kept for the pattern search.
constexpr size_t URL_KEPT_BODY = 64u << 20;

namespace {

// The five parts of a URI reference (RFC 3986, appendix B); an absent part is
// told from an empty one.
struct UriParts {
    std::optional<std::string> scheme, authority;
    std::string path;
    std::optional<std::string> query, fragment;
};

UriParts split_uri(const std::string& s) {
    UriParts u;
    size_t i = 0;
    size_t stop = s.find_first_of(":/?#");
    // A colon counts as the scheme end only if it comes before any '/', '?' or '#' and is not the
    // first character. In "/a:b" the colon lies inside the path.
    if (stop != std::string::npos && stop > 0 && s[stop] == ':') {
        u.scheme = s.substr(0, stop);
        i = stop + 1;
    }
    if (s.compare(i, 2, "//") == 0) {
        size_t end = s.find_first_of("/?#", i + 2);
        if (end == std::string::npos) end = s.size();
        u.authority = s.substr(i + 2, end - i - 2);
        i = end;
    }
    size_t end = s.find_first_of("?#", i);
    if (end == std::string::npos) end = s.size();
    u.path = s.substr(i, end - i);
    i = end;
    if (i < s.size() && s[i] == '?') {
        end = s.find('#', i);
        if (end == std::string::npos) end = s.size();
        u.query = s.substr(i + 1, end - i - 1);
        i = end;
    }
    if (i < s.size() && s[i] == '#') u.fragment = s.substr(i + 1);
    return u;
}

// RFC 3986, 5.2.4.
std::string remove_dot_segments(std::string in) {
    // Example: "/a/b/../c" appends "/a" and "/b", then "/../c" becomes "/c" and drops "/b",
    // leaving "/a/c".
    std::string out;
    auto drop_last_segment = [&out] {
        size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) in.erase(0, 3);
        else if (in.rfind("./", 0) == 0) in.erase(0, 2);
        else if (in.rfind("/./", 0) == 0) in.erase(0, 2);
        else if (in == "/.") in = "/";
        else if (in.rfind("/../", 0) == 0) {
            in.erase(0, 3);
            drop_last_segment();
        } else if (in == "/..") {
            in = "/";
            drop_last_segment();
        } else if (in == "." || in == "..") in.clear();
        else {
            // A segment is copied with its leading slash up to the next slash, so the input always
            // shrinks and the loop ends.
            size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return s;
}

std::string trim(const std::string& s) {
    // Only space, tab, CR and LF are stripped; a string of only these yields "".
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Handles code points below 0x10000 only. Here it receives single bytes, e.g. 0xE9 becomes the two
// bytes 0xC3 0xA9.
void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Appended once for each byte iconv rejects in decode_with_iconv.
const char REPLACEMENT[] = "\xEF\xBF\xBD";

// HTTP header bytes are ISO-8859-1.
std::string latin1_to_utf8(const std::string& s) {
    std::string out;
    // Every byte maps to the code point of the same value, so the result is always valid UTF-8.
    for (unsigned char ch : s) append_utf8(out, ch);
    return out;
}

std::string charset_of(const std::vector<std::string>& header_lines) {
    for (const auto& line : header_lines) {
        size_t colon = line.find(':');
        // The header name is matched case-insensitively after trimming, and only the first
        // Content-Type line is examined.
        if (colon == std::string::npos || lower(trim(line.substr(0, colon))) != "content-type") continue;
        std::string value = line.substr(colon + 1);
        size_t pos = value.find(';');
        // Parameters after the media type are scanned in order. Example: "text/html;
        // Charset=\"ISO-8859-1\"" yields ISO-8859-1 once the quotes are removed.
        while (pos != std::string::npos) {
            size_t next = value.find(';', pos + 1);
            std::string param = value.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
            size_t eq = param.find('=');
            if (eq != std::string::npos && lower(trim(param.substr(0, eq))) == "charset") {
                std::string cs = trim(param.substr(eq + 1));
                cs.erase(std::remove(cs.begin(), cs.end(), '"'), cs.end());
                cs.erase(std::remove(cs.begin(), cs.end(), '\''), cs.end());
                return cs;
            }
            pos = next;
        }
        // A first Content-Type line without a charset ends the search, even if a later line has
        // one.
        return "";
    }
    return "";
}

// Returns false only when iconv_open does not know the charset. Any other trouble is absorbed into
// out.
bool decode_with_iconv(const std::string& body, const std::string& charset, std::string& out) {
    iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char* in = const_cast<char*>(body.data());
    size_t in_left = body.size();
    // Output is drained in 4096-byte rounds; each round's converted bytes are appended before the
    // result is examined.
    std::string buf(4096, '\0');
    while (true) {
        char* o = buf.data();
        size_t o_left = buf.size();
        // With no input left, the call gets null input pointers, so iconv flushes its shift state;
        // an empty body thus takes one flush round and breaks.
        size_t rc = ::iconv(cd, in_left ? &in : nullptr, in_left ? &in_left : nullptr, &o, &o_left);
        out.append(buf.data(), buf.size() - o_left);
        if (rc != static_cast<size_t>(-1)) {
            if (in_left == 0) break;
            continue;
        }
        // E2BIG only means the buffer filled; the loop starts a fresh round on the remaining
        // input.
        if (errno == E2BIG) continue;
        // An invalid or cut sequence: one replacement character, then on.
        out += REPLACEMENT;
        // One byte is skipped for each rejected sequence, so three undecodable bytes yield three
        // replacements. The iconv call that follows resets the conversion state.
        ++in;
        --in_left;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (in_left == 0) break;
    }
    ::iconv_close(cd);
    return true;
}

}  // namespace

/// UTF-8 with every invalid sequence replaced by U+FFFD, one per maximal
/// invalid subpart as the Unicode standard recommends.
std::string utf8_replace_invalid(const std::string& s) { return text::utf8_replace_invalid(s); }

/// The body as UTF-8 text, decoded by the declared character set; UTF-8 when
/// none is declared or the declared one is unknown.
std::string decode_body(const std::string& body, const std::vector<std::string>& header_lines) {
    // The charset comparison ignores case, but iconv receives the name as the header spelled it.
    std::string charset = charset_of(header_lines);
    std::string cs = lower(charset);
    if (!charset.empty() && cs != "utf-8" && cs != "utf8") {
        std::string out;
        if (decode_with_iconv(body, charset, out)) return out;
        // Reached only when iconv_open refuses the name; the body then goes through the UTF-8
        // repair like an undeclared one.
        debug("url : unknown character set", charset, "- decoded as UTF-8");
    }
    return utf8_replace_invalid(body);
}

/// The text the patterns are searched in: "Name: value" lines of the final
/// answer's headers, then the decoded body.
std::string searched_text(const platform::HttpResponse& r) {
    std::string text;
    std::vector<std::pair<std::string, std::string>> headers;
    // A line starting with space or tab continues the previous header with one space: "X-A: 1"
    // then "  2" gives "X-A: 1 2". A line with neither a colon nor a leading blank, or a
    // continuation before any header, is dropped.
    for (const auto& line : r.header_lines) {
        size_t colon = line.find(':');
        bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (continuation && !headers.empty()) {
            headers.back().second.append(1, ' ').append(trim(line));
        } else if (colon != std::string::npos) headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    // Each header becomes one line; a newline separates the last header from the body text.
    for (const auto& [name, value] : headers) text += latin1_to_utf8(name + ": " + value) + "\n";
    return text + decode_body(r.body, r.header_lines);
}

/// The address without path parameters, query and fragment: the address
/// resolved (RFC 3986) against itself with only its path as the reference.
std::string obfuscate_param(const std::string& url) {
    UriParts base = split_uri(url);
    // An address with no path, or whose path is only parameters (ref empty below), is returned as
    // given.
    if (base.path.empty()) return url;
    // Only the last segment's parameters are split off, as a URL parser does.
    std::string ref = base.path;
    size_t last = ref.rfind('/');
    // The search starts at the last slash, so "/a;k/b" keeps ";k" and only a ';' in "b" would cut.
    size_t semi = ref.find(';', last == std::string::npos ? 0 : last);
    if (semi != std::string::npos) ref.erase(semi);
    if (ref.empty()) return url;

    std::string path;
    // An absolute path only needs its dot segments removed, e.g. "/x/../y" becomes "/y".
    if (ref[0] == '/') {
        path = remove_dot_segments(ref);
    } else {
        std::string merged;
        if (base.authority && base.path.empty()) merged = "/" + ref;
        else {
            size_t slash = base.path.rfind('/');
            merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + ref;
        }
        path = remove_dot_segments(merged);
    }
    std::string out;
    if (base.scheme) out += *base.scheme + ":";
    if (base.authority) out += "//" + *base.authority;
    return out + path;
}

// Replaces any address by one fixed marker.
std::string obfuscate_full(const std::string&) { return "<removed>"; }

// Order matters. Keys and patterns are read before the request, and the start time is taken before
// it too, so url_msec covers connection and the full body read. The checks then run as transport,
// status, pattern, reject; each failure returns with one critical message.
Check& check(Check& c) {
    std::string address = to_text(schema::required(KEYS, c.conf, "url"));
    bool allow_redirects = schema::flag(KEYS, c.conf, "allow_redirects");
    bool ssl_verify = schema::flag(KEYS, c.conf, "ssl_verify");
    std::string host = schema::text(KEYS, c.conf, "host");
    json timeout_v = schema::number(KEYS, c.conf, "timeout");
    double timeout = *as_number(timeout_v);
    // The negated test also rejects NaN as well as zero and negatives; timeout 0 throws.
    if (!(timeout > 0)) throw Error("key timeout : " + to_text(timeout_v) + " is not above zero");
    std::string username = schema::text(KEYS, c.conf, "username");
    std::string password = schema::text(KEYS, c.conf, "password");
    json http_code_v = schema::number(KEYS, c.conf, "http_code");
    double http_code = *as_number(http_code_v);
    std::string pattern_text = schema::text(KEYS, c.conf, "pattern");
    std::string reject_text = schema::text(KEYS, c.conf, "pattern_reject");
    json obfuscate = schema::value(KEYS, c.conf, "obfuscate_url");
    std::string http_proxy = schema::text(KEYS, c.conf, "http_proxy");
    // With no https_proxy key the http_proxy value is used for both schemes. "noenv" in http_proxy
    // sets no proxy at all, whatever https_proxy says.
    std::string https_proxy = schema::text(KEYS, c.conf, "https_proxy", http_proxy);

    // Compiled before the request so a bad expression is reported as such
    // whatever the server answers.
    platform::Regex pattern(pattern_text);
    std::optional<platform::Regex> reject;
    // The reject pattern exists only when configured, so a missing key never turns a check
    // critical.
    if (!reject_text.empty()) reject.emplace(reject_text);

    platform::HttpRequest req;
    req.url = address;
    if (http_proxy == "noenv") {
        req.noenv = true;
    } else {
        if (!http_proxy.empty()) req.proxies["http"] = http_proxy;
        if (!https_proxy.empty()) req.proxies["https"] = https_proxy;
    }

    c.add_item(CheckItem("url_name", c.check, "", "", false));
    // Credentials in the address (user information, a token in the query)
    // never leave the agent.
    std::string shown = obfuscate == "param" ? obfuscate_param(address)
                        : obfuscate == "full" ? obfuscate_full(address)
                                              : address;
    shown = mask_url(shown);
    const std::string printed = mask_url(address);
    c.add_item(CheckItem("url", shown, "", "", false));

    auto start = std::chrono::steady_clock::now();
    req.host_header = host;
    req.connect_timeout_s = req.timeout_s = timeout;
    // A peer dripping bytes is bounded by the check's own time limit.
    req.overall_s = 0;
    // A larger page is read to its end (its time counts) and searched on
    // what was kept.
    req.max_body = SIZE_MAX;
    // At most 64 MiB (67108864 bytes) of the body is kept for the pattern search.
    req.keep_body = URL_KEPT_BODY;
    req.verify = ssl_verify;
    req.follow_redirects = allow_redirects;
    if (!username.empty()) {
        req.user = username;
        req.password = password;
    }
    // Credentials are sent only when a username is set; a password alone is ignored.
    platform::HttpResponse r = platform::http_request(req);
    const std::string tail = printed + " [Host: " + host + "]";
    if (!r.transport_ok) {
        debug("url", c.check, ":", r.error);
        c.severity = SEVERITY_CRITICAL;
        c.add_message("url " + c.check + " - " + tail + " - timeout/no response to query");
        return c;
    }
    // A body longer than the kept part is still judged on the kept part, and this is only logged.
    if (r.body_bytes > r.body.size())
        debug("url", c.check, ": answer of", std::to_string(r.body_bytes), "bytes, only the first",
              std::to_string(r.body.size()), "kept and searched");
    // Measured after the whole answer was read, so it includes redirects when they are followed.
    long long msec = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    c.add_item(CheckItem("url_msec", msec, "", "ms"));
    c.add_item(CheckItem("url_httpcode", r.status));

    // The status is compared as a number, so an http_code written as 200.0 still matches 200.
    if (static_cast<double>(r.status) != http_code) {
        c.severity = SEVERITY_CRITICAL;
        c.add_message("url " + c.check + " - " + tail + "- bad http code response (" + std::to_string(r.status) +
                      " received, expected " + to_text(http_code_v) + ")");
        return c;
    }

    std::string text = searched_text(r);
    const std::string where = printed + " (Host: " + host + ")";
    // Headers come before the body in the searched text, so a pattern may match a header alone.
    if (!pattern.search(text)) {
        c.add_item(CheckItem("url_pattern", "nok"));
        c.severity = SEVERITY_CRITICAL;
        c.add_message("url " + c.check + " : expected pattern not found in " + where);
        return c;
    }
    c.add_item(CheckItem("url_pattern", "ok"));
    // The reject pattern is searched only after the required pattern matched.
    if (reject && reject->search(text)) {
        c.add_item(CheckItem("url_reject", "nok"));
        c.severity = SEVERITY_CRITICAL;
        c.add_message("url " + c.check + " : forbidden pattern found in " + where);
        return c;
    }
    c.add_message("url " + c.check + " - " + tail + " - http=" + std::to_string(r.status) + " - " +
                  std::to_string(msec) + " ms ; pattern OK");
    return c;
}

// Prints the module's sample configuration, with every key and its default, followed by a sample
// output, through hvk::out.
void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module url : an HTTP(S) address
# ------------------------------------------------------------------
# conf.yml
url:
  intranet:
    url: https://192.0.2.40/health   # address to fetch (mandatory)
    http_code: 200                # expected status code ; default 200
    pattern: OK                   # regular expression the response (headers and body) must contain
    #pattern_reject: error        # regular expression the response must not contain
    #timeout: 4                   # seconds ; default 4
    #allow_redirects: no          # follow redirects ; default no
    #ssl_verify: no               # verify the server certificate ; default no
    #host: www.example.invalid    # Host header to send instead of the address's one
    #username: USER               # HTTP basic authentication
    #password: PASSWORD
    #obfuscate_url: param         # url data point : param (no query), full (<removed>), no (as is)
    #http_proxy: noenv            # proxy ; noenv : no proxy at all, not even the environment's
    #https_proxy: http://198.51.100.1:3128

# output
key                  mygroup.dev.vm1.url.intranet
module               url
check                intranet
message              url intranet - https://192.0.2.40/health [Host: ] - http=200 - 42 ms ; pattern OK
url_name             intranet
url                  https://192.0.2.40/health
url_msec             42 ms
url_httpcode         200
url_pattern          ok)HVK");
}

}  // namespace hvk::modules::url
