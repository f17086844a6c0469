#include "platform/http.hpp"
#include "platform/dynlib.hpp"
#include "platform/tls.hpp"

#include <algorithm>
#include <cctype>
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace hvk::platform {

namespace {

// libcurl is loaded on the first request rather than linked: with its
// dependencies it is most of the agent's start-up time and memory, and most
// passes send nothing over HTTP.
struct CurlApi {
    std::string error;  // why the library could not be loaded; empty when it was
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    void (*easy_reset)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

const CurlApi& curl_api() {
    static const CurlApi api = [] {
        CurlApi a{};
        SharedLibrary lib("libcurl.so.4");
        lib.bind("curl_global_init", a.global_init);
        lib.bind("curl_easy_init", a.easy_init);
        lib.bind("curl_easy_cleanup", a.easy_cleanup);
        lib.bind("curl_easy_reset", a.easy_reset);
        lib.bind("curl_easy_setopt", a.easy_setopt);
        lib.bind("curl_easy_perform", a.easy_perform);
        lib.bind("curl_easy_getinfo", a.easy_getinfo);
        lib.bind("curl_easy_strerror", a.easy_strerror);
        lib.bind("curl_slist_append", a.slist_append);
        lib.bind("curl_slist_free_all", a.slist_free_all);
        // The process ends soon after its last request: the library stays
        // loaded and global clean-up is left to the exit.
        a.error = lib.error();
        if (a.error.empty()) a.global_init(CURL_GLOBAL_DEFAULT);
        return a;
    }();
    return api;
}

struct Sink {
    HttpResponse* resp;
    size_t max_body;
    size_t keep_body;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    HttpResponse& resp = *sink->resp;
    size_t len = size * n;
    if (len > sink->max_body - std::min(resp.body_bytes, sink->max_body))
        return 0;  // aborts the transfer: the answer is too large
    resp.body_bytes += len;
    size_t room = sink->keep_body - std::min(resp.body.size(), sink->keep_body);
    resp.body.append(data, std::min(len, room));
    return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* resp = static_cast<HttpResponse*>(user);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A new status line starts a new response (after a redirect or a 100).
    if (line.rfind("HTTP/", 0) == 0) resp->header_lines.clear();
    else if (!line.empty()) resp->header_lines.push_back(line);
    return size * n;
}

// libcurl brings its own CA bundle; loading OpenSSL's default paths as well
// makes every verified connection honour SSL_CERT_FILE and SSL_CERT_DIR.
CURLcode on_ssl_ctx(CURL*, void* ctx, void*) {
    tls_default_verify_paths(ctx);
    return CURLE_OK;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

HttpResponse run(CURL* h, const HttpRequest& req, bool session_noenv) {
    const CurlApi& C = curl_api();
    HttpResponse resp;
    Sink sink{&resp, req.max_body, req.keep_body};
    C.easy_reset(h);  // keeps the connection cache, drops the last request's options

    C.easy_setopt(h, CURLOPT_URL, req.url.c_str());
    C.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    C.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    C.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    C.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    C.easy_setopt(h, CURLOPT_HEADERDATA, &resp);
    C.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, req.connect_timeout_s);
    // Each wait for data is bounded: no progress for timeout_s aborts.
    C.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    C.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, req.timeout_s);
    C.easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    C.easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
    C.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, req.verify ? 1L : 0L);
    C.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, req.verify ? 2L : 0L);
    C.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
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
        C.easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        C.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else {
        C.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    char detail[CURL_ERROR_SIZE] = "";
    C.easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    CURLcode rc = C.easy_perform(h);
    C.slist_free_all(headers);
    C.easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    C.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    resp.detail = detail;
    resp.certificate_failed = rc == CURLE_PEER_FAILED_VERIFICATION;

    double total = 0;
    C.easy_getinfo(h, CURLINFO_TOTAL_TIME, &total);
    resp.elapsed_s = total;
    if (rc != CURLE_OK) {
        resp.error = rc == CURLE_WRITE_ERROR ? "answer larger than " + std::to_string(req.max_body) + " bytes"
                                             : C.easy_strerror(rc);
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
HttpSession::HttpSession() : handle_(nullptr) {}

HttpSession::~HttpSession() {
    if (handle_) curl_api().easy_cleanup(static_cast<CURL*>(handle_));
}

HttpResponse HttpSession::perform(const HttpRequest& req) {
    const CurlApi& C = curl_api();
    if (!C.error.empty()) return failed(C.error);
    if (!handle_) handle_ = C.easy_init();
    if (!handle_) return failed("cannot create an HTTP client");
    return run(static_cast<CURL*>(handle_), req, noenv_);
}

HttpResponse http_request(const HttpRequest& req) {
    const CurlApi& C = curl_api();
    if (!C.error.empty()) return failed(C.error);
    CURL* h = C.easy_init();
    if (!h) return failed("cannot create an HTTP client");
    C.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    HttpResponse resp = run(h, req, false);
    C.easy_cleanup(h);
    return resp;
}

}  // namespace hvk::platform
