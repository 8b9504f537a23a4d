#include "ext/folder_history.h"

namespace bcx {

namespace {

bool maps_block(const std::vector<BlockRun>& runs, uint64_t block) {
    for (const BlockRun& run : runs)
        if (block >= run.start && block - run.start < run.count) return true;
    return false;
}

}  // namespace

const FolderInodeState* FolderHistory::state_at(uint32_t serial) const {
    for (const FolderInodeState& s : m_states)
        if (s.serial <= serial) return &s;
    return nullptr;
}

bool FolderHistory::held(uint32_t generation, uint64_t block, uint32_t serial) const {
    if (const FolderInodeState* then = state_at(serial)) {
        if (then->generation != generation || !then->directory) return false;
        if (!then->blocks || maps_block(*then->blocks, block)) return true;
        // Emptied and freed in the very transaction that logged the copy: the block was still its.
        return then->serial == serial && then->blocks->empty();
    }
    // Nothing logged by then: a folder older than the journal's window kept the block unless its
    // first logged state shows it took the block later or was not yet this life.
    if (m_states.empty()) return true;
    const FolderInodeState& first = m_states.back();
    return first.generation == generation && first.directory && (!first.blocks || maps_block(*first.blocks, block));
}

std::optional<uint32_t> FolderHistory::life_holding(uint64_t block, uint32_t serial) const {
    const FolderInodeState* then = state_at(serial);
    if (!then && !m_states.empty() && m_states.back().directory && m_states.back().blocks &&
        maps_block(*m_states.back().blocks, block))
        return m_states.back().generation;
    if (!then || !then->directory || !then->blocks) return std::nullopt;
    if (maps_block(*then->blocks, block) || (then->serial == serial && then->blocks->empty())) return then->generation;
    return std::nullopt;
}

std::optional<uint32_t> FolderHistory::folder_generation_at(uint32_t serial) const {
    const FolderInodeState* then = state_at(serial);
    if (!then || !then->directory) return std::nullopt;
    return then->generation;
}

std::optional<uint32_t> FolderHistory::folder_life_at(uint32_t serial) const {
    if (state_at(serial)) return folder_generation_at(serial);
    if (m_states.empty() || !m_states.back().directory) return std::nullopt;
    return m_states.back().generation;
}

std::optional<uint32_t> FolderHistory::newest_folder_life_besides(std::optional<uint32_t> generation) const {
    for (const FolderInodeState& s : m_states)
        if (s.directory && s.generation != generation) return s.generation;
    return std::nullopt;
}

std::vector<BlockRun> FolderHistory::last_blocks(uint32_t generation) const {
    for (const FolderInodeState& s : m_states)
        if (s.generation == generation && s.directory && s.blocks && !s.blocks->empty()) return *s.blocks;
    return {};
}

FolderHistory ext_folder_history(const ScanSource& source, const ExtSuperblock& sb, JournalCopyMap& journal,
                                 uint32_t n, std::vector<std::string>& warnings, const StopFlag* stop) {
    std::vector<FolderInodeState> states;
    const auto keep = [&](const JournalInodeVersion& v) {
        FolderInodeState s{v.serial, v.inode.generation, v.inode.is_directory(), std::nullopt};
        if (s.directory)
            if (auto runs = ext_inode_blocks(source, sb.block_size, ext_end_block(source, sb), v.inode, stop); runs.ok())
                s.blocks = std::move(*runs);
        states.push_back(std::move(s));
        return false;
    };
    ext_visit_journal_inode_versions(source, sb, journal, n, warnings, keep, stop);
    return FolderHistory(std::move(states));
}

}  // namespace bcx
