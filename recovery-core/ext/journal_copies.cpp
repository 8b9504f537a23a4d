/*
 * Reads the ext journal held by inode 8 and indexes, for each volume block it logged, the journal
 * blocks that hold copies of it, then answers lookups of an inode's logged versions.
 * ext_build_journal_copy_map follows the journal's block map, checks the journal superblock, walks
 * descriptor blocks tag by tag, and finally orders each block's copies newest first by transaction
 * sequence. ext_visit_journal_inode_versions must run after that build: it finds the inode table
 * block for inode n, reads each copy through the per-journal-index byte cache, decodes the inode
 * at its offset and passes versions to a visitor until it asks to stop.
 */
#include "ext/journal_copies.h"

#include <algorithm>

#include <fmt/format.h>

#include "records/field_reader.h"

namespace bcx {

namespace {

constexpr uint32_t kDescriptorBlock = 1;
constexpr uint32_t kSuperblockV1 = 3;
constexpr uint32_t kSuperblockV2 = 4;
constexpr uint32_t kIncompat64Bit = 0x2;
constexpr uint32_t kIncompatCsumV3 = 0x10;
constexpr uint8_t kTagEscaped = 0x1;
constexpr uint8_t kTagSameUuid = 0x2;
constexpr uint8_t kTagLast = 0x8;
constexpr size_t kUuidBytes = 16;

struct JournalHeader {
    bool valid = false;
    bool is_64bit = false;
    bool csum_v3 = false;
    uint32_t sequence = 0;
};

std::string io_text(const CoreError& e) { return core_error_display(e); }

}  // namespace

// Tags start after the 12-byte block header and take 16 bytes with checksum v3, 12 with 64-bit,
// else 8; a tag lacking the same-UUID flag is followed by a 16-byte UUID. For 8-byte tags, a first
// tag without that flag moves the offset from 12 to 36. The list ends at the last-tag flag, the
// per-descriptor cap or the block's end.
std::vector<JournalTag> ext_parse_journal_tags(std::span<const uint8_t> descriptor, bool is_64bit, bool csum_v3) {
    const size_t tag_size = csum_v3 ? 16 : (is_64bit ? 12 : 8);
    std::vector<JournalTag> tags;
    size_t offset = 12;
    while (tags.size() < kMaxTagsPerDescriptor && offset + tag_size <= descriptor.size()) {
        FieldReader f{ByteReader(descriptor.subspan(offset, tag_size))};
        JournalTag tag;
        tag.block = f.be32(0, "tag block low");
        // The high half of the block number is read only under the 64-bit feature.
        if (is_64bit) tag.block |= uint64_t{f.be32(8, "tag block high")} << 32;
        const uint8_t flags = f.u8(7, "tag flags");
        // A field that cannot be read ends the list, keeping the tags parsed so far.
        if (!f.ok()) break;
        tag.escaped = (flags & kTagEscaped) != 0;
        tags.push_back(tag);
        if (flags & kTagLast) break;
        offset += tag_size;
        if (!(flags & kTagSameUuid)) offset += kUuidBytes;
    }
    return tags;
}

const std::vector<JournalCopy>* JournalCopyMap::copies_of(uint64_t block) const {
    auto it = m_copies.find(block);
    return it == m_copies.end() ? nullptr : &it->second;
}

// Each journal block is read once and cached by its journal index, so later visits of the same
// copy cost no read.
Result<std::span<const uint8_t>, CoreError> JournalCopyMap::bytes_of(const ScanSource& source, const ExtSuperblock& sb,
                                                                     const JournalCopy& copy) {
    auto it = m_bytes.find(copy.journal_index);
    if (it == m_bytes.end()) {
        std::vector<uint8_t> bytes(static_cast<size_t>(sb.block_size));
        BCX_TRY_VOID(read_at(source, saturating_mul(copy.volume_block, sb.block_size), bytes));
        // An escaped copy had its first four bytes replaced when it was logged; they are restored
        // here before the bytes are cached.
        if (copy.escaped && bytes.size() >= 4) {
            bytes[0] = 0xC0, bytes[1] = 0x3B, bytes[2] = 0x39, bytes[3] = 0x98;
        }
        it = m_bytes.emplace(copy.journal_index, std::move(bytes)).first;
    }
    return std::span<const uint8_t>(it->second);
}

// Copies are sorted newest first; equal sequences fall back to the higher journal index, the copy
// written later.
void JournalCopyMap::order_by_sequence(uint32_t reference) {
    // Sequence numbers wrap; measured from half the number space below the journal's own
    // sequence, every transaction still in the journal compares in the order it was written.
    m_base = reference - 0x80000000u;
    // Example: reference 10 gives base 0x8000000A; sequence 8 maps to 0x7FFFFFFE and sequence 5 to
    // 0x7FFFFFFB, so 8 sorts before 5, even when the numbers have wrapped past zero.
    const uint32_t base = m_base;
    for (auto& [block, copies] : m_copies) {
        std::stable_sort(copies.begin(), copies.end(), [base](const JournalCopy& a, const JournalCopy& b) {
            const uint32_t ka = a.sequence - base;
            const uint32_t kb = b.sequence - base;
            if (ka != kb) return ka > kb;
            return a.journal_index > b.journal_index;
        });
    }
}

void ext_build_journal_copy_map(const ScanSource& source, const ExtSuperblock& sb, JournalCopyMap& map,
                                std::vector<std::string>& warnings, const StopFlag* stop) {
    // The map counts as built even when an early return below leaves it empty.
    map.mark_built();
    if (sb.block_size == 0) return;
    // Only a failed read, the device's or a damaged image file's, keeps a journal out of reach; a
    // damaged journal (no usable map, a bad magic) was never there to read.
    const auto unreadable = [&](const CoreError& e) {
        if (e.is_io()) warnings.push_back(fmt::format(fmt::runtime(kExtJournalUnreadableWarning), io_text(e)));
    };
    auto journal = ext_read_inode(source, sb, 8);
    if (!journal.ok()) {
        // Without the feature inode 8 holds no journal to miss.
        if (sb.has_journal) unreadable(journal.error());
        return;
    }
    // A journal inode that is no regular file or is empty yields no copies and no warning.
    if (!journal->is_regular() || journal->size == 0) return;
    auto journal_map = ext_inode_map(source, sb.block_size, ext_end_block(source, sb), *journal, stop);
    if (!journal_map.ok()) return unreadable(journal_map.error());

    // The journal is capped three ways; with 4096-byte blocks and a 128 MiB inode it is 32768
    // blocks unless a cap is lower.
    const uint64_t count = std::min({kMaxJournalBytes / sb.block_size, journal->size / sb.block_size, kMaxJournalBlocks});
    // Journal block i is the inode's file block i: the list ends at a hole, past which no index
    // would name the block it counts.
    std::vector<uint64_t> blocks;
    for (const BlockRun& run : journal_map->runs) {
        // A run whose logical start is not the next journal index marks a hole, so the list stops
        // there.
        if (run.logical != blocks.size()) break;
        for (uint64_t i = 0; i < run.count && blocks.size() < count; ++i) blocks.push_back(run.start + i);
        if (blocks.size() >= count) break;
    }
    // The map stops at the volume's end, so the journal is taken to end there, its blocks beyond unread.
    const std::optional<ExtMapCut>& cut = journal_map->end;
    // Only a cut landing exactly where the list stopped short of the inode's size counts as the
    // volume's end.
    const bool past_end = cut && cut->why == ExtMapEnd::PastVolume && cut->at == blocks.size() && blocks.size() < count;
    if (blocks.empty()) {
        if (past_end) warnings.emplace_back(kExtJournalPastEndWarning);
        return;
    }

    std::vector<uint8_t> bytes(static_cast<size_t>(sb.block_size));
    // Journal block 0 is the journal's superblock, giving its sequence and features.
    if (auto read = read_at(source, saturating_mul(blocks[0], sb.block_size), bytes); !read.ok())
        return unreadable(read.error());
    JournalHeader header;
    {
        FieldReader f{ByteReader(bytes)};
        const uint32_t magic = f.be32(0, "journal magic");
        const uint32_t type = f.be32(4, "journal block type");
        const uint32_t block_size = f.be32(12, "journal block size");
        header.sequence = f.be32(24, "journal sequence");
        const uint32_t incompat = f.be32(0x28, "journal incompatible features");
        // A bad magic, type or block size means no usable journal; it returns without a warning.
        if (!f.ok() || magic != kJournalMagic || (type != kSuperblockV1 && type != kSuperblockV2) ||
            block_size != sb.block_size)
            return;
        header.is_64bit = (incompat & kIncompat64Bit) != 0;
        header.csum_v3 = (incompat & kIncompatCsumV3) != 0;
    }

    uint64_t unread = 0;
    uint64_t i = 1;
    // Here i is the journal index; each tag of a descriptor takes the next block as its data copy.
    // A descriptor at 1 with two tags logs copies at 2 and 3, and the walk resumes at 4; commit
    // and other blocks are skipped one at a time.
    while (i < blocks.size()) {
        if (stop_requested(stop)) break;
        if (auto read = read_at(source, saturating_mul(blocks[i], sb.block_size), bytes); !read.ok()) {
            warnings.push_back("ext journal block " + std::to_string(i) + " could not be read and was skipped: " +
                               io_text(read.error()));
            ++unread;
            ++i;
            continue;
        }
        FieldReader f{ByteReader(bytes)};
        const uint32_t magic = f.be32(0, "journal block magic");
        const uint32_t type = f.be32(4, "journal block type");
        const uint32_t sequence = f.be32(8, "journal block sequence");
        if (!f.ok() || magic != kJournalMagic || type != kDescriptorBlock) {
            ++i;
            continue;
        }
        bool tags_past_end = false;
        for (const JournalTag& tag : ext_parse_journal_tags(bytes, header.is_64bit, header.csum_v3)) {
            ++i;
            // A tag whose data block lies beyond the list ends the whole walk.
            if (i >= blocks.size()) {
                tags_past_end = true;
                break;
            }
            map.add(tag.block, JournalCopy{i, blocks[i], sequence, tag.escaped});
        }
        if (tags_past_end) break;
        ++i;
    }
    // Copies are ordered even after a stop, so the partial map still lists them newest first.
    map.order_by_sequence(header.sequence);
    if (stop_requested(stop)) return;
    // One warning says what was missed; the end of the volume, when it cut the journal, says most.
    if (past_end)
        warnings.push_back(fmt::format(fmt::runtime(kExtJournalPartPastEndWarning), blocks.size()));
    else if (unread != 0)
        warnings.push_back(fmt::format(fmt::runtime(kExtJournalBlocksUnreadableWarning), unread));
}

void ext_visit_journal_inode_versions(const ScanSource& source, const ExtSuperblock& sb, JournalCopyMap& map,
                                      uint32_t n, std::vector<std::string>& warnings,
                                      const std::function<bool(const JournalInodeVersion&)>& visit,
                                      const StopFlag* stop) {
    // An empty map skips locating the inode at all.
    if (map.empty()) return;
    auto loc = ext_locate_inode(source, sb, n);
    if (!loc.ok()) return;
    const auto* copies = map.copies_of(loc->block);
    if (!copies) return;
    for (const JournalCopy& copy : *copies) {
        if (stop_requested(stop)) return;
        auto bytes = map.bytes_of(source, sb, copy);
        if (!bytes.ok()) {
            warnings.push_back("ext journal block " + std::to_string(copy.journal_index) +
                               " could not be read and was skipped: " + io_text(bytes.error()));
            continue;
        }
        // A copy too short to hold the inode at its offset is skipped.
        if (bytes->size() < loc->offset_in_block + sb.inode_size) continue;
        auto inode = decode_ext_inode(bytes->subspan(static_cast<size_t>(loc->offset_in_block),
                                                     static_cast<size_t>(sb.inode_size)));
        // The serial is the copy's sequence measured from the base set by order_by_sequence; a
        // visitor returning true ends the walk.
        if (inode && visit(JournalInodeVersion{map.serial(copy.sequence), *inode})) return;
    }
}

std::optional<ExtFileRuns> ext_journal_version_runs(const ScanSource& source, const ExtSuperblock& sb,
                                                    const ExtInode& copy, const StopFlag* stop) {
    // Only a regular, non-empty copy can have its data runs listed.
    if (!copy.is_regular() || copy.size == 0) return std::nullopt;
    auto runs = ext_inode_runs(source, sb.block_size, ext_end_block(source, sb), copy, stop);
    if (!runs.ok() || !runs->listable()) return std::nullopt;
    return std::move(*runs);
}

std::optional<JournalInodeCopy> ext_journal_inode_lookup(const ScanSource& source, const ExtSuperblock& sb,
                                                         JournalCopyMap& map, uint32_t n,
                                                         std::vector<std::string>& warnings, const StopFlag* stop) {
    std::optional<JournalInodeCopy> found;
    // Versions arrive newest first, so the first whose runs can be listed is kept; returning true
    // on a stop also ends the walk.
    const auto visit = [&](const JournalInodeVersion& v) {
        if (stop_requested(stop)) return true;
        if (auto file = ext_journal_version_runs(source, sb, v.inode, stop))
            found = JournalInodeCopy{v.inode, std::move(*file)};
        return found.has_value();
    };
    ext_visit_journal_inode_versions(source, sb, map, n, warnings, visit, stop);
    return found;
}

}  // namespace bcx
