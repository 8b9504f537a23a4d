// Whose a logged copy of a folder block was, from the logged states of the folder's inode.
#include "ext/folder_history.h"

#include <gtest/gtest.h>

namespace bcx {
namespace {

constexpr uint32_t kOld = 0x1111;  // the removed folder's life of the inode
constexpr uint32_t kNew = 0x2222;  // a folder made later with the same inode

FolderInodeState state(uint32_t serial, uint32_t generation, std::vector<BlockRun> blocks) {
    return FolderInodeState{serial, generation, true, std::move(blocks)};
}

// keep\old (block 100, then 100-101) is removed at 20; at 30 a new folder takes the inode and
// block 100. Newest first, as the journal hands them over.
std::vector<FolderInodeState> reused_inode() {
    return {state(30, kNew, {{.start = 100, .count = 1}}), state(20, kOld, {}),
            state(12, kOld, {{.start = 100, .count = 2}}), state(10, kOld, {{.start = 100, .count = 1}})};
}

TEST(FolderHistory, ACopyIsTheFoldersOnlyWhenItsInodeHeldTheBlockThen) {
    const struct Case {
        const char* name;
        uint32_t generation;
        std::vector<FolderInodeState> states;
        uint64_t block;
        uint32_t serial;
        bool held;
    } cases[] = {
        {"the removed folder's copy, logged with its inode", kOld, reused_inode(), 100, 10, true},
        {"a later copy of that time", kOld, reused_inode(), 100, 15, true},
        {"a block it grew into", kOld, reused_inode(), 101, 12, true},
        {"logged before it grew into it", kOld, reused_inode(), 101, 10, false},
        {"emptied and freed in that transaction", kOld, reused_inode(), 100, 20, true},
        {"after it was freed", kOld, reused_inode(), 101, 25, false},
        {"the new folder's copy is not the old one's", kOld, reused_inode(), 100, 30, false},
        {"the old folder's copy is not the new one's", kNew, reused_inode(), 100, 10, false},
        {"nor the copy of its removal", kNew, reused_inode(), 100, 20, false},
        {"the new folder's own copy", kNew, reused_inode(), 100, 30, true},
        {"the new folder's later copy", kNew, reused_inode(), 100, 40, true},
        {"no state logged: a folder older than the journal", kNew, {}, 100, 5, true},
        {"first state, later, lists the block", kNew, {state(30, kNew, {{.start = 100, .count = 1}})}, 100, 5, true},
        {"first state, later, lacks the block", kNew, {state(30, kNew, {{.start = 100, .count = 1}})}, 101, 5, false},
        {"first state, later, another life", kOld, {state(30, kNew, {{.start = 100, .count = 1}})}, 100, 5, false},
        {"a map that could not be read says nothing", kNew, {FolderInodeState{30, kNew, true, std::nullopt}}, 100, 30,
         true},
        {"a file then", kNew, {FolderInodeState{30, kNew, false, std::nullopt}}, 100, 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FolderHistory(c.states).held(c.generation, c.block, c.serial), c.held);
    }
}

TEST(FolderHistory, TheLifeOfTheInodeAtATimeAndItsLastBlocks) {
    const FolderHistory history(reused_inode());
    EXPECT_EQ(history.folder_generation_at(9), std::nullopt);
    EXPECT_EQ(history.folder_generation_at(15), kOld);
    EXPECT_EQ(history.folder_generation_at(35), kNew);
    // Freed at 20, its inode another folder's at 30: the map of 12 is the last it had.
    EXPECT_EQ(history.last_blocks(kOld), (std::vector<BlockRun>{{.start = 100, .count = 2}}));
    EXPECT_EQ(history.last_blocks(kNew), (std::vector<BlockRun>{{.start = 100, .count = 1}}));
    EXPECT_TRUE(history.last_blocks(0x3333).empty());
}

// Which life of the inode held a logged block, and which life a name logged at some time led to.
TEST(FolderHistory, WhichLifeHeldACopyOrANameThen) {
    constexpr uint32_t kThird = 0x3333;
    // A third life made after the new one was removed in turn (at 40), its map never read; then at
    // 60 a file takes the inode.
    std::vector<FolderInodeState> three_lives = reused_inode();
    three_lives.insert(three_lives.begin(), {FolderInodeState{60, 0x4444, false, std::nullopt},
                                             FolderInodeState{50, kThird, true, std::nullopt}, state(40, kNew, {})});
    const auto none = std::optional<uint32_t>();
    const struct Case {
        const char* name;
        std::vector<FolderInodeState> states;
        uint64_t block;
        uint32_t serial;
        std::optional<uint32_t> holding;  // life_holding
        std::optional<uint32_t> named;    // folder_life_at
    } cases[] = {
        {"the first life's copy", reused_inode(), 100, 10, kOld, kOld},
        {"a block the first life grew into", reused_inode(), 101, 13, kOld, kOld},
        {"a block it did not hold then", reused_inode(), 101, 10, none, kOld},
        {"the copy of its removal", reused_inode(), 100, 20, kOld, kOld},
        {"freed, before the next life", reused_inode(), 100, 25, none, kOld},
        {"the second life's copy", reused_inode(), 100, 30, kNew, kNew},
        {"nothing logged by then, the oldest state a folder holding it", reused_inode(), 100, 5, kOld, kOld},
        {"nothing logged by then, the oldest state lacks it", reused_inode(), 101, 5, none, kOld},
        {"a map that could not be read tells no block", three_lives, 100, 55, none, kThird},
        {"a file then", three_lives, 100, 65, none, none},
        {"nothing logged at all", {}, 100, 5, none, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FolderHistory history(c.states);
        EXPECT_EQ(history.life_holding(c.block, c.serial), c.holding);
        EXPECT_EQ(history.folder_life_at(c.serial), c.named);
    }
    const FolderHistory history(three_lives);
    EXPECT_EQ(history.newest_folder_life_besides(std::nullopt), kThird);
    EXPECT_EQ(history.newest_folder_life_besides(kThird), kNew);
    EXPECT_EQ(FolderHistory(reused_inode()).newest_folder_life_besides(kNew), kOld);
    EXPECT_EQ(FolderHistory({state(30, kNew, {})}).newest_folder_life_besides(kNew), none);
}

}  // namespace
}  // namespace bcx
