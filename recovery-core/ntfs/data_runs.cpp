/*
 * Turns the mapping pairs of a non-resident attribute into runs of clusters. decode_data_runs
 * reads the attribute header's starting VCN, pairs offset and sizes, and clips the pairs to the
 * attribute's length and the buffer. It then hands them to decode_mapping_pairs, which walks them
 * one pair at a time, carrying the running VCN and a signed base LCN from pair to pair.
 */
#include "ntfs/data_runs.h"

#include "ntfs/boot_sector.h"
#include "ntfs/ntfs_errors.h"
#include "records/field_reader.h"

namespace bcx {

Result<std::vector<DataRun>, CoreError> decode_mapping_pairs(const ByteReader& pairs, uint64_t starting_vcn,
                                                             uint64_t cluster_size,
                                                             size_t* runs_before_volume) {
    std::vector<DataRun> runs;
    uint64_t vcn = starting_vcn;
    // Each delta is added to the LCN reached by the last pair that had a delta; a pair with no
    // delta field leaves this base unchanged.
    int64_t base_lcn = 0;
    size_t p = 0;
    // Each pair takes at least two bytes, so the walk ends within the reader's length.
    while (p < pairs.size()) {
        FieldReader f(pairs, p);
        const uint8_t header = f.next_u8("run header");
        if (!f.ok() || header == 0) break;
        // Low nibble: bytes of cluster count; high nibble: bytes of signed LCN delta. Header 0x21
        // reads a 1-byte count and a 2-byte delta, so pair {0x21, 0x18, 0x34, 0x56} is 0x18
        // clusters at delta 0x5634.
        const size_t length_bytes = header & 0x0F;
        const size_t delta_bytes = header >> 4;
        if (length_bytes == 0 || length_bytes > 8) return err(invalid_data_run("run length field size"));
        if (delta_bytes > 8) return err(invalid_data_run("run offset field size"));
        const uint64_t clusters = f.le_uint(p + 1, length_bytes, "run length");
        // The delta is sign-extended, so 0xF0 is -16; a zero-width delta leaves the run with no
        // LCN or byte offset, which reads as sparse.
        const int64_t delta = delta_bytes > 0 ? f.le_int(p + 1 + length_bytes, delta_bytes, "run offset") : 0;
        if (!f.ok()) return err(invalid_data_run("run past the end of the pairs"));
        DataRun run;
        run.vcn = vcn;
        run.clusters = clusters;
        run.byte_len = saturating_mul(clusters, cluster_size);
        if (delta_bytes > 0) {
            if (__builtin_add_overflow(base_lcn, delta, &base_lcn)) return err(invalid_data_run("run offset overflow"));
            // Only a non-negative base gives the run a place; a base of exactly -1 is a hole that
            // is not counted, while -2 or lower is counted, and in both cases the negative base
            // stays for the next delta.
            if (base_lcn >= 0) {
                run.lcn = static_cast<uint64_t>(base_lcn);
                run.byte_offset = saturating_mul(static_cast<uint64_t>(base_lcn), cluster_size);
            } else if (base_lcn < -1 && runs_before_volume) {
                ++*runs_before_volume;
            }
        }
        // An overflowing VCN fails the whole decode instead of returning the runs found so far.
        if (!checked_add(vcn, clusters, vcn)) return err(invalid_data_run("VCN overflow"));
        runs.push_back(run);
        p += 1 + length_bytes + delta_bytes;
    }
    return runs;
}

Result<DecodedRuns, CoreError> decode_data_runs(std::span<const uint8_t> record, size_t attribute_offset,
                                                uint16_t bytes_per_sector, uint8_t sectors_per_cluster) {
    const size_t a = attribute_offset;
    FieldReader f{ByteReader(record)};
    const uint64_t length = f.le32(a + 4, "attribute length");
    const uint64_t starting_vcn = f.le64(a + 16, "starting VCN");
    const uint64_t pairs_offset = f.le16(a + 32, "mapping pairs offset");
    DecodedRuns out;
    out.allocated_size = f.le64(a + 40, "allocated size");
    out.data_size = f.le64(a + 48, "data size");
    if (!f.ok()) return err(unexpected_end_of_structure(f.error().field));

    // The header reads above succeeded, so the buffer holds at least 56 bytes past a and this
    // subtraction cannot wrap.
    const uint64_t attribute_bytes = std::min<uint64_t>(length, record.size() - a);
    if (pairs_offset > attribute_bytes) return err(invalid_data_run("pairs offset past the attribute"));
    const ByteReader pairs = f.sub(a + pairs_offset, attribute_bytes - pairs_offset, "mapping pairs");
    if (!f.ok()) return err(invalid_data_run("pairs offset past the attribute"));
    BCX_TRY(out.runs, decode_mapping_pairs(pairs, starting_vcn,
                                           cluster_size_from(bytes_per_sector, sectors_per_cluster),
                                           &out.runs_before_volume));
    return out;
}

}  // namespace bcx
