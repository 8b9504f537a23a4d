// Judging a result by a sample of its data: cleared (degenerate) content, mostly-zero content,
// content that does not carry the signature its extension promises, and the content kind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disk/scan_source.h"
#include "records/enums.h"
#include "records/records.h"
#include "records/stop_flag.h"

namespace bcx {

inline constexpr uint64_t kContentSampleBytes = 32768;
inline constexpr size_t kMaxContentSamplesPerCall = 2048;

inline constexpr std::string_view kSampleAllZeroNote =
    "content sample is all zero bytes; original data may have been cleared or overwritten";
inline constexpr std::string_view kSampleAllFfNote =
    "content sample is all 0xff bytes; original data may have been cleared or overwritten";
inline constexpr std::string_view kSampleRepeatedByteNote =
    "content sample is a single repeated byte; original data may have been cleared or overwritten";
inline constexpr std::string_view kSampleMostlyZeroNote =
    "content sample is mostly zero bytes; recovered data may be sparse, cleared, or partially overwritten";
inline constexpr std::string_view kDegenerateContentNote =
    "content sample is degenerate; recovery from the original data location is disabled";

// The extension with its leading full stops removed and ASCII capitals made small ("..JPG" -> "jpg").
std::string extension_key(std::string_view extension);

// The kind an extension names; takes a key or a raw extension. Keys of 1 to 4 characters only.
std::optional<ContentKind> content_kind_from_extension(std::string_view extension);

// True for the keys whose files must start with a known signature.
bool has_checkable_signature(std::string_view key);

// True when the sample shows the signature that `key` promises; keys without a check always pass.
bool sample_matches_extension(std::string_view key, std::span<const uint8_t> sample);

// The note a sample earns by its byte make-up, or nothing.
std::optional<std::string_view> content_sample_note(std::span<const uint8_t> sample);

// Not empty, and all zero, all 0xFF, or at least 1,024 bytes of one value.
bool is_degenerate_sample(std::span<const uint8_t> sample);

// Appends `note` unless an equal note is there.
void push_unique_note(std::vector<std::string>& notes, std::string_view note);

// Disables recovery from the original location: quality Unsupported, `note`, then the degenerate note.
void mark_degenerate_content(RecoverableFile& file, std::string_view note);

// Size not 0, and resident data, a raw range, or a mapped run of non-zero length to read from.
bool has_readable_data(const RecoverableFile& file);

// When `key` has a signature check and the sample fails it: OverwrittenRisk (unless Unsupported)
// and a note naming the key and the detected kind ("unknown content" when none).
void check_extension_signature(RecoverableFile& file, std::string_view key, std::span<const uint8_t> sample,
                               std::optional<ContentKind> detected);

// Up to 32 KiB from the start of the result's data: its resident data, else its raw range, else its
// first mapped run; a compressed result is decoded. Nothing when there is nothing to read, the read
// fails, or a compressed start is sparse or does not decode.
std::optional<std::vector<uint8_t>> take_content_sample(const ScanSource& source, const RecoverableFile& file);

// Samples and judges the rows a pass has just added, in order: fills in missing content kinds,
// flags cleared and mostly-zero content, compares the sample with the extension. At most 2,048
// samples per call; read failures skip the row silently, as do the rows met once `stop` (may be
// null) is set: on a failing disk each failed read may take seconds.
void check_content_samples(const ScanSource& source, std::span<RecoverableFile> rows, const StopFlag* stop = nullptr);

}  // namespace bcx
