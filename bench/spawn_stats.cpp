// Runs a command REPEAT times one after the other and prints what the kernel
// accounted to those processes alone: wall time, CPU time (user + system, from
// wait4) summed over the runs, and the largest peak RSS, as
// "WALL_MS CPU_MS RSS_KB". Nothing sits between this runner and the command:
// a wrapper such as /usr/bin/time or env would be counted as the command's
// own cost. The child is forked from this small program (not from an
// interpreter), so the peak RSS it inherits before exec is a few pages.
//
// Usage: spawn_stats REPEAT COMMAND [ARGS...]
// The command's standard streams go to /dev/null; a run that does not exit
// normally is reported on stderr and makes the runner exit 1.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: spawn_stats REPEAT COMMAND [ARGS...]\n");
        return 2;
    }
    int repeat = std::atoi(argv[1]);
    double wall_ms = 0, cpu_ms = 0;
    long rss_kb = 0;
    int status_all = 0;
    for (int i = 0; i < repeat; ++i) {
        timespec t0{}, t1{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            return 1;
        }
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                if (null > 2) close(null);
            }
            execvp(argv[2], argv + 2);
            _exit(127);
        }
        int status = 0;
        rusage ru{};
        if (wait4(pid, &status, 0, &ru) < 0) {
            std::perror("wait4");
            return 1;
        }
        clock_gettime(CLOCK_MONOTONIC, &t1);
        if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) status_all = 1;
        wall_ms += (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
        cpu_ms += (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
        if (ru.ru_maxrss > rss_kb) rss_kb = ru.ru_maxrss;
    }
    if (status_all) std::fprintf(stderr, "spawn_stats: %s did not run to an exit\n", argv[2]);
    std::printf("%.3f %.3f %ld\n", wall_ms, cpu_ms, rss_kb);
    return status_all;
}
