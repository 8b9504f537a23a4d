// What kind of content a file holds, judged from its first bytes alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "records/enums.h"

namespace bcx {

// The kind shown by the bytes' signature, or by their look as code or plain text; nothing when the
// bytes say nothing (empty, only whitespace, binary without a known signature). Leading ASCII
// whitespace is skipped first. Pure: no name, size or state.
std::optional<ContentKind> detect_content_kind(std::span<const uint8_t> bytes);

// The steps of detect_content_kind that are more than one comparison; each takes the bytes after
// the leading whitespace.
// A ZIP container: Document, Spreadsheet or Presentation by the part folders it names, else Archive.
std::optional<ContentKind> detect_zip_kind(std::span<const uint8_t> rest);
bool is_archive_signature(std::span<const uint8_t> rest);
bool is_executable_signature(std::span<const uint8_t> rest);
bool looks_like_code(std::span<const uint8_t> rest);

}  // namespace bcx
