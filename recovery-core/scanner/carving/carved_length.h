// How long the file that starts at a signature hit is: from the format's own structures where it
// can be told, from a footer where it cannot. Reads go through read_at and are bounded by the
// caller's limit; a read error simply means "not found", and the caller falls back to the row's
// maximum size. Once the scan's stop flag (when one is given) is set, no more reads are made and what
// is answered tells nothing: the scan drops it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "disk/scan_source.h"
#include "records/stop_flag.h"
#include "scanner/carving/signatures.h"

namespace bcx {

inline constexpr uint64_t kCarvePieceBytes = 4ull * 1024 * 1024;
// Enough to hold an end-of-central-directory record with the longest possible comment.
inline constexpr uint64_t kZipTailWindowBytes = 67'584;

// A read-through window over the bytes after one file start, for walks that read small pieces.
class CarveReadCache {
public:
    CarveReadCache(const ScanSource& source, uint64_t file_start, uint64_t limit, const StopFlag* stop = nullptr)
        : m_source(source), m_file_start(file_start), m_limit(limit), m_stop(stop) {}
    // Fills `out` from `offset` bytes after the file start; false past the limit or when a byte of it
    // cannot be read.
    bool cached_volume_read(uint64_t offset, std::span<uint8_t> out);

private:
    const ScanSource& m_source;
    uint64_t m_file_start;
    uint64_t m_limit;
    const StopFlag* m_stop;
    std::vector<uint8_t> m_window;
    uint64_t m_window_offset = 0;
    std::optional<uint64_t> m_unreadable_at;  // the first byte (from the file start) a read could not read
};

// The bytes after a file start as a walk needs them: the bytes in memory first, then the volume in
// pieces; nothing at or past `limit` (bytes from the file start) is ever handed out.
class FileBytes {
public:
    FileBytes(const ScanSource& source, uint64_t file_start, std::span<const uint8_t> in_memory, uint64_t limit,
              const StopFlag* stop = nullptr)
        : m_source(source), m_file_start(file_start), m_memory(in_memory.first(std::min<uint64_t>(in_memory.size(), limit))),
          m_limit(limit), m_stop(stop) {}
    // The bytes at hand from `offset` on, at least `need` of them; empty when fewer than `need` lie
    // below the limit or can be read.
    std::span<const uint8_t> at(uint64_t offset, size_t need);
    uint64_t limit() const { return m_limit; }

private:
    const ScanSource& m_source;
    uint64_t m_file_start;
    std::span<const uint8_t> m_memory;
    uint64_t m_limit;
    const StopFlag* m_stop;
    std::vector<uint8_t> m_piece;
    uint64_t m_piece_offset = 0;
    // The first byte (from the file start) a read could not read: nothing from it on is asked for
    // again, and the bytes before it are served from a read cut short there.
    std::optional<uint64_t> m_unreadable_at;
};

// What the row's rule tells about the file at a hit.
struct CarvedExtent {
    std::optional<uint64_t> length;  // nothing: the rule cannot tell, the caller takes the row's maximum
    // The bytes from the start shown to be this file's own even without a length (the MPEG frames
    // walked before the limit or the walk's bound); the length itself when one was found.
    uint64_t claimed = 0;
    // The format's own structure was followed up to the limit without reaching its end, so a
    // footer search could only find a false end (a thumbnail's inside a JPEG's metadata).
    bool ran_past = false;
    // The rule's reading stopped at bytes it could not read, this many bytes from the start; it knows
    // nothing of the bytes from there on. Only the ZIP end search sets it.
    std::optional<uint64_t> unreadable_at;
};

// The length of the file at `file_start` (data: the bytes in memory from there; limit: the bytes from
// the file start that may belong to it), or nothing when the row's rule cannot tell.
std::optional<uint64_t> carved_length(const ScanSource& source, uint64_t file_start, std::span<const uint8_t> data,
                                      const FileSignature& row, uint64_t limit);

// The offset of `pattern` relative to `start`, searching at most `limit` bytes, read 4 MiB at a time.
std::optional<uint64_t> find_footer(const ScanSource& source, uint64_t start, uint64_t limit,
                                    std::span<const uint8_t> pattern, const StopFlag* stop = nullptr);

// The end of the first complete end-of-central-directory record (with its comment) inside the buffer.
std::optional<uint64_t> zip_end_in_buffer(std::span<const uint8_t> buf);
std::optional<uint64_t> seven_zip_carved_length(std::span<const uint8_t> data);
std::optional<uint64_t> id3_carved_length(std::span<const uint8_t> data);

// The ZIP rule for every ZIP hit of one free run from one reading of it. A deleted archive holds a
// local header per entry, and the literal rule streams the volume from each one to the same end
// record; this index reads the run once, keeps where each end record sits and ends, and replays
// the literal rule's windows over that list, so every answer equals the literal one.
class ZipEndIndex {
public:
    // `from`: the first hit served; `run_end`: the end of the free run (no read goes past it).
    ZipEndIndex(const ScanSource& source, uint64_t from, uint64_t run_end, const StopFlag* stop = nullptr)
        : m_source(source), m_from(from), m_run_end(run_end), m_stop(stop), m_scanned_to(from) {}

    // The literal ZIP rule's answer for a hit at `file_start` whose bytes in memory number `in_memory`.
    // Outer nothing: this index cannot tell (a hit before `from`, past the run, a read error in the
    // way, or the stop), and the caller runs the literal rule.
    std::optional<std::optional<uint64_t>> length_for(uint64_t file_start, uint64_t in_memory, uint64_t limit);

    uint64_t bytes_read() const { return m_bytes_read; }

private:
    struct EndRecord {
        uint64_t offset;  // of the signature
        uint64_t end;     // after the comment
    };
    // Makes every record whose 22 fixed bytes end at or before `to` known; false on a read error.
    bool scan_to(uint64_t to);
    // The first known record at or after `lo` that ends at or before `hi`.
    std::optional<uint64_t> first_complete(uint64_t lo, uint64_t hi) const;

    const ScanSource& m_source;
    uint64_t m_from;
    uint64_t m_run_end;
    const StopFlag* m_stop;
    uint64_t m_scanned_to;  // every record whose fixed part ends at or before this is in m_records
    std::vector<uint8_t> m_carry;  // the bytes before m_scanned_to that may start an unfinished record
    std::unique_ptr<uint8_t[]> m_piece;  // the carry and one piece
    std::vector<EndRecord> m_records;
    bool m_broken = false;
    uint64_t m_bytes_read = 0;
};

// carved_length, with ZIP hits answered through the run's index when one is given.
std::optional<uint64_t> carved_length(const ScanSource& source, uint64_t file_start, std::span<const uint8_t> data,
                                      const FileSignature& row, uint64_t limit, ZipEndIndex* zip_index);
// carved_length with what the walks learnt on the way.
CarvedExtent carved_extent(const ScanSource& source, uint64_t file_start, std::span<const uint8_t> data,
                           const FileSignature& row, uint64_t limit, ZipEndIndex* zip_index = nullptr,
                           const StopFlag* stop = nullptr);

// MPEG audio frames walked from `from` (bytes after the file start): each header valid and of the
// first frame's version and layer. `ended`: a readable header that is no such frame ends the chain
// at `end`; otherwise the walk stopped at the limit of `bytes`, at `max_end` or after its frame budget.
struct Mp3Chain {
    uint64_t end = 0;
    uint64_t frames = 0;
    bool ended = false;
    // Up to where the bytes are known to be the chain's: `end`, or as far as a valid frame that
    // runs past the limit or `max_end` may be read.
    uint64_t reach = 0;
};
Mp3Chain walk_mp3_frames(FileBytes& bytes, uint64_t from, uint64_t max_end);

// A PDF whose "%%EOF" ends at `length`, with the CR LF, LF or CR that follows it below the limit.
uint64_t with_pdf_line_end(FileBytes& bytes, uint64_t length);

// How a JPEG's marker walk ended: at its EOI (`length`), at the limit, or on bytes that are no JPEG.
struct JpegWalk {
    enum class End { Found, RanPast, Broken } end = End::Broken;
    uint64_t length = 0;
};
JpegWalk walk_jpeg_markers(FileBytes& bytes);

}  // namespace bcx
