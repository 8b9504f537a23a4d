// The update-sequence ("multi-sector") protection of FILE, INDX and RCRD records: the last two bytes
// of every stride hold a check value while on disk, and the real bytes sit in the update sequence
// array after the header.
#pragma once

#include <cstdint>
#include <span>

#include "records/errors.h"

namespace bcx {

// Checks every stride against the check value, and only then puts the real bytes back. The stride is
// the buffer length divided by (count - 1). A torn record fails with InvalidNtfs "update sequence
// check mismatch; record is torn or overwritten" and the buffer is left exactly as it was.
Result<void, CoreError> apply_fixup(std::span<uint8_t> record);

// The same checks, stride by stride: the strides before the first mismatch are put back and stay
// so. For log pages and the record images inside them, where a torn tail must not hide the rest.
Result<void, CoreError> apply_fixup_up_to_mismatch(std::span<uint8_t> record);

}  // namespace bcx
