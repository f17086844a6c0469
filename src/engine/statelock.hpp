// The lock that serialises the passes that save state: cron starts the next
// pass while one still runs, and each would otherwise save over the other.
#pragma once

#include <chrono>
#include <string>

namespace hvk {

/// Seconds a saving pass waits for the one before it to end.
inline constexpr int STATE_LOCK_WAIT = 10;

/// Seconds one process may hold the lock before the passes it holds off tell
/// metrology and pagers that the host is blind.
inline constexpr long long STATE_LOCK_STUCK = 600;

/// Who holds the lock that held a pass off: the pid it wrote, and when it
/// wrote it (the time it took the lock; 0 when unknown).
struct LockHolder {
    std::string pid = "unknown";
    long long since = 0;
};

enum class StateLock {
    held,         // this pass holds the lock until it ends
    busy,         // another pass held it all along; a line naming its pid was printed
    unavailable,  // no lock could be made here; a line said why and the pass goes on
};

/// Takes the exclusive lock on the file at path (created with mode 0600, never
/// through a link, holding the pid of its holder), waiting at most wait for
/// another pass to let it go. The lock lasts until release_state_lock or the
/// end of the process.
/// When busy, holder (if given) tells who holds it.
StateLock take_state_lock(const std::string& path, std::chrono::milliseconds wait, LockHolder* holder = nullptr);

/// True the first time it is asked about this holder: the marker file beside
/// the lock (path + ".paged") then remembers it, so that a lock held for
/// hours pages once, not every minute.
bool first_notice_of(const std::string& lock_path, const LockHolder& holder);

/// Lets the lock go once the pass has nothing more to save: a check thread
/// stuck in the kernel (a hung network or FUSE mount) keeps the process, and
/// with it the lock, alive after it has ended. Safe in a signal handler.
void release_state_lock();

}  // namespace hvk
