#include "platform/tcp.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_set>

#include "core/error.hpp"

namespace hvk::platform {

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

namespace {

// State codes of include/net/tcp_states.h.
const char* state_name(unsigned code) {
    static const char* const names[] = {"UNKNOWN",   "ESTABLISHED", "SYN_SENT", "SYN_RECV",   "FIN_WAIT1",
                                        "FIN_WAIT2", "TIME_WAIT",   "CLOSE",    "CLOSE_WAIT", "LAST_ACK",
                                        "LISTEN",    "CLOSING",     "NEW_SYN_RECV"};
    return code < sizeof names / sizeof names[0] ? names[code] : "UNKNOWN";
}

// "0100007F:1F90" -> 8080; false when the field is not of that form.
bool port_of(const std::string& field, unsigned& port) {
    size_t colon = field.rfind(':');
    if (colon == std::string::npos || colon + 1 >= field.size()) return false;
    try {
        size_t used = 0;
        unsigned long v = std::stoul(field.substr(colon + 1), &used, 16);
        if (used != field.size() - colon - 1 || v > 65535) return false;
        port = static_cast<unsigned>(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Waits for a non-blocking connect to end; 0 when connected, else an errno.
int finish_connect(int fd, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd pfd{fd, POLLOUT, 0};
        int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return errno;
        if (rc == 0) return ETIMEDOUT;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
}

Connection connect_address(const addrinfo* ai, int timeout_ms) {
    Connection c;
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    int err = 0;
    if (!fd) {
        err = errno;
    } else if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
        err = errno == EINPROGRESS ? finish_connect(fd.get(), timeout_ms) : errno;
    }
    if (err == 0) {
        c.fd = std::move(fd);
        return c;
    }
    c.failure = err == ECONNREFUSED ? ConnectFailure::refused
                : err == ETIMEDOUT  ? ConnectFailure::timed_out
                                    : ConnectFailure::other;
    c.error = std::strerror(err);
    return c;
}

struct AddrList {
    addrinfo* head = nullptr;
    ~AddrList() {
        if (head) ::freeaddrinfo(head);
    }
};

// Resolves host for TCP; on failure fills c and returns false.
bool resolve(const std::string& host, int port, bool ipv4_only, AddrList& list, Connection& c) {
    addrinfo hints{};
    hints.ai_family = ipv4_only ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list.head);
    if (rc != 0 || !list.head) {
        c.failure = ConnectFailure::unresolved;
        c.error = "cannot resolve " + host + " : " + (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
        return false;
    }
    return true;
}

}  // namespace

std::vector<TcpEntry> parse_tcp_table(const std::string& text) {
    std::vector<TcpEntry> table;
    // The kernel writes the table a page at a time and finds its place again
    // at each read, so a socket can come twice when others open or close
    // meanwhile: a row is dropped when its addresses and inode came already.
    std::unordered_set<std::string> seen;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(words >> slot >> local >> remote >> state)) continue;
        words >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        TcpEntry e;
        unsigned code = 0;
        try {
            code = static_cast<unsigned>(std::stoul(state, nullptr, 16));
        } catch (const std::exception&) {
            continue;
        }
        if (!port_of(local, e.local_port) || !port_of(remote, e.remote_port)) continue;
        if (!seen.insert(local + ' ' + remote + ' ' + inode).second) continue;
        e.state = state_name(code);
        table.push_back(std::move(e));
    }
    return table;
}

std::vector<TcpEntry> tcp_table(const std::string& root) {
    std::string dir = root;
    if (dir.empty() || dir.back() != '/') dir += '/';
    dir += "proc/net/";
    std::vector<TcpEntry> table;
    // A listener on [::] takes IPv4 connections too but shows only in tcp6;
    // tcp6 is absent when the kernel runs without IPv6.
    for (const char* name : {"tcp", "tcp6"}) {
        const std::string path = dir + name;
        std::ifstream in(path);
        if (!in) {
            if (errno == ENOENT && name[3] == '6') continue;
            throw_errno("cannot read " + path, errno);
        }
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) throw_errno("cannot read " + path, errno);
        std::vector<TcpEntry> part = parse_tcp_table(text.str());
        table.insert(table.end(), part.begin(), part.end());
    }
    return table;
}

Connection tcp_connect(const std::string& host, int port, int timeout_ms, bool ipv4_only) {
    Connection c;
    AddrList list;
    if (!resolve(host, port, ipv4_only, list, c)) return c;
    for (const addrinfo* ai = list.head; ai; ai = ai->ai_next) {
        c = connect_address(ai, timeout_ms);
        if (c.failure == ConnectFailure::none) break;
    }
    return c;
}

bool socket_tcp_ping(const std::string& host, int port, int timeout_ms, bool ipv4_only) {
    Connection c;
    AddrList list;
    if (!resolve(host, port, ipv4_only, list, c)) return false;
    if (ipv4_only) return connect_address(list.head, timeout_ms).failure == ConnectFailure::none;
    for (const addrinfo* ai = list.head; ai; ai = ai->ai_next)
        if (connect_address(ai, timeout_ms).failure == ConnectFailure::none) return true;
    return false;
}

}  // namespace hvk::platform
