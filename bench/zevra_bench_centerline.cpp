// Speed and accuracy of the centerline methods on a synthetic response
// volume of 256 x 256 pixels and 200 slices: a smooth bright track (Gaussian
// cross-section) in Gaussian noise. Counters: time per voxel (seconds, so
// "10n" is 10 ns), mean distance in pixels of the found path to the true
// track, and for A* the nodes taken off the open list against the voxel
// count; and the time of A* over that of dpdt, both run in turn on the same
// volume.
#include "AstarSearch.h"
#include "HOGDetect.h"
#include "Mat3D.h"
#include "NiftiIO.h"
#include "Report.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

using namespace zevra;

namespace {

const int rows = 256, cols = 256, slices = 200;
const double pi = 3.14159265358979323846;
const double lambda = 0.1; // smoothness weight of dp1, dpdt and astar

// Centre of the track in slice z (x = column, y = row), in pixels.
cv::Point2d trackCentre(int z)
{
    return {128 + 40 * std::sin(2 * pi * z / slices), 128 + 30 * std::sin(2 * pi * z / 150 + 1)};
}

// Track of amplitude 3 and sigma 4 pixels over noise of sigma 1 (seeded).
const cv::Mat& responseVolume()
{
    static const cv::Mat svm = [] {
        const int sizes[] = {rows, cols, slices};
        cv::Mat v(3, sizes, CV_32F);
        cv::RNG(12345).fill(cv::Mat(1, static_cast<int>(v.total()), CV_32F, v.data),
                            cv::RNG::NORMAL, 0.0, 1.0);
        Mat3D vol(v);
        for (int z = 0; z < slices; ++z) {
            cv::Mat s = vol.getslice(z, 0);
            const cv::Point2d c = trackCentre(z);
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x) {
                    const double d2 = (x - c.x) * (x - c.x) + (y - c.y) * (y - c.y);
                    s.at<float>(y, x) += static_cast<float>(3 * std::exp(-d2 / (2 * 16.0)));
                }
        }
        return v;
    }();
    return svm;
}

double meanDistanceToTrack(const HOGCompute::VecPoint& path)
{
    double sum = 0;
    for (int z = 0; z < slices; ++z)
        sum += std::hypot(path[z].x - trackCentre(z).x, path[z].y - trackCentre(z).y);
    return sum / slices;
}

// Discards standard output (the methods' trace lines) while it lives.
class QuietStdout {
public:
    QuietStdout() : saved(std::cout.rdbuf(&sink)) {}
    ~QuietStdout() { std::cout.rdbuf(saved); }

private:
    struct NullBuffer : std::streambuf {
        int overflow(int c) override { return c; }
    } sink;
    std::streambuf* saved;
};

// Times `method` (the whole call, trace lines discarded) and reports how
// close its path runs to the true track.
template <typename Method> void runCenterline(benchmark::State& state, Method method)
{
    const cv::Mat& svm = responseVolume();
    const HOGDetect det;
    cv::Mat label;
    HOGCompute::VecPoint path;
    for (auto _ : state) {
        QuietStdout quiet;
        method(det, svm, label, path);
    }
    state.counters["mean_dist_px"] = meanDistanceToTrack(path);
    state.counters["time_per_voxel"] =
        benchmark::Counter(static_cast<double>(rows) * cols * slices,
                           benchmark::Counter::kIsIterationInvariantRate |
                               benchmark::Counter::kInvert);
}

// Runs `bench` with the OpenMP thread count of the benchmark's argument.
template <typename Bench> void withThreads(benchmark::State& state, Bench bench)
{
    const int threads = omp_get_max_threads();
    omp_set_num_threads(static_cast<int>(state.range(0)));
    bench();
    omp_set_num_threads(threads);
}

void BM_maxslice(benchmark::State& state)
{
    runCenterline(state,
                  [](const HOGDetect& det, const cv::Mat& svm, cv::Mat& label,
                     HOGCompute::VecPoint& path) { det.centerline_maxslice(svm, label, path); });
}

// kbest = winZ = niter = 5; the argument selects the weighted variant.
void BM_mmdist(benchmark::State& state)
{
    const bool useWeight = state.range(0) != 0;
    runCenterline(state, [useWeight](const HOGDetect& det, const cv::Mat& svm, cv::Mat& label,
                                     HOGCompute::VecPoint& path) {
        det.centerline_mmdist(svm, label, path, 5, 5, 5, useWeight);
    });
}

// The argument is the number of OpenMP threads of the row loop.
void BM_dp1(benchmark::State& state)
{
    withThreads(state, [&] {
        runCenterline(state, [](const HOGDetect& det, const cv::Mat& svm, cv::Mat& label,
                                HOGCompute::VecPoint& path) {
            det.centerline_dp1(svm, label, path, lambda);
        });
    });
}

// The argument is the number of OpenMP threads of the distance transform.
void BM_dpdt(benchmark::State& state)
{
    const double ps[3] = {1, 1, 1};
    withThreads(state, [&] {
        runCenterline(state, [&ps](const HOGDetect& det, const cv::Mat& svm, cv::Mat& label,
                                   HOGCompute::VecPoint& path) {
            det.centerline_dpdt(svm, label, path, lambda, ps, nullptr);
        });
    });
}

// The search of centerline_astar, which also counts its node expansions.
void BM_astar(benchmark::State& state)
{
    size_t removals = 0;
    runCenterline(state, [&removals](const HOGDetect&, const cv::Mat& svm, cv::Mat&,
                                     HOGCompute::VecPoint& path) {
        AstarSearch search(svm, lambda);
        path = search.run();
        removals = search.removals();
    });
    const double voxels = static_cast<double>(rows) * cols * slices;
    state.counters["expansions"] = static_cast<double>(removals);
    state.counters["voxels"] = voxels;
    state.counters["expanded_fraction"] = removals / voxels;
}

// dpdt (one thread) and the A* search timed one after the other on the same
// volume in every iteration, so that their ratio is taken under the same
// load; each method's figure is its quickest iteration, which the other
// work of a shared machine disturbs least. Both reuse memory from one
// iteration to the next (dpdt through the allocator, A* through the
// working memory it keeps), so their first iterations are given apart
// ("first"): those map the memory fresh, unless a benchmark run before in
// the same process already did. Also whether the two paths agree (1) or not
// (0), and the share of the voxels A* takes off its open list. Both use
// `smoothness` and unit pixels.
void astarVsDpdt(benchmark::State& state, const cv::Mat& svm, double smoothness)
{
    using Clock = std::chrono::steady_clock;
    const HOGDetect det;
    const double ps[3] = {1, 1, 1};
    double dpdtSeconds = HUGE_VAL, astarSeconds = HUGE_VAL, dpdtFirst = 0, astarFirst = 0;
    size_t removals = 0;
    bool samePath = true;
    withThreads(state, [&] {
        for (auto _ : state) {
            QuietStdout quiet;
            cv::Mat label;
            HOGCompute::VecPoint dpdtPath;
            const Clock::time_point t0 = Clock::now();
            det.centerline_dpdt(svm, label, dpdtPath, smoothness, ps, nullptr);
            const Clock::time_point t1 = Clock::now();
            AstarSearch search(svm, smoothness);
            const HOGCompute::VecPoint astarPath = search.run();
            const Clock::time_point t2 = Clock::now();
            const double dpdtNow = std::chrono::duration<double>(t1 - t0).count(),
                         astarNow = std::chrono::duration<double>(t2 - t1).count();
            if (dpdtSeconds == HUGE_VAL) {
                dpdtFirst = dpdtNow;
                astarFirst = astarNow;
            }
            dpdtSeconds = std::min(dpdtSeconds, dpdtNow);
            astarSeconds = std::min(astarSeconds, astarNow);
            samePath = samePath && astarPath == dpdtPath;
            removals = search.removals();
        }
    });
    const double voxels = static_cast<double>(svm.total());
    state.counters["dpdt_ns_per_voxel"] = dpdtSeconds / voxels * 1e9;
    state.counters["astar_ns_per_voxel"] = astarSeconds / voxels * 1e9;
    state.counters["astar_over_dpdt"] = astarSeconds / dpdtSeconds;
    state.counters["dpdt_first_ns_per_voxel"] = dpdtFirst / voxels * 1e9;
    state.counters["astar_first_ns_per_voxel"] = astarFirst / voxels * 1e9;
    state.counters["expanded_fraction"] = removals / voxels;
    state.counters["voxels"] = voxels;
    state.counters["same_path"] = samePath ? 1 : 0;
}

void BM_astarVsDpdt(benchmark::State& state)
{
    astarVsDpdt(state, responseVolume(), lambda);
}

} // namespace

BENCHMARK(BM_maxslice)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_mmdist)
    ->ArgName("weighted")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(3);
// One and two threads, wall time of three runs.
void byThreads(benchmark::internal::Benchmark* b)
{
    b->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
}

BENCHMARK(BM_dp1)->Apply(byThreads);
BENCHMARK(BM_dpdt)->Apply(byThreads);
BENCHMARK(BM_astar)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_astarVsDpdt)
    ->ArgName("dpdt_threads")
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(3);

// Response volumes named on the command line (after the benchmark's own
// options) get a BM_astarVsDpdt of their own, with the detection tool's
// default lambda of 1.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::vector<cv::Mat> volumes;
    volumes.reserve(argc);
    for (int a = 1; a < argc; ++a) {
        NiftiIO nii;
        double ps[4];
        try {
            volumes.push_back(nii.load(argv[a], ps, CV_32F, -1));
        } catch (const Error& e) {
            e.print();
            return 1;
        }
        if (Mat3D(volumes.back()).getnslice() < 2) {
            std::cerr << "Error: " << argv[a] << " has fewer than 2 slices\n";
            return 1;
        }
        const std::string name = std::string("BM_astarVsDpdt/") + argv[a];
        const cv::Mat& svm = volumes.back();
        benchmark::RegisterBenchmark(
            name.c_str(), [&svm](benchmark::State& state) { astarVsDpdt(state, svm, 1.0); })
            ->ArgName("dpdt_threads")
            ->Arg(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime()
            ->Iterations(5);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
