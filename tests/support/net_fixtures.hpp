// Loopback servers and certificates made at run time for the network tests.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <arpa/inet.h>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/spawn.hpp"
#include "support.hpp"

namespace hvk::test {

/// Runs a command without a shell; throws when it does not end with status 0.
inline std::string run_ok(const std::vector<std::string>& argv, int timeout_ms = 60000) {
    platform::SpawnResult r = platform::spawn_capture(argv, timeout_ms, true);
    if (!r.started || r.exit_code != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        throw std::runtime_error("command failed: " + cmd + "\n" + r.error + r.output);
    }
    return r.output;
}

/// "YYYYMMDDHHMMSSZ" for now + offset seconds, as openssl ca wants it.
inline std::string asn1_time(long long offset_s) {
    std::time_t t = std::time(nullptr) + static_cast<std::time_t>(offset_s);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
    return buf;
}

inline constexpr long long DAY = 86400;

struct CertFiles {
    std::string cert, key;
};

/// A test certificate authority ("O=HVK Test, CN=HVK Test CA") and the leaf
/// certificates it signs, all in a temporary directory.
class TestPki {
public:
    TestPki() {
        const std::string d = dir_.path();
        dir_.write("index.txt", "");
        dir_.write("serial", "1000\n");
        dir_.write("newcerts/.keep", "");
        dir_.write("ca.cnf",
                   "[ca]\ndefault_ca = test_ca\n[test_ca]\n"
                   "database = " + d + "/index.txt\nnew_certs_dir = " + d + "/newcerts\nserial = " + d +
                       "/serial\ncertificate = " + d + "/ca.pem\nprivate_key = " + d +
                       "/ca.key\ndefault_md = sha256\ndefault_days = 365\npolicy = policy_any\n"
                       "unique_subject = no\nemail_in_dn = no\ncopy_extensions = none\n"
                       "[policy_any]\ncommonName = supplied\norganizationName = optional\n");
        key(d + "/ca.key");
        key(d + "/leaf.key");
        run_ok({"openssl", "req", "-x509", "-new", "-key", d + "/ca.key", "-subj", "/O=HVK Test/CN=HVK Test CA",
                "-days", "3650", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign", "-out", d + "/ca.pem"});
    }

    std::string ca_file() const { return dir_.file("ca.pem"); }
    const std::string& dir() const { return dir_.path(); }

    /// A leaf signed by the CA, valid from now + start_s to now + end_s;
    /// san such as "DNS:localhost,IP:127.0.0.1", or "" for no extension.
    CertFiles leaf(const std::string& name, const std::string& subject, const std::string& san, long long start_s,
                   long long end_s) {
        const std::string d = dir_.path();
        std::string ext = "[ext]\nbasicConstraints = CA:FALSE\n";
        if (!san.empty()) ext += "subjectAltName = " + san + "\n";
        dir_.write(name + ".ext", ext);
        run_ok({"openssl", "req", "-new", "-key", d + "/leaf.key", "-subj", subject, "-out", d + "/" + name + ".csr"});
        run_ok({"openssl", "ca", "-batch", "-notext", "-config", d + "/ca.cnf", "-in", d + "/" + name + ".csr", "-out",
                d + "/" + name + ".pem", "-startdate", asn1_time(start_s), "-enddate", asn1_time(end_s), "-extfile",
                d + "/" + name + ".ext", "-extensions", "ext"});
        return {d + "/" + name + ".pem", d + "/leaf.key"};
    }

    /// A self-signed certificate valid for days from now.
    CertFiles self_signed(const std::string& name, const std::string& subject, const std::string& san, int days) {
        const std::string d = dir_.path();
        std::vector<std::string> argv = {"openssl", "req", "-x509", "-new", "-key", d + "/leaf.key", "-subj", subject,
                                         "-days", std::to_string(days), "-out", d + "/" + name + ".pem"};
        if (!san.empty()) {
            argv.push_back("-addext");
            argv.push_back("subjectAltName=" + san);
        }
        run_ok(argv);
        return {d + "/" + name + ".pem", d + "/leaf.key"};
    }

private:
    static void key(const std::string& path) {
        run_ok({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
    }
    TempDir dir_;
};

/// An HTTP or HTTPS server on 127.0.0.1 and an ephemeral port, run in a
/// thread until the object goes away.
class TestServer {
public:
    explicit TestServer(const std::function<void(httplib::Server&)>& routes, const CertFiles* tls = nullptr) {
        if (tls) server_ = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
        else server_ = std::make_unique<httplib::Server>();
        if (!server_->is_valid()) throw std::runtime_error("test server cannot start");
        routes(*server_);
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("test server cannot bind");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() before the loop runs would be lost and the join would wait forever.
        for (int i = 0; i < 500 && !server_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    TestServer(const std::function<void(httplib::Server&)>& routes, const CertFiles& tls) : TestServer(routes, &tls) {}
    ~TestServer() {
        server_->stop();
        close_server_connections(port_);
        thread_.join();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

/// A listening TCP socket (by default on 127.0.0.1) that never accepts by
/// itself: the kernel completes connections, and nothing is sent on them.
/// IPv6: on ::1 when v6only, else a dual-stack socket on ::.
class SilentListener {
public:
    explicit SilentListener(int family = AF_INET, bool v6only = true, const char* ipv4 = "127.0.0.1") {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        int one = 1, v6 = v6only ? 1 : 0;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int rc;
        if (family == AF_INET6) {
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6, sizeof v6);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = v6only ? in6addr_loopback : in6addr_any;
            rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, ipv4, &a.sin_addr);
            rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0 || ::listen(fd_, 16) != 0) throw std::runtime_error("bind/listen failed");
        sockaddr_storage s{};
        socklen_t len = sizeof s;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
        port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

/// A port on 127.0.0.1 that refuses connections. The socket that holds it
/// stays bound (never listening) until the test process ends, so no test
/// running beside it can take the port meanwhile.
inline int free_port() {
    static std::vector<int> held;  // a handful per test binary
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    held.push_back(fd);
    return ntohs(a.sin_port);
}

/// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
        const char* old = std::getenv(name_.c_str());
        if (old) old_ = old;
        had_ = old != nullptr;
        if (value) ::setenv(name_.c_str(), value, 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

}  // namespace hvk::test
