/*
 * Extracts embedded pictures from Explorer thumbcache files in each user profile on a mounted
 * volume. scan_thumbnail_cache walks Users/<profile>/AppData/Local/Microsoft/Windows/Explorer
 * through case-insensitive child lookups, and reads only thumbcache_*.db files that resolve inside
 * the volume. scan_cache_file searches each file for "CMMM" record markers through CacheFile,
 * checks the record's size field and loads the record. The first JPEG, PNG or BMP signature in the
 * record supplies the bytes to its end as resident data. All three loops share the 256-row cap,
 * and picture numbering restarts for each cache file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "records/byte_reader.h"
#include "records/field_reader.h"
#include "windows_sources/fnv1a.h"
#include "windows_sources/system_copies.h"
#include "windows_sources/volume_files.h"

namespace bcx {
namespace {

// Records declaring fewer bytes than this are treated as false markers.
constexpr uint64_t kMinRecordBytes = 24;
// A record larger than this is not trusted: its bytes would travel in the report as resident data.
constexpr uint64_t kMaxRecordBytes = 64u << 20;
// Pictures with fewer bytes than this from signature to record end are dropped.
constexpr uint64_t kMinPictureBytes = 2048;
// Bytes read per search step, which bounds memory while hunting for markers.
constexpr size_t kSearchPieceBytes = 1u << 20;
constexpr std::string_view kRecordMagic = "CMMM";

// Owns one read-only descriptor and cannot be copied. Anything that is not a regular file is
// closed at once, so ok() is false for it. O_NONBLOCK keeps the open of a FIFO from waiting for a
// writer.
class CacheFile {
public:
    explicit CacheFile(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        struct stat st {};
        if (m_fd >= 0 && fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode)) m_size = static_cast<uint64_t>(st.st_size);
        else close_fd();
    }
    ~CacheFile() { close_fd(); }
    CacheFile(const CacheFile&) = delete;
    CacheFile& operator=(const CacheFile&) = delete;

    bool ok() const { return m_fd >= 0; }
    uint64_t size() const { return m_size; }

    // Repeats pread until all `length` bytes arrive. End of file (0) or an error gives false, with
    // `into` already resized.
    bool read(uint64_t offset, size_t length, std::vector<uint8_t>& into) const {
        into.resize(length);
        size_t done = 0;
        while (done < length) {
            const ssize_t n = ::pread(m_fd, into.data() + done, length - done, static_cast<off_t>(offset + done));
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The first "CMMM" at or after `from`, read a piece at a time.
    std::optional<uint64_t> find_record(uint64_t from) const {
        std::vector<uint8_t> piece;
        while (from + kRecordMagic.size() <= m_size) {
            const size_t length = static_cast<size_t>(std::min<uint64_t>(kSearchPieceBytes, m_size - from));
            if (!read(from, length, piece)) return std::nullopt;
            const auto it = std::search(piece.begin(), piece.end(), kRecordMagic.begin(), kRecordMagic.end());
            if (it != piece.end()) return from + static_cast<uint64_t>(it - piece.begin());
            // The piece just searched reached the end of the file, so there is no marker.
            if (from + length >= m_size) return std::nullopt;
            // Steps back 3 bytes so that a marker straddling two pieces is still found. With 1 MiB
            // pieces, the next search starts 1,048,573 bytes later. It always advances, because a
            // piece holds at least 4 bytes.
            from += length - (kRecordMagic.size() - 1);  // a magic split between two pieces
        }
        return std::nullopt;
    }

private:
    void close_fd() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    int m_fd = -1;
    uint64_t m_size = 0;
};

// The extension of a picture starting at `j` of the record, tested in the order JPEG, PNG, BMP.
std::optional<std::string_view> picture_at(const ByteReader& record, size_t j) {
    // A BMP counts only if its declared size is at least 65 and fits in the bytes left from `j`.
    static constexpr uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF};
    static constexpr uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (record.matches(j, kJpeg)) return "jpg";
    if (record.matches(j, kPng)) return "png";
    if (record.matches(j, "BM")) {
        const auto declared = record.le32(j + 2);  // the bitmap's own file size
        if (declared.ok() && *declared >= 65 && *declared <= record.size() - j) return "bmp";
    }
    return std::nullopt;
}

// The name test ignores case, so "THUMBCACHE_IDX.DB" passes and "thumbcache.db" fails for lack of
// the underscore.
bool is_cache_file_name(std::string_view name) {
    const std::string lower = ascii_lower(name);
    return lower.size() >= 11 && lower.starts_with("thumbcache_") && lower.ends_with(".db");
}

// The id pairs the cache path hash with the record offset, so each record gets its own id. The
// path uses "cache#offset". The picture span runs to the record end, so the size counts any bytes
// after the image.
RecoverableFile thumbnail_row(const std::string& cache_path, uint64_t record_offset, unsigned number,
                              std::string_view extension, std::span<const uint8_t> picture) {
    RecoverableFile row;
    row.id = fmt::format("thumb-{}-{}", fnv1a_path_hash(cache_path), record_offset);
    row.name = fmt::format("thumbnail_{:04}.{}", number, extension);
    row.path = fmt::format("{}#{}", cache_path, record_offset);
    row.extension = std::string(extension);
    row.content_kind = ContentKind::Image;
    row.resident_data = std::vector<uint8_t>(picture.begin(), picture.end());
    row.size = picture.size();
    row.state = FileState::Unknown;
    row.quality = RecoveryQuality::Partial;
    row.source = DiscoverySource::AppArtifact;
    row.notes = {
        "Extracted from the Explorer thumbnail cache; a preview version may survive even if the original image was "
        "overwritten"};
    return row;
}

void scan_cache_file(const std::string& path, std::vector<RecoverableFile>& out) {
    const CacheFile file(path);
    if (!file.ok()) return;
    unsigned number = 0;
    uint64_t search_from = 0;
    std::vector<uint8_t> header, record;
    // At least 8 bytes must remain to hold a marker and its size field.
    while (search_from + 8 <= file.size() && out.size() < kMaxThumbnailResults) {
        const auto p = file.find_record(search_from);
        // No further marker, or an unreadable header, ends the scan of this file.
        if (!p || *p + 8 > file.size() || !file.read(*p, 8, header)) return;
        FieldReader f{ByteReader(header, *p)};
        // The size counts the whole record including its 8-byte header. A 3000-byte record with a
        // picture at 8 therefore yields 2992 bytes.
        const uint64_t size = f.le32(4, "record size");
        if (size < kMinRecordBytes || size > kMaxRecordBytes || *p + size > file.size()) {
            // Resumes just past this marker, so a fake marker does not hide a real record that
            // follows it.
            search_from = *p + 4;
            continue;
        }
        // Resumes after the record, so markers inside its body are not taken as new records.
        search_from = *p + size;
        if (!file.read(*p, static_cast<size_t>(size), record)) return;
        const ByteReader r(record, *p);
        // Only the first signature in a record counts, even when it is too short to keep. For
        // example, a 2000-byte record with a JPEG at 8 leaves 1992 bytes and gives no row.
        for (size_t j = 8; j + 9 <= size; ++j) {
            const auto extension = picture_at(r, j);
            if (!extension) continue;
            if (size - j >= kMinPictureBytes)
                out.push_back(thumbnail_row(path, *p, ++number, *extension, std::span(record).subspan(j)));
            break;
        }
    }
}

}  // namespace

std::vector<RecoverableFile> scan_thumbnail_cache(const VolumeInfo& volume) {
    std::vector<RecoverableFile> out;
    const auto files = VolumeFiles::open(volume.mount_point);
    if (!files) return out;
    const auto users = files->child(files->root(), "Users");
    // A Users folder that resolves outside the volume is ignored.
    if (!users || !files->inside(*users)) return out;
    const auto profiles = files->list(*users);
    if (!profiles) return out;
    for (const auto& profile : *profiles) {
        if (out.size() >= kMaxThumbnailResults) break;
        std::string dir = profile.path;
        bool found = true;
        for (std::string_view c : {"AppData", "Local", "Microsoft", "Windows", "Explorer"}) {
            auto next = files->child(dir, c);
            if (!next) {
                found = false;
                break;
            }
            dir = std::move(*next);
        }
        // inside(dir) rejects a profile whose path leads off the volume through a link at any
        // step.
        if (!found || !files->inside(dir)) continue;
        const auto entries = files->list(dir);
        if (!entries) continue;
        for (const auto& entry : *entries) {
            if (out.size() >= kMaxThumbnailResults) break;
            // A cache file that is a link to a file outside the volume is skipped before it is
            // opened.
            if (!is_cache_file_name(entry.name) || !files->inside(entry.path)) continue;
            scan_cache_file(entry.path, out);
        }
    }
    return out;
}

}  // namespace bcx
