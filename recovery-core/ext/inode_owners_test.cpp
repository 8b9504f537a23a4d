// Splitting an inode's journal copies among the removed names that held it.
#include <gtest/gtest.h>

#include "ext/inode_owners.h"

namespace bcx {
namespace {

constexpr std::nullopt_t kUnseen = std::nullopt;
const ExtCopyWindow kWhole{};

ExtCopyWindow window(std::optional<uint32_t> from, std::optional<uint32_t> until) { return {from, until}; }
ExtSighting seen(std::vector<uint32_t> serials) { return ExtSighting{std::move(serials)}; }

struct Case {
    const char* name;
    std::vector<std::optional<ExtSighting>> names;
    std::vector<uint32_t> copies;  // newest first
    std::vector<std::vector<ExtCopyWindow>> want;  // per name, newest time first
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CopyWindows : public ::testing::TestWithParam<Case> {};

TEST_P(CopyWindows, EachNameTakesTheCopiesOfItsOwnTime) {
    const Case& c = GetParam();
    const StopFlag running = new_stop_flag();
    for (const StopFlag* stop : {static_cast<const StopFlag*>(nullptr), &running}) {
        auto got = ext_copy_windows(c.names, c.copies, stop);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, c.want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyWindows,
    ::testing::Values(
        // One name, seen or not, has every copy and the medium.
        Case{"OneName", {seen({10, 12})}, {40, 30, 10}, {{kWhole}}},
        Case{"OneUnseenName", {kUnseen}, {40, 10}, {{kWhole}}},
        // Made in 10, removed in 20, the inode taken in 30 and removed in 40: the older name ends
        // where the inode was first logged for the newer one.
        Case{"TakenLater", {seen({30}), seen({10})}, {40, 30, 20, 10},
             {{window(30, std::nullopt)}, {window(std::nullopt, 30)}}},
        // Removed and taken in the same transaction.
        Case{"TakenInTheSameTransaction", {seen({10, 15}), seen({20, 25})}, {30, 20, 10},
             {{window(std::nullopt, 20)}, {window(20, std::nullopt)}}},
        // Folder copies newer than the inode's creation: the newest inode copy at or before the
        // first sighting still starts the newer name's time, if it is after the older name's last.
        Case{"FirstSeenAfterItsCreation", {seen({10}), seen({50, 60})}, {70, 35, 20, 10},
             {{window(std::nullopt, 35)}, {window(35, std::nullopt)}}},
        // No inode copy between the two: the newer name starts where it was first seen.
        Case{"NoCopyBetween", {seen({10, 20}), seen({30})}, {40, 15},
             {{window(std::nullopt, 30)}, {window(30, std::nullopt)}}},
        // Links of one file are listed by the same transactions and share everything.
        Case{"Links", {seen({10, 15, 20}), seen({15, 20, 25})}, {30, 10}, {{kWhole}, {kWhole}}},
        // Links in two folder blocks logged in turn: one transaction listed both, so one file.
        Case{"LinksLoggedInTurn", {seen({10, 30}), seen({10, 20})}, {40, 10}, {{kWhole}, {kWhole}}},
        // Links then a later file: the links share the older window.
        Case{"LinksThenALaterFile", {seen({10, 20}), seen({40}), seen({20})}, {50, 40, 30, 10},
             {{window(std::nullopt, 40)}, {window(40, std::nullopt)}, {window(std::nullopt, 40)}}},
        // A name never seen live held the inode before the journal's oldest copy of its folder.
        Case{"UnseenComesFirst", {kUnseen, seen({30})}, {40, 30, 20},
             {{window(std::nullopt, 30)}, {window(30, std::nullopt)}}},
        Case{"ThreeOwners", {seen({50}), seen({10}), seen({30})}, {60, 50, 40, 30, 20, 10},
             {{window(50, std::nullopt)}, {window(std::nullopt, 30)}, {window(30, 50)}}},
        // Serials compare as the map orders them; sightings given in any order are sorted first.
        Case{"NoCopiesAtAll", {seen({30}), seen({10})}, {},
             {{window(30, std::nullopt)}, {window(std::nullopt, 30)}}},
        // One name made, removed, and made again after another name held the inode: two files,
        // and the name between keeps only its own time (a, b, a).
        Case{"ANameTakesTheInodeTwice", {seen({10, 30}), seen({20})}, {40, 30, 20, 10},
             {{window(30, std::nullopt), window(std::nullopt, 20)}, {window(20, 30)}}},
        // a, b, c, a: b and c keep their own times, not the last a's.
        Case{"TwoNamesBetweenTheSameName", {seen({10, 40}), seen({20}), seen({30})}, {50, 40, 30, 20, 10},
             {{window(40, std::nullopt), window(std::nullopt, 20)}, {window(20, 30)}, {window(30, 40)}}},
        // a, b, a, b: four files; each name's newest time is its own.
        Case{"TwoNamesInTurn", {seen({10, 30}), seen({20, 40})}, {50, 40, 30, 20, 10},
             {{window(30, 40), window(std::nullopt, 20)}, {window(40, std::nullopt), window(20, 30)}}},
        // Seen in several transactions of one time, then again later: still two times.
        Case{"LongTimesInTurn", {seen({10, 12, 14, 40, 42}), seen({20, 22})}, {44, 40, 20, 10},
             {{window(40, std::nullopt), window(std::nullopt, 20)}, {window(20, 40)}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Many names, each listed in many transactions: links of one file, or two sets of links that take
// the inode in turn. Each name gets its own times; a stop set before the split ends it Stopped.
TEST(CopyWindows, ManyNamesInManyTransactions) {
    constexpr size_t kNames = 4'000;
    constexpr uint32_t kTransactions = 20;
    const std::vector<uint32_t> copies{60, 30, 10};
    for (const bool in_turn : {false, true}) {
        SCOPED_TRACE(in_turn ? "in turn" : "links of one file");
        std::vector<std::optional<ExtSighting>> names(kNames);
        std::vector<std::vector<ExtCopyWindow>> want(kNames);
        for (size_t i = 0; i < kNames; ++i) {
            names[i] = ExtSighting{};
            for (uint32_t t = 0; t < kTransactions; ++t)
                if (!in_turn || t % 2 == i % 2) names[i]->serials.push_back(10 + t);
            // In turn, every transaction starts an owner, whose copies start where it is first seen.
            for (uint32_t t = kTransactions; in_turn && t-- > 0;)
                if (t % 2 == i % 2)
                    want[i].push_back(window(t == 0 ? std::nullopt : std::optional<uint32_t>(10 + t),
                                             t + 1 == kTransactions ? std::nullopt : std::optional<uint32_t>(11 + t)));
            if (!in_turn) want[i] = {kWhole};
        }
        auto got = ext_copy_windows(names, copies);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, want);

        const StopFlag stop = new_stop_flag();
        stop.request_stop();
        auto stopped = ext_copy_windows(names, copies, &stop);
        ASSERT_FALSE(stopped.ok());
        EXPECT_TRUE(stopped.error().is_stopped());
    }
}

TEST(ExtSighting, AddKeepsEachSerialOnceInOrder) {
    ExtSighting s = ExtSighting::at(20);
    s.add(30);
    s.add(10);
    s.add(20);
    EXPECT_EQ(s, seen({10, 20, 30}));
}

}  // namespace
}  // namespace bcx
