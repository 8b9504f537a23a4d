// Splitting an inode's journal copies among the removed names that held it.
#include <gtest/gtest.h>

#include "ext/inode_owners.h"

namespace bcx {
namespace {

constexpr std::nullopt_t kUnseen = std::nullopt;
const ExtCopyWindow kWhole{};

ExtCopyWindow window(std::optional<uint32_t> from, std::optional<uint32_t> until) { return {from, until}; }

struct Case {
    const char* name;
    std::vector<std::optional<ExtSighting>> names;
    std::vector<uint32_t> copies;  // newest first
    std::vector<ExtCopyWindow> want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CopyWindows : public ::testing::TestWithParam<Case> {};

TEST_P(CopyWindows, EachNameTakesTheCopiesOfItsOwnTime) {
    const Case& c = GetParam();
    EXPECT_EQ(ext_copy_windows(c.names, c.copies), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyWindows,
    ::testing::Values(
        // One name, seen or not, has every copy and the medium.
        Case{"OneName", {ExtSighting{10, 12}}, {40, 30, 10}, {kWhole}},
        Case{"OneUnseenName", {kUnseen}, {40, 10}, {kWhole}},
        // Made in 10, removed in 20, the inode taken in 30 and removed in 40: the older name ends
        // where the inode was first logged for the newer one.
        Case{"TakenLater", {ExtSighting{30, 30}, ExtSighting{10, 10}}, {40, 30, 20, 10},
             {window(30, std::nullopt), window(std::nullopt, 30)}},
        // Removed and taken in the same transaction.
        Case{"TakenInTheSameTransaction", {ExtSighting{10, 15}, ExtSighting{20, 25}}, {30, 20, 10},
             {window(std::nullopt, 20), window(20, std::nullopt)}},
        // Folder copies newer than the inode's creation: the newest inode copy at or before the
        // first sighting still starts the newer name's time, if it is after the older name's last.
        Case{"FirstSeenAfterItsCreation", {ExtSighting{10, 10}, ExtSighting{50, 60}}, {70, 35, 20, 10},
             {window(std::nullopt, 35), window(35, std::nullopt)}},
        // No inode copy between the two: the newer name starts where it was first seen.
        Case{"NoCopyBetween", {ExtSighting{10, 20}, ExtSighting{30, 30}}, {40, 15},
             {window(std::nullopt, 30), window(30, std::nullopt)}},
        // Links of one file are seen at the same time and share everything.
        Case{"Links", {ExtSighting{10, 20}, ExtSighting{15, 25}}, {30, 10}, {kWhole, kWhole}},
        // Links then a later file: the links share the older window.
        Case{"LinksThenALaterFile", {ExtSighting{10, 20}, ExtSighting{40, 40}, ExtSighting{20, 20}}, {50, 40, 30, 10},
             {window(std::nullopt, 40), window(40, std::nullopt), window(std::nullopt, 40)}},
        // A name never seen live held the inode before the journal's oldest copy of its folder.
        Case{"UnseenComesFirst", {kUnseen, ExtSighting{30, 30}}, {40, 30, 20},
             {window(std::nullopt, 30), window(30, std::nullopt)}},
        Case{"ThreeOwners", {ExtSighting{50, 50}, ExtSighting{10, 10}, ExtSighting{30, 30}}, {60, 50, 40, 30, 20, 10},
             {window(50, std::nullopt), window(std::nullopt, 30), window(30, 50)}},
        // Serials compare as the map orders them; sightings given in any order are sorted first.
        Case{"NoCopiesAtAll", {ExtSighting{30, 30}, ExtSighting{10, 10}}, {},
             {window(30, std::nullopt), window(std::nullopt, 30)}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ExtSighting, AddWidensBothWays) {
    ExtSighting s = ExtSighting::at(20);
    s.add(30);
    s.add(10);
    EXPECT_EQ(s, (ExtSighting{10, 30}));
}

}  // namespace
}  // namespace bcx
