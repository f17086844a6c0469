/*
 * Helpers that run a program as a child process with its own home directory and a time limit, plus
 * Linux-only utilities built on /proc and namespaces. run_hvk, run_command, run_hvk_as_nobody and
 * run_hvk_isolated each build an argv and pass it to run_argv, which forks, wires the child's
 * stdin, stdout and stderr to pipes, applies HVK_HOME and the extra environment, and drains both
 * output pipes until end of file or the deadline. spawn_process and wait_bounded split that into
 * two steps: posix_spawn with file redirection, then a polling wait4 that kills the child at the
 * deadline and reports its peak memory. in_network_namespace runs a callback in a forked child
 * inside a new network namespace and returns its string through a pipe.
 */
#include "support.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

// Read by spawn_environment to copy this process's own environment.
extern char** environ;

#ifndef HVK_BINARY
// A bare name with no slash is looked up in PATH by execvp.
#define HVK_BINARY "hvk"
#endif

namespace hvk::test {

TempDir::TempDir() {
    // mkdtemp rewrites the six X's in place, so the template must be a writable array rather than
    // a string literal.
    char tmpl[] = "/tmp/hvk-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Both calls take ec, so the destructor never throws; on failure the directory may be left
    // behind.
    std::error_code ec;
    // Tests may leave read-only directories behind; make them writable first.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
    auto p = std::filesystem::path(path_) / name;
    // Intermediate directories are created, so a name like "a/b/c.txt" works; unlike the
    // destructor, this call throws on failure.
    std::filesystem::create_directories(p.parent_path());
    write_file(p.string(), text);
}

// No directories are created here; a missing file gives "".
std::string TempDir::read(const std::string& name) const { return read_file(file(name)); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that failed to open has nothing to copy, so the result is "".
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    // trunc replaces any earlier content; write failures are not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string strip_colours(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Drops everything from ESC '[' through the next 'm', so "\033[31mred\033[0m" becomes
        // "red"; an ESC '[' with no later 'm' is kept as text.
        if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t m = text.find('m', i);
            if (m != std::string::npos) {
                // The loop's ++i then steps past the 'm' itself.
                i = m;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Declared here because the run helpers below call it before its definition.
static RunResult run_argv(const std::vector<std::string>& argv_words, const std::string& home,
                          const std::vector<std::string>& env, const std::string& input, int timeout_s);

RunResult run_hvk(const std::vector<std::string>& args, const std::string& home,
                  const std::vector<std::string>& env, const std::string& input, int timeout_s) {
    std::vector<std::string> argv = {HVK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, home, env, input, timeout_s);
}

std::vector<std::string> spawn_environment(const std::string& home, const std::vector<std::string>& extra) {
    // HVK_HOME comes first; the inherited HVK_HOME and every proxy variable are dropped, then the
    // extra entries are appended unchanged.
    std::vector<std::string> env{"HVK_HOME=" + home};
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // An entry with no '=' uses the whole entry as its name.
        std::string name = entry.substr(0, entry.find('='));
        bool proxy = name == "http_proxy" || name == "HTTP_PROXY" || name == "https_proxy" ||
                     name == "HTTPS_PROXY" || name == "all_proxy" || name == "ALL_PROXY";
        if (name != "HVK_HOME" && !proxy) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

pid_t spawn_process(const std::vector<std::string>& argv_words, const std::vector<std::string>& env,
                    const std::string& stdin_path, const std::string& console_path) {
    std::vector<char*> argv, envp;
    // The pointers refer to the caller's strings, which outlive the spawn call.
    for (const auto& a : argv_words) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the child in order: stdin opened read-only, stdout created and truncated
    // with mode 0600, then stderr duplicated from stdout so both share one file and offset.
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns an error number instead of setting errno; every
    // failure maps to -1.
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

Waited wait_bounded(pid_t pid, int timeout_s) {
    Waited w;
    // A pid of 0 or below, such as spawn_process's -1, returns status -1 without waiting.
    if (pid <= 0) return w;
    int st = 0;
    rusage ru{};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    pid_t done;
    // Polls every 20 ms with WNOHANG; wait4 also fills ru with the child's resource usage.
    while ((done = ::wait4(pid, &st, WNOHANG, &ru)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            // The blocking wait after SIGKILL reaps the child, whose status then becomes 128 + 9 =
            // 137.
            done = ::wait4(pid, &st, 0, &ru);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // When wait4 fails and returns -1, w keeps status -1 and peak_kb 0.
    if (done == pid) {
        // exit(2) gives 2; death by SIGTERM gives 128 + 15 = 143.
        w.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // On Linux ru_maxrss is in kilobytes.
        w.peak_kb = ru.ru_maxrss;
    }
    return w;
}

RunResult run_command(const std::vector<std::string>& argv, const std::string& home,
                      const std::vector<std::string>& env, const std::string& input, int timeout_s) {
    return run_argv(argv, home, env, input, timeout_s);
}

RunResult run_hvk_as_nobody(const std::vector<std::string>& args, const std::string& home,
                            const std::vector<std::string>& env, int timeout_s) {
    // setpriv sets the real and effective user and group and clears supplementary groups, then
    // execs the binary; stdin is always empty.
    std::vector<std::string> argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", HVK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, home, env, "", timeout_s);
}

bool can_drop_privileges() {
    // Only root can switch to nobody, so any other user gets false without running anything.
    if (::geteuid() != 0) return false;
    TempDir home;
    // Running true through the same setpriv words shows that setpriv exists and that nobody and
    // nogroup resolve.
    RunResult r = run_argv({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "true"}, home.path(),
                           {}, "", 30);
    return r.status == 0;
}

// The local and the peer port of a socket; 0 where there is none.
static int socket_port(int fd, bool peer) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    // getpeername fails on a listening socket, so its peer port is 0.
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    if (rc != 0) return 0;
    if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    return 0;
}

void close_server_connections(int port) {
    if (port <= 0) return;
    // Lists this process's open descriptors; the directory is Linux-specific.
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return;
    std::vector<int> fds;
    while (dirent* e = ::readdir(d)) {
        // Skips "." and "..".
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        // opendir's own descriptor is left out, and the list is complete before any socket is
        // touched.
        if (fd != ::dirfd(d)) fds.push_back(fd);
    }
    ::closedir(d);
    for (int fd : fds) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        // Accepted by the server: its own port is the server's and it has a
        // peer (the listening socket has none, and a client of the server in
        // this process has the server's port as its peer port instead).
        if (socket_port(fd, false) == port && socket_port(fd, true) != 0) ::shutdown(fd, SHUT_RDWR);
    }
}

// Writes one line to a file of /proc/self; false when refused.
static bool write_proc_file(const char* name, const std::string& text) {
    int fd = ::open(name, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A short or failed write counts as refused.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::optional<std::string> in_network_namespace(const std::function<std::string()>& f) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // The ids are read before unshare, since inside a new user namespace they only take their
    // values once mapped.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // A plain unshare succeeds with privilege; otherwise a new user namespace supplies the
        // needed capability.
        bool entered = ::unshare(CLONE_NEWNET) == 0;
        if (!entered && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
            // An unprivileged process must deny setgroups before it may write gid_map; only the
            // two map writes decide entered.
            write_proc_file("/proc/self/setgroups", "deny");
            // Each map sends the one outer id onto itself, for example "1000 1000 1".
            entered = write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
                      write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
        }
        // Exit code 3 makes the parent's wait status nonzero, so it returns nullopt.
        if (!entered) ::_exit(3);
        // f runs in the forked child, so its changes to memory never reach the parent; only the
        // returned string travels back.
        std::string result = f();
        const char* p = result.data();
        size_t left = result.size();
        while (left > 0) {
            ssize_t n = ::write(fds[1], p, left);
            // Loops over short writes; a failed write exits with 4.
            if (n <= 0) ::_exit(4);
            p += n;
            left -= static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buf[4096];
    ssize_t n;
    // Reads until end of file, which arrives once the child exits; EINTR is retried and other
    // errors end the read.
    while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        result.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // The child is reaped only after the pipe is drained, so a large result cannot block it on a
    // full pipe.
    Waited w = wait_bounded(pid, 120);
    // Any nonzero status (3, 4 or a kill) discards even a partial result.
    if (w.status != 0) return std::nullopt;
    return result;
}

// sh -c gets the script, then the command: the first word after the script becomes $0 and the rest
// "$@". Loopback is brought up if ip or ifconfig works, and exec then replaces the shell either
// way.
static const char* const ISOLATE =
    "ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null; exec \"$0\" \"$@\"";

bool can_isolate_network() {
    TempDir home;
    // Status 0 means unshare -n succeeded and the shell could exec true inside the new namespace.
    RunResult r = run_argv({"unshare", "-n", "sh", "-c", ISOLATE, "true"}, home.path(), {}, "", 30);
    return r.status == 0;
}

RunResult run_hvk_isolated(const std::vector<std::string>& args, const std::string& home,
                           const std::vector<std::string>& env, const std::string& input, int timeout_s) {
    // The binary becomes $0 and args become "$@" of the exec.
    std::vector<std::string> argv = {"unshare", "-n", "sh", "-c", ISOLATE, HVK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, home, env, input, timeout_s);
}

static RunResult run_argv(const std::vector<std::string>& argv_words, const std::string& home,
                          const std::vector<std::string>& env, const std::string& input, int timeout_s) {
    int out_pipe[2], err_pipe[2], in_pipe[2];
    // Any pipe failure throws before a fork.
    if (::pipe(out_pipe) || ::pipe(err_pipe) || ::pipe(in_pipe)) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // The child must drop its copy of in_pipe[1], or its stdin would never reach end of file.
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) ::close(fd);
        ::setenv("HVK_HOME", home.c_str(), 1);
        for (const auto& e : env) {
            auto eq = e.find('=');
            std::string name = e.substr(0, eq);
            std::string value = eq == std::string::npos ? "" : e.substr(eq + 1);
            // "NAME=" and a bare "NAME" both unset, so no variable can be set to an empty value.
            if (eq == std::string::npos || value.empty()) ::unsetenv(name.c_str());
            else ::setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char*> argv;
        for (const auto& a : argv_words) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(in_pipe[0]);
    // Small inputs fit the pipe buffer; the write end is closed so reads see EOF.
    if (!input.empty()) {
        // Closing the write end right after lets the child read end of file; the result of the
        // write is ignored.
        ssize_t n = ::write(in_pipe[1], input.data(), input.size());
        (void)n;
    }
    ::close(in_pipe[1]);

    RunResult r;
    // The deadline bounds only the reading of output.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    // Polling stdout and stderr together keeps a child that fills one pipe from stalling while the
    // other is read.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // At the deadline the child is killed and reaped below, giving status 137.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        // The poll timeout is the time left in milliseconds; a timeout of 0 brings the loop back
        // to the deadline check.
        int rc = ::poll(fds, 2, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are included so a closed pipe is read to its end of file and
            // retired.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // A read error is treated like end of file.
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    // Closes any pipe left open after a timeout.
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Same status convention as wait_bounded: the exit code, or 128 + the signal number.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace hvk::test
