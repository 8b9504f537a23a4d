// USN journal decoding over arbitrary bytes: both decoders at every alignment the first byte picks,
// and the merge and read plan of fuzzed runs, whose segments must each be the end of one mapped run
// and together never exceed the cap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ntfs/usn_journal.h"
#include "records/byte_reader.h"
#include "records/field_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    const uint64_t base = size > 0 ? data[0] : 0;
    const auto all = bcx::parse_usn_records(input, base);
    const auto deletes = bcx::parse_usn_delete_records(input, base);
    for (const auto& e : all)
        if (e.record_number == 0 || e.parent_record == 0 || e.time_ms < 0) std::abort();
    for (const auto& e : deletes)
        if (!(e.reason & bcx::kUsnReasonFileDelete) || (e.attributes & bcx::kUsnAttributeDirectory)) std::abort();

    // Runs of 20 bytes each: vcn (4), byte offset (8, sparse when its top bit is set), clusters (4),
    // and a piece number (4) that splits them over pieces; the cap comes from the first 8 bytes.
    bcx::FieldReader f{bcx::ByteReader(input)};
    const uint64_t cap = f.next_le64("cap") >> (data[size > 8 ? 8 : 0] % 64);
    std::vector<bcx::NamedStream> pieces(3);
    while (f.ok() && f.remaining() >= 20) {
        bcx::DataRun run;
        run.vcn = f.next_le32("vcn");
        const uint64_t offset = f.next_le64("byte offset");
        run.clusters = f.next_le32("clusters") % 100000;
        run.byte_len = run.clusters * 4096;
        if (!(offset >> 63)) {
            run.byte_offset = offset;
            run.lcn = offset / 4096;
        }
        pieces[f.next_le32("piece") % 3].data_runs.push_back(run);
    }
    pieces[0].size = size > 16 ? uint64_t{data[16]} << 20 : 0;
    const bcx::NamedStream merged = bcx::merge_stream_pieces("$J", pieces);
    bcx::NtfsBootSector boot;
    boot.bytes_per_sector = 512;
    boot.sectors_per_cluster = 8;
    const auto plan = bcx::plan_journal_reads(boot, merged, cap);
    // Each segment is the end of one mapped run.
    uint64_t total = 0;
    for (const auto& segment : plan) {
        total += segment.length;
        if (segment.length == 0) std::abort();
        const bool tail_of_a_run = std::any_of(merged.data_runs.begin(), merged.data_runs.end(), [&](const bcx::DataRun& r) {
            return r.byte_offset && *r.byte_offset + r.byte_len == segment.volume_offset + segment.length &&
                   segment.length <= r.byte_len;
        });
        if (!tail_of_a_run) std::abort();
    }
    if (total > cap) std::abort();
    return 0;
}
