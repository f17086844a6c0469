#include "engine/worker.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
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
    std::condition_variable cv;  // the watching thread waits on it
    std::function<void()> job;
    bool in_task = false;             // a bounded task is under way...
    Clock::time_point deadline;       // ...and must be over by then
    Clock::time_point watched = Clock::time_point::max();  // what the watcher sleeps until
    bool job_done = false;
    bool abandoned = false;  // the watcher gave up: the thread never leaves its task
    std::exception_ptr error;
    std::shared_ptr<OutputGate> gate = std::make_shared<OutputGate>();
};

namespace {

// The job the calling thread serves, for bounded().
thread_local BoundedWorker::State* served = nullptr;

void serve(std::shared_ptr<BoundedWorker::State> s) {
    // The run-time alarm is for the watching thread, whose handler ends the pass.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    set_thread_output_gate(s->gate);
    served = s.get();

    std::exception_ptr error;
    try {
        s->job();
    } catch (...) {
        error = std::current_exception();
    }
    s->job = nullptr;  // what the job holds goes with it, on this thread
    {
        std::lock_guard lk(s->m);
        s->error = error;
        s->job_done = true;
    }
    s->cv.notify_one();
}

// An abandoned thread that comes back from its task stays here until the
// process ends: the job it would go on with is someone else's now.
[[noreturn]] void park() {
    for (;;) ::pause();
}

}  // namespace

bool BoundedWorker::run(std::function<void()> job, Horizon horizon) {
    static const bool prepared = [] {
        // The character table behind getline is filled on first use by
        // whichever thread comes first. Filled here, before any thread
        // starts, an abandoned thread can never have been the one filling it.
        std::use_facet<std::ctype<char>>(std::locale()).widen('\n');
        // One malloc arena for the process: the thread would otherwise map
        // an arena of its own on its first allocation (a 64 MB reservation
        // and its page faults) for work that never runs beside the watcher's.
        mallopt(M_ARENA_MAX, 1);
        return true;
    }();
    (void)prepared;

    auto s = std::make_shared<State>();
    s->job = std::move(job);
    std::thread thread(serve, s);
    std::unique_lock lk(s->m);
    for (;;) {
        if (s->job_done) {
            lk.unlock();
            // Joined, so that what the thread holds per thread (the TLS
            // library's error state, for one) is released before the
            // libraries clean up at exit.
            thread.join();
            if (s->error) std::rethrow_exception(s->error);
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (s->in_task && now >= s->deadline) break;
        Clock::time_point until = Clock::time_point::max();
        if (horizon.least > Clock::duration::zero()) until = std::min(now + horizon.least, horizon.latest);
        if (s->in_task) until = std::min(until, s->deadline);
        s->watched = until;
        if (until == Clock::time_point::max())
            s->cv.wait(lk);
        else
            s->cv.wait_until(lk, until);
    }

    s->abandoned = true;
    lk.unlock();
    // Waits for a line being written to end, then silences the thread.
    s->gate->close();
    ++abandoned_count;
    // Never joined: a thread stuck for good must not hold up the pass.
    thread.detach();
    return false;
}

void BoundedWorker::bounded(const std::function<void()>& task, Clock::time_point deadline) {
    State* s = served;
    if (!s) return task();
    bool wake;
    {
        std::lock_guard lk(s->m);
        s->in_task = true;
        s->deadline = deadline;
        // The watcher sleeps until a later moment (or until the job ends):
        // only then is it woken to watch this deadline.
        wake = deadline < s->watched;
    }
    if (wake) s->cv.notify_one();
    task();
    std::unique_lock lk(s->m);
    if (s->abandoned) {
        lk.unlock();
        park();
    }
    s->in_task = false;
}

int BoundedWorker::abandoned() { return abandoned_count.load(); }

void end_process(int status) {
    if (BoundedWorker::abandoned() == 0) std::exit(status);
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace hvk
