// TCP plumbing: the kernel's IPv4 connection table and client connects with a
// time-out.
#pragma once

#include <string>
#include <vector>

namespace hvk::platform {

/// One row of the TCP table (IPv4 or IPv6).
struct TcpEntry {
    unsigned local_port = 0;
    unsigned remote_port = 0;
    std::string state;  // "ESTABLISHED", "LISTEN", ... ("UNKNOWN" for a code we do not name)
};

/// The TCP table of every process, IPv4 then IPv6, read from root +
/// "proc/net/tcp" and "proc/net/tcp6" (skipped when absent: no IPv6);
/// throws Error when a table cannot be read.
std::vector<TcpEntry> tcp_table(const std::string& root = "/");
/// Parses the text of a proc/net/tcp file (header line first); a socket the
/// kernel wrote twice in one reading is kept once.
std::vector<TcpEntry> parse_tcp_table(const std::string& text);

/// An open socket descriptor, closed when the object goes away.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { int f = fd_; fd_ = -1; return f; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class ConnectFailure { none, refused, timed_out, unresolved, other };

struct Connection {
    Fd fd;  // connected, left in non-blocking mode
    ConnectFailure failure = ConnectFailure::none;
    std::string error;  // why it failed, for debug lines
};

/// Connects to host:port, trying the resolved addresses in order (IPv4 only
/// when ipv4_only) and waiting at most timeout_ms for each. The failure kept is
/// that of the last address tried. Name resolution itself is not bounded.
Connection tcp_connect(const std::string& host, int port, int timeout_ms, bool ipv4_only);

/// The probe of the socket module: an IPv4 connect to the first address of
/// host within timeout_ms, closed at once; nothing is sent or read. Without
/// ipv4_only every address of host is tried in turn (IPv6 ones included)
/// until one connects.
bool socket_tcp_ping(const std::string& host, int port, int timeout_ms = 1000, bool ipv4_only = true);

}  // namespace hvk::platform
