#include "engine/worker.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "core/logger.hpp"

namespace hvk {

namespace {
std::atomic<int> abandoned_count{0};
}

struct BoundedWorker::State {
    std::mutex m;
    std::condition_variable cv;
    std::function<void()> task;
    bool has_task = false;
    bool done = false;
    bool abandoned = false;  // the waiter gave up: the thread ends after its task
    bool retired = false;    // the owner is going away: the idle thread ends
    std::shared_ptr<OutputGate> gate = std::make_shared<OutputGate>();
};

namespace {

void serve(std::shared_ptr<BoundedWorker::State> s) {
    // The run-time alarm is for the main thread, whose handler ends the pass.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    set_thread_output_gate(s->gate);

    std::unique_lock lk(s->m);
    for (;;) {
        s->cv.wait(lk, [&] { return s->has_task || s->retired; });
        if (!s->has_task) return;
        std::function<void()> task = std::move(s->task);
        s->has_task = false;
        lk.unlock();
        task();
        task = nullptr;  // the task's own copies go with it, on this thread
        lk.lock();
        if (s->abandoned) return;
        s->done = true;
        // Woken after the lock is let go, the waiter finds it free instead
        // of waking only to sleep again on it: one switch per hand-over.
        lk.unlock();
        s->cv.notify_one();
        lk.lock();
    }
}

}  // namespace

// The idle thread is ended and joined, so that what it holds per thread (the
// TLS library's error state, for one) is released before the process ends.
BoundedWorker::~BoundedWorker() { stop(); }

void BoundedWorker::stop() {
    if (!state_) return;
    {
        std::lock_guard lk(state_->m);
        state_->retired = true;
        state_->cv.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    state_.reset();
}

bool BoundedWorker::run(std::function<void()> task, Clock::time_point deadline) {
    if (!state_) {
        // The character table behind getline is filled on first use by
        // whichever thread comes first. Filled here, before any thread
        // starts, an abandoned thread can never have been the one filling it.
        std::use_facet<std::ctype<char>>(std::locale()).widen('\n');
        // One malloc arena for the process: the thread would otherwise map
        // an arena of its own on its first allocation (a 64 MB reservation
        // and its page faults) for a few small checks that never run beside
        // the main thread's work.
        static const bool one_arena = mallopt(M_ARENA_MAX, 1) == 1;
        (void)one_arena;
        state_ = std::make_shared<State>();
        thread_ = std::thread(serve, state_);
    }
    std::unique_lock lk(state_->m);
    state_->task = std::move(task);
    state_->has_task = true;
    state_->done = false;
    lk.unlock();
    state_->cv.notify_one();  // only the thread waits for a task now
    lk.lock();
    if (state_->cv.wait_until(lk, deadline, [&] { return state_->done; })) return true;

    state_->abandoned = true;
    std::shared_ptr<OutputGate> gate = state_->gate;
    lk.unlock();
    // Waits for a line being written to end, then silences the thread.
    gate->close();
    ++abandoned_count;
    // Never joined: a thread stuck for good must not hold up the pass.
    thread_.detach();
    state_.reset();
    return false;
}

int BoundedWorker::abandoned() { return abandoned_count.load(); }

void end_process(int status) {
    if (BoundedWorker::abandoned() == 0) std::exit(status);
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace hvk
