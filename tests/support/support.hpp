// Helpers shared by the tests: temporary homes, running the real binary.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace hvk::test {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

/// A fresh temporary directory, removed when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const;
    std::string read(const std::string& name) const;

private:
    std::string path_;
};

/// Runs the hvk binary with args, HVK_HOME set to home, extra environment
/// entries ("NAME=value"; "NAME=" alone unsets NAME), stdin text, bounded time.
RunResult run_hvk(const std::vector<std::string>& args, const std::string& home,
                  const std::vector<std::string>& env = {}, const std::string& input = "",
                  int timeout_s = 120);

/// The environment of a spawned run: the test's own, HVK_HOME set to home, no
/// proxy variables, then the extra "NAME=value" entries.
std::vector<std::string> spawn_environment(const std::string& home, const std::vector<std::string>& extra = {});

/// Starts argv (its first word looked up in PATH) with posix_spawn, which is
/// safe beside the receivers' threads: standard input from stdin_path,
/// standard output and error into console_path. Returns the pid, or -1.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& stdin_path = "/dev/null", const std::string& console_path = "/dev/null");

struct Waited {
    int status = -1;   // the exit status, 128 + the signal that ended it, -1 when lost
    long peak_kb = 0;  // the child's own peak resident set (wait4)
};
/// Waits for pid at most timeout_s seconds, then kills it.
Waited wait_bounded(pid_t pid, int timeout_s);

/// Runs argv (its first word looked up in PATH) like run_hvk: HVK_HOME set to
/// home, the extra environment entries, stdin text, bounded time.
RunResult run_command(const std::vector<std::string>& argv, const std::string& home,
                      const std::vector<std::string>& env = {}, const std::string& input = "",
                      int timeout_s = 120);

/// run_hvk as the unprivileged user nobody (setpriv), for a test that runs as
/// root and must see what an ordinary user sees. home must be readable by
/// anyone. Use can_drop_privileges() first.
RunResult run_hvk_as_nobody(const std::vector<std::string>& args, const std::string& home,
                            const std::vector<std::string>& env = {}, int timeout_s = 120);
/// True when this process runs as root and setpriv can start nobody's commands.
bool can_drop_privileges();

/// Ends the server side of every connection a test server in this process
/// holds on its port (all but the listening socket): an idle keep-alive
/// connection then ends at once instead of when its time-out runs out.
/// Call it after the server's stop() and before joining its thread.
void close_server_connections(int port);

/// Runs f in a child process inside a private network namespace holding only
/// loopback (through a user namespace when not root), so nothing f sends can
/// leave the machine; returns what f returned, or nullopt when no namespace
/// could be made (the caller skips). f must not use gtest assertions.
std::optional<std::string> in_network_namespace(const std::function<std::string()>& f);

/// True when this process may run commands in a private network namespace.
bool can_isolate_network();
/// run_hvk inside a private network namespace holding only loopback, so
/// nothing the pass sends can leave the machine.
RunResult run_hvk_isolated(const std::vector<std::string>& args, const std::string& home,
                           const std::vector<std::string>& env = {}, const std::string& input = "",
                           int timeout_s = 120);

/// True in a build with the address sanitizer, which valgrind cannot run and
/// which adds its own tens of megabytes to every process.
constexpr bool built_with_asan() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

/// The slowest fault tests (fixed network time-outs, kill loops) run in the
/// plain half of the suite only: the sanitizer half would wait out the same
/// time-outs again and judge nothing new.
#define HVK_PLAIN_BUILD_ONLY()                                                          \
    do {                                                                                \
        if (hvk::test::built_with_asan()) GTEST_SKIP() << "runs in the plain build only"; \
    } while (0)

/// Reads a whole file; "" when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

/// Removes the colour sequences from console text.
std::string strip_colours(const std::string& text);
/// Splits text into lines (no line feeds).
std::vector<std::string> lines_of(const std::string& text);

}  // namespace hvk::test
