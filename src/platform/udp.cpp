#include "platform/udp.hpp"

#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/error.hpp"

namespace hvk::platform {

namespace {

struct Fd {
    int fd;
    ~Fd() { if (fd >= 0) ::close(fd); }
};

struct AddrInfo {
    addrinfo* ai = nullptr;
    ~AddrInfo() { if (ai) ::freeaddrinfo(ai); }
};

}  // namespace

void udp_send(const std::string& host, int port, const std::vector<std::string>& datagrams, size_t burst_bytes,
              int pause_us) {
    if (port <= 0 || port > 65535) throw Error("invalid port " + std::to_string(port));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    AddrInfo res;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res.ai);
    if (rc != 0) throw Error(std::string(rc == EAI_SYSTEM ? "cannot resolve host" : ::gai_strerror(rc)));

    Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) throw_errno("cannot create UDP socket", errno);
    size_t in_burst = 0;
    for (const auto& d : datagrams) {
        if (burst_bytes && in_burst >= burst_bytes) {
            ::usleep(static_cast<useconds_t>(pause_us));
            in_burst = 0;
        }
        in_burst += d.size();
        ssize_t n;
        do {
            n = ::sendto(sock.fd, d.data(), d.size(), 0, res.ai->ai_addr, res.ai->ai_addrlen);
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw_errno("cannot send datagram", errno);
    }
}

}  // namespace hvk::platform
