#include "ext/ext_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>

#include "ext/block_map.h"
#include "ext/folder_history.h"
#include "records/field_reader.h"
#include "records/row_marks.h"
#include "records/ascii_text.h"
#include "records/scan_warnings.h"
#include "records/utf8.h"

namespace bcx {

namespace {

// An entry's type byte, stored with the filetype feature (0 without it).
constexpr uint8_t kFileTypeUnknown = 0;
constexpr uint8_t kFileTypeRegular = 1;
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

// True when the record at `pos` is whole within `size` bytes, as every record of a chain must be.
bool record_fits(const EntryHeader& e, size_t pos, size_t size) {
    return e.record_length % 4 == 0 && e.record_length >= kEntryHeader && pos + e.record_length <= size;
}

// True when a name lies within its record; asked only of a record that fits.
bool name_fits(const EntryHeader& e) { return e.name_length != 0 && e.name_length <= e.record_length - kEntryHeader; }

std::string name_text(std::span<const uint8_t> name) {
    return std::string(reinterpret_cast<const char*>(name.data()), name.size());
}

bool is_dot(std::string_view name) { return name == "." || name == ".."; }

JournalCopyMap& journal_of(const ScanSource& source, const ExtSuperblock& sb, ExtWalk& walk) {
    if (!walk.journal.built()) ext_build_journal_copy_map(source, sb, walk.journal, walk.warnings, walk.stop);
    return walk.journal;
}

RecoverableFile base_result(uint32_t n, const std::string& name, std::string path, bool fragment) {
    RecoverableFile f;
    f.name = name;
    f.path = std::move(path);
    f.state = FileState::Deleted;
    f.source = DiscoverySource::ExtDirectory;
    f.record_number = n;
    if (fragment) f.notes.emplace_back(kIncompletePathNote);
    return f;
}

uint32_t life_of(const ExtQueuedDirectory& dir) { return dir.generation.value_or(0); }

const FolderHistory& history_of(const ScanSource& source, const ExtSuperblock& sb, uint32_t n, ExtWalk& walk) {
    auto it = walk.histories.find(n);
    if (it == walk.histories.end())
        it = walk.histories
                 .emplace(n, ext_folder_history(source, sb, journal_of(source, sb, walk), n, walk.warnings, walk.stop))
                 .first;
    return it->second;
}

// The life of folder inode n that a removed name led to: the one that was a folder when the copy
// naming it was logged; for a name of no known time, the inode's own when nothing holds it, else
// the newest folder life other than the live folder holding it now.
std::optional<uint32_t> removed_folder_life(const ScanSource& source, const ExtSuperblock& sb, uint32_t n,
                                            const ExtInode& now, std::optional<uint32_t> serial, ExtWalk& walk) {
    if (!serial && !now.in_use()) return now.generation;
    const FolderHistory& history = history_of(source, sb, n, walk);
    if (serial)
        if (auto then = history.folder_life_at(*serial)) return then;
    if (!now.in_use()) return now.generation;
    return history.newest_folder_life_besides(now.is_directory() ? std::optional<uint32_t>(now.generation)
                                                                 : std::nullopt);
}

void queue_removed_life(ExtQueuedDirectory child, ExtWalk& walk) {
    if (child.generation && walk.visited.count({child.inode, child.generation})) return;
    if (!walk.queued_lives.emplace(child.inode, child.generation, child.path).second) return;
    if (child.generation)
        walk.life_paths.try_emplace({child.inode, *child.generation}, ExtLifePath{child.path, child.fragment});
    walk.queue.push_back(std::move(child));
}

// A life of a folder inode met only in a logged copy of one of its blocks: walked once, when the
// names are all known.
void defer_orphan(ExtQueuedDirectory orphan, ExtWalk& walk) {
    if (orphan.generation && walk.visited.count({orphan.inode, orphan.generation})) return;
    if (!walk.queued_orphans.emplace(orphan.inode, orphan.generation).second) return;
    walk.deferred.push_back(std::move(orphan));
}

// A name the folder still links to a live folder, logged when its inode was an earlier folder
// (removed, then made again under the same name): that folder's entries are walked under the name.
void queue_earlier_life(const ScanSource& source, const ExtSuperblock& sb, const ExtQueuedDirectory& directory,
                        uint32_t n, const std::string& name, uint32_t serial, ExtWalk& walk) {
    auto inode = ext_read_inode(source, sb, n);
    if (!inode.ok() || !inode->in_use() || !inode->is_directory()) return;
    const auto then = history_of(source, sb, n, walk).folder_generation_at(serial);
    if (!then || *then == inode->generation) return;
    queue_removed_life(
        ExtQueuedDirectory{ext_join_path(directory.path, name), n, directory.inode, true, then, false, directory.fragment},
        walk);
}

// A removed folder name met again in an older copy of its folder: the copy may be of an earlier
// life of the inode (removed, then made again under the name), whose entries are that name's too.
void queue_named_life(const ScanSource& source, const ExtSuperblock& sb, const ExtQueuedDirectory& directory,
                      uint32_t n, const std::string& name, uint32_t serial, ExtWalk& walk) {
    auto inode = ext_read_inode(source, sb, n);
    if (!inode.ok()) return;
    const auto then = history_of(source, sb, n, walk).folder_life_at(serial);
    if (!then) return;
    // The live folder is walked from its own name.
    if (inode->in_use() && inode->is_directory() && *then == inode->generation) return;
    queue_removed_life(
        ExtQueuedDirectory{ext_join_path(directory.path, name), n, directory.inode, true, then, false, directory.fragment},
        walk);
}

// `serial`: of the transaction that logged the copy the name was read from, if it came from one.
void report_entry(const ScanSource& source, const ExtSuperblock& sb, const ExtQueuedDirectory& directory, uint32_t n,
                  const std::string& name, uint8_t file_type, ExtWalk& walk,
                  std::optional<uint32_t> serial = std::nullopt) {
    if (stop_requested(walk.stop)) return;
    const std::string& directory_path = directory.path;
    auto inode = ext_read_inode(source, sb, n);
    if (!inode.ok()) {
        if (inode.error().is_io())
            walk.warnings.push_back(fmt::format("ext inode {} of {} could not be read and was skipped: {}", n,
                                                ext_join_path(directory_path, name),
                                                core_error_display(inode.error())));
        return;
    }
    std::string path = ext_join_path(directory_path, name);
    // A live item that took the inode says nothing of what the removed name was; the name's own
    // type byte still does: a name typed a folder is a folder's, one typed a file a file's,
    // whatever holds the inode now. Without a type byte a folder inode's name is taken for its
    // own, as a folder renamed in place leaves its old name behind.
    const bool taken = inode->in_use();
    const bool live_folder = taken && inode->is_directory();
    const bool folder_name =
        file_type == kFileTypeDirectory || (file_type == kFileTypeUnknown && inode->is_directory());
    if (folder_name) {
        RecoverableFile f = base_result(n, name, path, directory.fragment);
        f.id = fmt::format("{}-{}", kExtDirectoryIdPrefix, n);
        f.size = 0;
        f.quality = RecoveryQuality::Unsupported;
        f.notes.emplace_back(kExtDirectoryNote);
        walk.results.push_back(std::move(f));
        ExtQueuedDirectory child{std::move(path), n, directory.inode, true};
        child.fragment = directory.fragment;
        // The inode may be another item's now, made after this folder was removed: this name leads
        // to the removed life, whose blocks and entries the journal's copies of its time hold.
        child.generation = removed_folder_life(source, sb, n, *inode, serial, walk);
        // A folder still in use under this old name was moved: its own path is the true one, so
        // it waits in case the walk reaches it there.
        if (live_folder && (!child.generation || *child.generation == inode->generation)) {
            child.removed = false;
            child.generation.reset();
            walk.deferred.push_back(std::move(child));
        } else {
            queue_removed_life(std::move(child), walk);
        }
        return;
    }
    if (!inode->is_regular() && file_type != kFileTypeRegular) return;
    // Kernels zero a deleted inode's size along with its map; only a live empty file is empty.
    if (inode->size == 0 && inode->link_count != 0) return;
    RecoverableFile f = base_result(n, name, std::move(path), directory.fragment);
    f.extension = ext_extension_of(name);
    walk.pending.push_back(ExtPendingFile{walk.results.size(), directory.inode, life_of(directory), *inode});
    walk.results.push_back(std::move(f));
}

void make_residue_row(RecoverableFile& f, const ExtInode& inode, ExtFileRuns file) {
    f.id = fmt::format("ext-{}-{}", *f.record_number, file.size);
    f.size = file.size;
    f.quality = RecoveryQuality::Partial;
    f.data_runs = std::move(file.runs);
    f.notes.push_back(fmt::format(fmt::runtime(kExtResidueNote), inode.link_count));
    for (std::string& note : file.notes) f.notes.push_back(std::move(note));
}

void make_journal_row(RecoverableFile& f, ExtFileRuns file) {
    f.id = fmt::format("ext-journal-{}-{}", *f.record_number, file.size);
    f.size = file.size;
    f.quality = RecoveryQuality::Partial;
    f.data_runs = std::move(file.runs);
    f.notes.emplace_back(kExtJournalNote);
    for (std::string& note : file.notes) f.notes.push_back(std::move(note));
}

void make_no_map_row(RecoverableFile& f, uint64_t size, uint64_t block_size) {
    f.id = fmt::format("ext-unsupported-{}", *f.record_number);
    f.quality = RecoveryQuality::Unsupported;
    f.notes.emplace_back(kExtNoMapNote);
    f.size = ext_believable_size(size, block_size, f.notes);
}

// The inode is a live file's now and no copy of this file's own map is left.
void make_taken_row(RecoverableFile& f, uint64_t size, uint64_t block_size, const ExtLiveName* holder) {
    f.id = fmt::format("ext-unsupported-{}", *f.record_number);
    f.quality = RecoveryQuality::Unsupported;
    if (!holder)
        f.notes.emplace_back(kExtInodeTakenUnknownNote);
    else
        f.notes.push_back(
            fmt::format(fmt::runtime(holder->folder ? kExtInodeTakenByFolderNote : kExtInodeTakenNote), holder->path));
    f.size = ext_believable_size(size, block_size, f.notes);
}

std::optional<ExtFileRuns> medium_runs(const ScanSource& source, const ExtSuperblock& sb, const ExtInode& inode,
                                       const StopFlag* stop) {
    if (inode.size == 0) return std::nullopt;
    auto runs = ext_inode_runs(source, sb.block_size, ext_end_block(source, sb), inode, stop);
    if (!runs.ok() || !runs->listable()) return std::nullopt;
    return std::move(*runs);
}

// Settles the rows of the removed names of inode n; `drop` marks rows that are not listed.
void settle_inode(const ScanSource& source, const ExtSuperblock& sb, uint32_t n,
                  const std::vector<const ExtPendingFile*>& files, ExtWalk& walk, std::vector<char>& drop) {
    const ExtInode& disk = files.front()->inode;
    // Only a file's map can be a removed file's: a folder or link that took the inode maps its own.
    auto disk_runs = disk.is_regular() ? medium_runs(source, sb, disk, walk.stop) : std::nullopt;
    // A live file holds the inode now: what the medium says is that file's, not a removed name's.
    const bool taken = disk.in_use();
    if (files.size() == 1 && !taken) {
        RecoverableFile& f = walk.results[files.front()->row];
        if (disk_runs) return make_residue_row(f, disk, std::move(*disk_runs));
        if (auto copy = ext_journal_inode_lookup(source, sb, journal_of(source, sb, walk), n, walk.warnings, walk.stop))
            return make_journal_row(f, std::move(copy->file));
        if (disk.size == 0) {
            drop[files.front()->row] = 1;
            return;
        }
        return make_no_map_row(f, disk.size, sb.block_size);
    }

    // Several names held the inode: the newest copy is only the last owner's, so each name takes
    // the copies of the time it held the inode.
    std::vector<JournalInodeVersion> versions;
    JournalCopyMap& journal = journal_of(source, sb, walk);
    const auto keep = [&](const JournalInodeVersion& v) {
        versions.push_back(v);
        return false;
    };
    ext_visit_journal_inode_versions(source, sb, journal, n, walk.warnings, keep, walk.stop);
    std::vector<uint32_t> serials;
    std::vector<std::optional<ExtFileRuns>> runs;
    std::vector<char> live_copy;  // the live file's own map, logged when it was written
    for (const JournalInodeVersion& v : versions) {
        if (stop_requested(walk.stop)) return;
        serials.push_back(v.serial);
        auto r = ext_journal_version_runs(source, sb, v.inode, walk.stop);
        live_copy.push_back(taken && r && disk_runs && r->runs == disk_runs->runs &&
                            r->past_volume_block == disk_runs->past_volume_block);
        if (live_copy.back()) r.reset();
        runs.push_back(std::move(r));
    }
    const auto sighting_of = [&](const ExtEntryKey& key) -> std::optional<ExtSighting> {
        auto it = walk.sightings.find(key);
        return it == walk.sightings.end() ? std::nullopt : std::optional<ExtSighting>(it->second);
    };
    std::vector<std::optional<ExtSighting>> sightings;
    for (const ExtPendingFile* p : files)
        sightings.push_back(sighting_of(ExtEntryKey{p->folder, n, walk.results[p->row].name, p->life}));
    const ExtLiveName* holder = nullptr;
    if (taken)
        if (auto it = walk.live_files.find(n); it != walk.live_files.end()) holder = &it->second;
    // The live name, when the journal saw it, is the inode's newest owner and ends the others' times.
    const bool holder_seen = holder && sighting_of(holder->key);
    if (holder_seen) sightings.push_back(sighting_of(holder->key));
    const auto split = ext_copy_windows(sightings, serials, walk.stop);
    if (!split.ok()) return;  // stopped: the pass ends Stopped
    const std::vector<std::vector<ExtCopyWindow>>& windows = *split;
    // What the copies of one time hold, found once per time: many names share a time.
    struct TimeCopies {
        std::optional<size_t> first_map;  // the first version with a map of this file's own
        uint64_t first_size = 0;           // the first non-zero size of this file's own
    };
    std::map<std::pair<std::optional<uint32_t>, std::optional<uint32_t>>, TimeCopies> by_time;
    const auto copies_in = [&](const ExtCopyWindow& w) -> const TimeCopies& {
        auto [it, added] = by_time.try_emplace({w.from, w.until});
        TimeCopies& t = it->second;
        for (size_t k = 0; added && k < versions.size(); ++k) {
            if (!w.holds(versions[k].serial)) continue;
            if (!t.first_map && runs[k]) t.first_map = k;
            if (t.first_size == 0 && versions[k].inode.is_regular() && !live_copy[k])
                t.first_size = versions[k].inode.size;
        }
        return t;
    };
    // Listed as one name alone would be: some copy or the medium still knows a map or a size.
    const bool listed = disk_runs || disk.size != 0 ||
                        std::any_of(runs.begin(), runs.end(), [](const auto& r) { return r.has_value(); });
    for (size_t i = 0; i < files.size(); ++i) {
        RecoverableFile& f = walk.results[files[i]->row];
        const std::vector<ExtCopyWindow>& times = windows[i];
        // The medium is this name's when it held the inode last: alone, or as a link of the live file.
        const bool owns_medium = disk.is_regular() && times.front().holds_medium() &&
                                 (!taken || (holder_seen && windows.back().front() == times.front()));
        if (owns_medium && disk_runs) {
            make_residue_row(f, disk, *disk_runs);
            continue;
        }
        std::optional<size_t> own;
        for (const ExtCopyWindow& w : times)
            if (!own) own = copies_in(w).first_map;
        if (own) {
            make_journal_row(f, *runs[*own]);
            continue;
        }
        if (!listed) {
            drop[files[i]->row] = 1;
            continue;
        }
        // Its own copies are gone: what is left of it is at most its size, never another file's.
        uint64_t size = owns_medium ? disk.size : 0;
        for (const ExtCopyWindow& w : times)
            if (size == 0) size = copies_in(w).first_size;
        if (taken)
            make_taken_row(f, size, sb.block_size, holder);
        else
            make_no_map_row(f, size, sb.block_size);
    }
}

// Gives every removed file its row, inode by inode, in the order the names were found.
void settle_files(const ScanSource& source, const ExtSuperblock& sb, ExtWalk& walk) {
    std::unordered_map<uint32_t, std::vector<const ExtPendingFile*>> by_inode;
    std::vector<uint32_t> order;
    for (const ExtPendingFile& p : walk.pending) {
        const uint32_t n = static_cast<uint32_t>(*walk.results[p.row].record_number);
        auto& files = by_inode[n];
        if (files.empty()) order.push_back(n);
        files.push_back(&p);
    }
    std::vector<char> drop(walk.results.size(), 0);
    for (uint32_t n : order) {
        if (stop_requested(walk.stop)) return;  // the pass ends Stopped: its rows are not shown
        settle_inode(source, sb, n, by_inode[n], walk, drop);
    }
    walk.pending.clear();
    size_t kept = 0;
    for (size_t i = 0; i < walk.results.size(); ++i)
        if (!drop[i]) {
            if (kept != i) walk.results[kept] = std::move(walk.results[i]);
            ++kept;
        }
    walk.results.resize(kept);
}

// Ids name rows on the page and in saved sessions. Two names of one inode can still come out
// alike (links of one file, or two files of one size); all but the first found take a number.
void make_ids_unique(std::vector<RecoverableFile>& rows) {
    std::unordered_set<std::string> taken;
    for (const RecoverableFile& r : rows) taken.insert(r.id);
    std::unordered_set<std::string> used;
    std::unordered_map<std::string, uint32_t> repeats;
    for (RecoverableFile& r : rows) {
        if (used.insert(r.id).second) continue;
        uint32_t& k = repeats.try_emplace(r.id, 1).first->second;
        std::string id;
        do {
            id = fmt::format("{}-{}", r.id, ++k);
        } while (taken.count(id) || used.count(id));
        used.insert(id);
        r.id = std::move(id);
    }
}

// The blocks of a directory; for a deleted directory whose map was cleared, those of the newest
// journal copy of its inode that still has them.
Result<std::vector<BlockRun>, CoreError> directory_blocks(const ScanSource& source, const ExtSuperblock& sb,
                                                          const ExtInode& inode, uint32_t n, ExtWalk& walk) {
    BCX_TRY(auto blocks, ext_inode_blocks(source, sb.block_size, ext_end_block(source, sb), inode, walk.stop));
    if (!blocks.empty() || inode.in_use() || !inode.is_directory()) return blocks;
    JournalCopyMap& journal = journal_of(source, sb, walk);
    auto loc = ext_locate_inode(source, sb, n);
    if (!loc.ok() || journal.empty()) return blocks;
    const auto* copies = journal.copies_of(loc->block);
    if (!copies) return blocks;
    for (const JournalCopy& copy : *copies) {
        if (stop_requested(walk.stop)) break;
        auto bytes = journal.bytes_of(source, sb, copy);
        if (!bytes.ok() || bytes->size() < loc->offset_in_block + sb.inode_size) continue;
        auto old = decode_ext_inode(
            bytes->subspan(static_cast<size_t>(loc->offset_in_block), static_cast<size_t>(sb.inode_size)));
        if (!old || !old->is_directory() || old->size == 0) continue;
        auto old_blocks = ext_inode_blocks(source, sb.block_size, ext_end_block(source, sb), *old, walk.stop);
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
    uint32_t self = 0;                // the inode "." names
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
    d.self = dot->inode;
    const auto dotdot = entry_at(first_block, dot->record_length);
    if (dotdot && record_name(first_block, dot->record_length, *dotdot) == "..") d.parent = dotdot->inode;
    return d;
}

// What a live folder's blocks name, in the order found: its subfolders, and the removed names in
// bytes no live entry uses. Kept until the folder's last block is read: a leaf split of an indexed
// folder moves entries to another block and leaves their old bytes behind, so a name is only known
// to be removed once no block of the folder holds it live.
struct HeldFind {
    uint32_t inode = 0;
    std::string name;
    bool subfolder = false;
    uint8_t file_type = kFileTypeUnknown;
};

// The bytes an entry's header and name take, padded as the kernel pads them.
size_t own_size(const EntryHeader& e) { return kEntryHeader + (e.name_length + 3u) / 4 * 4; }

// True when the chain from `pos` on still holds an entry, or unused bytes that can hold a removed
// name: one lies behind the unused record's header and its own inode, so a checksum tail cannot.
bool entries_left(std::span<const uint8_t> block, size_t pos) {
    constexpr size_t kFirstNameByte = kEntryHeader + 4;
    while (pos + kEntryHeader <= block.size()) {
        const auto e = entry_at(block, pos);
        if (!e || !record_fits(*e, pos, block.size())) return false;
        if (e->inode != 0 && name_fits(*e)) return true;
        const auto record = block.subspan(pos, e->record_length);
        if (e->inode == 0 && record.size() > kFirstNameByte &&
            std::any_of(record.begin() + kFirstNameByte, record.end(), [](uint8_t b) { return b != 0; }))
            return true;
        pos += e->record_length;
    }
    return false;
}

enum class Take { Taken, Known, Unusable };

// Reports (or holds) the entry at `pos` unless it is a dot entry, already taken or live now.
Take take_entry(const ScanSource& source, const ExtSuperblock& sb, const ExtQueuedDirectory& directory,
                std::span<const uint8_t> bytes, size_t pos, const EntryHeader& e, ExtWalk& walk,
                const std::set<ExtEntryKey>* live, std::vector<HeldFind>* held, std::optional<uint32_t> serial) {
    const auto name_bytes = bytes.subspan(pos + kEntryHeader, e.name_length);
    if (!ext_name_usable(name_bytes)) return Take::Unusable;
    std::string name = name_text(name_bytes);
    ExtEntryKey key{directory.inode, e.inode, name, life_of(directory)};
    if (is_dot(name)) return Take::Known;
    if (walk.seen.count(key)) {
        if (serial && (e.file_type == kFileTypeDirectory || e.file_type == kFileTypeUnknown))
            queue_named_life(source, sb, directory, e.inode, name, *serial, walk);
        return Take::Known;
    }
    if (live && live->count(key)) {
        if (serial && e.file_type == kFileTypeDirectory)
            queue_earlier_life(source, sb, directory, e.inode, name, *serial, walk);
        return Take::Known;
    }
    walk.seen.insert(std::move(key));
    if (held)
        held->push_back(HeldFind{e.inode, std::move(name), false, e.file_type});
    else
        report_entry(source, sb, directory, e.inode, name, e.file_type, walk, serial);
    return Take::Taken;
}

// Scans a region no live entry uses for removed entries; each is reported, or held when `held` is set.
void scan_leftovers(const ScanSource& source, const ExtSuperblock& sb, const ExtQueuedDirectory& directory,
                    std::span<const uint8_t> region, ExtWalk& walk, const std::set<ExtEntryKey>* live,
                    std::vector<HeldFind>* held, std::optional<uint32_t> serial = std::nullopt) {
    size_t pos = 0;
    while (pos + kEntryHeader <= region.size()) {
        const auto e = entry_at(region, pos);
        if (!e) break;
        const bool shaped = record_fits(*e, pos, region.size()) && e->inode != 0 && name_fits(*e);
        if (!shaped || take_entry(source, sb, directory, region, pos, *e, walk, live, held, serial) == Take::Unusable) {
            pos += 4;
            continue;
        }
        // A later name written over this entry's first bytes leaves what looks like another entry
        // inside this one's name; and its record may have absorbed a later-removed neighbour. So
        // the scan goes on right behind the entry's own bytes, not inside them nor behind its record.
        pos += own_size(*e);
    }
}

// Walks the records of one directory block: queues subdirectories, counts entries, scans the
// bytes no live entry uses, and notes the live entries. In a removed folder whose blocks are its
// own, every record is a removed entry and is reported. With `held`, subfolders and removed
// names wait there instead.
void walk_block(const ScanSource& source, const ExtSuperblock& sb, const ExtQueuedDirectory& dir,
                std::span<const uint8_t> block, ExtWalk& walk, std::set<ExtEntryKey>& live, bool records_removed,
                std::vector<HeldFind>* held) {
    const std::string& path = dir.path;
    size_t pos = 0;
    while (pos + kEntryHeader <= block.size() && walk.entry_counter < walk.entry_limit) {
        const auto e = entry_at(block, pos);
        if (!e || !record_fits(*e, pos, block.size())) break;
        const auto record = block.subspan(pos, e->record_length);
        if (e->inode == 0) {
            scan_leftovers(source, sb, dir, record, walk, nullptr, held);
            pos += e->record_length;
            continue;
        }
        if (!name_fits(*e)) {
            pos += e->record_length;
            continue;
        }
        const auto name_bytes = record.subspan(kEntryHeader, e->name_length);
        std::string name = name_text(name_bytes);
        if (records_removed) {
            ExtEntryKey key{dir.inode, e->inode, name, life_of(dir)};
            if (ext_name_usable(name_bytes) && !is_dot(name) && walk.seen.insert(key).second)
                report_entry(source, sb, dir, e->inode, name, e->file_type, walk);
        } else {
            if (ext_name_usable(name_bytes) && e->file_type == kFileTypeDirectory && !is_dot(name)) {
                if (held)
                    held->push_back(HeldFind{e->inode, name, true, e->file_type});
                else
                    walk.queue.push_back(ExtQueuedDirectory{ext_join_path(path, name), e->inode, dir.inode, false,
                                                            std::nullopt, false, dir.fragment});
            }
            ExtEntryKey key{dir.inode, e->inode, std::move(name), life_of(dir)};
            if (!dir.removed && !is_dot(key.name))
                walk.live_files.try_emplace(e->inode, ExtLiveName{key, ext_join_path(path, key.name),
                                                                  e->file_type == kFileTypeDirectory});
            live.insert(std::move(key));
        }
        ++walk.entry_counter;
        const size_t own = own_size(*e);
        if (e->record_length > own) scan_leftovers(source, sb, dir, record.subspan(own), walk, nullptr, held);
        pos += e->record_length;
    }
    if (walk.entry_counter >= walk.entry_limit && entries_left(block, pos)) walk.entries_cut_short = true;
}

// Notes the transaction of a copy of a folder block for each name it lists as a live entry.
void note_sightings(std::span<const uint8_t> block, const ExtQueuedDirectory& folder, uint32_t serial,
                    ExtWalk& walk) {
    size_t pos = 0;
    while (pos + kEntryHeader <= block.size()) {
        const auto e = entry_at(block, pos);
        if (!e || !record_fits(*e, pos, block.size())) return;
        if (e->inode != 0 && name_fits(*e)) {
            const auto name_bytes = block.subspan(pos + kEntryHeader, e->name_length);
            ExtEntryKey key{folder.inode, e->inode, name_text(name_bytes), life_of(folder)};
            if (ext_name_usable(name_bytes) && !is_dot(key.name)) {
                auto [it, added] = walk.sightings.try_emplace(std::move(key), ExtSighting::at(serial));
                if (!added) it->second.add(serial);
            }
        }
        pos += e->record_length;
    }
}

enum class WalkOutcome { Walked, Deferred };

// Which of block b's logged copies the walk of folder n reads, in their order: those with no "."
// (or one that cannot be read) and those whose "." names n; and those whose "." names another
// folder only when no walk has read them yet.
std::vector<size_t> copies_to_read(const ScanSource& source, const ExtSuperblock& sb, uint64_t b,
                                   const std::vector<JournalCopy>& copies, uint32_t n, ExtWalk& walk) {
    auto [it, added] = walk.block_copies.try_emplace(b);
    ExtBlockCopies& sorted = it->second;
    for (size_t k = 0; added && k < copies.size(); ++k) {
        auto bytes = walk.journal.bytes_of(source, sb, copies[k]);
        const DotEntries dots = bytes.ok() ? dot_entries_of(*bytes, 0) : DotEntries{};
        if (dots.owner == RemovedBlocks::Unknown || dots.self == 0) {
            sorted.undotted.push_back(k);
            continue;
        }
        auto& group = sorted.by_self[dots.self];
        if (group.empty()) sorted.selves.push_back(dots.self);
        group.push_back(k);
    }
    std::vector<size_t> read;
    const auto own = sorted.by_self.find(n);
    if (own == sorted.by_self.end())
        read = sorted.undotted;
    else
        std::merge(sorted.undotted.begin(), sorted.undotted.end(), own->second.begin(), own->second.end(),
                   std::back_inserter(read));
    for (uint32_t self : sorted.selves)
        if (self != n && sorted.looked_at.insert(self).second) {
            const std::vector<size_t>& group = sorted.by_self[self];
            read.insert(read.end(), group.begin(), group.end());
        }
    return read;
}

// Whose a logged copy of one of a folder's blocks was: the walked life's, or another life (of the
// same inode, or of the one its "." names) to walk on its own. Neither when no copy here tells: a
// block a folder took from another inode with no "." is found by that inode's own walk.
struct CopyOwner {
    bool own = false;
    std::optional<ExtQueuedDirectory> other;
};

WalkOutcome walk_directory(const ScanSource& source, const ExtSuperblock& sb, const ExtQueuedDirectory& dir,
                           bool may_defer, ExtWalk& walk) {
    const std::string& path = dir.path;
    const uint32_t n = dir.inode;
    auto inode = ext_read_inode(source, sb, n);
    if (!inode.ok()) {
        if (inode.error().is_io())
            walk.warnings.push_back(fmt::format("ext directory {} could not be read and was skipped: {}", path,
                                                core_error_display(inode.error())));
        return WalkOutcome::Walked;
    }
    // The folder is the inode's life of `life`: an item made later may hold the inode now, and its
    // map is then that item's.
    const uint32_t life = dir.generation.value_or(inode->generation);
    const bool other_life = life != inode->generation || !inode->is_directory();
    const auto owner_of = [&](std::span<const uint8_t> copy, uint64_t b, uint32_t serial) -> CopyOwner {
        const DotEntries dots = dot_entries_of(copy, n);
        const auto orphan = [&](uint32_t m, std::optional<uint32_t> generation) {
            return ExtQueuedDirectory{path, m, dots.parent.value_or(0), true, generation, true};
        };
        if (dots.owner == RemovedBlocks::Foreign)
            return {false, orphan(dots.self, history_of(source, sb, dots.self, walk).folder_life_at(serial))};
        const FolderHistory& history = history_of(source, sb, n, walk);
        if (history.held(life, b, serial)) return {true, std::nullopt};
        if (auto then = history.life_holding(b, serial); then && *then != life) return {false, orphan(n, then)};
        return {};
    };
    // A removed folder's block that the journal logged since as another folder's holds that one's
    // entries now.
    const auto given_away = [&](uint64_t b) {
        if (other_life) return true;
        JournalCopyMap& journal = journal_of(source, sb, walk);
        const auto* copies = journal.copies_of(b);
        if (!copies) return false;
        auto newest = journal.bytes_of(source, sb, copies->front());
        return newest.ok() && !owner_of(*newest, b, journal.serial(copies->front().sequence)).own;
    };
    // The parent the newest copy of its first block that is its own names: where it was removed.
    const auto last_parent = [&](uint64_t b) -> std::optional<uint32_t> {
        JournalCopyMap& journal = journal_of(source, sb, walk);
        const auto* copies = journal.copies_of(b);
        for (size_t k = 0; copies && k < copies->size(); ++k) {
            auto bytes = journal.bytes_of(source, sb, (*copies)[k]);
            if (!bytes.ok() || !owner_of(*bytes, b, journal.serial((*copies)[k].sequence)).own) continue;
            const DotEntries dots = dot_entries_of(*bytes, n);
            if (dots.owner == RemovedBlocks::Own) return dots.parent;
        }
        return std::nullopt;
    };
    auto blocks = other_life ? Result<std::vector<BlockRun>, CoreError>(history_of(source, sb, n, walk).last_blocks(life))
                             : directory_blocks(source, sb, *inode, n, walk);
    if (!blocks.ok()) {
        if (blocks.error().is_io())
            walk.warnings.push_back(fmt::format("ext directory {} could not be read and was skipped: {}", path,
                                                core_error_display(blocks.error())));
        return WalkOutcome::Walked;
    }
    // Moved before it was removed: the entry in its last parent gives its path.
    if (dir.removed && may_defer && !blocks->empty() && blocks->front().count != 0)
        if (const auto parent = last_parent(blocks->front().start); parent && *parent != dir.parent)
            return WalkOutcome::Deferred;
    std::optional<RemovedBlocks> removed_blocks;  // known once a removed folder's first block is read
    std::set<ExtEntryKey> live;
    std::vector<HeldFind> held;  // a live folder's only
    std::vector<HeldFind>* hold = dir.removed ? nullptr : &held;
    std::vector<uint64_t> read_blocks;
    std::vector<uint8_t> bytes(static_cast<size_t>(sb.block_size));
    for (const BlockRun& run : *blocks) {
        for (uint64_t i = 0; i < run.count; ++i) {
            if (walk.entry_counter >= walk.entry_limit) {
                walk.entries_cut_short = true;
                break;
            }
            const uint64_t b = run.start + i;
            if (stop_requested(walk.stop)) return WalkOutcome::Walked;
            if (dir.removed && given_away(b)) {
                if (!removed_blocks) removed_blocks = RemovedBlocks::Foreign;
                read_blocks.push_back(b);
                continue;
            }
            if (auto read = read_at(source, saturating_mul(b, sb.block_size), bytes); !read.ok()) {
                if (dir.removed && !removed_blocks) removed_blocks = RemovedBlocks::Unknown;
                walk.warnings.push_back(fmt::format(
                    "ext directory {}: block {} could not be read; the rest of its run was skipped: {}", path, b,
                    core_error_display(read.error())));
                break;
            }
            if (dir.removed && !removed_blocks) {
                const DotEntries dots = dot_entries_of(bytes, n);
                if (may_defer && dots.owner == RemovedBlocks::Own && dots.parent && *dots.parent != dir.parent)
                    return WalkOutcome::Deferred;
                removed_blocks = dots.owner;
            }
            read_blocks.push_back(b);
            if (removed_blocks == RemovedBlocks::Foreign) continue;
            walk_block(source, sb, dir, bytes, walk, live, removed_blocks == RemovedBlocks::Own, hold);
        }
    }
    // A removed name that the folder still links to the same inode is the live file's old copy.
    // A block that could not be read adds no live name: old copies of its names stay listed.
    std::vector<const HeldFind*> removed_folders;
    for (HeldFind& f : held) {
        if (f.subfolder)
            walk.queue.push_back(
                ExtQueuedDirectory{ext_join_path(path, f.name), f.inode, n, false, std::nullopt, false, dir.fragment});
        else if (live.count(ExtEntryKey{n, f.inode, f.name, life_of(dir)}))
            continue;
        else if (f.file_type == kFileTypeDirectory)
            removed_folders.push_back(&f);
        else
            report_entry(source, sb, dir, f.inode, f.name, f.file_type, walk);
    }
    // A removed folder's name left in a live block tells no time; the newest copy that lists it
    // does, and so which life of its inode it led to. Its copies are read first.
    const auto report_removed_folders = [&] {
        for (const HeldFind* f : removed_folders) {
            std::optional<uint32_t> serial;
            if (auto it = walk.sightings.find(ExtEntryKey{n, f->inode, f->name, life_of(dir)});
                it != walk.sightings.end() && !it->second.serials.empty())
                serial = *std::max_element(it->second.serials.begin(), it->second.serials.end());
            report_entry(source, sb, dir, f->inode, f->name, f->file_type, walk, serial);
        }
        return WalkOutcome::Walked;
    };
    // Kernels wipe a removed entry in place; older copies of the block in the journal still hold it.
    JournalCopyMap& journal = journal_of(source, sb, walk);
    if (journal.empty()) return report_removed_folders();
    for (uint64_t b : read_blocks) {
        const auto* copies = journal.copies_of(b);
        if (!copies) continue;
        for (const size_t k : copies_to_read(source, sb, b, *copies, n, walk)) {
            const JournalCopy& copy = (*copies)[k];
            if (stop_requested(walk.stop)) return WalkOutcome::Walked;
            auto copy_bytes = journal.bytes_of(source, sb, copy);
            if (!copy_bytes.ok()) {
                walk.warnings.push_back(fmt::format("ext journal block {} could not be read and was skipped: {}",
                                                    copy.journal_index, core_error_display(copy_bytes.error())));
                continue;
            }
            const uint32_t serial = journal.serial(copy.sequence);
            CopyOwner owner = owner_of(*copy_bytes, b, serial);
            // Another life's copy is walked with that life, under its own name when one is found.
            if (owner.other) defer_orphan(std::move(*owner.other), walk);
            if (!owner.own) continue;
            // The span stays valid: the map keeps each copy's bytes for the rest of the pass.
            ext_scan_directories(source, sb, dir, *copy_bytes, walk, &live, serial);
            note_sightings(*copy_bytes, dir, serial, walk);
        }
    }
    return report_removed_folders();
}

// Gives a queued folder the life it is walked as and, when only a logged copy led to it, the path
// its life was queued under by name. With none, no name of that life is left: whatever holds its
// inode or block now is another folder, so its entries are listed under a fragment that names none
// of them. False when there is nothing to walk.
bool settle_queued(const ScanSource& source, const ExtSuperblock& sb, ExtQueuedDirectory& dir, ExtWalk& walk) {
    auto inode = ext_read_inode(source, sb, dir.inode);
    if (!dir.generation && inode.ok()) dir.generation = inode->generation;
    if (!dir.orphan) return true;
    if (!inode.ok()) return false;
    const bool live_folder = inode->in_use() && inode->is_directory();
    const uint32_t life = *dir.generation;
    // The live folder is walked from its live name; it never counts as removed.
    if (live_folder && life == inode->generation) return false;
    if (auto it = walk.life_paths.find({dir.inode, life}); it != walk.life_paths.end()) {
        dir.path = it->second.path;
        dir.fragment = it->second.fragment;
    } else {
        dir.path = "\\";
        dir.fragment = true;
    }
    return true;
}

// A cap that ends the walk cuts something off only when a queued folder would still be walked.
void note_cut_short(const ScanSource& source, const ExtSuperblock& sb, ExtWalk& walk) {
    const auto would_walk = [&](ExtQueuedDirectory dir) {
        if (stop_requested(walk.stop)) return true;  // the pass ends stopped: no warning is given
        if (dir.generation && walk.visited.count({dir.inode, dir.generation})) return false;
        return settle_queued(source, sb, dir, walk) && !walk.visited.count({dir.inode, dir.generation});
    };
    if (std::none_of(walk.queue.begin(), walk.queue.end(), would_walk) &&
        std::none_of(walk.deferred.begin(), walk.deferred.end(), would_walk))
        return;
    if (walk.visited.size() > kExtMaxWalkedDirectories) walk.folders_cut_short = true;
    if (walk.entry_counter >= walk.entry_limit) walk.entries_cut_short = true;
}

void add_cap_warnings(ExtWalk& walk) {
    constexpr std::string_view kPass = "ext deleted directory entry/inode scan";
    if (walk.folders_cut_short)
        walk.warnings.push_back(walk_cap_warning(kPass, WalkCap::Folders, kExtMaxWalkedDirectories + 1));
    if (walk.entries_cut_short) walk.warnings.push_back(walk_cap_warning(kPass, WalkCap::Entries, walk.entry_limit));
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
                          std::span<const uint8_t> block, ExtWalk& walk, const std::set<ExtEntryKey>* live,
                          std::optional<uint32_t> serial) {
    // Walked as the live block is: the copy's own records may differ from today's, and bytes one of
    // them names cannot hold a removed entry of that time.
    size_t pos = 0;
    while (pos + kEntryHeader <= block.size()) {
        if (stop_requested(walk.stop)) return;
        const auto e = entry_at(block, pos);
        // A broken chain leaves no way to tell names from slack: the rest of the copy is left alone.
        if (!e || !record_fits(*e, pos, block.size())) return;
        const auto record = block.subspan(pos, e->record_length);
        pos += e->record_length;
        if (e->inode == 0) {
            scan_leftovers(source, sb, directory, record, walk, live, nullptr, serial);
            continue;
        }
        if (!name_fits(*e)) continue;
        // An entry of that time that the folder no longer links is a removed one.
        take_entry(source, sb, directory, record, 0, *e, walk, live, nullptr, serial);
        if (e->record_length > own_size(*e))
            scan_leftovers(source, sb, directory, record.subspan(own_size(*e)), walk, live, nullptr, serial);
    }
}

Result<ExtPassOutput, CoreError> ext_scan_volume(const ScanSource& source, std::optional<uint64_t> entry_limit,
                                                 const StopFlag* stop) {
    BCX_TRY(const ExtSuperblock sb, ext_read_superblock(source));
    BCX_TRY(const ExtInode root, ext_read_inode(source, sb, 2));
    if (!root.is_directory()) return err(CoreError::read_only_scan_unsupported());

    ExtWalk walk;
    walk.entry_limit = entry_limit.value_or(kExtDefaultEntryLimit);
    walk.stop = stop;
    if (sb.stored_first_data_block)
        walk.warnings.push_back(fmt::format(fmt::runtime(kExtFirstDataBlockWarning), *sb.stored_first_data_block,
                                            sb.first_data_block, sb.first_data_block));
    walk.queue.push_back(ExtQueuedDirectory{"\\", 2, 2, false});
    while (!walk.queue.empty() || !walk.deferred.empty()) {
        if (stop_requested(stop)) return err(CoreError::stopped());
        if (walk.visited.size() > kExtMaxWalkedDirectories || walk.entry_counter >= walk.entry_limit) {
            note_cut_short(source, sb, walk);
            break;
        }
        const bool may_defer = !walk.queue.empty();
        auto& from = may_defer ? walk.queue : walk.deferred;
        ExtQueuedDirectory dir = std::move(from.front());
        from.pop_front();
        // Many copies can lead to one life: a life already walked costs no read.
        if (dir.generation && walk.visited.count({dir.inode, dir.generation})) continue;
        if (!settle_queued(source, sb, dir, walk)) continue;
        const auto visit = std::make_pair(dir.inode, dir.generation);
        if (!walk.visited.insert(visit).second) continue;
        if (walk_directory(source, sb, dir, may_defer, walk) == WalkOutcome::Deferred) {
            walk.visited.erase(visit);
            walk.deferred.push_back(std::move(dir));
        }
    }
    settle_files(source, sb, walk);
    if (stop_requested(stop)) return err(CoreError::stopped());
    add_cap_warnings(walk);
    make_ids_unique(walk.results);
    return ExtPassOutput{std::move(walk.results), std::move(walk.warnings)};
}

bool ext_is_live_link(const ScanSource& source, const RecoverableFile& row) {
    if (row.source != DiscoverySource::ExtDirectory || !row.record_number || *row.record_number > UINT32_MAX)
        return false;
    auto sb = ext_read_superblock(source);
    if (!sb.ok()) return false;
    auto inode = ext_read_inode(source, *sb, static_cast<uint32_t>(*row.record_number));
    if (!inode.ok() || !inode->in_use() || !inode->is_regular()) return false;
    const auto file = medium_runs(source, *sb, *inode, nullptr);
    return file && file->runs == row.data_runs;
}

}  // namespace bcx
