// The process table, read from a proc tree (/proc, or a fixture in tests).
// Every reading of one process may fail because it ended meanwhile, is a
// zombie or may not be read by this user: such readings give nullopt.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hvk::platform {

class TaskStats;

/// A proc tree opened once. Each reading opens its file relative to the
/// tree's directory ("1234/comm"), so a scan of the whole table does not walk
/// the path from "/" again for every process.
class ProcTable {
public:
    /// Throws Error when the tree cannot be opened.
    explicit ProcTable(const std::string& proc_root = "/proc");
    ~ProcTable();
    ProcTable(const ProcTable&) = delete;
    ProcTable& operator=(const ProcTable&) = delete;

    /// Process ids found in the tree, ascending. Throws Error when it cannot
    /// be listed.
    std::vector<int> pids() const;
    /// The process's name: the kernel's comm, completed from the base name of
    /// the first argument when the kernel cut it at 15 characters. Given
    /// wanted, a cut name is completed only when it could be the start of
    /// wanted (otherwise it is returned cut: it cannot equal wanted either way).
    std::optional<std::string> name(int pid, const std::string* wanted = nullptr) const;
    /// False when the process of pid, one of the last pids(), cannot be
    /// named wanted: its kernel name (comm) is not the start of wanted, and
    /// every name above starts with it. Asked of the kernel's task
    /// statistics for the next TaskStats::BATCH pids at once, on the live
    /// /proc of this process and where the kernel answers (root); true
    /// otherwise, and wherever the answer is missing.
    bool may_be_named(int pid, const std::string& wanted) const;
    /// The command line as a list of arguments; empty for kernel threads and zombies.
    std::optional<std::vector<std::string>> cmdline(int pid) const;
    /// Resident memory in bytes, from statm.
    std::optional<long long> rss(int pid) const;
    /// CPU time spent in user mode, in seconds, from stat.
    std::optional<double> user_cpu(int pid) const;

private:
    std::optional<std::string> read(int pid, const char* file, bool short_answer) const;

    std::string root_;
    int fd_ = -1;
    mutable bool listed_ = false;
    mutable std::vector<int> listed_pids_;
    // The kernel's names of one batch of the listed pids.
    mutable std::unique_ptr<TaskStats> stats_;
    mutable bool stats_tried_ = false;
    mutable std::vector<int> batch_pids_;
    mutable std::vector<std::optional<std::string>> batch_names_;
};

/// Splits the raw contents of a cmdline file: at NUL bytes, or at blanks for
/// processes that rewrote their arguments into one string.
std::vector<std::string> split_cmdline(std::string_view raw);
/// A command line written as a list: ['/usr/sbin/cron', '-f']. Each argument
/// is quoted and escaped, so blanks, quotes and control characters inside an
/// argument stay visible and the boundaries between arguments stay clear.
std::string cmdline_repr(const std::vector<std::string>& args);
/// One text quoted and escaped as repr() does; bytes that are not UTF-8 show
/// as \udcXX, as they would after a surrogate-escape decoding.
std::string text_repr(std::string_view text);

}  // namespace hvk::platform
