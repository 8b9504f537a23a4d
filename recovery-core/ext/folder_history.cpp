/*
 * Records one folder inode's states as the journal logged them, newest first: each has a
 * transaction serial, a generation, whether it was a directory, and optionally the index of a
 * block map. Maps live once in m_maps, each with its runs and an ExtBlockRanges for lookup, and
 * states share them by index. ext_folder_history fills one by visiting the journal's versions of
 * inode n and reading each distinct directory map once. The queries rely on that order: state_at
 * takes the first state whose serial is at or below the asked one, and the last state stands for
 * what held before the journal's window.
 */
#include "ext/folder_history.h"

#include <array>
#include <map>
#include <tuple>

namespace bcx {

// Keeps the given order and gives every state with blocks a map of its own; unlike
// ext_folder_history, equal maps are not shared here.
FolderHistory::FolderHistory(std::vector<FolderInodeState> newest_first) {
    for (FolderInodeState& s : newest_first) {
        std::optional<size_t> map;
        if (s.blocks) map = add_map(std::move(*s.blocks));
        add_state(s.serial, s.generation, s.directory, map);
    }
}

size_t FolderHistory::add_map(std::vector<BlockRun> runs) {
    std::vector<ExtBlockRanges::Span> spans;
    spans.reserve(runs.size());
    // A run of count blocks from start becomes the half-open span [start, start + count), the sum
    // taken through saturating_add.
    for (const BlockRun& run : runs) spans.emplace_back(run.start, saturating_add(run.start, run.count));
    auto blocks = ExtBlockRanges::of(std::move(spans), nullptr);
    // When of fails, the runs are still kept with an empty set: maps_block then finds no block
    // while emptied still sees the runs.
    m_maps.push_back(Map{std::move(runs), blocks.ok() ? std::move(*blocks) : ExtBlockRanges{}});
    return m_maps.size() - 1;
}

void FolderHistory::add_state(uint32_t serial, uint32_t generation, bool directory, std::optional<size_t> map) {
    m_states.push_back(State{serial, generation, directory, map});
}

bool FolderHistory::maps_block(const State& s, uint64_t block) const {
    return s.map && m_maps[*s.map].blocks.contains(block);
}

bool FolderHistory::emptied(const State& s) const { return s.map && m_maps[*s.map].runs.empty(); }

// Scans newest first, so it returns the newest state logged at or before serial. With serials 40,
// 25 and 10, asking for 30 gives the one at 25; asking for 5 gives null.
const FolderHistory::State* FolderHistory::state_at(uint32_t serial) const {
    for (const State& s : m_states)
        if (s.serial <= serial) return &s;
    return nullptr;
}

// Holding needs the same generation and a directory at that serial; a state whose map was never
// read is taken to hold every block.
bool FolderHistory::held(uint32_t generation, uint64_t block, uint32_t serial) const {
    if (const State* then = state_at(serial)) {
        if (then->generation != generation || !then->directory) return false;
        if (!then->map || maps_block(*then, block)) return true;
        // Emptied and freed in the very transaction that logged the copy: the block was still its.
        return then->serial == serial && emptied(*then);
    }
    // Nothing logged by then: a folder older than the journal's window kept the block unless its
    // first logged state shows it took the block later or was not yet this life.
    if (m_states.empty()) return true;
    // back() is the oldest logged state, the nearest to what the folder was before the window.
    const State& first = m_states.back();
    return first.generation == generation && first.directory && (!first.map || maps_block(first, block));
}

std::optional<uint32_t> FolderHistory::life_holding(uint64_t block, uint32_t serial) const {
    const State* then = state_at(serial);
    // Before the window, the oldest state counts only when it is a directory whose map names the
    // block; an unread map does not count here as it does in held.
    if (!then && !m_states.empty() && m_states.back().directory && maps_block(m_states.back(), block))
        return m_states.back().generation;
    if (!then || !then->directory || !then->map) return std::nullopt;
    if (maps_block(*then, block) || (then->serial == serial && emptied(*then))) return then->generation;
    return std::nullopt;
}

std::optional<uint32_t> FolderHistory::folder_generation_at(uint32_t serial) const {
    const State* then = state_at(serial);
    if (!then || !then->directory) return std::nullopt;
    return then->generation;
}

std::optional<uint32_t> FolderHistory::folder_life_at(uint32_t serial) const {
    if (state_at(serial)) return folder_generation_at(serial);
    if (m_states.empty() || !m_states.back().directory) return std::nullopt;
    return m_states.back().generation;
}

// An empty generation never equals a stored one, so passing nullopt returns the newest directory
// life of any generation.
std::optional<uint32_t> FolderHistory::newest_folder_life_besides(std::optional<uint32_t> generation) const {
    for (const State& s : m_states)
        if (s.directory && s.generation != generation) return s.generation;
    return std::nullopt;
}

// Newest first, so this yields the latest non-empty map of that life; states with no map or an
// emptied map are passed over.
std::vector<BlockRun> FolderHistory::last_blocks(uint32_t generation) const {
    for (const State& s : m_states)
        if (s.generation == generation && s.directory && s.map && !m_maps[*s.map].runs.empty())
            return m_maps[*s.map].runs;
    return {};
}

FolderHistory ext_folder_history(const ScanSource& source, const ExtSuperblock& sb, JournalCopyMap& journal,
                                 uint32_t n, std::vector<std::string>& warnings, const StopFlag* stop) {
    FolderHistory history;
    // Copies that carry the same map fields name the same blocks: each map is read once. And all
    // the maps kept hold no more runs than the volume has blocks; past that a map counts as unread.
    using MapFields = std::tuple<std::array<uint8_t, kExtBlockAreaBytes>, uint64_t, uint32_t, uint16_t>;
    // A failed or skipped read leaves no index, so later copies with the same fields also go
    // without a map instead of being read again.
    std::map<MapFields, std::optional<size_t>> read;
    uint64_t runs_kept = 0;
    const uint64_t end_block = ext_end_block(source, sb);
    const auto keep = [&](const JournalInodeVersion& v) {
        std::optional<size_t> map;
        if (v.inode.is_directory()) {
            // added is false for fields already seen, and the stored index, or its absence, is
            // reused.
            auto [it, added] = read.try_emplace(MapFields{v.inode.block_area, v.inode.size, v.inode.flags, v.inode.mode});
            // The cap is checked before reading, so the last map read may carry runs_kept past
            // end_block.
            if (added && runs_kept < end_block)
                if (auto runs = ext_inode_blocks(source, sb.block_size, end_block, v.inode, stop); runs.ok()) {
                    runs_kept += runs->size();
                    it->second = history.add_map(std::move(*runs));
                }
            map = it->second;
        }
        // Versions that are not directories still get a state, with no map, so held and
        // folder_life_at can see the inode stop being a folder.
        history.add_state(v.serial, v.inode.generation, v.inode.is_directory(), map);
        return false;
    };
    ext_visit_journal_inode_versions(source, sb, journal, n, warnings, keep, stop);
    return history;
}

}  // namespace bcx
