// Signatures of formats the program knows by name but does not scan (swap, LUKS, LVM2, XFS, btrfs,
// BitLocker). A partition that starts with one is where its table put it, which is all that reading
// a partition table in one unit or another needs to know.
#pragma once

#include <cstdint>

#include "disk/byte_device.h"

namespace bcx {

// True when the bytes at `offset` start one of those formats; nothing past `limit` is read and a
// read error counts as no signature.
bool starts_foreign_format(const ByteDevice& device, uint64_t limit, uint64_t offset);

}  // namespace bcx
