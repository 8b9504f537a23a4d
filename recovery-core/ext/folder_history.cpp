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

bool FolderHistory::held(uint64_t block, uint32_t serial) const {
    if (const FolderInodeState* then = state_at(serial)) {
        if (then->generation != m_generation || !then->directory) return false;
        if (!then->blocks || maps_block(*then->blocks, block)) return true;
        // Emptied and freed in the very transaction that logged the copy: the block was still its.
        return then->serial == serial && then->blocks->empty();
    }
    // Nothing logged by then: a folder older than the journal's window kept the block unless its
    // first logged state shows it took the block later or was not yet this life.
    if (m_states.empty()) return true;
    const FolderInodeState& first = m_states.back();
    return first.generation == m_generation && first.directory && (!first.blocks || maps_block(*first.blocks, block));
}

std::optional<uint32_t> FolderHistory::folder_generation_at(uint32_t serial) const {
    const FolderInodeState* then = state_at(serial);
    if (!then || !then->directory) return std::nullopt;
    return then->generation;
}

std::vector<BlockRun> FolderHistory::last_blocks() const {
    for (const FolderInodeState& s : m_states)
        if (s.generation == m_generation && s.directory && s.blocks && !s.blocks->empty()) return *s.blocks;
    return {};
}

FolderHistory ext_folder_history(const ScanSource& source, const ExtSuperblock& sb, JournalCopyMap& journal,
                                 uint32_t n, uint32_t generation, std::vector<std::string>& warnings,
                                 const StopFlag* stop) {
    std::vector<FolderInodeState> states;
    const auto keep = [&](const JournalInodeVersion& v) {
        FolderInodeState s{v.serial, v.inode.generation, v.inode.is_directory(), std::nullopt};
        if (s.directory)
            if (auto runs = ext_inode_blocks(source, sb.block_size, sb.blocks_count, v.inode, stop); runs.ok())
                s.blocks = std::move(*runs);
        states.push_back(std::move(s));
        return false;
    };
    ext_visit_journal_inode_versions(source, sb, journal, n, warnings, keep, stop);
    return FolderHistory(generation, std::move(states));
}

}  // namespace bcx
