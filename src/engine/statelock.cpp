#include "engine/statelock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/logger.hpp"

namespace hvk {

namespace {

// Kept open until the pass has saved: closing it ends the lock.
volatile int held_fd = -1;

constexpr std::chrono::milliseconds LOCK_POLL{100};

std::string holder_pid(int fd) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string text = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    return digits ? text.substr(0, digits) : "unknown";
}

StateLock without_lock(const std::string& path, const std::string& why) {
    logit("State lock unavailable : " + path + " - " + why + " ; going on without it");
    return StateLock::unavailable;
}

}  // namespace

StateLock take_state_lock(const std::string& path, std::chrono::milliseconds wait, LockHolder* holder) {
    // O_NONBLOCK: a FIFO planted at the name must not hold the pass at open.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return without_lock(path, std::strerror(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        // Another user's file would let that user hold every pass off.
        ::close(fd);
        return without_lock(path, "not a regular file of this user");
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            int err = errno;
            ::close(fd);
            return without_lock(path, std::strerror(err));
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            if (holder) {
                // The holder wrote its pid when it took the lock: the file's
                // modification time is when that was.
                holder->pid = holder_pid(fd);
                holder->since = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_mtime) : 0;
            }
            logit("Another pass (pid " + holder_pid(fd) + ") holds " + path + " ; this pass is skipped.");
            ::close(fd);
            return StateLock::busy;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(LOCK_POLL, deadline - now));
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)n;  // the pid only informs a waiting pass
    }
    held_fd = fd;
    return StateLock::held;
}

bool first_notice_of(const std::string& lock_path, const LockHolder& holder) {
    const std::string marker = lock_path + ".paged";
    const std::string text = holder.pid + " " + std::to_string(holder.since) + "\n";
    int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        // No safe marker: say it once more rather than never.
        logit("State lock marker unavailable : " + marker);
        if (fd >= 0) ::close(fd);
        return true;
    }
    char buf[64] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    bool first = n <= 0 || text != std::string(buf, static_cast<size_t>(n));
    if (first && (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0))
        logit("State lock marker unavailable : " + marker + " - " + std::strerror(errno));
    ::close(fd);
    return first;
}

void release_state_lock() {
    int fd = held_fd;
    held_fd = -1;
    if (fd >= 0) ::close(fd);
}

}  // namespace hvk
