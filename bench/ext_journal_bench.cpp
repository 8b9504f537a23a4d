// Building the ext journal copy map over the journal of an image given on the command line (made by
// bench/ext_scan_bench.sh: ext4 with a 64 MiB journal), read through the page cache; and the whole
// ext pass over the same image.
//   ext_journal_bench IMAGE [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "disk/scan_source.h"
#include "ext/ext_scan.h"
#include "ext/journal_copies.h"

namespace {

std::string g_image;

bcx::ScanSource open_image() {
    bcx::VolumeInfo v;
    v.id = g_image;
    v.fs_type = "ext4";
    v.is_read_only_scan_supported = true;
    auto source = bcx::open_volume_source(v);
    if (!source.ok()) {
        std::fprintf(stderr, "cannot open %s: %s\n", g_image.c_str(), bcx::core_error_display(source.error()).c_str());
        std::exit(1);
    }
    return std::move(*source);
}

void BM_JournalCopyMap(benchmark::State& state) {
    const bcx::ScanSource source = open_image();
    auto sb = bcx::ext_read_superblock(source);
    if (!sb.ok()) {
        state.SkipWithError("not an ext volume");
        return;
    }
    for (auto _ : state) {
        bcx::JournalCopyMap map;
        std::vector<std::string> warnings;
        bcx::ext_build_journal_copy_map(source, *sb, map, warnings);
        benchmark::DoNotOptimize(map);
    }
}
BENCHMARK(BM_JournalCopyMap)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: ext_journal_bench IMAGE [benchmark flags]\n");
        return 2;
    }
    g_image = argv[1];
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
