// Plain byte-pattern search over read buffers (the raw record scans look for "FILE" with it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace bcx {

// The first offset where `needle` occurs; nothing for an empty needle or one longer than the haystack.
std::optional<size_t> find_subslice(std::span<const uint8_t> haystack, std::span<const uint8_t> needle);

}  // namespace bcx
