// Receivers on 127.0.0.1 for the metrology and pager tests: a UDP socket that
// collects datagrams (and reassembles GELF chunks), and an HTTP server that
// records every request and tells its connections apart.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include <stdexcept>

#include "support.hpp"
#include "text_helpers.hpp"

namespace hvk::test {

class UdpReceiver {
public:
    UdpReceiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpReceiver() { ::close(fd_); }
    int port() const { return port_; }

    /// Datagrams that arrive until n are in or nothing comes for wait_ms.
    std::vector<std::string> receive(size_t n, int wait_ms = 2000) {
        std::vector<std::string> got;
        std::vector<char> buf(70000);
        while (got.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, wait_ms) <= 0) break;
            ssize_t r = ::recv(fd_, buf.data(), buf.size(), 0);
            if (r < 0) break;
            got.emplace_back(buf.data(), static_cast<size_t>(r));
        }
        return got;
    }

private:
    int fd_;
    int port_ = 0;
};

/// The payload of a GELF message as Graylog reads it: zlib streams (0x78,
/// then the level's flag byte 0x01, 0x5e, 0x9c or 0xda) and gzip members
/// (0x1f 0x8b) inflated by zlib itself, anything else as plain JSON. Throws
/// when a compressed payload does not inflate.
inline std::string gelf_payload(const std::string& data) {
    const unsigned char flags = data.size() > 2 ? static_cast<unsigned char>(data[1]) : 0;
    const bool zlib_form = data.size() > 2 && static_cast<unsigned char>(data[0]) == 0x78 &&
                           (flags == 0x01 || flags == 0x5e || flags == 0x9c || flags == 0xda);
    const bool gzip_form = data.size() > 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
                           static_cast<unsigned char>(data[1]) == 0x8b;
    if (!zlib_form && !gzip_form) return data;
    z_stream z{};
    if (inflateInit2(&z, gzip_form ? 15 + 16 : 15) != Z_OK) throw std::runtime_error("inflateInit2");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[65536];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("compressed GELF payload does not inflate");
    return out;
}

/// Whole GELF messages from datagrams: plain ones as they are, chunked ones
/// reassembled by message id and sequence number (in order of completion),
/// compressed ones inflated.
inline std::vector<std::string> gelf_reassemble(const std::vector<std::string>& datagrams) {
    std::vector<std::string> messages;
    std::map<std::string, std::map<int, std::string>> pending;
    for (const auto& d : datagrams) {
        if (d.size() >= 12 && d[0] == '\x1e' && d[1] == '\x0f') {
            std::string id = d.substr(2, 8);
            int seq = static_cast<unsigned char>(d[10]);
            int count = static_cast<unsigned char>(d[11]);
            auto& parts = pending[id];
            parts[seq] = d.substr(12);
            if (static_cast<int>(parts.size()) == count) {
                std::string m;
                for (auto& [s, p] : parts) m += p;
                messages.push_back(gelf_payload(m));
                pending.erase(id);
            }
        } else {
            messages.push_back(gelf_payload(d));
        }
    }
    return messages;
}

/// A GELF UDP input as a busy server has one: an ordinary 256 KB socket
/// buffer, read by a thread of its own while the sender goes on.
class ReadingUdpReceiver {
public:
    explicit ReadingUdpReceiver(int rcvbuf = 256 * 1024) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            std::vector<char> buf(70000);
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                ssize_t r = ::recv(fd_, buf.data(), buf.size(), 0);
                if (r < 0) continue;
                std::lock_guard<std::mutex> lock(mu_);
                got_.emplace_back(buf.data(), static_cast<size_t>(r));
            }
        });
    }
    ~ReadingUdpReceiver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    /// The datagrams read so far, once nothing more came for quiet_ms.
    std::vector<std::string> datagrams(int quiet_ms = 500) {
        size_t seen = static_cast<size_t>(-1);
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(quiet_ms));
            std::lock_guard<std::mutex> lock(mu_);
            if (got_.size() == seen) break;
            seen = got_.size();
        }
        std::lock_guard<std::mutex> lock(mu_);
        return got_;
    }

private:
    int fd_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> got_;
};

struct ReceivedRequest {
    std::string method, path, query, body;
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    int remote_port = 0;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class HttpReceiver {
public:
    explicit HttpReceiver(int status = 200) : status_(status) {
        server_.set_keep_alive_max_count(100000);
        // Idle connections are closed at teardown (close_server_connections),
        // so the time-out only needs to outlast the gaps between a pass's posts.
        server_.set_keep_alive_timeout(5);
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            ReceivedRequest r;
            r.method = req.method;
            r.path = req.path;
            r.body = req.body;
            r.remote_port = req.remote_port;
            for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
            requests_.push_back(std::move(r));
            res.status = status_;
            res.set_content("", "text/plain");
        };
        server_.Post(".*", handler);
        server_.Get(".*", handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 500 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~HttpReceiver() {
        server_.stop();
        close_server_connections(port_);
        thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void set_status(int s) {
        std::lock_guard<std::mutex> lock(mu_);
        status_ = s;
    }
    std::vector<ReceivedRequest> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    /// Distinct client connections seen (each has its own source port).
    size_t connections() {
        std::lock_guard<std::mutex> lock(mu_);
        std::set<int> ports;
        for (const auto& r : requests_) ports.insert(r.remote_port);
        return ports.size();
    }

private:
    httplib::Server server_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<ReceivedRequest> requests_;
    int status_;
    int port_ = 0;
};

/// A TCP port on 127.0.0.1 that refuses connections (bound, never listening).
class RefusedPort {
public:
    RefusedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RefusedPort() { ::close(fd_); }
    int port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    int fd_;
    int port_ = 0;
};

/// A TCP port that accepts connections (in the kernel backlog) and never answers.
class SilentPort {
public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    int fd_;
    int port_ = 0;
};

/// Environment entries for run_hvk that clear every proxy setting, so posts to
/// 127.0.0.1 go directly whatever the environment of the test run holds.
inline const std::vector<std::string> NO_PROXY_ENV = {"http_proxy=", "HTTP_PROXY=", "https_proxy=",
                                                      "HTTPS_PROXY=", "all_proxy=", "ALL_PROXY="};

/// The same for the test process itself.
inline void clear_proxy_env() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(v);
}

/// The InfluxDB started by scripts/servers/influxdb.sh, or "" when none runs.
inline std::string influxdb_url() {
    const char* u = std::getenv("HVK_TEST_INFLUXDB_URL");
    return u && *u ? std::string(u) : std::string();
}

}  // namespace hvk::test

/// Skips the test when the InfluxDB server is not running, unless the servers
/// are required, then it fails.
#define HVK_REQUIRE_INFLUXDB(url)                                                          \
    std::string url = hvk::test::influxdb_url();                                           \
    HVK_SKIP_UNLESS_SERVER(!url.empty(), "HVK_TEST_INFLUXDB_URL is not set",               \
                           "no InfluxDB server (HVK_TEST_INFLUXDB_URL not set)")
