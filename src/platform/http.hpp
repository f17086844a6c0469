// The HTTP client (libcurl) behind every request of the agent.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace hvk::platform {

/// A request body written while it is sent, for a body too large to hold
/// whole: size() bytes, read in order from the start; rewind() starts again
/// (a redirect that keeps the method sends the body anew).
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual size_t size() const = 0;
    virtual void rewind() = 0;
    /// Up to len bytes into buf; 0 only at the end.
    virtual size_t read(char* buf, size_t len) = 0;
};

struct HttpRequest {
    std::string method = "GET";  // GET or POST
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// When set, the body of a POST comes from it instead of body, with the
    /// same request on the wire (a Content-Length, no chunks).
    BodySource* body_source = nullptr;
    /// Seconds. The connection, and then every wait for bytes (headers or
    /// body, sent or received), each fail the request after this long: a
    /// peer that trickles with shorter gaps is waited for, a silent one is not.
    double connect_timeout_s = 5;
    double timeout_s = 5;
    /// Seconds for the whole exchange, which a peer dripping a byte now and
    /// then would otherwise hold for ever. Below 0 (the default): three times
    /// timeout_s; 0: no overall bound (a caller bounded otherwise).
    double overall_s = -1;
    bool verify = true;           // server certificate and host name
    bool follow_redirects = false;
    /// scheme ("http", "https") -> proxy URL; schemes not named use the environment.
    std::map<std::string, std::string> proxies;
    /// Ignore the environment's proxy settings (and use no proxy unless named).
    bool noenv = false;
    std::string user, password;   // HTTP Basic authentication when user is set
    std::string host_header;      // overrides Host when not empty
    size_t max_body = 64u << 20;  // a larger answer fails the request (SIZE_MAX: none)
    /// How much of the answer's body is kept in HttpResponse::body. The rest
    /// is still read, so the exchange ends normally and its connection can be
    /// reused, but it is dropped as it arrives: a caller that only needs the
    /// status holds a few bytes, whatever the peer sends.
    size_t keep_body = SIZE_MAX;
};

/// Enough of an answer to show in a message, for callers that need only its status.
inline constexpr size_t ANSWER_HEAD = 4096;

struct HttpResponse {
    bool transport_ok = false;
    std::string error;  // transport error text when !transport_ok
    std::string detail;  // the client's own account of the failure, when it gives one
    bool certificate_failed = false;  // the server's certificate did not verify
    long status = 0;
    std::vector<std::string> header_lines;  // the final response's header lines
    std::string body;       // at most keep_body bytes of the answer
    size_t body_bytes = 0;  // the whole answer's length as received
    double elapsed_s = 0;
};

/// A long-lived client that reuses its connections between requests.
class HttpSession {
public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    HttpResponse perform(const HttpRequest& req);
    /// Once set, every later request through this session ignores the
    /// environment's proxy settings.
    void set_noenv() { noenv_ = true; }
    bool noenv() const { return noenv_; }

private:
    void* handle_;
    void* multi_;  // holds the connection cache
    bool noenv_ = false;
};

/// One request on a fresh connection, outside any session.
HttpResponse http_request(const HttpRequest& req);

}  // namespace hvk::platform
