// CRC-32 speed of quillane-cli verify: zlib's crc32_z over memory, and the streaming file check
// (install_check::FileCrc32) over a file in the page cache. Goal: at least 1 GB/s.
//   build/bench/crc_bench [--benchmark_...]

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/install_check.h"

namespace {

// Fills the buffer from a fixed linear congruential sequence, taking bits 16 to 23 of each state,
// so every run hashes the same bytes.
std::vector<unsigned char> Data(std::size_t size)
{
    std::vector<unsigned char> data(size);
    unsigned x = 25516;
    for (unsigned char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<unsigned char>(x >> 16);
    }
    return data;
}

void Crc32Memory(benchmark::State& state)
{
    // The data is built once, outside the timed loop; range(0) is the buffer size, either 1 MiB or
    // 64 MiB.
    const std::vector<unsigned char> data = Data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_z(0, data.data(), data.size()));
    // Bytes per iteration times the number of iterations, so the report shows throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Crc32Memory)->Arg(1 << 20)->Arg(64 << 20);

void FileCrc32(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::string path =
        (std::filesystem::temp_directory_path() / "quillane-crc-bench.bin").string();
    {
        const std::vector<unsigned char> data = Data(size);
        // The nested scope frees the data vector before anything is timed.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    }
    std::string error;
    install_check::FileCrc32(path, error);  // into the page cache
    for (auto _ : state)
        benchmark::DoNotOptimize(install_check::FileCrc32(path, error));
    // Removed before the error check, so the file is deleted even when reading it failed.
    std::remove(path.c_str());
    if (!error.empty())
        state.SkipWithError(error.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// A single 256 MiB file, with times reported in milliseconds.
BENCHMARK(FileCrc32)->Arg(256 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
