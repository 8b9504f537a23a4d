// Sequential 1 MiB reads over a 1 GiB disk image: the raw file, and the same content as a dynamic
// VHD and a VHDX (written by qemu-img at start-up) read through our block-map readers. Bytes per
// second of each show what the block maps cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "images/image_file.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kImageBytes = 1024 * kMiB;

bool have_qemu_img() { return std::system("qemu-img --version >/dev/null 2>&1") == 0; }

// The three images, made once in a private temporary folder and removed at exit.
struct Images {
    std::string dir, raw, vhd, vhdx, problem;

    Images() {
        if (!have_qemu_img()) {
            problem = "qemu-img not found (install qemu-utils); VHD and VHDX images cannot be made";
            return;
        }
        std::string tmpl = (std::filesystem::temp_directory_path() / "bcx-image-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            problem = "cannot make a temporary folder";
            return;
        }
        dir = tmpl;
        raw = dir + "/disk.img";
        vhd = dir + "/disk.vhd";
        vhdx = dir + "/disk.vhdx";
        // Non-zero everywhere, so that every block of the sparse formats is allocated and read.
        std::ofstream out(raw, std::ios::binary);
        std::vector<uint64_t> chunk(kMiB / 8);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (uint64_t m = 0; m < kImageBytes / kMiB; ++m) {
            for (auto& w : chunk) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                w = x | 1;
            }
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(kMiB));
        }
        out.close();
        const std::string convert = "qemu-img convert -f raw ";
        if (std::system((convert + "-O vpc -o subformat=dynamic,force_size=on '" + raw + "' '" + vhd + "'").c_str()) != 0 ||
            std::system((convert + "-O vhdx -o subformat=dynamic '" + raw + "' '" + vhdx + "'").c_str()) != 0)
            problem = "qemu-img convert failed";
    }
    ~Images() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

const Images& images() {
    static const Images made;
    return made;
}

void read_sequentially(benchmark::State& state, const std::string Images::*which) {
    const Images& im = images();
    if (!im.problem.empty()) {
        state.SkipWithError(im.problem.c_str());
        return;
    }
    auto device = bcx::open_image_device(im.*which);
    if (!device.ok()) {
        state.SkipWithError("the image cannot be opened");
        return;
    }
    std::vector<uint8_t> buf(kMiB);
    const uint64_t size = (*device)->size_bytes().value_or(0);
    for (auto _ : state) {
        for (uint64_t off = 0; off + kMiB <= size; off += kMiB) {
            if (!(*device)->read_exact(off, buf).ok()) {
                state.SkipWithError("read failed");
                return;
            }
            benchmark::DoNotOptimize(buf.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (size / kMiB * kMiB)));
}

void BM_ReadRawImage(benchmark::State& state) { read_sequentially(state, &Images::raw); }
void BM_ReadDynamicVhd(benchmark::State& state) { read_sequentially(state, &Images::vhd); }
void BM_ReadVhdx(benchmark::State& state) { read_sequentially(state, &Images::vhdx); }

}  // namespace

BENCHMARK(BM_ReadRawImage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadDynamicVhd)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadVhdx)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
