// The journal readers of the NTFS metadata scan on synthetic data held in memory: the USN record
// decoders over a 512 MiB journal of V2 records (records per second, one thread), and the $LogFile
// search over 512 MiB of log pages that hold a FILE record image now and then (bytes per second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ntfs/logfile_scanner.h"
#include "ntfs/test_builders.h"
#include "ntfs/usn_journal.h"

namespace {

using namespace bcx;
using namespace bcx::ntfs_test;

constexpr size_t kJournalBytes = 512ull * 1024 * 1024;

struct Journal {
    std::vector<uint8_t> bytes;
    uint64_t records = 0;
};

// Records as a busy volume writes them: mostly short names, one deletion in four.
const Journal& journal() {
    static const Journal j = [] {
        Journal out;
        out.bytes.reserve(kJournalBytes);
        std::vector<std::vector<uint8_t>> shapes;
        for (uint32_t k = 0; k < 64; ++k) {
            UsnRecordParams p;
            p.record = 1000 + k * 37;
            p.sequence = static_cast<uint16_t>(1 + k % 5);
            p.parent = 200 + k;
            p.filetime = filetime_of_ms(1'710'496'800'000 + k);
            p.reason = k % 4 == 0 ? 0x80000200u : 0x00000102u;
            std::u16string name = u"document_" + std::u16string(1, char16_t(u'a' + k % 26)) + u".docx";
            if (k % 8 == 0) name = u"a_rather_longer_file_name_of_a_report_" + std::u16string(1, char16_t(u'a' + k % 26)) + u".xlsx";
            p.name = name;
            shapes.push_back(usn_record(p));
        }
        for (size_t k = 0;; ++k) {
            const auto& r = shapes[k % shapes.size()];
            if (out.bytes.size() + r.size() > kJournalBytes) break;
            out.bytes.insert(out.bytes.end(), r.begin(), r.end());
            ++out.records;
        }
        out.bytes.resize(kJournalBytes, 0);
        return out;
    }();
    return j;
}

void decode(benchmark::State& state, bool deletes_only) {
    const Journal& j = journal();
    uint64_t events = 0;
    for (auto _ : state) {
        events = 0;
        // As the chunked reader hands them over: 4 MiB at a time, each event to the pass's handler.
        for (size_t at = 0; at < j.bytes.size(); at += kUsnChunkBytes)
            decode_usn_records(std::span<const uint8_t>(j.bytes).subspan(at, kUsnChunkBytes), at, deletes_only,
                               [&](UsnEvent&& e) {
                                   benchmark::DoNotOptimize(e.record_number);
                                   ++events;
                               });
    }
    state.counters["records_per_second"] = benchmark::Counter(
        static_cast<double>(j.records) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["events"] = static_cast<double>(events);
    state.SetBytesProcessed(static_cast<int64_t>(j.bytes.size()) * state.iterations());
}

void BM_UsnDecodeAll(benchmark::State& state) { decode(state, false); }
void BM_UsnDecodeDeletes(benchmark::State& state) { decode(state, true); }
BENCHMARK(BM_UsnDecodeAll)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_UsnDecodeDeletes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Log pages: RCRD pages of 0xFF filler with a few "FILE" bytes that are no record, and one real
// image every 64 pages (far fewer than the 512-row limit, so the whole log is searched).
const std::vector<uint8_t>& log_stream() {
    static const std::vector<uint8_t> s = [] {
        std::vector<uint8_t> out;
        out.reserve(kJournalBytes);
        std::vector<uint8_t> decoy(16, 0);
        std::memcpy(decoy.data(), "FILE", 4);
        FileName f;
        f.name = u"memo.txt";
        RecordParams p;
        p.flags = 1;
        p.record_number = 70;
        const auto image = file_record(p, {resident_attribute(0x30, u"", file_name_value(f)),
                                           resident_attribute(0x80, u"", std::vector<uint8_t>(100, 'x'))});
        for (size_t page = 0; out.size() < kJournalBytes; ++page) {
            std::vector<std::pair<size_t, std::vector<uint8_t>>> bodies = {{0x300, decoy}, {0xA00, decoy}};
            if (page % 64 == 0 && page / 64 < 400) bodies.push_back({0x400, image});
            auto bytes = log_page(bodies);
            std::replace(bytes.begin() + 0x40, bytes.begin() + 0x300, uint8_t{0}, uint8_t{0xFF});
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        return out;
    }();
    return s;
}

void BM_LogFileSearch(benchmark::State& state) {
    const auto& stream = log_stream();
    const NtfsBootSector boot = boot_4k();
    const DirectoryNameMap dirs;
    size_t rows = 0;
    for (auto _ : state) {
        LogFileScanner scanner(boot, dirs, {}, 1024);
        // The driver's 1 MiB reads.
        for (size_t at = 0; at < stream.size(); at += 1 << 20)
            scanner.feed_logfile_pages(std::span<const uint8_t>(stream).subspan(at, 1 << 20));
        scanner.finish_logfile();
        rows = scanner.result_count();
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}
BENCHMARK(BM_LogFileSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
