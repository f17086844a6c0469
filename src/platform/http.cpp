#include "platform/http.hpp"
#include "platform/dynlib.hpp"
#include "platform/tls.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace hvk::platform {

namespace {

// libcurl is loaded on the first request rather than linked: with its
// dependencies it is most of the agent's start-up time and memory, and most
// passes send nothing over HTTP.
#define HVK_CURL_FUNCTIONS(X)                                                                  \
    X(global_init, curl_global_init) X(easy_init, curl_easy_init)                              \
    X(easy_cleanup, curl_easy_cleanup) X(easy_reset, curl_easy_reset)                          \
    X(easy_setopt, curl_easy_setopt) X(easy_getinfo, curl_easy_getinfo)                        \
    X(easy_strerror, curl_easy_strerror) X(slist_append, curl_slist_append)                    \
    X(slist_free_all, curl_slist_free_all) X(multi_init, curl_multi_init)                      \
    X(multi_cleanup, curl_multi_cleanup) X(multi_add_handle, curl_multi_add_handle)            \
    X(multi_remove_handle, curl_multi_remove_handle) X(multi_perform, curl_multi_perform)      \
    X(multi_poll, curl_multi_poll) X(multi_info_read, curl_multi_info_read)                    \
    X(multi_strerror, curl_multi_strerror)

struct CurlApi {
    std::string load_error;  // why the library could not be loaded; empty when it was
    HVK_CURL_FUNCTIONS(HVK_DYNLIB_MEMBER)
};

const CurlApi& curl_api() {
    static const CurlApi loaded = [] {
        CurlApi api{};
        SharedLibrary lib("libcurl.so.4");
        HVK_CURL_FUNCTIONS(HVK_DYNLIB_BIND)
        // The process ends soon after its last request: the library stays
        // loaded and global clean-up is left to the exit.
        api.load_error = lib.error();
        if (api.load_error.empty()) api.global_init(CURL_GLOBAL_DEFAULT);
        return api;
    }();
    return loaded;
}

using Clock = std::chrono::steady_clock;

// When a byte last moved either way: every wait for data is measured from it.
struct Activity {
    Clock::time_point last = Clock::now();
    curl_off_t moved = 0;  // bytes of body received and sent so far
};

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* act = static_cast<Activity*>(user);
    if (dlnow + ulnow != act->moved) {
        act->moved = dlnow + ulnow;
        act->last = Clock::now();
    }
    return 0;
}

struct Sink {
    HttpResponse* resp;
    size_t max_body;
    size_t keep_body;
    Activity* activity;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    HttpResponse& resp = *sink->resp;
    size_t len = size * n;
    sink->activity->last = Clock::now();
    if (len > sink->max_body - std::min(resp.body_bytes, sink->max_body))
        return 0;  // aborts the transfer: the answer is too large
    resp.body_bytes += len;
    size_t room = sink->keep_body - std::min(resp.body.size(), sink->keep_body);
    resp.body.append(data, std::min(len, room));
    return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    auto* resp = sink->resp;
    sink->activity->last = Clock::now();
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A new status line starts a new response (after a redirect or a 100).
    if (line.rfind("HTTP/", 0) == 0) resp->header_lines.clear();
    else if (!line.empty()) resp->header_lines.push_back(line);
    return size * n;
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
    return static_cast<BodySource*>(user)->read(buf, size * n);
}

int on_seek(void* user, curl_off_t offset, int origin) {
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    static_cast<BodySource*>(user)->rewind();
    return CURL_SEEKFUNC_OK;
}

// Every verified connection uses the pass's one trust store (which honours
// SSL_CERT_FILE and SSL_CERT_DIR) instead of libcurl's own CA bundle, which
// libcurl would otherwise parse again for every new connection.
CURLcode on_ssl_ctx(CURL*, void* ctx, void*) {
    tls_default_verify_paths(ctx);
    return CURLE_OK;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

long milliseconds(double seconds) { return static_cast<long>(std::llround(seconds * 1000)); }

std::string seconds_text(double seconds) {
    std::string t = std::to_string(std::llround(seconds * 10));
    if (t.size() < 2) t.insert(0, "0");
    t.insert(t.size() - 1, ".");
    return t;
}

// Drives one transfer through the multi handle m, which owns the connection
// cache. The loop wakes at least every POLL_MS to hold the two bounds itself:
// libcurl has no per-wait time-out, and its progress hook runs only about
// once a second while a peer is silent.
constexpr int POLL_MS = 100;

struct Outcome {
    CURLcode rc = CURLE_OK;
    std::string error;  // set when the transfer failed outside libcurl's codes
};

Outcome drive(CURLM* m, CURL* h, const HttpRequest& req, Activity& act) {
    const CurlApi& C = curl_api();
    const Clock::time_point start = act.last;
    const auto wait = std::chrono::milliseconds(milliseconds(req.timeout_s));
    const double overall_s = req.overall_s < 0 ? 3 * req.timeout_s : req.overall_s;
    const auto overall = std::chrono::milliseconds(milliseconds(overall_s));
    Outcome o;
    if (CURLMcode mc = C.multi_add_handle(m, h); mc != CURLM_OK) {
        o.error = C.multi_strerror(mc);
        return o;
    }
    for (;;) {
        int running = 0;
        CURLMcode mc = C.multi_perform(m, &running);
        if (mc != CURLM_OK) {
            o.error = C.multi_strerror(mc);
            break;
        }
        bool done = false;
        int queued = 0;
        while (CURLMsg* msg = C.multi_info_read(m, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                o.rc = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        if (running == 0) {
            o.error = "the transfer ended without a result";
            break;
        }
        Clock::time_point now = Clock::now();
        Clock::time_point until = act.last + wait;
        if (now >= until) {
            o.error = "timed out: nothing received or sent for " + seconds_text(req.timeout_s) + " s";
            break;
        }
        if (overall_s > 0) {
            if (now >= start + overall) {
                o.error = "timed out: no complete answer within " + seconds_text(overall_s) + " s";
                break;
            }
            until = std::min(until, start + overall);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        C.multi_poll(m, nullptr, 0, static_cast<int>(std::min<long long>(POLL_MS, left)), nullptr);
    }
    C.multi_remove_handle(m, h);
    return o;
}

HttpResponse run(CURLM* m, CURL* h, const HttpRequest& req, bool session_noenv) {
    const CurlApi& C = curl_api();
    HttpResponse resp;
    Activity act;
    Sink sink{&resp, req.max_body, req.keep_body, &act};
    C.easy_reset(h);  // keeps the connection cache, drops the last request's options

    C.easy_setopt(h, CURLOPT_URL, req.url.c_str());
    C.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    C.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    C.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    C.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    C.easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    C.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    C.easy_setopt(h, CURLOPT_XFERINFODATA, &act);
    C.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    C.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, milliseconds(req.connect_timeout_s)));
    C.easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    C.easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
    C.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, req.verify ? 1L : 0L);
    C.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, req.verify ? 2L : 0L);
    // libcurl's own CA places are dropped only when the shared store can
    // take their place (an OpenSSL build of libcurl).
    if (C.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx) == CURLE_OK) {
        C.easy_setopt(h, CURLOPT_CAINFO, nullptr);
        C.easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    C.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    C.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    C.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

    // Proxy: a scheme named in the map wins; otherwise libcurl reads the
    // environment (http_proxy, HTTPS_PROXY, NO_PROXY...) unless it is ignored,
    // and an empty proxy switches that off. A session switched to noenv only
    // stops reading the environment: proxies a request names are still used.
    std::string scheme = lower(req.url.substr(0, req.url.find("://")));
    auto named = req.proxies.find(scheme);
    if (req.noenv) C.easy_setopt(h, CURLOPT_PROXY, "");
    else if (named != req.proxies.end()) C.easy_setopt(h, CURLOPT_PROXY, named->second.c_str());
    else if (session_noenv) C.easy_setopt(h, CURLOPT_PROXY, "");

    struct curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) headers = C.slist_append(headers, (k + ": " + v).c_str());
    if (!req.host_header.empty()) headers = C.slist_append(headers, ("Host: " + req.host_header).c_str());
    headers = C.slist_append(headers, "Expect:");
    C.easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    if (!req.user.empty()) {
        C.easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        C.easy_setopt(h, CURLOPT_USERNAME, req.user.c_str());
        C.easy_setopt(h, CURLOPT_PASSWORD, req.password.c_str());
    }

    if (req.method == "POST") {
        C.easy_setopt(h, CURLOPT_POST, 1L);
        if (BodySource* src = req.body_source) {
            src->rewind();
            C.easy_setopt(h, CURLOPT_READFUNCTION, on_read);
            C.easy_setopt(h, CURLOPT_READDATA, src);
            C.easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
            C.easy_setopt(h, CURLOPT_SEEKDATA, src);
            C.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(src->size()));
        } else {
            C.easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
            C.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        }
    } else {
        C.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    char detail[CURL_ERROR_SIZE] = "";
    C.easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    const Clock::time_point start = act.last;
    Outcome o = drive(m, h, req, act);
    C.slist_free_all(headers);
    C.easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    C.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    resp.detail = detail;
    resp.certificate_failed = o.rc == CURLE_PEER_FAILED_VERIFICATION;

    resp.elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!o.error.empty()) {
        resp.error = o.error;
        return resp;
    }
    if (o.rc != CURLE_OK) {
        resp.error = o.rc == CURLE_WRITE_ERROR ? "answer larger than " + std::to_string(req.max_body) + " bytes"
                                               : C.easy_strerror(o.rc);
        return resp;
    }
    resp.transport_ok = true;
    C.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    return resp;
}

HttpResponse failed(const std::string& error) {
    HttpResponse resp;
    resp.error = error;
    return resp;
}

}  // namespace

// The client is made on first use: most passes post nothing, and setting up
// libcurl and OpenSSL costs more than the rest of a small pass.
HttpSession::HttpSession() : handle_(nullptr), multi_(nullptr) {}

HttpSession::~HttpSession() {
    if (handle_) curl_api().easy_cleanup(static_cast<CURL*>(handle_));
    if (multi_) curl_api().multi_cleanup(static_cast<CURLM*>(multi_));
}

HttpResponse HttpSession::perform(const HttpRequest& req) {
    const CurlApi& C = curl_api();
    if (!C.load_error.empty()) return failed(C.load_error);
    if (!handle_) handle_ = C.easy_init();
    if (!multi_) multi_ = C.multi_init();
    if (!handle_ || !multi_) return failed("cannot create an HTTP client");
    return run(static_cast<CURLM*>(multi_), static_cast<CURL*>(handle_), req, noenv_);
}

HttpResponse http_request(const HttpRequest& req) {
    const CurlApi& C = curl_api();
    if (!C.load_error.empty()) return failed(C.load_error);
    CURL* h = C.easy_init();
    CURLM* m = C.multi_init();
    HttpResponse resp;
    if (h && m) {
        C.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        resp = run(m, h, req, false);
    } else {
        resp = failed("cannot create an HTTP client");
    }
    if (h) C.easy_cleanup(h);
    if (m) C.multi_cleanup(m);
    return resp;
}

}  // namespace hvk::platform
