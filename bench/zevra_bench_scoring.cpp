// Time of scoring a 256 x 256 x 40 8-bit volume with the training tool's
// default detector (window 32, block 8, stride 8, cell 4, 9 bins, training
// pixel size 1 x 1, image pixel size 1 x 1), by number of OpenMP threads.
#include "HOGSVM.h"

#include <benchmark/benchmark.h>
#include <omp.h>

namespace {

void BM_applysvm(benchmark::State& state)
{
    const int sizes[3] = {256, 256, 40};
    cv::Mat img(3, sizes, CV_8UC1);
    cv::Mat flat(1, static_cast<int>(img.total()), CV_8UC1, img.data);
    cv::RNG rng(1);
    rng.fill(flat, cv::RNG::UNIFORM, 0, 256);

    zevra::HOGSVM det;
    det.initHOG(9, 8, 4, 8, 32, false);
    const double ps[4] = {1, 1, 1, 1};
    det.setPixelSize(ps);
    std::vector<float> coef(det.hog.getDescriptorSize() + 1);
    rng.fill(coef, cv::RNG::UNIFORM, -1.f, 1.f);
    det.hog.setSVMDetector(coef);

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

BENCHMARK(BM_applysvm)->ArgName("threads")->Arg(1)->Arg(2)->Iterations(3)->UseRealTime()->Unit(
    benchmark::kMillisecond);

BENCHMARK_MAIN();
