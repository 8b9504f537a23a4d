// Gathering the block groups that deleted rows touch before their bitmaps are read: 513,036
// one-block runs (a removed file listed high to low, as a crafted or badly fragmented one can be)
// on a volume whose superblock claims one block per group, so every run is a group of its own.
//   ExtRangesOf: the runs' groups sorted once and merged (what the map read does).
//   ExtRangesAddedOneByOne: the same runs inserted one at a time into the sorted set, for contrast.
//   ExtBlocksInUse: the whole map read over a sparse 1 GiB image of that volume in TMPDIR (1 KiB
//     blocks, descriptors in the hole, so each group costs one descriptor read and is unknown).
// Each in both orders: /0 low to high, /1 high to low.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disk/file_device.h"
#include "disk/scan_source.h"
#include "ext/block_bitmap.h"
#include "ext/ext_volume.h"

namespace {

constexpr uint64_t kRuns = 513'036;
constexpr uint64_t kBlockBytes = 1024;
constexpr uint64_t kVolumeBlocks = 1'100'000;

// Run i on block 1 + 2i, so no two runs touch.
std::vector<uint64_t> run_blocks(bool high_to_low) {
    std::vector<uint64_t> blocks(kRuns);
    for (uint64_t i = 0; i < kRuns; ++i) blocks[i] = 1 + 2 * (high_to_low ? kRuns - 1 - i : i);
    return blocks;
}

void ExtRangesOf(benchmark::State& state) {
    const std::vector<uint64_t> blocks = run_blocks(state.range(0) != 0);
    const bcx::StopFlag stop = bcx::new_stop_flag();
    for (auto _ : state) {
        std::vector<bcx::ExtBlockRanges::Span> spans;
        spans.reserve(blocks.size());
        for (const uint64_t b : blocks) spans.emplace_back(b, b + 1);
        auto set = bcx::ExtBlockRanges::of(std::move(spans), &stop);
        benchmark::DoNotOptimize(set);
    }
}
BENCHMARK(ExtRangesOf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void ExtRangesAddedOneByOne(benchmark::State& state) {
    const std::vector<uint64_t> blocks = run_blocks(state.range(0) != 0);
    for (auto _ : state) {
        bcx::ExtBlockRanges set;
        for (const uint64_t b : blocks) set.add(b, b + 1);
        benchmark::DoNotOptimize(set);
    }
}
BENCHMARK(ExtRangesAddedOneByOne)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A sparse image whose superblock claims one block per group; removed when the bench ends.
class SparseVolume {
public:
    SparseVolume() {
        const char* dir = std::getenv("TMPDIR");
        m_path = std::string(dir && *dir ? dir : "/tmp") + "/bcx-ext-groups-XXXXXX";
        const int fd = ::mkstemp(m_path.data());
        std::vector<uint8_t> head(2 * kBlockBytes, 0);
        put32(head, 1024 + 0x04, kVolumeBlocks);  // s_blocks_count_lo
        put32(head, 1024 + 0x14, 1);              // s_first_data_block
        put32(head, 1024 + 0x20, 1);              // s_blocks_per_group
        put32(head, 1024 + 0x28, 32);             // s_inodes_per_group
        head[1024 + 0x38] = 0x53, head[1024 + 0x39] = 0xEF;
        head[1024 + 0x58] = 128;  // s_inode_size
        if (fd < 0 || ::pwrite(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) ||
            ::ftruncate(fd, static_cast<off_t>(kVolumeBlocks * kBlockBytes)) != 0) {
            std::perror("sparse image");
            std::exit(1);
        }
        ::close(fd);
    }
    ~SparseVolume() { ::unlink(m_path.c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

void ExtBlocksInUse(benchmark::State& state) {
    static const SparseVolume volume;
    auto device = bcx::open_file_device(volume.path());
    if (!device.ok()) {
        state.SkipWithError("cannot open the sparse image");
        return;
    }
    const bcx::ScanSource source = bcx::make_scan_source(bcx::VolumeInfo{}, *device);
    std::vector<bcx::ByteRange> ranges;
    for (const uint64_t b : run_blocks(state.range(0) != 0)) ranges.push_back({b * kBlockBytes, kBlockBytes});
    const bcx::StopFlag stop = bcx::new_stop_flag();
    for (auto _ : state) {
        auto map = bcx::ext_read_blocks_in_use(source, ranges, &stop);
        if (!map.ok() || !*map || !(*map)->partial) state.SkipWithError("the map read did not end as expected");
        benchmark::DoNotOptimize(map);
    }
}
BENCHMARK(ExtBlocksInUse)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
