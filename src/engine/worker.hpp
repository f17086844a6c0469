// Runs a job on a background thread while the calling thread watches the
// deadlines of the tasks the job runs through bounded(). A task that overruns
// is abandoned with its job and its thread: the thread is left to finish (or
// to stay blocked in a system call that nothing can interrupt) on its own,
// never comes back from bounded(), and from that moment on nothing it writes
// reaches the console.
//
// The job runs its tasks back to back on its own thread; the watching thread
// sleeps until the job ends and wakes only when a task's deadline comes (or
// moves earlier than the one it sleeps until), so a job of many short tasks
// costs one thread and two hand-overs, not two switches a task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace hvk {

class BoundedWorker {
public:
    using Clock = std::chrono::steady_clock;

    /// When the watcher may sleep without a word from the job: every task
    /// the job runs gets a deadline no earlier than its start plus least, or
    /// latest when that comes first. The watcher then wakes only at those
    /// moments and when the job ends. Without it (least zero), the job wakes
    /// the watcher at the start of each task whose deadline comes earlier
    /// than the one it sleeps until.
    struct Horizon {
        Clock::duration least = Clock::duration::zero();
        Clock::time_point latest = Clock::time_point::max();
    };

    BoundedWorker() = default;
    BoundedWorker(const BoundedWorker&) = delete;
    BoundedWorker& operator=(const BoundedWorker&) = delete;

    /// Runs job on a thread of its own and waits for it. True when the job
    /// returned (an exception it let out is thrown again here); false when a
    /// task it ran through bounded() overran its deadline: the job is
    /// abandoned there, and the caller must never again read anything that
    /// task writes, so a task works on what its thread alone owns. What the
    /// job wrote before the task began is the caller's again. A next run()
    /// starts a fresh thread.
    bool run(std::function<void()> job, Horizon horizon);
    bool run(std::function<void()> job) { return run(std::move(job), Horizon()); }

    /// Within a job, on its thread: runs task there, to be over by deadline.
    /// Returns once task has returned in time; when the deadline comes
    /// first, the job's thread is abandoned and this never returns. Off a
    /// job's thread, task simply runs.
    static void bounded(const std::function<void()>& task, Clock::time_point deadline);

    /// How many tasks were abandoned so far in this process. While one may
    /// still be running, the process must end without running the
    /// destructors of its globals (see end_process).
    static int abandoned();

    /// What the caller and the job's thread share (defined in worker.cpp).
    struct State;
};

/// Ends the process with status: through exit() when no task was abandoned,
/// otherwise at once (_exit), since an abandoned thread may still wake up and
/// read globals that exit() would be tearing down.
[[noreturn]] void end_process(int status);

}  // namespace hvk
