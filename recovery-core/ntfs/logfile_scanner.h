// A search of the $LogFile byte stream for FILE record images: the log keeps copies of MFT records
// written while files changed, so it can still describe a file whose record was freed or reused. The
// log's own structure is not interpreted. Fed in pieces of any size; log pages are repaired as they
// complete, and an image that crosses a page boundary is found once both pages are in.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "ntfs/boot_sector.h"
#include "ntfs/candidates.h"
#include "ntfs/record_lookup.h"
#include "records/records.h"

namespace bcx {

inline constexpr uint64_t kLogPageSize = 4096;
inline constexpr size_t kMaxLogFileResults = 512;

class LogFileScanner {
public:
    // `current` is the current MFT's records in ascending number (an image of a file that still
    // exists there under the same name is not reported). All three are borrowed.
    LogFileScanner(const NtfsBootSector& boot, const DirectoryNameMap& directory_names,
                   std::span<const RecordFacts> current, uint64_t record_size);

    // Appends the bytes and searches every page that is now complete.
    void feed_logfile_pages(std::span<const uint8_t> bytes);
    // Searches what is left, as it stands; an image still cut short is not reported.
    void finish_logfile();
    // At a gap in the stream: forgets pending bytes and the window; results stay.
    void reposition(uint64_t position);

    // The position the next fed byte has.
    uint64_t stream_position() const;
    size_t result_count() const { return m_results.size(); }
    std::vector<RecoverableFile> take_results() { return std::move(m_results); }

private:
    void search();
    void consider_image(size_t i);

    const NtfsBootSector& m_boot;
    const DirectoryNameMap& m_directory_names;
    std::span<const RecordFacts> m_current;
    uint64_t m_record_size;

    std::vector<uint8_t> m_pending;
    uint64_t m_pending_offset = 0;
    std::vector<uint8_t> m_window;
    uint64_t m_window_offset = 0;
    size_t m_cursor = 0;
    std::vector<RecoverableFile> m_results;
    std::set<std::tuple<std::string, uint64_t, uint64_t>> m_seen;  // (lower-case name, record, data size)
    std::vector<uint8_t> m_image;
};

}  // namespace bcx
