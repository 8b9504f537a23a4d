// Writing and reading back a report of 1,000,000 results: compact writer and reader throughput, the
// reader's throughput over resident file content, and the reader's peak memory against the size of
// the records it builds (measured in a child process so the writer's buffers do not count).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "records/json_read.h"
#include "records/json_write.h"
#include "records/test_records.h"

namespace {

constexpr size_t kResults = 1'000'000;

const bcx::ScanReport& big_report() {
    static const bcx::ScanReport report = [] {
        bcx::ScanReport r;
        r.id = "scan-1700000000000";
        r.volume = bcx::testing::sample_volume();
        r.options = bcx::ScanOptions{true, true, true, {}, {}, {}, false};
        r.results.reserve(kResults);
        for (size_t i = 0; i < kResults; ++i) r.results.push_back(bcx::testing::sample_file(i));
        return r;
    }();
    return report;
}

const std::string& big_text() {
    static const std::string text = bcx::serialize_report_compact(big_report());
    return text;
}

// Heap and inline bytes that the records themselves hold.
size_t record_bytes(const bcx::ScanReport& r) {
    // Counts a string's heap bytes: a capacity of 15 or less is taken to sit inline in the object,
    // already counted by sizeof; above that, the buffer plus one byte for the terminator, so a
    // capacity of 20 counts 21 bytes.
    auto str = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
    // Inline bytes are the report object plus every slot the results vector has allocated, used or
    // not; each file's string and vector members are inside sizeof(RecoverableFile), so only their
    // heap parts are added below.
    size_t n = sizeof(r) + r.results.capacity() * sizeof(bcx::RecoverableFile);
    for (const auto& f : r.results) {
        n += str(f.id) + str(f.name) + str(f.path) + (f.extension ? str(*f.extension) : 0);
        // Run and note slots are counted by capacity, as for results; each note's own heap text is
        // added on the next line.
        n += f.data_runs.capacity() * sizeof(bcx::DataRun) + f.notes.capacity() * sizeof(std::string);
        for (const auto& note : f.notes) n += str(note);
        if (f.resident_data) n += f.resident_data->capacity();
    }
    return n;
}

void BM_WriteCompact(benchmark::State& state) {
    const auto& report = big_report();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = bcx::serialize_report_compact(report);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    // Each iteration writes the same report, so the last output's size times the iteration count
    // gives the total bytes written.
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadText(benchmark::State& state) {
    const auto& text = big_text();
    for (auto _ : state) {
        auto r = bcx::from_json_text<bcx::ScanReport>(text);
        // The reader must both succeed and return every one of the million results; a short read
        // is reported as a failure rather than timed.
        if (!r.ok() || r->results.size() != kResults) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ReadText)->Unit(benchmark::kMillisecond)->Iterations(3);

// Resident file content, most of a session's bytes on NTFS: rows of a few hundred bytes each, and
// one list of 50,000,000 bytes.
constexpr size_t kContentRows = 100'000;
constexpr size_t kLongListBytes = 50'000'000;

// Row i gets bytes_per_row bytes where byte k is (k * 7 + i) truncated to 8 bits, e.g. row 1, byte
// 40 is 281, stored as 25.
std::string content_text(size_t rows, size_t bytes_per_row) {
    bcx::ScanReport r;
    r.id = "scan-1700000000000";
    r.volume = bcx::testing::sample_volume();
    for (size_t i = 0; i < rows; ++i) {
        bcx::RecoverableFile f = bcx::testing::sample_file(i);
        std::vector<uint8_t> content(bytes_per_row);
        for (size_t k = 0; k < content.size(); ++k) content[k] = static_cast<uint8_t>(k * 7 + i);
        f.resident_data = std::move(content);
        r.results.push_back(std::move(f));
    }
    return bcx::serialize_report_compact(r);
}

void read_content(benchmark::State& state, const std::string& text, size_t rows) {
    for (auto _ : state) {
        auto r = bcx::from_json_text<bcx::ScanReport>(text);
        if (!r.ok() || r->results.size() != rows) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

void BM_ReadResidentContent(benchmark::State& state) {
    // Built on the first run only, then shared by every iteration and repetition: 100,000 rows of
    // 600 bytes each.
    static const std::string text = content_text(kContentRows, 600);
    read_content(state, text, kContentRows);
}
BENCHMARK(BM_ReadResidentContent)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadLongByteList(benchmark::State& state) {
    // A single row whose resident content is the whole 50,000,000-byte list.
    static const std::string text = content_text(1, kLongListBytes);
    read_content(state, text, 1);
}
BENCHMARK(BM_ReadLongByteList)->Unit(benchmark::kMillisecond)->Iterations(5);

long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // ru_maxrss is a high-water mark, so it never falls; the difference of two readings is how far
    // the peak grew between them.
    return u.ru_maxrss;
}

// Forks so that the peak is the reader's alone: the child starts from the text only.
void report_reader_memory() {
    const std::string& text = big_text();
    // Flushing before the fork keeps buffered output from being printed a second time by the
    // child.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        const long before = max_rss_kib();
        auto r = bcx::from_json_text<bcx::ScanReport>(text);
        const long after = max_rss_kib();
        const double built = static_cast<double>(record_bytes(*r));
        // The peak grows in KiB, hence the factor 1024; the ratio is peak over records, e.g. 300
        // MB of growth for 200 MB of records prints 1.50x.
        const double peak = static_cast<double>(after - before) * 1024.0;
        std::printf("reader memory: text %.1f MB, records %.1f MB, peak growth while reading %.1f MB (%.2fx records)\n",
                    text.size() / 1e6, built / 1e6, peak / 1e6, peak / built);
        std::fflush(stdout);
        // _exit ends the child without running static destructors or atexit handlers; stdout was
        // flushed just above.
        _exit(0);
    }
    int status = 0;
    // The parent waits, so the memory line is printed, and the child's work ends, before any timed
    // benchmark starts.
    waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    (void)big_text();
    report_reader_memory();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
