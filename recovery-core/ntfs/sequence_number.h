// Whether a record still belongs to the file that a reference (parent, attribute list, USN entry)
// names. NTFS raises a record's sequence number by one when it frees the record, so a deleted file's
// own records carry one more than the references written while it lived.
#pragma once

#include <cstdint>

namespace bcx {

// The number NTFS writes when it frees a record: one more, with 0 skipped (0xFFFF goes to 1).
constexpr uint16_t next_sequence_number(uint16_t seq) { return seq == 0xFFFF ? 1 : static_cast<uint16_t>(seq + 1); }

// True when the record is the referenced file: either number 0 (unknown), the same number, or a
// freed record whose number is exactly the next one. Any other difference means reuse.
constexpr bool sequence_matches_freed_record(uint16_t reference_seq, uint16_t record_seq, bool record_in_use) {
    if (reference_seq == 0 || record_seq == 0 || reference_seq == record_seq) return true;
    return !record_in_use && record_seq == next_sequence_number(reference_seq);
}

}  // namespace bcx
