// Child processes, run without a shell.
#pragma once

#include <string>
#include <vector>

namespace hvk::platform {

struct SpawnResult {
    bool started = false;     // false: the command was not found or could not run
    std::string error;        // why it did not start
    bool timed_out = false;   // killed after the time limit
    int exit_code = -1;       // exit status, or 128 + signal
    std::string output;       // standard output (and standard error when merged)
};

/// The full path of program on PATH (or program itself when it holds a "/"); "" when absent.
std::string find_program(const std::string& program);

/// Where a child's standard error goes: into the captured output, to
/// /dev/null, or to the agent's own standard error.
enum class Stderr { merged, discarded, inherited };

/// Runs argv[0] found on PATH with argv, no shell, standard input from
/// /dev/null, standard output captured, standard error as err says, killed
/// after timeout_ms (0: no limit).
SpawnResult spawn_capture(const std::vector<std::string>& argv, int timeout_ms, Stderr err);
/// The same, standard error merged into the output when merge_stderr, else discarded.
inline SpawnResult spawn_capture(const std::vector<std::string>& argv, int timeout_ms, bool merge_stderr = true) {
    return spawn_capture(argv, timeout_ms, merge_stderr ? Stderr::merged : Stderr::discarded);
}

}  // namespace hvk::platform
