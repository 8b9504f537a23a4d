// The $LogFile search over arbitrary bytes: one input fed whole and fed in pieces whose sizes the
// input's tail chooses must give the same rows, so page assembly and the carried window never depend
// on how reads happen to be cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ntfs/logfile_scanner.h"

namespace {

std::vector<bcx::RecoverableFile> scan(std::span<const uint8_t> stream, std::span<const uint8_t> cuts,
                                       uint64_t record_size) {
    bcx::NtfsBootSector boot;
    boot.bytes_per_sector = 512;
    boot.sectors_per_cluster = 8;
    static const bcx::DirectoryNameMap dirs = {{40, {"Docs", 5}}};
    static const std::vector<bcx::RecordFacts> current = {{70, 2, true, false, "memo.txt"}};
    bcx::LogFileScanner s(boot, dirs, current, record_size);
    size_t at = 0, k = 0;
    while (at < stream.size()) {
        size_t piece = stream.size() - at;
        if (!cuts.empty()) piece = std::min<size_t>(piece, 1 + cuts[k++ % cuts.size()] * 37u);
        s.feed_logfile_pages(stream.subspan(at, piece));
        at += piece;
    }
    s.finish_logfile();
    return s.take_results();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // First byte: record size; the last eighth of the input: where the pieces are cut.
    const uint64_t record_size = data[0] & 1 ? 1024 : 4096;
    const size_t tail = (size - 1) / 8;
    const std::span<const uint8_t> stream(data + 1, size - 1 - tail);
    const std::span<const uint8_t> cuts(data + size - tail, tail);
    const auto whole = scan(stream, {}, record_size);
    const auto pieces = scan(stream, cuts, record_size);
    if (whole != pieces) std::abort();
    if (whole.size() > bcx::kMaxLogFileResults) std::abort();
    return 0;
}
