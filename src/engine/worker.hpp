// Runs a piece of work on a background thread and waits for it up to a
// deadline. Work that overruns is abandoned: its thread is left to finish (or
// to stay blocked in a system call that nothing can interrupt) on its own,
// and from that moment on nothing it writes reaches the console.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace hvk {

class BoundedWorker {
public:
    using Clock = std::chrono::steady_clock;

    BoundedWorker() = default;
    ~BoundedWorker();
    BoundedWorker(const BoundedWorker&) = delete;
    BoundedWorker& operator=(const BoundedWorker&) = delete;

    /// Runs task on the worker thread; true when it ended before deadline.
    /// On false the task is abandoned: the caller must never again read
    /// anything the task writes, so a task works on its own copies only.
    /// One thread serves every task until one is abandoned; the next task
    /// then gets a fresh thread.
    bool run(std::function<void()> task, Clock::time_point deadline);

    /// Ends and joins the idle thread (a busy one was abandoned and is left
    /// alone); the next run starts a new one.
    void stop();

    /// How many tasks were abandoned so far in this process. While one may
    /// still be running, the process must end without running the
    /// destructors of its globals (see end_process).
    static int abandoned();

    /// What the caller and its thread share (defined in worker.cpp).
    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;  // serves state_; joined when idle at the end

};

/// Ends the process with status: through exit() when no task was abandoned,
/// otherwise at once (_exit), since an abandoned thread may still wake up and
/// read globals that exit() would be tearing down.
[[noreturn]] void end_process(int status);

}  // namespace hvk
