// The kernel's task statistics (the TASKSTATS generic netlink family), asked
// for the command names of many processes at once: one message out and one
// batch in for fifty processes, where their comm files cost an open, a read
// and a close each. The kernel answers only a caller with CAP_NET_ADMIN in
// the first network namespace; elsewhere open() gives nothing and the caller
// reads the proc files.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hvk::platform {

class TaskStats {
public:
    /// How many processes one request asks for: fifty answers of about a
    /// kilobyte each stay well inside a socket's default receive buffer.
    static constexpr std::size_t BATCH = 50;

    /// nullptr when the family is missing (kernel without it, another
    /// network namespace) or the socket cannot be made.
    static std::unique_ptr<TaskStats> open();
    ~TaskStats();
    TaskStats(const TaskStats&) = delete;
    TaskStats& operator=(const TaskStats&) = delete;

    /// The kernel's command name (comm, at most 15 characters) of each pid,
    /// in the order given, at most BATCH of them; nullopt where the kernel
    /// gave none (the process ended, the answer did not arrive). False when
    /// the kernel refuses this caller (no CAP_NET_ADMIN) or the exchange
    /// failed: nothing more is worth asking then.
    bool names(std::span<const int> pids, std::vector<std::optional<std::string>>& out);

private:
    TaskStats(int fd, unsigned short family) : fd_(fd), family_(family) {}

    int fd_;
    unsigned short family_;
    unsigned seq_ = 0;
    std::vector<char> room_;  // the answers of one batch, kept for the next
};

}  // namespace hvk::platform
