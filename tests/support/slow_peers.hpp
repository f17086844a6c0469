// Loopback HTTP peers that misbehave on a script: late, silent, trickling,
// stalling or dripping answers, and a listener whose accept queue is full.
// Each peer records how long every client stayed connected, which is how
// long the client waited before it gave up.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hvk::test {

/// One move of a peer: wait delay_s, then send bytes.
struct PeerStep {
    double delay_s;
    std::string bytes;
};

/// "HTTP/1.1 200 OK" headers announcing a body of length bytes.
inline std::string answer_head(size_t length, int status = 200) {
    return "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

class ScriptedPeer {
public:
    using Clock = std::chrono::steady_clock;

    /// Answers each request with script; with drip_every_s > 0 it then sends
    /// one byte every drip_every_s until the client leaves. With close_after
    /// it closes the connection once the script is sent; otherwise it waits
    /// for the client to leave. Nothing a peer does lasts beyond CAP_S per
    /// connection.
    explicit ScriptedPeer(std::vector<PeerStep> script, double drip_every_s = 0, bool close_after = false)
        : script_(std::move(script)), drip_s_(drip_every_s), close_after_(close_after) {
        fd_ = listener(16);
        thread_ = std::thread([this] { serve(); });
    }

    /// A listener that never accepts, its queue already full: a client's
    /// connection attempt is never answered.
    static ScriptedPeer full_queue() { return ScriptedPeer(FullQueue{}); }

    ~ScriptedPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : fillers_) ::close(fd);
        ::close(fd_);
    }
    ScriptedPeer(ScriptedPeer&& other) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    /// Seconds each connection lasted, from accept to the client's close;
    /// waits up to 3 s for at least at_least of them to be over.
    std::vector<double> held(size_t at_least = 0) {
        for (int i = 0; i < 150; ++i) {
            {
                std::lock_guard lk(mu_);
                if (held_.size() >= at_least) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::lock_guard lk(mu_);
        return held_;
    }
    /// Requests received (their head and body, as far as they came).
    std::vector<std::string> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

    static constexpr double CAP_S = 40;

private:
    struct FullQueue {};
    explicit ScriptedPeer(FullQueue) {
        fd_ = listener(0);
        // Backlog 0 holds one finished handshake; two more attempts make sure
        // the queue is full, so the kernel drops every later SYN.
        for (int i = 0; i < 3; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a = address(port_);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    static sockaddr_in address(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }

    int listener(int backlog) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = address(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, backlog);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        return fd;
    }

    // Waits up to seconds; false as soon as the client is gone or the peer stops.
    bool wait_connected(int c, double seconds) {
        Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
        for (;;) {
            if (stop_) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return true;
            pollfd p{c, POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 20))) > 0) {
                if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
                char buf[4096];
                ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0) return false;
                if (n > 0) {
                    std::lock_guard lk(mu_);
                    if (!requests_.empty()) requests_.back().append(buf, static_cast<size_t>(n));
                }
            }
        }
    }

    void serve_one(int c) {
        Clock::time_point start = Clock::now();
        {
            std::lock_guard lk(mu_);
            requests_.emplace_back();
        }
        // The request's head comes first; the script starts once it is in.
        for (int i = 0; i < 250 && !stop_; ++i) {
            {
                std::lock_guard lk(mu_);
                if (requests_.back().find("\r\n\r\n") != std::string::npos) break;
            }
            if (!wait_connected(c, 0.02)) break;
        }
        bool connected = true;
        for (const PeerStep& step : script_) {
            if (!(connected = wait_connected(c, step.delay_s))) break;
            if (::send(c, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) {
                connected = false;
                break;
            }
        }
        double total = 0;
        while (connected && drip_s_ > 0 && total < CAP_S) {
            if (!(connected = wait_connected(c, drip_s_))) break;
            connected = ::send(c, "x", 1, MSG_NOSIGNAL) == 1;
            total += drip_s_;
        }
        if (connected && !close_after_) wait_connected(c, CAP_S);
        std::lock_guard lk(mu_);
        held_.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }

    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve_one(c);
            // FIN first, then what the client still sends is read, so the
            // close never turns into a reset that could cut the answer.
            ::shutdown(c, SHUT_WR);
            wait_connected(c, 1);
            ::close(c);
        }
    }

    std::vector<PeerStep> script_;
    double drip_s_ = 0;
    bool close_after_ = false;
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<double> held_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace hvk::test
