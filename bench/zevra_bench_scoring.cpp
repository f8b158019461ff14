// Scoring speed.
//
// BM_windows: windows scored per second on one core by the dense engine and
// by OpenCV's HOGDescriptor::detect (the reference path, ZEVRA_SCORING=opencv),
// and their ratio, for the training tool's default descriptor (window 32,
// block 8, stride 8, cell 4, 9 bins), the bundled MR model's (window 32,
// block 8, stride 4, cell 4) and fine cells (window 32, block 4, stride 4,
// cell 2; the earlier bundled model's), on 256 x 256 textured slices with a
// random detector vector. Rates are windows over the thread's CPU time, so
// other work on the machine changes them little.
//
// BM_applysvm: wall time of scoring a 256 x 256 x 40 volume at the training
// tool's default settings (pixel size 1 x 1), by number of OpenMP threads.
#include "DenseHOGScorer.h"
#include "HOGSVM.h"
#include "Mat3D.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <opencv2/imgproc.hpp>

#include <ctime>

namespace {

double threadSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

cv::HOGDescriptor descriptor(int block, int stride, int cell)
{
    cv::HOGDescriptor hog(cv::Size(32, 32), cv::Size(block, block), cv::Size(stride, stride),
                          cv::Size(cell, cell), 9);
    std::vector<float> det(hog.getDescriptorSize() + 1);
    cv::RNG(1).fill(det, cv::RNG::UNIFORM, -1.f, 1.f);
    hog.setSVMDetector(det);
    return hog;
}

// Noise smoothed into structure, with edges of every direction.
cv::Mat texturedSlice(int seed)
{
    cv::Mat img(256, 256, CV_8UC1);
    cv::RNG(seed).fill(img, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(img, img, cv::Size(7, 7), 0);
    cv::circle(img, cv::Point(128, 120), 40, cv::Scalar(230), 3);
    return img;
}

// Argument 0: the training tool's default descriptor (block 8, stride 8, cell
// 4); 1: the bundled MR model's (block 8, stride 4, cell 4); 2: fine cells
// (block 4, stride 4, cell 2), the neck model bundled before it.
void BM_windows(benchmark::State& state)
{
    const cv::HOGDescriptor hogs[] = {descriptor(8, 8, 4), descriptor(8, 4, 4),
                                      descriptor(4, 4, 2)};
    const cv::HOGDescriptor& hog = hogs[state.range(0)];
    const zevra::DenseHOGScorer engine(hog);
    const int slices = 4;
    std::vector<cv::Mat> imgs;
    for (int i = 0; i < slices; ++i)
        imgs.push_back(texturedSlice(i));
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    double engineTime = 0, opencvTime = 0;
    cv::Mat scores;
    std::vector<cv::Point> corners;
    std::vector<double> weights;
    for (auto _ : state) {
        double t0 = threadSeconds();
        for (const cv::Mat& img : imgs)
            engine.score(img, scores);
        engineTime += threadSeconds() - t0;
        t0 = threadSeconds();
        for (const cv::Mat& img : imgs)
            hog.detect(img, corners, weights, -1000, cv::Size(1, 1), cv::Size(16, 16));
        opencvTime += threadSeconds() - t0;
        benchmark::DoNotOptimize(scores.data);
    }
    omp_set_num_threads(threads);
    const double windows = 256.0 * 256.0 * slices * static_cast<double>(state.iterations());
    state.counters["engine_windows_per_s"] = windows / engineTime;
    state.counters["opencv_windows_per_s"] = windows / opencvTime;
    state.counters["ratio"] = opencvTime / engineTime;
}

void BM_applysvm(benchmark::State& state)
{
    const int sizes[3] = {256, 256, 40};
    cv::Mat img(3, sizes, CV_8UC1);
    zevra::Mat3D vol(img);
    for (int z = 0; z < sizes[2]; ++z)
        texturedSlice(z).copyTo(vol.getslice(z, 0));

    zevra::HOGSVM det;
    det.initHOG(9, 8, 4, 8, 32, false);
    const double ps[4] = {1, 1, 1, 1};
    det.setPixelSize(ps);
    det.hog.setSVMDetector(descriptor(8, 8, 4).svmDetector);

    const int threads = omp_get_max_threads();
    omp_set_num_threads(static_cast<int>(state.range(0)));
    cv::Mat svmout;
    for (auto _ : state) {
        det.applysvm(img, svmout, ps, nullptr);
        benchmark::DoNotOptimize(svmout.data);
    }
    omp_set_num_threads(threads);
    state.counters["slices/s"] =
        benchmark::Counter(static_cast<double>(sizes[2]) * state.iterations(),
                           benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_windows)
    ->ArgName("descriptor")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_applysvm)->ArgName("threads")->Arg(1)->Arg(2)->Iterations(5)->UseRealTime()->Unit(
    benchmark::kMillisecond);

BENCHMARK_MAIN();
