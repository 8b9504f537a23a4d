/*
 * Judges each recovered row by the first bytes of its data. The extension is normalised to a key,
 * which maps to a content kind through the key tables and to a signature rule. A sample of up to
 * kContentSampleBytes comes from resident data, a raw range, the first mapped run, or a decoded
 * compressed start. check_content_samples drives this per row: degenerate samples make the row
 * Unsupported, while mostly-zero or mismatched samples make it OverwrittenRisk unless it is
 * already Unsupported. A note already present on a row is not added again.
 */
#include "content/content_samples.h"

#include <algorithm>
#include <utility>

#include "content/content_sniff.h"
#include "content/content_stats.h"
#include "lznt1/compressed_stream.h"
#include "records/byte_reader.h"

namespace bcx {
namespace {

using namespace std::string_view_literals;

// Keys are compared exactly with extension_key output, so entries must be lower case without a
// leading full stop. A key longer than four characters could never match, because
// content_kind_from_extension rejects it first.
constexpr std::string_view kImageKeys[] = {
    "jpg", "png", "gif", "bmp", "tif", "ico", "svg", "jpeg", "tiff", "webp", "heic",
};
constexpr std::string_view kVideoKeys[] = {
    "mp4", "mov", "avi", "mkv", "wmv", "flv", "m4v", "3gp", "webm",
};
constexpr std::string_view kAudioKeys[] = {
    "mp3", "wav", "aac", "m4a", "wma", "ogg", "ape", "flac", "opus",
};
constexpr std::string_view kDocumentKeys[] = {
    "md", "doc", "pdf", "rtf", "txt", "log", "wps", "odt", "docx",
};
constexpr std::string_view kSpreadsheetKeys[] = {
    "xls", "csv", "ods", "xlsx",
};
constexpr std::string_view kPresentationKeys[] = {
    "ppt", "odp", "pptx",
};
constexpr std::string_view kArchiveKeys[] = {
    "7z", "gz", "xz", "zip", "rar", "tar", "bz2", "iso", "cab",
};
constexpr std::string_view kCodeKeys[] = {
    "h", "c", "js", "ts", "py", "rs", "go", "cc", "cs", "sh", "php", "jsx", "tsx", "css", "htm", "xml", "yml",
    "cpp", "hpp", "sql", "bat", "cmd", "ps1", "vue", "html", "json", "yaml", "java",
};
constexpr std::string_view kExecutableKeys[] = {
    "exe", "dll", "sys", "msi", "com", "scr", "apk",
};

// Pairs a kind with its key table so that one loop can scan every table; the first table holding
// the key wins.
struct KindKeys {
    ContentKind kind;
    std::span<const std::string_view> keys;
};

constexpr KindKeys kKindKeys[] = {
    {ContentKind::Image, kImageKeys},
    {ContentKind::Video, kVideoKeys},
    {ContentKind::Audio, kAudioKeys},
    {ContentKind::Document, kDocumentKeys},
    {ContentKind::Spreadsheet, kSpreadsheetKeys},
    {ContentKind::Presentation, kPresentationKeys},
    {ContentKind::Archive, kArchiveKeys},
    {ContentKind::Code, kCodeKeys},
    {ContentKind::Executable, kExecutableKeys},
};

constexpr std::string_view kOleMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv;

// None means no check exists, and sample_matches_extension treats that as a pass.
enum class SignatureRule { None, Zip, WordDocument, Ole, Pdf, Jpeg, Png, Gif, Bmp, Mz, Webp };

SignatureRule signature_rule(std::string_view key) {
    struct Entry {
        std::string_view key;
        SignatureRule rule;
    };
    // Some keys here, such as "dot" and "pps", have a rule but no content kind, and many kind keys
    // have no rule.
    static constexpr Entry kRules[] = {
        {"zip", SignatureRule::Zip},  {"odt", SignatureRule::Zip},  {"ods", SignatureRule::Zip},
        {"odp", SignatureRule::Zip},  {"docx", SignatureRule::Zip}, {"xlsx", SignatureRule::Zip},
        {"pptx", SignatureRule::Zip}, {"doc", SignatureRule::WordDocument}, {"dot", SignatureRule::WordDocument},
        {"xls", SignatureRule::Ole},  {"ppt", SignatureRule::Ole},  {"pps", SignatureRule::Ole},
        {"msi", SignatureRule::Ole},  {"pdf", SignatureRule::Pdf},  {"jpg", SignatureRule::Jpeg},
        {"jpeg", SignatureRule::Jpeg}, {"png", SignatureRule::Png}, {"gif", SignatureRule::Gif},
        {"bmp", SignatureRule::Bmp},  {"exe", SignatureRule::Mz},   {"dll", SignatureRule::Mz},
        {"sys", SignatureRule::Mz},   {"webp", SignatureRule::Webp},
    };
    // Linear search; any unlisted key, the empty key included, gives None.
    for (const auto& e : kRules)
        if (e.key == key) return e.rule;
    return SignatureRule::None;
}

// The bytes treated as leading whitespace when a text-format Word sample is trimmed.
bool is_sample_space(uint8_t b) { return b == 0x20 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D; }

// True when any one of the prefixes matches at offset 0.
bool any_prefix(const ByteReader& r, std::initializer_list<std::string_view> magics) {
    return std::any_of(magics.begin(), magics.end(), [&](std::string_view m) { return r.matches(0, m); });
}

// Word files may be saved as RTF, HTML or XML under the .doc name; those pass too.
bool word_document_matches(std::span<const uint8_t> sample) {
    // The binary form is checked on the untrimmed sample; only the text forms may follow leading
    // whitespace.
    if (ByteReader(sample).matches(0, kOleMagic)) return true;
    auto first = std::find_if_not(sample.begin(), sample.end(), is_sample_space);
    ByteReader trimmed(sample.subspan(static_cast<size_t>(first - sample.begin())));
    // The prefixes are case-sensitive: only all-lower or all-upper html is recognised.
    return any_prefix(trimmed, {"{\\rtf", "<html", "<HTML", "<?xml"});
}

// The buffer is sized to the full length up front, and a failed read discards it rather than
// returning part of it.
std::optional<std::vector<uint8_t>> read_sample(const ScanSource& source, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> sample(static_cast<size_t>(length));
    if (!read_at(source, offset, sample).ok()) return std::nullopt;
    return sample;
}

// A compressed stream's raw clusters are LZNT1 data, not the file: judged as they lie, every
// compressed file would fail its signature check. The sample is the decoded start instead; a start
// that is left out or does not decode tells nothing about the file and gives no sample.
std::optional<std::vector<uint8_t>> compressed_sample(const ScanSource& source, const RecoverableFile& file) {
    std::vector<uint8_t> sample;
    // Decoding is capped at kContentSampleBytes, and each decoded piece is appended in order; the
    // callback never reports a failure.
    auto totals = decode_compressed_units(source, file, kContentSampleBytes,
                                          [&sample](std::span<const uint8_t> piece) -> Result<void, CoreError> {
                                              sample.insert(sample.end(), piece.begin(), piece.end());
                                              return {};
                                          });
    // A failed decode, or any failed or sparse unit in the sampled start, gives no sample.
    if (!totals.ok() || totals->failed_units > 0 || totals->sparse_units > 0) return std::nullopt;
    return sample;
}

}  // namespace

std::string extension_key(std::string_view extension) {
    // Only leading full stops are removed. An empty or all-dot extension gives an empty key, and
    // inner dots stay (".tar.gz" gives "tar.gz").
    size_t start = extension.find_first_not_of('.');
    std::string key(start == std::string_view::npos ? std::string_view{} : extension.substr(start));
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return key;
}

std::optional<ContentKind> content_kind_from_extension(std::string_view extension) {
    std::string key = extension_key(extension);
    // No key in the tables is empty or longer than four characters, so these inputs are refused
    // before any search.
    if (key.empty() || key.size() > 4) return std::nullopt;
    for (const auto& entry : kKindKeys)
        if (std::find(entry.keys.begin(), entry.keys.end(), key) != entry.keys.end()) return entry.kind;
    return std::nullopt;
}

bool has_checkable_signature(std::string_view key) { return signature_rule(key) != SignatureRule::None; }

bool sample_matches_extension(std::string_view key, std::span<const uint8_t> sample) {
    ByteReader r(sample);
    // Every enumerator returns inside the switch; the return after it covers values outside the
    // enumeration.
    switch (signature_rule(key)) {
        case SignatureRule::None:
            return true;
        case SignatureRule::Zip:
            return any_prefix(r, {"PK\3\4"sv, "PK\5\6"sv, "PK\7\x08"sv});
        case SignatureRule::WordDocument:
            return word_document_matches(sample);
        case SignatureRule::Ole:
            return r.matches(0, kOleMagic);
        case SignatureRule::Pdf:
            return r.matches(0, "%PDF-");
        case SignatureRule::Jpeg:
            return r.matches(0, "\xFF\xD8\xFF"sv);
        case SignatureRule::Png:
            return r.matches(0, "\x89PNG\r\n\x1A\n"sv);
        case SignatureRule::Gif:
            return any_prefix(r, {"GIF87a", "GIF89a"});
        case SignatureRule::Bmp:
            return r.matches(0, "BM");
        case SignatureRule::Mz:
            return r.matches(0, "MZ");
        case SignatureRule::Webp:
            // The type tag at offset 8 separates WebP from other RIFF files such as WAV.
            return r.matches(0, "RIFF") && r.matches(8, "WEBP");
    }
    return true;
}

std::optional<std::string_view> content_sample_note(std::span<const uint8_t> sample) {
    ContentStats stats;
    stats.update(sample);
    // An empty sample earns no note. The checks that follow run from narrowest to widest, so an
    // all-zero sample gets the all-zero note, not the repeated-byte one.
    if (stats.total_bytes == 0) return std::nullopt;
    if (stats.all_zero) return kSampleAllZeroNote;
    if (stats.all_ff) return kSampleAllFfNote;
    if (is_degenerate(stats)) return kSampleRepeatedByteNote;
    if (is_mostly_zero(stats)) return kSampleMostlyZeroNote;
    return std::nullopt;
}

bool is_degenerate_sample(std::span<const uint8_t> sample) {
    ContentStats stats;
    stats.update(sample);
    return is_degenerate(stats);
}

void push_unique_note(std::vector<std::string>& notes, std::string_view note) {
    // Compares with every existing note; equal text is skipped.
    if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.emplace_back(note);
}

void mark_degenerate_content(RecoverableFile& file, std::string_view note) {
    // check_content_samples skips Unsupported rows, so it never samples a row marked here again.
    file.quality = RecoveryQuality::Unsupported;
    push_unique_note(file.notes, note);
    // The specific note goes before the general one when both are new.
    push_unique_note(file.notes, kDegenerateContentNote);
}

bool has_readable_data(const RecoverableFile& file) {
    // A zero size means there is nothing to read, even when resident data or runs are present.
    if (file.size == 0) return false;
    // A compression unit alone does not count; a compressed row needs a mapped run to pass here.
    if (file.resident_data || file.raw_offset) return true;
    return std::any_of(file.data_runs.begin(), file.data_runs.end(),
                       [](const DataRun& r) { return r.byte_offset && r.byte_len != 0; });
}

void check_extension_signature(RecoverableFile& file, std::string_view key, std::span<const uint8_t> sample,
                               std::optional<ContentKind> detected) {
    if (!has_checkable_signature(key) || sample_matches_extension(key, sample)) return;
    std::string found = detected ? std::string(enum_name(*detected)) : std::string("unknown content");
    // An Unsupported row stays Unsupported; any other quality drops to OverwrittenRisk.
    if (file.quality != RecoveryQuality::Unsupported) file.quality = RecoveryQuality::OverwrittenRisk;
    push_unique_note(file.notes, "content sample does not match ." + std::string(key) + " signature (" + found +
                                     "); recovered data may belong to another file or be overwritten");
}

std::optional<std::vector<uint8_t>> take_content_sample(const ScanSource& source, const RecoverableFile& file) {
    // Resident data wins over every other source and is copied, up to the sample size, without
    // reading the disk.
    if (file.resident_data) {
        const auto& data = *file.resident_data;
        size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), kContentSampleBytes));
        return std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (file.raw_offset) {
        // Without a raw length, the file size bounds the read. For example, size 10,000 with raw
        // length 4,096 reads 4,096 bytes, and size 100,000 with no raw length reads 32,768.
        uint64_t length = file.raw_length.value_or(file.size);
        if (length == 0) return std::nullopt;
        return read_sample(source, *file.raw_offset, std::min({file.size, length, kContentSampleBytes}));
    }
    // Compressed rows are decoded rather than read, so their data runs are never sampled directly.
    if (file.compression_unit) return compressed_sample(source, file);
    auto run = std::find_if(file.data_runs.begin(), file.data_runs.end(),
                            [](const DataRun& r) { return r.byte_offset && r.byte_len != 0; });
    if (run == file.data_runs.end()) return std::nullopt;
    // Only the first run with an offset and a length is read, so the sample can be short: a
    // 4,096-byte first run of a 100,000-byte file gives 4,096 bytes.
    return read_sample(source, *run->byte_offset, std::min({file.size, run->byte_len, kContentSampleBytes}));
}

void check_content_samples(const ScanSource& source, std::span<RecoverableFile> rows, const StopFlag* stop) {
    size_t samples_taken = 0;
    for (RecoverableFile& row : rows) {
        // Taken before the extension fills in the kind, so that a kind still unknown can be told
        // from one just filled.
        const bool kind_was_absent = !row.content_kind;
        std::optional<std::string> key;
        if (row.extension) {
            key = extension_key(*row.extension);
            if (!row.content_kind) row.content_kind = content_kind_from_extension(*key);
        }
        // A row is sampled when no kind is known yet, when its extension carries a signature to
        // check, or when it has data to read.
        const bool worth_sampling =
            (kind_was_absent && !row.content_kind) || (key && has_checkable_signature(*key)) || has_readable_data(row);
        if (!worth_sampling) continue;
        // samples_taken counts only samples actually taken, so failed reads and skipped rows do
        // not use up the cap.
        if (row.size == 0 || samples_taken >= kMaxContentSamplesPerCall ||
            row.quality == RecoveryQuality::Unsupported || stop_requested(stop))
            continue;

        std::optional<std::vector<uint8_t>> sample = take_content_sample(source, row);
        if (!sample) continue;

        // Computed before the note so that the same note either disables recovery (degenerate) or
        // only raises the risk (such as mostly zero).
        const bool degenerate = is_degenerate_sample(*sample);
        if (auto note = content_sample_note(*sample)) {
            if (degenerate) {
                mark_degenerate_content(row, *note);
            } else {
                if (row.quality != RecoveryQuality::Unsupported) row.quality = RecoveryQuality::OverwrittenRisk;
                push_unique_note(row.notes, *note);
            }
        }
        std::optional<ContentKind> detected = detect_content_kind(*sample);
        // A kind already set by the row or its extension is kept; detection only fills a gap.
        if (!row.content_kind) row.content_kind = detected;
        // Degenerate samples skip the signature check, since the row is already Unsupported.
        if (!degenerate && key) check_extension_signature(row, *key, *sample, detected);
        ++samples_taken;
    }
}

}  // namespace bcx
