// Whose a logged copy of a folder block was. A block a folder holds now may have been another
// folder's when the journal logged it (a removed folder's block taken by one made later, often
// with the removed folder's inode too): the journal's copies of the folder's inode say which
// blocks it held at each transaction, and which life of the inode (its generation) it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "disk/scan_source.h"
#include "ext/block_map.h"
#include "ext/ext_volume.h"
#include "ext/journal_copies.h"
#include "records/stop_flag.h"

namespace bcx {

// One logged state of a folder's inode.
struct FolderInodeState {
    uint32_t serial = 0;  // of the transaction that logged it
    uint32_t generation = 0;
    bool directory = false;
    std::optional<std::vector<BlockRun>> blocks;  // nothing when its map could not be read
};

// The logged states of one inode, as seen by one life of it (the folder of `generation`).
class FolderHistory {
public:
    FolderHistory(uint32_t generation, std::vector<FolderInodeState> newest_first)
        : m_generation(generation), m_states(std::move(newest_first)) {}

    // False only when the states show that this folder did not hold `block` at transaction
    // `serial`: the inode was another life or no folder then, its map lacked the block, or (with no
    // state logged by then) its oldest logged state lacks it, so the folder took the block later.
    bool held(uint64_t block, uint32_t serial) const;
    // The generation of the inode's life as a folder at transaction `serial`, when a state logged
    // then or before says so.
    std::optional<uint32_t> folder_generation_at(uint32_t serial) const;
    // The blocks of this life's newest state that maps some: once the inode is freed or taken by
    // another item, its own map is gone from the medium.
    std::vector<BlockRun> last_blocks() const;

private:
    const FolderInodeState* state_at(uint32_t serial) const;

    uint32_t m_generation = 0;
    std::vector<FolderInodeState> m_states;
};

// Reads the journal's copies of inode n (nothing more once `stop` is set).
FolderHistory ext_folder_history(const ScanSource& source, const ExtSuperblock& sb, JournalCopyMap& journal,
                                 uint32_t n, uint32_t generation, std::vector<std::string>& warnings,
                                 const StopFlag* stop);

}  // namespace bcx
