// Result paging over one stored report of 1,000,000 results, through dispatch_command (the page's
// 800-row request and its JSON reply). Also prints the memory a stored result takes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/result_paging.h"
#include "app/scan_job.h"
#include "bench/synthetic_rows.h"
#include "scanner/finalize.h"
#include "scanner/publication.h"

namespace {

using nlohmann::json;
using namespace bcx;

constexpr size_t kResults = 1'000'000;
constexpr const char* kScanId = "scan-1700000000000";

size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

ScanReport make_big_report() {
    ScanReport r;
    r.id = kScanId;
    r.volume.id = "/dev/sdb1";
    r.volume.mount_point = "/media/usb";
    r.volume.fs_type = "NTFS";
    r.results.reserve(kResults);
    uint64_t x = kSyntheticRowSeed;
    for (size_t i = 0; i < kResults; ++i) r.results.push_back(synthetic_row(i, x));
    // A stored report is finalised: its rows in result order, as the scan stores them.
    std::stable_sort(r.results.begin(), r.results.end(), result_order_less);
    return r;
}

struct Fixture {
    AppState state;
    std::shared_ptr<const PublishedReport> published;
    size_t bytes_per_result = 0;

    Fixture() {
        const size_t before = resident_bytes();
        published = std::make_shared<ReadyReport>(make_big_report());
        bytes_per_result = (resident_bytes() - before) / kResults;
        store_report(*state.reports, kScanId, published);
        std::printf("sizeof(RecoverableFile) = %zu bytes; a stored result takes %zu bytes\n", sizeof(RecoverableFile),
                    bytes_per_result);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

json request(json filter) {
    json base = {{"query", nullptr},     {"quality", nullptr},   {"source", nullptr},    {"category", nullptr},
                 {"directory", nullptr}, {"view_mode", "type"},  {"sort_by", "quality"}, {"sort_dir", "desc"}};
    for (auto& [k, v] : filter.items()) base[k] = v;
    return {{"scanId", kScanId}, {"filter", base}, {"offset", 800}, {"limit", 800}};
}

void run_page(benchmark::State& st, const json& args) {
    Fixture& f = fixture();
    // The first request of a report builds its index; these figures are for the requests after it.
    auto first = dispatch_command(f.state, "list_scan_results_page", args);
    if (!first.ok()) {
        st.SkipWithError(first.error().c_str());
        return;
    }
    size_t bytes = 0;
    for (auto _ : st) {
        auto r = dispatch_command(f.state, "list_scan_results_page", args);
        bytes = r.value().size();
        benchmark::DoNotOptimize(bytes);
    }
    st.counters["reply_bytes"] = static_cast<double>(bytes);
    st.counters["bytes_per_result"] = static_cast<double>(f.bytes_per_result);
}

// What the paging index adds per result: categories, directories, the default order, and the
// search text that the first query builds.
void BM_IndexMemory(benchmark::State& st) {
    Fixture& f = fixture();
    for (auto _ : st) {
        StoredReport fresh(kScanId, f.published);
        const size_t before = resident_bytes();
        warm_result_index(fresh);
        const size_t with_index = resident_bytes();
        ResultPageFilter query;
        query.query = "x";
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(fresh.index().matching_rows(query));
        st.counters["first_query_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        st.counters["index_bytes_per_result"] = static_cast<double>(with_index - before) / kResults;
        st.counters["search_bytes_per_result"] = static_cast<double>(resident_bytes() - with_index) / kResults;
    }
}

void BM_DefaultRequest(benchmark::State& st) { run_page(st, request(json::object())); }
void BM_TextQuery(benchmark::State& st) { run_page(st, request({{"query", "folder12"}})); }
void BM_SortByName(benchmark::State& st) { run_page(st, request({{"sort_by", "name"}, {"sort_dir", "asc"}})); }
void BM_SortBySize(benchmark::State& st) { run_page(st, request({{"sort_by", "size"}})); }
void BM_DirectoryView(benchmark::State& st) {
    run_page(st, request({{"view_mode", "directory"}, {"directory", "\\Users\\user3\\Documents\\Folder42"},
                          {"sort_by", "name"}, {"sort_dir", "asc"}}));
}

// A report's first request with a sort: the per-report index and that sort's order are built on the way.
void BM_FirstRequestOfAReport(benchmark::State& st, const char* sort_by) {
    Fixture& f = fixture();
    const ResultPageFilter filter{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, std::string("type"), std::string(sort_by), std::string("desc")};
    for (auto _ : st) {
        StoredReport fresh(kScanId, f.published);
        ScanResultPage page = build_result_page(fresh, filter, 0, 800);
        benchmark::DoNotOptimize(page.total);
    }
}

// The first request of a view on a report indexed for the default one only (as when it is asked
// before the orders built after Completed are ready): its order, or the search text, is built on
// the way.
void BM_FirstPage(benchmark::State& st, ResultPageFilter filter) {
    Fixture& f = fixture();
    for (auto _ : st) {
        st.PauseTiming();
        auto fresh = std::make_unique<StoredReport>(kScanId, f.published);
        warm_result_index(*fresh);
        st.ResumeTiming();
        ScanResultPage page = build_result_page(*fresh, filter, 0, 800);
        benchmark::DoNotOptimize(page.total);
        st.PauseTiming();
        fresh.reset();
        st.ResumeTiming();
    }
}

ResultPageFilter view(std::optional<std::string> sort_by, std::optional<std::string> sort_dir,
                      std::optional<std::string> query = std::nullopt, const char* view_mode = "type") {
    ResultPageFilter f;
    f.query = std::move(query);
    f.view_mode = view_mode;
    f.sort_by = std::move(sort_by);
    f.sort_dir = std::move(sort_dir);
    return f;
}

// Every sort both ways, a text query and the directory view: the first page, and a later page
// once the view is built.
const int kEveryViewRegistered = [] {
    auto add = [](const std::string& name, const ResultPageFilter& filter, const json& args) {
        benchmark::RegisterBenchmark(("BM_FirstPage/" + name).c_str(), BM_FirstPage, filter)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        benchmark::RegisterBenchmark(("BM_LaterPage/" + name).c_str(), run_page, args)->Unit(benchmark::kMillisecond);
    };
    for (const char* sort : {"name", "path", "size", "created", "modified", "quality", "source"})
        for (const char* dir : {"asc", "desc"})
            add(std::string(sort) + "_" + dir, view(sort, dir), request({{"sort_by", sort}, {"sort_dir", dir}}));
    add("query", view("quality", "desc", "folder12"), request({{"query", "folder12"}}));
    add("directory_view", view(std::nullopt, std::nullopt, std::nullopt, "directory"),
        request({{"view_mode", "directory"}, {"sort_by", nullptr}, {"sort_dir", nullptr}}));
    return 0;
}();

// A running scan's partial reports: after every 1,024 new rows a report is published and the default
// page requested, as the page does while it polls. The page's index takes over the one before, so
// its cost should hardly depend on the rows already there.
void BM_PageDuringScan(benchmark::State& st) {
    const auto rows_before = static_cast<size_t>(st.range(0));
    AppState state;
    AppReportSink sink(kScanId, state.reports);
    auto header = std::make_shared<ReportHeader>();
    header->id = kScanId;
    ScanRows rows(header);
    uint64_t x = kSyntheticRowSeed;
    size_t serial = 0;
    const json args = request(json::object());
    auto add = [&](size_t n) {
        std::vector<RecoverableFile> batch;
        for (size_t i = 0; i < n; ++i) batch.push_back(synthetic_row(serial++, x));
        rows.add_pass_rows(std::move(batch));
        rows.publish(sink, {});
    };
    // The rows so far, paged now and then as a poll would.
    while (serial < rows_before) {
        add(std::min<size_t>(65536, rows_before - serial));
        (void)dispatch_command(state, "list_scan_results_page", args);
    }
    for (auto _ : st) {
        st.PauseTiming();
        add(1024);
        st.ResumeTiming();
        auto page = dispatch_command(state, "list_scan_results_page", args);
        benchmark::DoNotOptimize(page);
    }
}

// The first page after a pass ends: its rows are committed again as new objects, most of them
// unchanged but for the content kind that sampling adds, and the index takes over the pass's work.
void BM_PageAfterPassEnds(benchmark::State& st) {
    const auto n = static_cast<size_t>(st.range(0));
    const json args = request(json::object());
    struct Scan {
        AppState state;
        AppReportSink sink{kScanId, state.reports};
        ScanRows rows{std::make_shared<ReportHeader>(ReportHeader{kScanId, {}, {}, 0, std::nullopt})};
    };
    std::unique_ptr<Scan> scan;
    for (auto _ : st) {
        st.PauseTiming();
        scan.reset();
        scan = std::make_unique<Scan>();
        uint64_t x = kSyntheticRowSeed;
        std::vector<RecoverableFile> pass;
        for (size_t serial = 0; serial < n;) {
            std::vector<RecoverableFile> batch;
            for (size_t i = 0; i < 65536 && serial < n; ++i) batch.push_back(synthetic_row(serial++, x));
            pass.insert(pass.end(), batch.begin(), batch.end());
            scan->rows.add_pass_rows(std::move(batch));
            scan->rows.publish(scan->sink, {});
            (void)dispatch_command(scan->state, "list_scan_results_page", args);
        }
        for (RecoverableFile& f : pass)
            if (!f.content_kind) f.content_kind = ContentKind::Document;
        scan->rows.end_pass();
        scan->rows.commit(std::move(pass));
        scan->rows.publish(scan->sink, {});
        st.ResumeTiming();
        auto page = dispatch_command(scan->state, "list_scan_results_page", args);
        benchmark::DoNotOptimize(page);
    }
}

BENCHMARK(BM_PageAfterPassEnds)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PageDuringScan)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_IndexMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DefaultRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortBySize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectoryView)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstRequestOfAReport, quality, "quality")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_FirstRequestOfAReport, name, "name")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_FirstRequestOfAReport, size, "size")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
