// The agent's one wall clock and its EINTR-safe reads and writes: a signal
// that interrupts a system call must never cut a file or a message short.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace hvk::platform {

/// Whole seconds since the epoch.
long long now_seconds();

/// read() retried when a signal interrupts it; -1 with errno set on failure.
ssize_t read_some(int fd, void* buf, std::size_t size);

/// Reads fd to its end, appending to text. Returns 0, or the errno of the
/// read that failed (text then holds what came before it).
int read_to_end(int fd, std::string& text);

/// Writes the whole of data, at offset at with pwrite() when at is not
/// negative. Returns 0, or the errno of the write that failed (EIO when the
/// system accepted nothing).
int write_all(int fd, std::string_view data, off_t at = -1);

}  // namespace hvk::platform
