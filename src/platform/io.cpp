#include "platform/io.hpp"

#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace hvk::platform {

long long now_seconds() { return static_cast<long long>(std::time(nullptr)); }

ssize_t read_some(int fd, void* buf, std::size_t size) {
    while (true) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

int read_to_end(int fd, std::string& text) {
    char buf[65536];
    while (true) {
        ssize_t n = read_some(fd, buf, sizeof buf);
        if (n < 0) return errno;
        if (n == 0) return 0;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

int write_all(int fd, std::string_view data, off_t at) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = at < 0 ? ::write(fd, p, left) : ::pwrite(fd, p, left, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        p += n;
        left -= static_cast<std::size_t>(n);
        if (at >= 0) at += n;
    }
    return 0;
}

}  // namespace hvk::platform
