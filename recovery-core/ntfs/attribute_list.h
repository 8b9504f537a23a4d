// $ATTRIBUTE_LIST: where the attributes of a file that outgrew its base record live.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bcx {

struct AttributeListEntry {
    uint32_t attribute_type = 0;
    std::optional<std::string> name;
    uint64_t starting_vcn = 0;
    uint64_t record_number = 0;  // low 48 bits of the segment reference
    uint16_t sequence_number = 0;  // its high 16 bits
    bool operator==(const AttributeListEntry&) const = default;
};

// Never fails: stops at an end marker (type 0 or 0xFFFFFFFF) or the first entry that does not fit.
// Entries that reference record 0 are left out.
std::vector<AttributeListEntry> parse_attribute_list(std::span<const uint8_t> value);

// The $DATA entries named `wanted` (ASCII case ignored), in list order.
std::vector<AttributeListEntry> find_data_attribute(std::span<const AttributeListEntry> entries,
                                                    std::string_view wanted);

}  // namespace bcx
