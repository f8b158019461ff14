/*
 * Checks that a runner hands out each chunk number exactly once per run, gives overlapping calls
 * distinct thread numbers, and reports a chunk's exception only after the remaining chunks finish.
 * Lambdas passed to run record what happened in shared atomics, and the test body asserts on them
 * once run returns.
 */
#include "PhaseRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace zevra;

class PhaseRunnerThreads : public testing::TestWithParam<int> {};

TEST_P(PhaseRunnerThreads, EveryChunkOnceEveryStep)
{
    const int threads = GetParam();
    PhaseRunner runner(threads);
    EXPECT_EQ(runner.threads(), std::max(1, threads));
    // One runner serves all five sizes, so state left over from one run would show up in the next;
    // 0 chunks must return without a call.
    for (int chunks : {0, 1, 3, 100, 1000}) {
        std::vector<std::atomic<int>> calls(chunks);
        std::vector<std::atomic<int>> busy(runner.threads());
        std::atomic<bool> clash{false}, outOfRange{false};
        runner.run(chunks, [&](int chunk, int thread) {
            // Checked first because thread indexes busy below.
            if (thread < 0 || thread >= runner.threads()) {
                outOfRange = true;
                return;
            }
            // No two calls running at once share a thread number.
            if (busy[thread].fetch_add(1) != 0)
                clash = true;
            ++calls[chunk];
            // Yielding while busy is raised gives a clash more chance to show.
            std::this_thread::yield();
            --busy[thread];
        });
        for (int c = 0; c < chunks; ++c)
            EXPECT_EQ(calls[c], 1) << "chunk " << c << " of " << chunks;
        EXPECT_FALSE(clash);
        EXPECT_FALSE(outOfRange);
    }
}

// A count of 0 is expected to become max(1, 0) = 1 thread.
INSTANTIATE_TEST_SUITE_P(Counts, PhaseRunnerThreads, testing::Values(0, 1, 2, 4));

TEST(PhaseRunner, OneThreadRunsOnTheCaller)
{
    PhaseRunner runner(1);
    const std::thread::id caller = std::this_thread::get_id();
    bool elsewhere = false;
    runner.run(50, [&](int, int thread) {
        elsewhere |= std::this_thread::get_id() != caller || thread != 0;
    });
    EXPECT_FALSE(elsewhere);
}

TEST(PhaseRunner, FailureReachesTheCallerAfterTheOtherChunks)
{
    PhaseRunner runner(2);
    std::atomic<int> done{0};
    EXPECT_THROW(runner.run(40,
                            [&](int chunk, int) {
                                if (chunk == 7)
                                    throw std::runtime_error("chunk 7");
                                ++done;
                            }),
                 std::runtime_error);
    // 40 chunks less the throwing one: a failure must not cancel the rest.
    EXPECT_EQ(done, 39);
    // The runner stays usable.
    std::atomic<int> again{0};
    runner.run(10, [&](int, int) { ++again; });
    EXPECT_EQ(again, 10);
}
