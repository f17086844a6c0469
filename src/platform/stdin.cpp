#include "platform/stdin.hpp"
#include "platform/io.hpp"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace hvk::platform {

std::string read_first_line(int timeout_ms, int fd) {
    // Wait for the input to become readable (data or its end), at most timeout_ms.
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return "";
        pollfd pfd{fd, POLLIN, 0};
        int rc = ::poll(&pfd, 1, static_cast<int>(left));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return "";
        }
        if (rc == 0 || (pfd.revents & POLLNVAL)) return "";
        break;
    }
    // Then the whole first line, however long its writer takes: the caller's
    // own time limit bounds that. One byte at a time, so nothing past the line
    // feed is taken from the input: whatever follows belongs to someone else.
    std::string line;
    while (true) {
        char ch;
        ssize_t n = read_some(fd, &ch, 1);
        if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd, POLLIN, 0};
            ::poll(&pfd, 1, -1);
            continue;
        }
        if (n <= 0 || ch == '\n') return line;
        line += ch;
    }
}

}  // namespace hvk::platform
