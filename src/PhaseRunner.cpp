/*
 * Each run() publishes one step under the mutex, wakes the helpers and works through chunks itself
 * as thread 0. The mutex guards the job, the counters and the error, while the work runs unlocked.
 * There is one set of counters, so calls to run() must not overlap or nest.
 */
#include "PhaseRunner.h"

#include <algorithm>

namespace zevra {

PhaseRunner::PhaseRunner(int threads)
{
    // Numbering starts at 1 because the caller is thread 0: 4 threads mean 3 helpers.
    for (int t = 1; t < std::max(1, threads); ++t)
        helpers.emplace_back([this, t] { helperLoop(t); });
}

PhaseRunner::~PhaseRunner()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    start.notify_all();
    for (std::thread& h : helpers)
        h.join();
}

void PhaseRunner::run(int n, const std::function<void(int, int)>& work)
{
    if (n <= 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        job = &work;
        chunks = n;
        next = 0;
        pending = n;
        error = nullptr;
        ++step;
    }
    start.notify_all();
    drain(0);
    std::unique_lock<std::mutex> lock(mutex);
    // Waits for pending, not next: handed-out chunks may still be running and using `work`.
    finished.wait(lock, [this] { return pending == 0; });
    job = nullptr;
    if (error)
        std::rethrow_exception(error);
}

void PhaseRunner::helperLoop(int thread)
{
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Comparing step numbers lets a helper that missed the notification still notice the
            // step, without entering it twice.
            start.wait(lock, [&] { return quit || step != seen; });
            if (quit)
                return;
            seen = step;
        }
        drain(thread);
    }
}

void PhaseRunner::drain(int thread)
{
    for (;;) {
        int chunk;
        const std::function<void(int, int)>* work;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A helper that wakes late leaves here, before touching a job that may already be
            // null.
            if (next >= chunks)
                return;
            chunk = next++;
            work = job;
        }
        std::exception_ptr failure;
        try {
            (*work)(chunk, thread);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (failure && !error)
            error = failure;
        // Failed chunks count too, otherwise run() would wait forever.
        if (--pending == 0)
            finished.notify_all();
    }
}

} // namespace zevra
