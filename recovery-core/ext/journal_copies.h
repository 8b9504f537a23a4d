// Older copies of metadata blocks kept in the jbd2 journal of inode 8: inode-table blocks whose
// copies still hold a deleted file's block map, and directory blocks whose copies still hold the
// entries a current kernel wipes on deletion.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "disk/scan_source.h"
#include "ext/block_map.h"
#include "ext/ext_volume.h"
#include "records/stop_flag.h"

namespace bcx {

inline constexpr uint32_t kJournalMagic = 0xC03B3998;
inline constexpr uint64_t kMaxJournalBytes = 64ull * 1024 * 1024;
inline constexpr uint64_t kMaxJournalBlocks = 16384;
inline constexpr size_t kMaxTagsPerDescriptor = 4096;

struct JournalTag {
    uint64_t block = 0;
    bool escaped = false;
    bool operator==(const JournalTag&) const = default;
};

// The tags of one descriptor block, in order.
std::vector<JournalTag> ext_parse_journal_tags(std::span<const uint8_t> descriptor, bool is_64bit, bool csum_v3);

// One logged copy: where it lies in the journal and which transaction logged it. Its bytes are
// read from the journal when first asked for and kept (the journal read is at most 64 MiB).
struct JournalCopy {
    uint64_t journal_index = 0;  // position in the journal's block list
    uint64_t volume_block = 0;   // where that journal block lies on the volume
    uint32_t sequence = 0;       // of the descriptor that logged it
    bool escaped = false;
};

class JournalCopyMap {
public:
    bool built() const { return m_built; }
    bool empty() const { return m_copies.empty(); }
    // Copies of file-system block `block`, newest transaction first (later in the same transaction
    // first).
    const std::vector<JournalCopy>* copies_of(uint64_t block) const;
    // The copy's bytes, one block long, with the journal magic restored when it was escaped.
    Result<std::span<const uint8_t>, CoreError> bytes_of(const ScanSource& source, const ExtSuperblock& sb,
                                                         const JournalCopy& copy);

    // Filled by ext_build_journal_copy_map.
    void mark_built() { m_built = true; }
    void add(uint64_t block, JournalCopy copy) { m_copies[block].push_back(copy); }
    // Orders every block's copies newest first, serial numbers measured from `reference`.
    void order_by_sequence(uint32_t reference);
    // A transaction's place in the journal's order, larger for newer, whatever the wrap of its
    // sequence number; comparable once the copies are ordered.
    uint32_t serial(uint32_t sequence) const { return sequence - m_base; }

private:
    bool m_built = false;
    uint32_t m_base = 0;
    std::unordered_map<uint64_t, std::vector<JournalCopy>> m_copies;
    std::unordered_map<uint64_t, std::vector<uint8_t>> m_bytes;  // by journal index
};

// Said at most once, by the map's building, when the journal could not all be reached: a kernel
// clears a removed file's map, so the journal's copies of its inode may be all that name its blocks.
inline constexpr std::string_view kExtJournalPastEndWarning =
    "The ext journal lies past the volume's end and was not read, so removed files whose block maps only the "
    "journal kept cannot be listed";
inline constexpr std::string_view kExtJournalPartPastEndWarning =
    "The ext journal runs past the volume's end after its first {} blocks and was read only up to there, so removed "
    "files whose block maps only the rest of the journal kept cannot be listed";
inline constexpr std::string_view kExtJournalUnreadableWarning =
    "The ext journal could not be read, so removed files whose block maps only the journal kept cannot be listed: {}";
inline constexpr std::string_view kExtJournalBlocksUnreadableWarning =
    "{} of the ext journal's blocks could not be read, so removed files whose block maps only the journal kept may "
    "not all be listed";

// Reads the journal once and indexes every block it logged. Never fails: whatever cannot be read
// leaves the map with what was gathered. Each unreadable journal block is named in `warnings`, and
// one of the warnings above says what was missed: no block past the volume's end is read, the
// journal is taken to end there. A volume without a journal, or one whose journal is damaged rather
// than out of reach, gets none. Once `stop` (may be null) is set no more of the journal is read.
void ext_build_journal_copy_map(const ScanSource& source, const ExtSuperblock& sb, JournalCopyMap& map,
                                std::vector<std::string>& warnings, const StopFlag* stop = nullptr);

struct JournalInodeCopy {
    ExtInode inode;
    ExtFileRuns file;  // the runs, size and notes of a row made from it
};

// One logged copy of an inode, with the serial of the transaction that logged it.
struct JournalInodeVersion {
    uint32_t serial = 0;
    ExtInode inode;
};

// Hands `visit` each logged copy of inode n that decodes, newest first, until it returns true or
// `stop` (may be null) is set.
void ext_visit_journal_inode_versions(const ScanSource& source, const ExtSuperblock& sb, JournalCopyMap& map,
                                      uint32_t n, std::vector<std::string>& warnings,
                                      const std::function<bool(const JournalInodeVersion&)>& visit,
                                      const StopFlag* stop = nullptr);

// The runs of a copy that is a regular file of some size with a usable map (one whose blocks lie past
// the volume's end from the first on counts: it is the file's, listed without runs); nothing
// otherwise, nor once `stop` (may be null) is set.
std::optional<ExtFileRuns> ext_journal_version_runs(const ScanSource& source, const ExtSuperblock& sb,
                                                    const ExtInode& copy, const StopFlag* stop = nullptr);

// The newest journal copy of inode n that is a regular file of some size with a usable map; nothing
// more is read once `stop` (may be null) is set.
std::optional<JournalInodeCopy> ext_journal_inode_lookup(const ScanSource& source, const ExtSuperblock& sb,
                                                         JournalCopyMap& map, uint32_t n,
                                                         std::vector<std::string>& warnings,
                                                         const StopFlag* stop = nullptr);

}  // namespace bcx
