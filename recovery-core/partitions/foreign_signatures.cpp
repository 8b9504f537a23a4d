#include "partitions/foreign_signatures.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "records/byte_reader.h"

namespace bcx {

namespace {

struct Signature {
    uint64_t at;  // bytes from the partition's start
    std::string_view magic;
};

using namespace std::string_view_literals;

constexpr size_t kHeadBytes = 4096;

// Those in the first 4 KiB, read at once. LVM2's label may lie in any of the first four sectors.
constexpr std::array kHeadSignatures = {
    Signature{4096 - 10, "SWAPSPACE2"}, Signature{4096 - 10, "SWAP-SPACE"}, Signature{0, "LUKS\xBA\xBE"sv},
    Signature{0, "LABELONE"},           Signature{512, "LABELONE"},         Signature{1024, "LABELONE"},
    Signature{1536, "LABELONE"},        Signature{0, "XFSB"},               Signature{3, "-FVE-FS-"},
};

// Further in, read one by one: swap made for larger pages keeps its magic in the last ten bytes of
// its first page.
constexpr std::array kFarSignatures = {
    Signature{8192 - 10, "SWAPSPACE2"},
    Signature{16384 - 10, "SWAPSPACE2"},
    Signature{65536 - 10, "SWAPSPACE2"},
    Signature{0x10040, "_BHRfS_M"},
};

// The `length` bytes `at` bytes past `offset`; nothing past `limit` or on a read error.
std::optional<std::vector<uint8_t>> read_bytes(const ByteDevice& device, uint64_t limit, uint64_t offset,
                                               uint64_t at, size_t length) {
    uint64_t from = 0;
    uint64_t end = 0;
    if (!checked_add(offset, at, from) || !checked_add(from, length, end) || end > limit) return std::nullopt;
    std::vector<uint8_t> bytes(length);
    if (!device.read_exact(from, bytes).ok()) return std::nullopt;
    return bytes;
}

}  // namespace

bool starts_foreign_format(const ByteDevice& device, uint64_t limit, uint64_t offset) {
    // A start that cannot be read holds nothing more: no further reads of a failing place.
    const auto head = read_bytes(device, limit, offset, 0, kHeadBytes);
    if (!head) return false;
    const ByteReader r(*head);
    for (const Signature& s : kHeadSignatures)
        if (r.matches(s.at, s.magic)) return true;
    for (const Signature& s : kFarSignatures) {
        const auto bytes = read_bytes(device, limit, offset, s.at, s.magic.size());
        if (bytes && ByteReader(*bytes).matches(0, s.magic)) return true;
    }
    return false;
}

}  // namespace bcx
