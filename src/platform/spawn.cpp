#include "platform/spawn.hpp"
#include "platform/io.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hvk::platform {

std::string find_program(const std::string& program) {
    auto executable = [](const std::string& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string::npos) return executable(program) ? program : "";
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t colon = dirs.find(':', pos);
        std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (dir.empty()) dir.push_back('.');
        std::string candidate;
        candidate.reserve(dir.size() + 1 + program.size());
        candidate += dir;
        candidate += '/';
        candidate += program;
        if (executable(candidate)) return candidate;
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    return "";
}

SpawnResult spawn_capture(const std::vector<std::string>& argv, int timeout_ms, Stderr err) {
    SpawnResult r;
    if (argv.empty()) {
        r.error = "no command";
        return r;
    }
    std::string path = find_program(argv[0]);
    if (path.empty()) {
        r.error = argv[0] + " : command not found";
        return r;
    }
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        r.error = std::string("pipe : ") + std::strerror(errno);
        return r;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) {
        r.error = std::string("fork : ") + std::strerror(errno);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return r;
    }
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::dup2(pipefd[1], 1);
        if (err == Stderr::merged) ::dup2(pipefd[1], 2);
        else if (err == Stderr::discarded && devnull >= 0) ::dup2(devnull, 2);
        // The agent's own alarm must not carry over into the child.
        ::signal(SIGALRM, SIG_DFL);
        ::execv(path.c_str(), args.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    r.started = true;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[16384];
    while (true) {
        int wait_ms = -1;
        if (timeout_ms > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                r.timed_out = true;
                ::kill(pid, SIGKILL);
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        pollfd pfd{pipefd[0], POLLIN, 0};
        int rc = ::poll(&pfd, 1, wait_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (rc == 0) continue;
        ssize_t n = read_some(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        r.output.append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace hvk::platform
