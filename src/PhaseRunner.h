// Runs steps of parallel work one after the other on a few threads that
// sleep between steps. Each step is split into chunks, handed out one at a
// time to whichever thread asks next, so a thread that the system keeps
// waiting delays a step by one chunk at most; and threads that wait for the
// others sleep rather than spin, which matters on machines shared with other
// work. For loops that run many short steps (one or two per slice of a
// volume), where OpenMP's spinning barriers can cost more than the work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zevra {

class PhaseRunner {
public:
    // `threads` threads in all, the caller included (at least 1).
    explicit PhaseRunner(int threads);
    ~PhaseRunner();
    PhaseRunner(const PhaseRunner&) = delete;
    PhaseRunner& operator=(const PhaseRunner&) = delete;

    int threads() const { return static_cast<int>(helpers.size()) + 1; }

    // Calls work(chunk, thread) once for every chunk in [0, chunks), thread
    // being a number in [0, threads()) that no two simultaneous calls share;
    // returns when all calls have returned. The first exception thrown by a
    // call is rethrown here once the others are done.
    void run(int chunks, const std::function<void(int chunk, int thread)>& work);

private:
    void helperLoop(int thread);
    // Takes and does chunks until none is left.
    void drain(int thread);

    std::mutex mutex;
    std::condition_variable start, finished;
    const std::function<void(int, int)>* job = nullptr;
    int chunks = 0, next = 0, pending = 0;
    std::uint64_t step = 0; // counts the steps, so helpers see a new one
    bool quit = false;
    std::exception_ptr error;
    std::vector<std::thread> helpers;
};

} // namespace zevra
