/*
 * Scans the $LogFile stream for FILE record images and turns those describing files no longer in
 * the current MFT into recovery candidates. Bytes gather in m_pending until a page boundary is
 * reached and then move into m_window; whole RCRD pages are repaired on the way. search walks the
 * window for the magic and hands each fully arrived image to consider_image. m_pending_offset and
 * m_window_offset hold the stream position of the first byte of each buffer, so reposition resets
 * both, and all work stops once kMaxLogFileResults are held.
 */
#include "ntfs/logfile_scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ntfs/file_record.h"
#include "ntfs/fixup.h"
#include "ntfs/names.h"
#include "records/byte_reader.h"
#include "records/field_reader.h"

namespace bcx {

namespace {

constexpr size_t kMagicLength = 4;

// Where "FILE" next starts in [from, end) of the bytes, or end.
size_t find_file_magic(const std::vector<uint8_t>& bytes, size_t from) {
    const size_t n = bytes.size();
    const uint8_t* data = bytes.data();
    while (from + kMagicLength <= n) {
        // Only starts where all four magic bytes fit are searched: with n = 10 and from = 0,
        // memchr looks at positions 0 to 6.
        const void* hit = std::memchr(data + from, 'F', n - kMagicLength + 1 - from);
        if (!hit) return n;
        const size_t i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
        if (std::memcmp(data + i, "FILE", kMagicLength) == 0) return i;
        from = i + 1;
    }
    return n;
}

}  // namespace

LogFileScanner::LogFileScanner(const NtfsBootSector& boot, const DirectoryNameMap& directory_names,
                               std::span<const RecordFacts> current, uint64_t record_size)
    : m_boot(boot), m_directory_names(directory_names), m_current(current), m_record_size(record_size) {}

uint64_t LogFileScanner::stream_position() const { return saturating_add(m_pending_offset, m_pending.size()); }

void LogFileScanner::reposition(uint64_t position) {
    m_pending.clear();
    m_window.clear();
    m_cursor = 0;
    m_pending_offset = position;
    m_window_offset = position;
}

void LogFileScanner::feed_logfile_pages(std::span<const uint8_t> bytes) {
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    size_t taken = 0;
    while (m_results.size() < kMaxLogFileResults) {
        const size_t available = m_pending.size() - taken;
        // r is how far the next pending byte lies into its page. After reposition(5000) it is 904,
        // so the first piece taken is the 3192-byte tail up to 8192, and later pieces are whole
        // 4096-byte pages.
        const uint64_t r = m_pending_offset % kLogPageSize;
        const size_t want = static_cast<size_t>(kLogPageSize - r);
        if (available < want) break;
        const size_t at = m_window.size();
        m_window.insert(m_window.end(), m_pending.begin() + static_cast<std::ptrdiff_t>(taken),
                        m_pending.begin() + static_cast<std::ptrdiff_t>(taken + want));
        // Only a whole page has an update sequence; the tail of a page met mid-way is taken as it is.
        if (r == 0 && std::memcmp(m_window.data() + at, "RCRD", kMagicLength) == 0)
            (void)apply_fixup_up_to_mismatch(std::span<uint8_t>(m_window).subspan(at, want));
        taken += want;
        m_pending_offset = saturating_add(m_pending_offset, want);
        search();
    }
    // Bytes that do not yet make up a page, or that are left over when the result limit stopped
    // the loop, stay pending for the next call.
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(taken));
}

void LogFileScanner::finish_logfile() {
    if (m_results.size() >= kMaxLogFileResults || m_pending.empty()) return;
    m_window.insert(m_window.end(), m_pending.begin(), m_pending.end());
    m_pending_offset = saturating_add(m_pending_offset, m_pending.size());
    m_pending.clear();
    search();
}

void LogFileScanner::search() {
    const size_t n = m_window.size();
    while (m_results.size() < kMaxLogFileResults) {
        const size_t i = m_cursor + kMagicLength <= n ? find_file_magic(m_window, m_cursor) : n;
        if (i == n) {
            // Keep the last three bytes: "FILE" may begin there.
            m_cursor = std::max(m_cursor, n >= 3 ? n - 3 : size_t{0});
            break;
        }
        // An image whose m_record_size bytes are not all in the window waits; the cursor stays on
        // it so the trim below keeps it at the front.
        if (m_record_size > n - i) {
            m_cursor = i;  // the rest of the image has not arrived yet
            break;
        }
        m_cursor = i + kMagicLength;
        consider_image(i);
    }
    // Everything before the cursor has been searched and is dropped, and the window offset moves
    // with it so that m_window[0] keeps its stream position.
    m_window.erase(m_window.begin(), m_window.begin() + static_cast<std::ptrdiff_t>(std::min(m_cursor, n)));
    m_window_offset = saturating_add(m_window_offset, std::min(m_cursor, n));
    m_cursor = 0;
}

void LogFileScanner::consider_image(size_t i) {
    const uint64_t s = m_record_size;
    FieldReader f(ByteReader(std::span<const uint8_t>(m_window).subspan(i, static_cast<size_t>(s))));
    const uint64_t array_offset = f.le16(4, "update sequence array offset");
    const uint64_t array_count = f.le16(6, "update sequence count");
    const uint8_t attribute_low = f.u8(20, "first attribute offset");
    const uint64_t first_attribute = f.le16(20, "first attribute offset");
    // The low byte alone decides whether the first attribute offset is 8-byte aligned; an image
    // failing any of these header checks is skipped.
    if (!f.ok() || s < 48 || array_offset < 8 || array_count < 2 || (attribute_low & 7) != 0 || first_attribute < 40 ||
        array_offset + 2 * array_count > s || first_attribute + 16 > s)
        return;

    // The image is copied out so that repairing it does not change window bytes that later
    // searches and overlapping images still read.
    m_image.assign(m_window.begin() + static_cast<std::ptrdiff_t>(i),
                   m_window.begin() + static_cast<std::ptrdiff_t>(i + s));
    const uint64_t record_number = FieldReader(ByteReader(m_image)).le32(44, "record number");
    (void)apply_fixup_up_to_mismatch(m_image);
    auto decoded = decode_attributes(m_image, record_number, m_boot.bytes_per_sector, m_boot.sectors_per_cluster);
    if (!decoded.ok() || !decoded.value()) return;
    MftEntry& e = *decoded.value();
    if (e.is_directory || !e.file_name) return;

    // This binary search needs m_current sorted by record number; the name comparison ignores
    // ASCII case.
    const auto current = std::lower_bound(m_current.begin(), m_current.end(), record_number,
                                          [](const RecordFacts& c, uint64_t v) { return c.record_number < v; });
    if (current != m_current.end() && current->record_number == record_number && current->in_use &&
        current->name.size() == e.file_name->name.size() && ascii_iequals(current->name, e.file_name->name))
        return;  // the file still exists
    // The same image logged again, even at another offset, has the same name, record and data
    // size, so it is reported only once.
    if (!m_seen.emplace(ascii_lower(e.file_name->name), record_number, e.data_size).second) return;

    // Two images at one in-page offset in different pages are different images: the id takes the
    // stream offset, the note the in-page offset.
    const uint64_t stream_offset = saturating_add(m_window_offset, i);
    e.in_use = false;
    auto row = build_ntfs_candidate(std::move(e), m_boot, m_directory_names, DiscoverySource::NtfsLogFile,
                                    stream_offset % kLogPageSize, std::nullopt);
    if (!row) return;
    row->id = fmt::format("ntfs-logfile-{}-{}", record_number, stream_offset);
    m_results.push_back(std::move(*row));
}

}  // namespace bcx
