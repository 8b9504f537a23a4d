/*
 * Undoes NTFS update-sequence protection on a record buffer in place. Both functions read the
 * array offset and count from the header and take the stride as the buffer length over (count -
 * 1). They check that every stride ends in the check value and copy the saved real bytes back over
 * those ends. apply_fixup checks all strides before writing any, so a failure leaves the buffer
 * unchanged. apply_fixup_up_to_mismatch writes each stride as soon as it passes, so strides before
 * a mismatch stay repaired.
 */
#include "ntfs/fixup.h"

#include <vector>

#include "ntfs/ntfs_errors.h"
#include "records/byte_reader.h"
#include "records/field_reader.h"

namespace bcx {

Result<void, CoreError> apply_fixup(std::span<uint8_t> record) {
    const size_t n = record.size();
    FieldReader f{ByteReader(record)};
    f.bytes(0, 8, "record header");
    const uint64_t array_offset = f.le16(4, "update sequence offset");
    const uint64_t count = f.le16(6, "update sequence count");  // the check value plus one entry per stride
    if (!f.ok()) return err(unexpected_end_of_structure(f.error().field));
    if (count < 2) return err(CoreError::invalid_ntfs("invalid update sequence array").because("count below 2"));
    const auto array = f.bytes(array_offset, 2 * count, "update sequence array");
    if (!f.ok()) return err(CoreError::invalid_ntfs("invalid update sequence array").because("array past the record"));
    const uint64_t strides = count - 1;
    if (n % strides != 0) return err(CoreError::invalid_ntfs("update sequence count does not divide the record"));
    // Example: 1024 bytes with count 3 give 2 strides of 512, so the ends checked are bytes
    // 510..511 and 1022..1023.
    const uint64_t stride = n / strides;
    if (stride < 8 || stride % 2 != 0) return err(CoreError::invalid_ntfs("implausible update sequence sector size"));

    // A copy, so that a stride end lying inside the array itself cannot change what is put back.
    const std::vector<uint8_t> saved(array.begin(), array.end());
    for (uint64_t k = 1; k <= strides; ++k) {
        const size_t end = k * stride - 2;
        if (record[end] != saved[0] || record[end + 1] != saved[1])
            return err(CoreError::invalid_ntfs("update sequence check mismatch; record is torn or overwritten"));
    }
    for (uint64_t k = 1; k <= strides; ++k) {
        const size_t end = k * stride - 2;
        // Entry k of the array (bytes 2k and 2k+1) belongs to stride k, and entry 0 is the check
        // value; with stride 512, k = 2 writes saved[4..5] to bytes 1022..1023.
        record[end] = saved[2 * k];
        record[end + 1] = saved[2 * k + 1];
    }
    return {};
}

Result<void, CoreError> apply_fixup_up_to_mismatch(std::span<uint8_t> record) {
    const size_t n = record.size();
    FieldReader f{ByteReader(record)};
    const uint64_t array_offset = f.le16(4, "update sequence array offset");
    const uint64_t count = f.le16(6, "update sequence count");
    if (n < 8 || !f.ok()) return err(unexpected_end_of_structure());
    // Unlike apply_fixup, the fit of the array is checked by arithmetic before it is read, so the
    // read below cannot fail.
    if (count < 2 || array_offset + 2 * count > n)
        return err(CoreError::invalid_ntfs("invalid update sequence array"));
    const uint64_t strides = count - 1;
    if (n % strides != 0) return err(CoreError::invalid_ntfs("update sequence count does not divide the record"));
    const uint64_t stride = n / strides;
    if (stride < 8 || stride % 2 != 0) return err(CoreError::invalid_ntfs("implausible update sequence sector size"));

    const auto array = f.bytes(array_offset, 2 * count, "update sequence array");
    // Copied for the same reason as in apply_fixup: writing one stride end could otherwise alter
    // array bytes still to be read.
    const std::vector<uint8_t> saved(array.begin(), array.end());
    for (uint64_t k = 1; k <= strides; ++k) {
        const size_t end = k * stride - 2;
        if (record[end] != saved[0] || record[end + 1] != saved[1])
            return err(CoreError::invalid_ntfs("update sequence check mismatch; record is torn or overwritten"));
        record[end] = saved[2 * k];
        record[end + 1] = saved[2 * k + 1];
    }
    return {};
}

}  // namespace bcx
