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

// The logged states of one inode, every life of it. A map is kept once however many states share
// it: a journal can log one inode thousands of times.
class FolderHistory {
public:
    FolderHistory() = default;
    explicit FolderHistory(std::vector<FolderInodeState> newest_first);

    // A map for states to share; its index.
    size_t add_map(std::vector<BlockRun> runs);
    // The next older state; `map` an index from add_map, nothing when its map could not be read.
    void add_state(uint32_t serial, uint32_t generation, bool directory, std::optional<size_t> map);

    // False only when the states show that the folder life `generation` did not hold `block` at
    // transaction `serial`: the inode was another life or no folder then, its map lacked the block,
    // or (with no state logged by then) its oldest logged state lacks it, so the folder took the
    // block later.
    bool held(uint32_t generation, uint64_t block, uint32_t serial) const;
    // The life of the inode whose map held `block` at transaction `serial`; nothing when the states
    // cannot tell (no folder then, its map unread or without the block, nothing logged).
    std::optional<uint32_t> life_holding(uint64_t block, uint32_t serial) const;
    // The generation of the inode's life as a folder at transaction `serial`, when a state logged
    // then or before says so.
    std::optional<uint32_t> folder_generation_at(uint32_t serial) const;
    // As folder_generation_at, but with nothing logged by then, the oldest logged life when that
    // was a folder: a folder older than the journal's window.
    std::optional<uint32_t> folder_life_at(uint32_t serial) const;
    // The newest folder life other than `generation`, when one was logged.
    std::optional<uint32_t> newest_folder_life_besides(std::optional<uint32_t> generation) const;
    // The blocks of the newest state of life `generation` that maps some: once the inode is freed
    // or taken by another item, its own map is gone from the medium.
    std::vector<BlockRun> last_blocks(uint32_t generation) const;
    // How many maps are kept, shared by all the states.
    size_t maps_kept() const { return m_maps.size(); }

private:
    struct State {
        uint32_t serial = 0;
        uint32_t generation = 0;
        bool directory = false;
        std::optional<size_t> map;
    };
    struct Map {
        std::vector<BlockRun> runs;  // in the file's order: the first holds "." and ".."
        ExtBlockRanges blocks;       // the same blocks, sorted, for asking of one
    };
    const State* state_at(uint32_t serial) const;
    // A state's map holds the block; or, for an empty map, the copy was logged as it was freed.
    bool maps_block(const State& s, uint64_t block) const;
    bool emptied(const State& s) const;

    std::vector<State> m_states;  // newest first
    std::vector<Map> m_maps;
};

// Reads the journal's copies of inode n (nothing more once `stop` is set).
FolderHistory ext_folder_history(const ScanSource& source, const ExtSuperblock& sb, JournalCopyMap& journal,
                                 uint32_t n, std::vector<std::string>& warnings, const StopFlag* stop);

}  // namespace bcx
