// The current MFT by record number, for the analyses that run after the metadata scan's first pass
// (USN journal, $LogFile, directory indexes). That pass keeps the facts of every record it parsed and
// whole entries only for some (directories, "$" names, deleted files that later steps change); a
// whole entry that was not kept is read again by number when a row has to be built from it. Records
// the pass did not parse are read directly from the volume. Reads are cached and a record that
// cannot be read is not tried again. Once the scan's stop is set nothing more is read: a record not
// yet read is then answered as not found, which the caller, stopped too, does not show.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "disk/scan_source.h"
#include "ntfs/boot_sector.h"
#include "ntfs/file_record.h"
#include "records/records.h"
#include "records/stop_flag.h"

namespace bcx {

// A kept file name in 8 bytes: facts are kept for every record of the MFT and most keep no name
// (deleted files), so a std::string (32 bytes) in each cost more than the names. The bytes live in one
// allocation led by their length; an empty name allocates nothing.
class KeptName {
public:
    KeptName() noexcept = default;
    KeptName(std::string_view text);
    KeptName(const std::string& text) : KeptName(std::string_view(text)) {}
    KeptName(const char* text) : KeptName(std::string_view(text)) {}
    KeptName(const KeptName& other) : KeptName(other.view()) {}
    KeptName(KeptName&&) noexcept = default;
    KeptName& operator=(const KeptName& other) {
        if (this != &other) *this = KeptName(other);
        return *this;
    }
    KeptName& operator=(KeptName&&) noexcept = default;

    std::string_view view() const noexcept;
    operator std::string_view() const noexcept { return view(); }
    size_t size() const noexcept { return view().size(); }
    bool empty() const noexcept { return !m_bytes; }
    bool operator==(const KeptName& other) const noexcept { return view() == other.view(); }
    friend std::ostream& operator<<(std::ostream& out, const KeptName& name) { return out << name.view(); }

private:
    std::unique_ptr<char[]> m_bytes;  // a uint32_t length, then the bytes; null when empty
};

// What the first pass keeps of every record it parsed.
struct RecordFacts {
    uint64_t record_number = 0;
    uint16_t sequence_number = 0;
    bool in_use = false;
    bool is_directory = false;
    KeptName name;  // the kept file name of a record in use; empty otherwise
    bool operator==(const RecordFacts&) const = default;
};

RecordFacts facts_of(const MftEntry& entry);

// Records re-read together when a row needs a whole entry that was not kept: most journal events of
// one deletion name neighbouring records.
inline constexpr uint64_t kRecordLookupBlock = 16;

// Reads records again by number, a block of neighbours at a time, and decodes one. Holds no state
// shared with anything else, so threads can each use their own on one source.
class RecordRereader {
public:
    RecordRereader(const ScanSource& source, const NtfsBootSector& boot, std::span<const DataRun> mft_runs,
                   const StopFlag* stop = nullptr);
    // Record n decoded from the volume; nothing when it cannot be read, is no FILE record, or would
    // have to be read after the stop. The pointer lives until the next call.
    const MftEntry* read(uint64_t n);
    uint64_t volume_reads() const { return m_reads; }

private:
    const ScanSource& m_source;
    const NtfsBootSector& m_boot;
    std::span<const DataRun> m_mft_runs;
    const StopFlag* m_stop;
    uint64_t m_record_size = 0;
    // The last block of records read, raw; the entry most recently decoded from it.
    std::vector<uint8_t> m_block;
    uint64_t m_block_first = 0;
    uint64_t m_block_count = 0;
    std::vector<uint8_t> m_record;  // parsing repairs bytes in place: the record is parsed in a copy
    std::optional<MftEntry> m_again;
    uint64_t m_reads = 0;
};

class RecordLookup {
public:
    // `facts` and `whole` in ascending record number; both are borrowed for the lookup's life. `stop`
    // may be null.
    RecordLookup(const ScanSource& source, const NtfsBootSector& boot, std::span<const DataRun> mft_runs,
                 std::span<const RecordFacts> facts, std::span<const MftEntry> whole, const StopFlag* stop = nullptr);

    // The first pass's facts of record n; nothing when it did not parse n.
    const RecordFacts* current(uint64_t n) const;

    struct Found {
        RecordFacts facts;
        bool read_directly = false;  // the first pass did not parse it: read here by its number
    };
    // The current record, else one read directly (cached); nothing when it cannot be read or is no
    // FILE record.
    std::optional<Found> find(uint64_t n);

    // The whole entry of a record that find() gave: kept by the first pass, else read again.
    // Nothing when the read fails. The pointer lives until the next call.
    const MftEntry* entry(uint64_t n);

    // Whether entry(n) would read n again from the volume: the first pass parsed it but kept only
    // its facts. Such reads can be made elsewhere, in record order, with a RecordRereader.
    bool reads_again(uint64_t n) const { return current(n) && !kept_whole(n); }

    // What entry(n) gives without reading: a whole entry kept by the first pass or one find() read
    // directly. Changes nothing, so threads can ask at once while no one calls find() or entry().
    const MftEntry* held(uint64_t n) const;

    uint64_t volume_reads() const { return m_reads + m_again.volume_reads(); }
    std::span<const DataRun> mft_runs() const { return m_mft_runs; }

private:
    const MftEntry* kept_whole(uint64_t n) const;

    const ScanSource& m_source;
    const NtfsBootSector& m_boot;
    std::span<const DataRun> m_mft_runs;
    std::span<const RecordFacts> m_facts;
    std::span<const MftEntry> m_whole;
    const StopFlag* m_stop;
    uint64_t m_record_size = 0;

    std::unordered_map<uint64_t, MftEntry> m_direct;  // records the first pass did not parse
    std::unordered_set<uint64_t> m_unreadable;
    RecordRereader m_again;
    uint64_t m_reads = 0;
};

}  // namespace bcx
