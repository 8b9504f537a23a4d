// The current-MFT reader with worker threads over fuzzed FILE records: a small volume in memory whose
// MFT records 16-47 are cut from the input (half of them given a valid magic and update sequence so
// the attribute walk is reached), read by two workers that also build rows, then a second
// range of the same reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntfs/candidates.h"
#include "ntfs/mft_access.h"
#include "ntfs/mft_record_reader.h"
#include "ntfs/test_builders.h"

namespace {

using namespace bcx;
using namespace bcx::ntfs_test;

constexpr uint64_t kFirstFuzzed = 16;
constexpr uint64_t kRecords = 48;

// A record of input bytes; `protect` puts "FILE" and a consistent update sequence over it.
std::vector<uint8_t> record_from(const uint8_t* data, size_t size, size_t& cursor, bool protect) {
    std::vector<uint8_t> r(TinyVolume::kRecord, 0);
    const size_t n = std::min(r.size(), size - std::min(size, cursor));
    std::copy(data + cursor, data + cursor + n, r.begin());
    cursor += n;
    if (protect) {
        std::copy_n("FILE", 4, r.begin());
        put16(r, 4, 0x30);
        put16(r, 6, 3);
        const uint16_t usn = static_cast<uint16_t>(r[0x30] | r[0x31] << 8);
        for (size_t s = 0; s < 2; ++s) {
            const size_t end = 512 * (s + 1) - 2;
            r[0x32 + 2 * s] = r[end];
            r[0x33 + 2 * s] = r[end + 1];
            put16(r, end, usn);
        }
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TinyVolume v{{{16, kRecords}}};
    NonResident mft;
    mft.pairs = v.mft_pairs();
    mft.last_vcn = kRecords - 1;
    mft.data_size = kRecords * TinyVolume::kRecord;
    FileName name;
    name.name = u"$MFT";
    v.put_record(0, file_record({}, {resident_attribute(0x30, u"", file_name_value(name)),
                                     non_resident_attribute(mft)}));
    size_t cursor = 0;
    for (uint64_t n = kFirstFuzzed; n < kRecords && cursor < size; ++n)
        v.put_record(n, record_from(data, size, cursor, n % 2 == 0));

    const auto boot = parse_ntfs_boot_sector(v.bytes);
    if (!boot.ok()) return 0;
    const ScanSource source = memory_source(v.bytes);
    const auto runs = read_mft_data_runs(source, boot.value());
    if (!runs.ok()) return 0;

    MftRecordReader reader(source, boot.value(), runs.value(), 2,
                           [&](ReadRecord& r) {
                               if (r.entry && !r.entry->in_use) r.row = build_open_path_row(*r.entry, boot.value());
                           },
                           5);
    reader.start(0, kRecords);
    while (auto chunk = reader.next()) reader.give_back(std::move(*chunk));
    // A second range on the same workers, as the scan's batches do.
    reader.start(kFirstFuzzed, kRecords - kFirstFuzzed);
    while (auto chunk = reader.next()) reader.give_back(std::move(*chunk));
    return 0;
}
