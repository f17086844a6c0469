/*
 * Sends UDP datagrams over IPv4 to a named host, resolving the name with glibc's asynchronous
 * resolver so that the wait is bounded. udp_send looks the host up in a process-wide cache,
 * calling resolve_bounded only on the first use of each name, and keeps failures as well as
 * addresses so that a dead name is not retried. It then sends every datagram from one socket,
 * pausing between bursts when asked.
 */
#include "platform/udp.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <variant>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/error.hpp"

namespace hvk::platform {

namespace {

// Closes the descriptor when the scope ends, including when udp_send throws mid-series.
struct Fd {
    int fd;
    ~Fd() { if (fd >= 0) ::close(fd); }
};

// The first IPv4 address of host, or the reason there is none, waiting at
// most UDP_RESOLVE_TIMEOUT_S for the resolver.
std::variant<in_addr, std::string> resolve_bounded(const std::string& host) {
    // The request lives on the heap and is left to the resolver when it
    // cannot be cancelled: it may still write into it after we gave up.
    struct Request {
        std::string name;
        addrinfo hints{};
        gaicb cb{};
    };
    auto* r = new Request{host, {}, {}};
    r->hints.ai_family = AF_INET;
    r->hints.ai_socktype = SOCK_DGRAM;
    r->cb.ar_name = r->name.c_str();
    r->cb.ar_request = &r->hints;
    gaicb* list[] = {&r->cb};
    int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0) {
        delete r;
        return std::string(::gai_strerror(rc));
    }
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(UDP_RESOLVE_TIMEOUT_S));
    // gai_suspend may return early, on completion or an interrupted wait, so the loop checks the
    // status again and recomputes the time left.
    while ((rc = ::gai_error(&r->cb)) == EAI_INPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        const gaicb* wait[] = {&r->cb};
        ::gai_suspend(wait, 1, &ts);
    }
    if (rc == EAI_INPROGRESS) {
        int cancel = ::gai_cancel(&r->cb);
        // EAI_ALLDONE means the lookup finished just before the cancel, so its real result is read
        // instead of reporting a time-out. With EAI_NOTCANCELED the request is not deleted,
        // because the resolver still owns it.
        if (cancel == EAI_ALLDONE) {
            rc = ::gai_error(&r->cb);
        } else {
            if (cancel == EAI_CANCELED) delete r;
            return "host name not resolved within " + std::to_string(static_cast<int>(UDP_RESOLVE_TIMEOUT_S)) + " s";
        }
    }
    // Starts as the error text; EAI_SYSTEM gets a fixed message because gai_strerror only says to
    // look at errno.
    std::variant<in_addr, std::string> out = std::string(rc == EAI_SYSTEM ? "cannot resolve host" : ::gai_strerror(rc));
    // Only success with a result replaces the text, taking the first address; the hints make it a
    // sockaddr_in.
    if (rc == 0 && r->cb.ar_result) out = reinterpret_cast<sockaddr_in*>(r->cb.ar_result->ai_addr)->sin_addr;
    if (r->cb.ar_result) ::freeaddrinfo(r->cb.ar_result);
    delete r;
    return out;
}

}  // namespace

void udp_send(const std::string& host, int port, const std::vector<std::string>& datagrams, size_t burst_bytes,
              int pause_us) {
    if (port <= 0 || port > 65535) throw Error("invalid port " + std::to_string(port));
    static std::mutex mu;
    // Keyed by the exact host string. The mutex is held during resolution, so concurrent callers
    // wait for one lookup of up to UDP_RESOLVE_TIMEOUT_S.
    static std::map<std::string, std::variant<in_addr, std::string>> resolved;
    sockaddr_in to{};
    {
        std::lock_guard lock(mu);
        auto it = resolved.find(host);
        if (it == resolved.end()) it = resolved.emplace(host, resolve_bounded(host)).first;
        if (auto* why = std::get_if<std::string>(&it->second)) throw Error(*why);
        to.sin_addr = std::get<in_addr>(it->second);
    }
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));

    Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) throw_errno("cannot create UDP socket", errno);
    size_t in_burst = 0;
    for (const auto& d : datagrams) {
        // The pause comes before the datagram that follows a full burst, never after the last one.
        // With burst_bytes 1000 and 600-byte datagrams, the totals reach 600 and then 1200, so the
        // pause falls before the third datagram.
        if (burst_bytes && in_burst >= burst_bytes) {
            ::usleep(static_cast<useconds_t>(pause_us));
            in_burst = 0;
        }
        in_burst += d.size();
        ssize_t n;
        do {
            n = ::sendto(sock.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw_errno("cannot send datagram", errno);
    }
}

}  // namespace hvk::platform
