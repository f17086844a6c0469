// The process table, read from a proc tree (/proc, or a fixture in tests).
// Every reading of one process may fail because it ended meanwhile, is a
// zombie or may not be read by this user: such readings give nullopt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hvk::platform {

/// Process ids found under proc_root, ascending. Throws Error when the tree
/// cannot be listed.
std::vector<int> list_pids(const std::string& proc_root = "/proc");

/// The process's name: the kernel's comm, completed from the base name of the
/// first argument when the kernel cut it at 15 characters. Given wanted, a
/// cut name is completed only when it could be the start of wanted (otherwise
/// it is returned cut: it cannot equal wanted either way).
std::optional<std::string> process_name(int pid, const std::string& proc_root = "/proc",
                                        const std::string* wanted = nullptr);

/// The command line as a list of arguments; empty for kernel threads and zombies.
std::optional<std::vector<std::string>> process_cmdline(int pid, const std::string& proc_root = "/proc");

/// Resident memory in bytes, from statm.
std::optional<long long> process_rss(int pid, const std::string& proc_root = "/proc");

/// CPU time spent in user mode, in seconds, from stat.
std::optional<double> process_user_cpu(int pid, const std::string& proc_root = "/proc");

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
