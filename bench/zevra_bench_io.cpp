// Writing and reading compressed volumes: the 320 x 320 x 60 int16 phantom at
// 0.5 mm that bench/detect_timing.py detects on, as this program writes it
// (indexed gzip members of 1 MB, compressed and decompressed on the OpenMP
// threads) and as one gzip member (libdeflate, the same level), timed one
// after the other in every iteration so that the ratios are taken under the
// same load; each figure is the quickest iteration. Counters in ms, bytes, and
// one-member time over members time.
#include "GzipMembers.h"
#include "NiftiIO.h"
#include "Phantom.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace zevra;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string readAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeAll(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `plain` as one member, into fresh memory of the bound's size as the
// writer used to make it; `bytes` := its length.
std::unique_ptr<char[]> oneMember(libdeflate_compressor* c, const std::string& plain, size_t& bytes)
{
    const size_t bound = libdeflate_gzip_compress_bound(c, plain.size());
    std::unique_ptr<char[]> gz(new char[bound]);
    bytes = libdeflate_gzip_compress(c, plain.data(), plain.size(), gz.get(), bound);
    return gz;
}

void BM_gzipVolume(benchmark::State& state)
{
    const int threads = omp_get_max_threads();
    omp_set_num_threads(static_cast<int>(state.range(0)));
    Phantom::Options o;
    o.cols = o.rows = 320;
    o.slices = 60;
    o.psrow = o.pscol = 0.5;
    const cv::Mat image = Phantom(o).image();
    char dir[] = "/tmp/zevra-bench-io-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string plainPath = std::string(dir) + "/plain.nii",
                      membersPath = std::string(dir) + "/members.nii.gz",
                      onePath = std::string(dir) + "/one.nii.gz";
    const double ps[4] = {0.5, 0.5, 3, 1};
    NiftiIO().save(image, plainPath.c_str(), ps, -1);
    const std::string plain = readAll(plainPath);
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    double writeMembers = HUGE_VAL, writeOne = HUGE_VAL, readMembers = HUGE_VAL, readOne = HUGE_VAL;
    size_t membersBytes = 0, oneBytes = 0;
    for (auto _ : state) {
        // Each way as the writer does it: members compressed a batch at a
        // time into buffers of their own, then handed on (here into memory
        // already mapped, as a file's cache would be); one member into a
        // fresh buffer of the bound's size.
        std::string gz(libdeflate_gzip_compress_bound(c, plain.size()), '\0');
        gz.clear();
        Clock::time_point t0 = Clock::now();
        GzipMembers::compress(plain.data(), plain.size(), 6, [&](const unsigned char* p, size_t n) {
            gz.append(reinterpret_cast<const char*>(p), n);
            return true;
        });
        writeMembers = std::min(writeMembers, secondsSince(t0));
        membersBytes = gz.size();
        writeAll(membersPath, gz);
        t0 = Clock::now();
        const std::unique_ptr<char[]> one = oneMember(c, plain, oneBytes);
        writeOne = std::min(writeOne, secondsSince(t0));
        writeAll(onePath, std::string(one.get(), oneBytes));
        double got[4];
        t0 = Clock::now();
        benchmark::DoNotOptimize(NiftiIO().load(membersPath.c_str(), got, -1).data);
        readMembers = std::min(readMembers, secondsSince(t0));
        t0 = Clock::now();
        benchmark::DoNotOptimize(NiftiIO().load(onePath.c_str(), got, -1).data);
        readOne = std::min(readOne, secondsSince(t0));
    }
    libdeflate_free_compressor(c);
    for (const std::string& p : {plainPath, membersPath, onePath})
        std::remove(p.c_str());
    rmdir(dir);
    omp_set_num_threads(threads);
    state.counters["compress_members_ms"] = writeMembers * 1e3;
    state.counters["compress_one_ms"] = writeOne * 1e3;
    state.counters["compress_one_over_members"] = writeOne / writeMembers;
    state.counters["read_members_ms"] = readMembers * 1e3;
    state.counters["read_one_ms"] = readOne * 1e3;
    state.counters["read_one_over_members"] = readOne / readMembers;
    state.counters["members_bytes"] = static_cast<double>(membersBytes);
    state.counters["one_member_bytes"] = static_cast<double>(oneBytes);
}

} // namespace

BENCHMARK(BM_gzipVolume)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(10);

BENCHMARK_MAIN();
