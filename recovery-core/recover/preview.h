// The first bytes of one scan result, in memory, for the preview pane.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "records/errors.h"
#include "records/records.h"

namespace bcx {

// The most a preview ever asks for.
inline constexpr uint64_t kPreviewCeilingBytes = uint64_t{32} << 20;

// At most min(budget, size) bytes of the result `id`, read as recovery would but forgiving: a range
// whose later piece fails answers what was read. Snapshot and live files give at most 1 MiB (one
// read). The volume is opened before the result is judged. RecoverFailed "<id> not in scan",
// "<path> is not previewable", "<path> has no readable preview data", or the read errors.
Result<std::vector<uint8_t>, CoreError> read_preview(const ScanReport& report, std::string_view id, uint64_t budget);

// read_preview with the budget capped at 32 MiB, as the preview pane receives it: `truncated` when
// fewer bytes came back than the result's size.
Result<FilePreview, CoreError> preview_file(const ScanReport& report, std::string_view id, uint64_t max_bytes);

}  // namespace bcx
