#include "ntfs/data_runs.h"

#include "ntfs/boot_sector.h"
#include "ntfs/bounded_read.h"

namespace bcx {

namespace {

CoreError invalid_data_run() { return CoreError::invalid_ntfs("invalid data run"); }

}  // namespace

Result<std::vector<DataRun>, CoreError> decode_mapping_pairs(const ByteReader& pairs, uint64_t starting_vcn,
                                                             uint64_t cluster_size) {
    std::vector<DataRun> runs;
    uint64_t vcn = starting_vcn;
    int64_t base_lcn = 0;
    size_t p = 0;
    // Each pair takes at least two bytes, so the walk ends within the reader's length.
    while (p < pairs.size()) {
        const uint8_t header = pairs.u8(p).value();
        if (header == 0) break;
        const size_t length_bytes = header & 0x0F;
        const size_t delta_bytes = header >> 4;
        if (length_bytes == 0 || length_bytes > 8 || delta_bytes > 8 || !pairs.has(p + 1, length_bytes + delta_bytes))
            return err(invalid_data_run());
        const uint64_t clusters = pairs.le_uint(p + 1, length_bytes).value();
        DataRun run;
        run.vcn = vcn;
        run.clusters = clusters;
        run.byte_len = saturating_mul(clusters, cluster_size);
        if (delta_bytes > 0) {
            const int64_t delta = pairs.le_int(p + 1 + length_bytes, delta_bytes).value();
            if (__builtin_add_overflow(base_lcn, delta, &base_lcn)) return err(invalid_data_run());
            if (base_lcn < -1) return err(invalid_data_run());
            if (base_lcn >= 0) {
                run.lcn = static_cast<uint64_t>(base_lcn);
                run.byte_offset = saturating_mul(static_cast<uint64_t>(base_lcn), cluster_size);
            }
        }
        if (!checked_add(vcn, clusters, vcn)) return err(invalid_data_run());
        runs.push_back(run);
        p += 1 + length_bytes + delta_bytes;
    }
    return runs;
}

Result<DecodedRuns, CoreError> decode_data_runs(std::span<const uint8_t> record, size_t attribute_offset,
                                                uint16_t bytes_per_sector, uint8_t sectors_per_cluster) {
    const ByteReader r(record);
    const size_t a = attribute_offset;
    if (!r.has(a, 56)) return err(unexpected_end_of_structure());
    const uint64_t length = r.le32(a + 4).value();
    const uint64_t starting_vcn = r.le64(a + 16).value();
    const int64_t last_vcn = r.le64s(a + 24).value();
    const uint64_t pairs_offset = r.le16(a + 32).value();
    DecodedRuns out;
    out.allocated_size = r.le64(a + 40).value();
    out.data_size = r.le64(a + 48).value();

    const uint64_t attribute_bytes = std::min<uint64_t>(length, record.size() - a);
    if (pairs_offset > attribute_bytes) return err(invalid_data_run());
    const ByteReader pairs = r.sub(a + pairs_offset, attribute_bytes - pairs_offset).value();
    BCX_TRY(out.runs, decode_mapping_pairs(pairs, starting_vcn,
                                           cluster_size_from(bytes_per_sector, sectors_per_cluster)));

    const uint64_t end_vcn = out.runs.empty() ? starting_vcn : out.runs.back().vcn + out.runs.back().clusters;
    if (last_vcn != 0 && static_cast<int64_t>(end_vcn - 1) != last_vcn)
        return err(CoreError::invalid_ntfs("data runs do not end at the attribute's last VCN"));
    return out;
}

}  // namespace bcx
