#include "ext/ext_scan.h"

#include <fmt/format.h>

#include "ext/block_map.h"
#include "records/field_reader.h"
#include "records/row_marks.h"
#include "records/ascii_text.h"
#include "records/utf8.h"

namespace bcx {

namespace {

constexpr uint8_t kFileTypeDirectory = 2;
constexpr size_t kEntryHeader = 8;

struct EntryHeader {
    uint32_t inode = 0;
    uint32_t record_length = 0;
    uint32_t name_length = 0;
    uint8_t file_type = 0;
};

// The header at `pos`; nothing when its 8 bytes are not all there.
std::optional<EntryHeader> entry_at(std::span<const uint8_t> bytes, size_t pos) {
    FieldReader f{ByteReader(bytes), pos};
    EntryHeader e;
    e.inode = f.next_le32("entry inode");
    e.record_length = f.next_le16("entry record length");
    e.name_length = f.next_u8("entry name length");
    e.file_type = f.next_u8("entry file type");
    if (!f.ok()) return std::nullopt;
    return e;
}

std::string name_text(std::span<const uint8_t> name) {
    return std::string(reinterpret_cast<const char*>(name.data()), name.size());
}

bool is_dot(std::string_view name) { return name == "." || name == ".."; }

bool is_io(const CoreError& e) { return e.kind == CoreErrorKind::Io; }

JournalCopyMap& journal_of(const ScanSource& source, const ExtSuperblock& sb, ExtWalk& walk) {
    if (!walk.journal.built()) ext_build_journal_copy_map(source, sb, walk.journal, walk.warnings);
    return walk.journal;
}

RecoverableFile base_result(uint32_t n, const std::string& name, std::string path) {
    RecoverableFile f;
    f.name = name;
    f.path = std::move(path);
    f.state = FileState::Deleted;
    f.source = DiscoverySource::ExtDirectory;
    f.record_number = n;
    return f;
}

void report_entry(const ScanSource& source, const ExtSuperblock& sb, const ExtQueuedDirectory& directory, uint32_t n,
                  const std::string& name, ExtWalk& walk) {
    const std::string& directory_path = directory.path;
    auto inode = ext_read_inode(source, sb, n);
    if (!inode.ok()) {
        if (is_io(inode.error()))
            walk.warnings.push_back(fmt::format("ext inode {} of {} could not be read and was skipped: {}", n,
                                                ext_join_path(directory_path, name),
                                                core_error_display(inode.error())));
        return;
    }
    std::string path = ext_join_path(directory_path, name);
    if (inode->is_directory()) {
        RecoverableFile f = base_result(n, name, path);
        f.id = fmt::format("{}-{}", kExtDirectoryIdPrefix, n);
        f.size = 0;
        f.quality = RecoveryQuality::Unsupported;
        f.notes.emplace_back(kExtDirectoryNote);
        walk.results.push_back(std::move(f));
        ExtQueuedDirectory child{std::move(path), n, directory.inode, !inode->in_use()};
        // A folder still in use under this old name was moved or its inode reused: its own path
        // is the true one, so it waits in case the walk reaches it there.
        if (child.removed)
            walk.queue.push_back(std::move(child));
        else
            walk.deferred.push_back(std::move(child));
        return;
    }
    if (!inode->is_regular()) return;
    // Kernels zero a deleted inode's size along with its map; only a live empty file is empty.
    if (inode->size == 0 && inode->link_count != 0) return;

    if (inode->size != 0) {
        auto runs = ext_inode_runs(source, sb.block_size, sb.blocks_count, *inode);
        if (runs.ok() && !runs->empty()) {
            RecoverableFile f = base_result(n, name, path);
            f.id = fmt::format("ext-{}-{}", n, inode->size);
            f.size = inode->size;
            f.quality = RecoveryQuality::Partial;
            f.data_runs = std::move(*runs);
            f.extension = ext_extension_of(name);
            f.notes.push_back(fmt::format(fmt::runtime(kExtResidueNote), inode->link_count));
            walk.results.push_back(std::move(f));
            return;
        }
    }
    if (auto copy = ext_journal_inode_lookup(source, sb, journal_of(source, sb, walk), n, walk.warnings)) {
        RecoverableFile f = base_result(n, name, path);
        f.id = fmt::format("ext-journal-{}-{}", n, copy->inode.size);
        f.size = copy->inode.size;
        f.quality = RecoveryQuality::Partial;
        f.data_runs = std::move(copy->runs);
        f.extension = ext_extension_of(name);
        f.notes.emplace_back(kExtJournalNote);
        walk.results.push_back(std::move(f));
        return;
    }
    if (inode->size == 0) return;
    RecoverableFile f = base_result(n, name, path);
    f.id = fmt::format("ext-unsupported-{}", n);
    f.size = inode->size;
    f.quality = RecoveryQuality::Unsupported;
    f.extension = ext_extension_of(name);
    f.notes.emplace_back(kExtNoMapNote);
    walk.results.push_back(std::move(f));
}

// The blocks of a directory; for a deleted directory whose map was cleared, those of the newest
// journal copy of its inode that still has them.
Result<std::vector<BlockRun>, CoreError> directory_blocks(const ScanSource& source, const ExtSuperblock& sb,
                                                          const ExtInode& inode, uint32_t n, ExtWalk& walk) {
    BCX_TRY(auto blocks, ext_inode_blocks(source, sb.block_size, sb.blocks_count, inode));
    if (!blocks.empty() || inode.in_use() || !inode.is_directory()) return blocks;
    JournalCopyMap& journal = journal_of(source, sb, walk);
    auto loc = ext_locate_inode(source, sb, n);
    if (!loc.ok() || journal.empty()) return blocks;
    const auto* copies = journal.copies_of(loc->block);
    if (!copies) return blocks;
    for (const JournalCopy& copy : *copies) {
        auto bytes = journal.bytes_of(source, sb, copy);
        if (!bytes.ok() || bytes->size() < loc->offset_in_block + sb.inode_size) continue;
        auto old = decode_ext_inode(
            bytes->subspan(static_cast<size_t>(loc->offset_in_block), static_cast<size_t>(sb.inode_size)));
        if (!old || !old->is_directory() || old->size == 0) continue;
        auto old_blocks = ext_inode_blocks(source, sb.block_size, sb.blocks_count, *old);
        if (old_blocks.ok() && !old_blocks->empty()) return std::move(*old_blocks);
    }
    return blocks;
}

// How far the on-disk records of a removed folder can be believed, from its first block.
enum class RemovedBlocks {
    Own,      // "." names the folder: its records are its removed entries
    Foreign,  // "." names another folder: its blocks were given away
    Unknown,  // no "." record: only bytes no record uses are looked at, as for a live folder
};

struct DotEntries {
    RemovedBlocks owner = RemovedBlocks::Unknown;
    std::optional<uint32_t> parent;  // the inode ".." names
};

// The name of the record at `pos`, when the record and the block hold all of it.
std::optional<std::string> record_name(std::span<const uint8_t> bytes, size_t pos, const EntryHeader& e) {
    if (e.record_length < kEntryHeader || e.name_length > e.record_length - kEntryHeader ||
        pos + e.record_length > bytes.size())
        return std::nullopt;
    return name_text(bytes.subspan(pos + kEntryHeader, e.name_length));
}

DotEntries dot_entries_of(std::span<const uint8_t> first_block, uint32_t n) {
    DotEntries d;
    const auto dot = entry_at(first_block, 0);
    if (!dot || record_name(first_block, 0, *dot) != ".") return d;
    d.owner = dot->inode == n ? RemovedBlocks::Own : RemovedBlocks::Foreign;
    const auto dotdot = entry_at(first_block, dot->record_length);
    if (dotdot && record_name(first_block, dot->record_length, *dotdot) == "..") d.parent = dotdot->inode;
    return d;
}

// Walks the records of one directory block: queues subdirectories, counts entries, scans the
// bytes no live entry uses, and notes the live entries. In a removed folder whose blocks are its
// own, every record is a removed entry and is reported.
void walk_block(const ScanSource& source, const ExtSuperblock& sb, const ExtQueuedDirectory& dir,
                std::span<const uint8_t> block, ExtWalk& walk, std::set<ExtEntryKey>& live, bool records_removed) {
    const std::string& path = dir.path;
    size_t pos = 0;
    while (pos + kEntryHeader <= block.size() && walk.entry_counter < walk.entry_limit) {
        const auto e = entry_at(block, pos);
        if (!e) break;
        if (e->record_length % 4 != 0 || e->record_length < kEntryHeader || pos + e->record_length > block.size())
            break;
        const auto record = block.subspan(pos, e->record_length);
        if (e->inode == 0) {
            ext_scan_directories(source, sb, dir, record, walk);
            pos += e->record_length;
            continue;
        }
        if (e->name_length == 0 || e->name_length > e->record_length - kEntryHeader) {
            pos += e->record_length;
            continue;
        }
        const auto name_bytes = record.subspan(kEntryHeader, e->name_length);
        std::string name = name_text(name_bytes);
        if (records_removed) {
            ExtEntryKey key{e->inode, name};
            if (ext_name_usable(name_bytes) && !is_dot(name) && walk.seen.insert(key).second)
                report_entry(source, sb, dir, e->inode, name, walk);
        } else {
            if (ext_name_usable(name_bytes) && e->file_type == kFileTypeDirectory && !is_dot(name))
                walk.queue.push_back(ExtQueuedDirectory{ext_join_path(path, name), e->inode, dir.inode, false});
            live.emplace(e->inode, std::move(name));
        }
        ++walk.entry_counter;
        const size_t own = kEntryHeader + (e->name_length + 3) / 4 * 4;
        if (e->record_length > own) ext_scan_directories(source, sb, dir, record.subspan(own), walk);
        pos += e->record_length;
    }
}

enum class WalkOutcome { Walked, Deferred };

WalkOutcome walk_directory(const ScanSource& source, const ExtSuperblock& sb, const ExtQueuedDirectory& dir,
                           bool may_defer, ExtWalk& walk) {
    const std::string& path = dir.path;
    const uint32_t n = dir.inode;
    auto inode = ext_read_inode(source, sb, n);
    if (!inode.ok()) {
        if (is_io(inode.error()))
            walk.warnings.push_back(fmt::format("ext directory {} could not be read and was skipped: {}", path,
                                                core_error_display(inode.error())));
        return WalkOutcome::Walked;
    }
    auto blocks = directory_blocks(source, sb, *inode, n, walk);
    if (!blocks.ok()) {
        if (is_io(blocks.error()))
            walk.warnings.push_back(fmt::format("ext directory {} could not be read and was skipped: {}", path,
                                                core_error_display(blocks.error())));
        return WalkOutcome::Walked;
    }
    std::optional<RemovedBlocks> removed_blocks;  // known once a removed folder's first block is read
    std::set<ExtEntryKey> live;
    std::vector<uint64_t> read_blocks;
    std::vector<uint8_t> bytes(static_cast<size_t>(sb.block_size));
    for (const BlockRun& run : *blocks) {
        for (uint64_t i = 0; i < run.count && walk.entry_counter < walk.entry_limit; ++i) {
            const uint64_t b = run.start + i;
            if (auto read = read_at(source, saturating_mul(b, sb.block_size), bytes); !read.ok()) {
                if (dir.removed && !removed_blocks) removed_blocks = RemovedBlocks::Unknown;
                walk.warnings.push_back(fmt::format(
                    "ext directory {}: block {} could not be read; the rest of its run was skipped: {}", path, b,
                    core_error_display(read.error())));
                break;
            }
            if (dir.removed && !removed_blocks) {
                const DotEntries dots = dot_entries_of(bytes, n);
                // Moved before it was removed: the entry in its last parent gives its path.
                if (may_defer && dots.owner == RemovedBlocks::Own && dots.parent && *dots.parent != dir.parent)
                    return WalkOutcome::Deferred;
                removed_blocks = dots.owner;
            }
            read_blocks.push_back(b);
            if (removed_blocks == RemovedBlocks::Foreign) continue;
            walk_block(source, sb, dir, bytes, walk, live, removed_blocks == RemovedBlocks::Own);
        }
    }
    // Kernels wipe a removed entry in place; older copies of the block in the journal still hold it.
    JournalCopyMap& journal = journal_of(source, sb, walk);
    if (journal.empty()) return WalkOutcome::Walked;
    for (uint64_t b : read_blocks) {
        const auto* copies = journal.copies_of(b);
        if (!copies) continue;
        for (const JournalCopy& copy : *copies) {
            auto copy_bytes = journal.bytes_of(source, sb, copy);
            if (!copy_bytes.ok()) {
                walk.warnings.push_back(fmt::format("ext journal block {} could not be read and was skipped: {}",
                                                    copy.journal_index, core_error_display(copy_bytes.error())));
                continue;
            }
            // The span stays valid: the map keeps each copy's bytes for the rest of the pass.
            ext_scan_directories(source, sb, dir, *copy_bytes, walk, &live);
        }
    }
    return WalkOutcome::Walked;
}

}  // namespace

bool ext_name_usable(std::span<const uint8_t> name) {
    for (uint8_t c : name)
        if (c < 0x20 || c == 0x2F || c == 0x7F) return false;
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
}

std::optional<std::string> ext_extension_of(std::string_view name) {
    return extension_of(name);
}

std::string ext_join_path(std::string_view directory, std::string_view name) {
    std::string path;
    path.reserve(directory.size() + 1 + name.size());
    if (directory != "\\") path.append(directory);
    path.push_back('\\');
    path.append(name);
    return path;
}

void ext_scan_directories(const ScanSource& source, const ExtSuperblock& sb, const ExtQueuedDirectory& directory,
                          std::span<const uint8_t> region, ExtWalk& walk, const std::set<ExtEntryKey>* live) {
    size_t pos = 0;
    while (pos + kEntryHeader <= region.size()) {
        const auto e = entry_at(region, pos);
        if (!e) break;
        const bool shaped = e->record_length % 4 == 0 && e->record_length >= kEntryHeader && e->inode != 0 &&
                            pos + e->record_length <= region.size() && e->name_length != 0 &&
                            e->name_length <= e->record_length - kEntryHeader;
        if (!shaped) {
            pos += 4;
            continue;
        }
        const auto name_bytes = region.subspan(pos + kEntryHeader, e->name_length);
        std::string name = name_text(name_bytes);
        ExtEntryKey key{e->inode, name};
        if (!ext_name_usable(name_bytes) || is_dot(name) || walk.seen.count(key) || (live && live->count(key))) {
            pos += 4;
            continue;
        }
        walk.seen.insert(std::move(key));
        report_entry(source, sb, directory, e->inode, name, walk);
        // A removed entry's record may itself have absorbed a later-removed neighbour, so the scan
        // goes on right behind the entry's own bytes, not behind its whole record.
        pos += kEntryHeader + (e->name_length + 3) / 4 * 4;
    }
}

Result<ExtPassOutput, CoreError> ext_scan_volume(const ScanSource& source, std::optional<uint64_t> entry_limit) {
    BCX_TRY(const ExtSuperblock sb, ext_read_superblock(source));
    BCX_TRY(const ExtInode root, ext_read_inode(source, sb, 2));
    if (!root.is_directory()) return err(CoreError::read_only_scan_unsupported());

    ExtWalk walk;
    walk.entry_limit = entry_limit.value_or(kExtDefaultEntryLimit);
    walk.queue.push_back(ExtQueuedDirectory{"\\", 2, 2, false});
    while (!walk.queue.empty() || !walk.deferred.empty()) {
        if (walk.visited.size() > kExtMaxWalkedDirectories || walk.entry_counter >= walk.entry_limit) break;
        const bool may_defer = !walk.queue.empty();
        auto& from = may_defer ? walk.queue : walk.deferred;
        ExtQueuedDirectory dir = std::move(from.front());
        from.pop_front();
        if (!walk.visited.insert(dir.inode).second) continue;
        if (walk_directory(source, sb, dir, may_defer, walk) == WalkOutcome::Deferred) {
            walk.visited.erase(dir.inode);
            walk.deferred.push_back(std::move(dir));
        }
    }
    return ExtPassOutput{std::move(walk.results), std::move(walk.warnings)};
}

}  // namespace bcx
