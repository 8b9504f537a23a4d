// Cost of partial reports: a pass that delivers 200,000 rows in batches of 4, each batch published,
// against one finalisation of all 200,000 rows.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench/synthetic_rows.h"
#include "records/sinks.h"
#include "scanner/cluster_claims.h"
#include "scanner/finalize.h"
#include "scanner/publication.h"

namespace {

constexpr size_t kRows = 200'000;
constexpr size_t kBatch = 4;

bcx::RecoverableFile synthetic_row(size_t i) {
    bcx::RecoverableFile f;
    f.id = fmt::format("mft-{}", i);
    f.name = fmt::format("file{}.docx", i);
    f.path = fmt::format("\\Users\\bob\\Documents\\folder{}\\file{}.docx", i % 500, i);
    f.extension = "docx";
    f.size = 1000 + i;
    f.state = bcx::FileState::Deleted;
    f.quality = static_cast<bcx::RecoveryQuality>(i % 3);
    f.source = bcx::DiscoverySource::Mft;
    f.modified_ms = static_cast<int64_t>(i);
    f.data_runs = {bcx::DataRun{0, i, 1, i * 4096, 4096}};
    return f;
}

struct LatestReport final : bcx::ReportSink {
    std::shared_ptr<const bcx::PublishedReport> latest;
    size_t count = 0;
    void publish(std::shared_ptr<const bcx::PublishedReport> r) override {
        latest = std::move(r);
        ++count;
    }
};

void BM_FinalizeAll(benchmark::State& state) {
    std::vector<bcx::RecoverableFile> rows;
    for (size_t i = 0; i < kRows; ++i) rows.push_back(synthetic_row(i));
    for (auto _ : state) {
        auto copy = rows;
        bcx::finalize_results(copy);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_FinalizeAll)->Unit(benchmark::kMillisecond);

// Every batch is published; the last report is read once at the end, as a user paging would.
void BM_PublishInBatchesOf4(benchmark::State& state) {
    std::vector<bcx::RecoverableFile> rows;
    for (size_t i = 0; i < kRows; ++i) rows.push_back(synthetic_row(i));
    for (auto _ : state) {
        state.PauseTiming();
        auto header = std::make_shared<bcx::ReportHeader>();
        header->id = "scan-1";
        bcx::ScanRows scan(header);
        LatestReport sink;
        auto source = rows;
        state.ResumeTiming();
        for (size_t i = 0; i < kRows; i += kBatch) {
            std::vector<bcx::RecoverableFile> batch(std::make_move_iterator(source.begin() + i),
                                                    std::make_move_iterator(source.begin() + i + kBatch));
            scan.add_pass_rows(std::move(batch));
            benchmark::DoNotOptimize(scan.publish(sink, {}));
        }
        benchmark::DoNotOptimize(sink.latest->report().results.size());
    }
}
BENCHMARK(BM_PublishInBatchesOf4)->Unit(benchmark::kMillisecond);

// The end-of-scan check for deleted rows claiming the same clusters, on 300,000 rows. Argument 1:
// their runs fall at random on a million clusters (most rows clash, each gets a note); argument 0:
// each row has clusters of its own but one in a hundred, which shares the previous row's.
void BM_MarkSharedClusters300k(benchmark::State& state) {
    std::vector<bcx::RecoverableFile> rows;
    uint64_t x = bcx::kSyntheticRowSeed;
    for (size_t i = 0; i < 300'000; ++i) rows.push_back(bcx::synthetic_row(i, x));
    if (state.range(0) == 0)
        for (size_t i = 0; i < rows.size(); ++i) {
            const uint64_t lcn = 4 * (i % 100 == 99 ? i - 1 : i);
            rows[i].data_runs = {bcx::DataRun{0, lcn, 4, lcn * 4096, 16384}};
        }
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = rows;
        state.ResumeTiming();
        benchmark::DoNotOptimize(bcx::mark_shared_clusters(copy));
    }
}
BENCHMARK(BM_MarkSharedClusters300k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
