/*
 * Tests the chain readers against small built images in which each data cluster is filled with its
 * own number. The first byte of every cluster in the result therefore names the cluster that was
 * read. The cases cover each way a chain can end, a visited set shared across calls, the cluster
 * cap, the byte budget, read failures, FAT12 and FAT32 entry decoding, and exFAT's unmasked
 * entries and contiguous runs.
 */
#include "fat/cluster_chain.h"

#include <gtest/gtest.h>

#include <limits>

#include "fat/test_images.h"

namespace bcx {
namespace {

using fat_testing::FatImage;

// Large enough that only the other stop rules can end a chain.
constexpr uint64_t kNoBudget = std::numeric_limits<uint64_t>::max();

// The cluster numbers whose fill bytes make up `bytes` (each cluster filled with its number).
std::vector<uint32_t> clusters_in(const std::vector<uint8_t>& bytes, uint64_t cluster_size) {
    std::vector<uint32_t> out;
    // Takes the first byte of each cluster-sized step; a cluster cut short by the budget still
    // yields its number.
    for (size_t off = 0; off < bytes.size(); off += cluster_size) out.push_back(bytes[off]);
    return out;
}

// A FAT16 layout with 512-byte clusters in these tests. Only clusters 2 to 199 get fill bytes,
// which every case below stays within.
FatImage filled_fat16(uint32_t clusters = 5000) {
    FatImage img(fat_testing::fat16_layout(clusters));
    for (uint32_t n = 2; n < 200; ++n) img.fill_cluster(n, static_cast<uint8_t>(n));
    return img;
}

// Table of FAT16 cases with 5000 clusters, so numbers 2 to 5001 are valid and 5002 is the first
// one outside the volume.
TEST(FatClusterChain, FollowsLinksAndStops) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> links;  // cluster -> FAT value
        uint32_t start;
        std::vector<uint32_t> expected;
        ChainEnd end;
    };
    const Case cases[] = {
        {"three clusters then end of chain", {{5, 9}, {9, 7}, {7, 0xFFFF}}, 5, {5, 9, 7}, ChainEnd::EndOfChain},
        {"0xFFF8 is already an end", {{5, 0xFFF8}}, 5, {5}, ChainEnd::EndOfChain},
        {"0xFFF7 (bad cluster) lies beyond the volume", {{5, 0xFFF7}}, 5, {5}, ChainEnd::OutsideVolume},
        {"a free entry ends the chain", {{5, 0}}, 5, {5}, ChainEnd::EndOfChain},
        {"an entry of 1 ends the chain", {{5, 1}}, 5, {5}, ChainEnd::EndOfChain},
        {"A -> B -> A reads A and B once", {{10, 11}, {11, 10}}, 10, {10, 11}, ChainEnd::AlreadyVisited},
        {"a cluster pointing at itself", {{12, 12}}, 12, {12}, ChainEnd::AlreadyVisited},
        {"start 0 reads nothing", {}, 0, {}, ChainEnd::EndOfChain},
        {"start 1 reads nothing", {}, 1, {}, ChainEnd::EndOfChain},
        {"a link past the last cluster ends the chain", {{20, 5002}}, 20, {20}, ChainEnd::OutsideVolume},
        {"a start past the last cluster reads nothing", {}, 5002, {}, ChainEnd::OutsideVolume},
    };
    // Each case uses a fresh image and visited set, so no case sees another's links or marks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FatImage img = filled_fat16();
        for (auto [cluster, value] : c.links) img.set_entry(cluster, value);
        VisitedClusters visited;
        auto chain = read_fat_cluster_chain(img.source(), img.geometry(), c.start, visited, kNoBudget);
        ASSERT_TRUE(chain.ok());
        EXPECT_EQ(clusters_in(chain->bytes, 512), c.expected);
        EXPECT_EQ(chain->clusters, c.expected.size());
        EXPECT_EQ(chain->end, c.end);
        // Only the clusters actually read are marked. Starts below 2 and starts beyond the volume
        // add nothing.
        EXPECT_EQ(visited.size(), c.expected.size());
    }
}

// Cluster 8 links into the first chain at 6, so the second call reads 8 and then stops at 6, which
// is already visited. The third call finds 5 itself visited and reads nothing.
TEST(FatClusterChain, VisitedSetIsSharedBetweenChains) {
    FatImage img = filled_fat16();
    img.chain({5, 6, 7});
    img.set_entry(8, 6);  // joins the first chain at 6
    VisitedClusters visited;
    auto first = read_fat_cluster_chain(img.source(), img.geometry(), 5, visited, kNoBudget);
    auto second = read_fat_cluster_chain(img.source(), img.geometry(), 8, visited, kNoBudget);
    auto again = read_fat_cluster_chain(img.source(), img.geometry(), 5, visited, kNoBudget);
    EXPECT_EQ(clusters_in(first->bytes, 512), (std::vector<uint32_t>{5, 6, 7}));
    EXPECT_EQ(clusters_in(second->bytes, 512), (std::vector<uint32_t>{8}));
    EXPECT_TRUE(again->bytes.empty());
    EXPECT_EQ(again->end, ChainEnd::AlreadyVisited);
}

// The chain has 25000 links, but only clusters 2 to 20001 fit under the 20000-cluster cap.
TEST(FatClusterChain, LongChainStopsAtTwentyThousandClusters) {
    FatImage img(fat_testing::fat16_layout(25100));
    std::vector<uint32_t> clusters;
    for (uint32_t n = 2; n < 2 + 25000; ++n) clusters.push_back(n);
    img.chain(clusters);
    img.fill_cluster(2 + 19999, 0xAB);  // the last cluster that is read
    img.fill_cluster(2 + 20000, 0xCD);  // the first one that is not
    VisitedClusters visited;
    auto chain = read_fat_cluster_chain(img.source(), img.geometry(), 2, visited, kNoBudget);
    ASSERT_TRUE(chain.ok());
    EXPECT_EQ(chain->clusters, 20000u);
    EXPECT_EQ(chain->bytes.size(), 20000u * 512);
    // The last byte comes from cluster 20001, which shows that the fetched link to 20002 was not
    // read.
    EXPECT_EQ(chain->bytes.back(), 0xAB);
    EXPECT_EQ(chain->end, ChainEnd::ClusterCap);
}

// With a 768-byte budget, cluster 5 is read whole, then 256 bytes of cluster 6. The budget is
// spent before cluster 7 is visited.
TEST(FatClusterChain, ByteBudgetCutsTheLastCluster) {
    FatImage img = filled_fat16();
    img.chain({5, 6, 7, 8});
    VisitedClusters visited;
    auto chain = read_fat_cluster_chain(img.source(), img.geometry(), 5, visited, 768);
    ASSERT_TRUE(chain.ok());
    EXPECT_EQ(chain->bytes.size(), 768u);
    EXPECT_EQ(chain->bytes[0], 5);
    EXPECT_EQ(chain->bytes[767], 6);
    EXPECT_EQ(chain->end, ChainEnd::ByteBudget);
    EXPECT_EQ(visited.count(7), 0u);
}

// Each case makes one byte unreadable and checks whether the call fails or returns what it had.
TEST(FatClusterChain, ReadFailures) {
    FatImage img = filled_fat16();
    img.chain({5, 6, 7});
    // The FAT16 entry for cluster 6 begins at byte 12 of the table. The entry read for 6 covers
    // bytes 12 to 15 and the one for 5 covers 10 to 13, so byte 14 fails only the second.
    const uint64_t cluster6 = img.cluster_offset(6);
    // Inside the 4 bytes read for cluster 6's entry, outside those read for cluster 5's.
    const uint64_t entry6 = img.fat_offset() + 2 * 6 + 2;
    {
        SCOPED_TRACE("a cluster that cannot be read fails the call");
        ScanSource src = make_scan_source({}, std::make_shared<FaultyDevice>(img.bytes(),
                                                                             std::vector<FaultyDevice::Range>{{cluster6, 1}}));
        VisitedClusters visited;
        // Cluster 5 and its entry are read before the read of cluster 6 fails, yet no bytes come
        // back.
        auto chain = read_fat_cluster_chain(src, img.geometry(), 5, visited, kNoBudget);
        ASSERT_FALSE(chain.ok());
        EXPECT_EQ(core_error_display(chain.error()), "I/O error: Input/output error (os error 5)");
    }
    {
        SCOPED_TRACE("an entry that cannot be read keeps the clusters so far");
        ScanSource src = make_scan_source({}, std::make_shared<FaultyDevice>(img.bytes(),
                                                                             std::vector<FaultyDevice::Range>{{entry6, 1}}));
        VisitedClusters visited;
        // Clusters 5 and 6 are read; only the entry lookup after 6 fails.
        auto chain = read_fat_cluster_chain(src, img.geometry(), 5, visited, kNoBudget);
        ASSERT_TRUE(chain.ok());
        EXPECT_EQ(clusters_in(chain->bytes, 512), (std::vector<uint32_t>{5, 6}));
        EXPECT_EQ(chain->end, ChainEnd::FatReadFailed);
        ASSERT_TRUE(chain->fat_error.has_value());
        EXPECT_EQ(chain->fat_error->kind, CoreErrorKind::Io);
    }
    {
        SCOPED_TRACE("a medium shorter than its geometry fails at the missing cluster");
        auto bytes = img.bytes();
        // The medium ends exactly where cluster 6 begins, so the short read of cluster 6 fails the
        // call.
        bytes.resize(static_cast<size_t>(cluster6));
        VisitedClusters visited;
        auto chain = read_fat_cluster_chain(fat_testing::source_over(bytes), img.geometry(), 5, visited, kNoBudget);
        ASSERT_FALSE(chain.ok());
        EXPECT_EQ(core_error_display(chain.error()), "I/O error: failed to fill whole buffer");
    }
}

TEST(FatClusterChain, Fat12AndFat32Entries) {
    {
        SCOPED_TRACE("FAT12 odd and even entries");
        FatImage img(fat_testing::fat12_layout(300));
        for (uint32_t n = 2; n < 20; ++n) img.fill_cluster(n, static_cast<uint8_t>(n));
        // Clusters 3 and 9 are odd and 4 and 2 are even, so both halves of a 12-bit entry pair are
        // decoded.
        img.chain({3, 4, 9, 2});
        VisitedClusters visited;
        auto chain = read_fat_cluster_chain(img.source(), img.geometry(), 3, visited, kNoBudget);
        EXPECT_EQ(clusters_in(chain->bytes, 512), (std::vector<uint32_t>{3, 4, 9, 2}));
    }
    {
        SCOPED_TRACE("FAT32: top bits ignored, all ones ends");
        FatImage img(fat_testing::fat32_layout(70000));
        for (uint32_t n = 2; n < 20; ++n) img.fill_cluster(n, static_cast<uint8_t>(n));
        // The link from 3 resolves to 5 only when the top bits are dropped.
        img.set_entry(3, 0x10000005);
        img.set_entry(5, 0xFFFFFFFF);
        VisitedClusters visited;
        auto chain = read_fat_cluster_chain(img.source(), img.geometry(), 3, visited, kNoBudget);
        EXPECT_EQ(clusters_in(chain->bytes, 512), (std::vector<uint32_t>{3, 5}));
        EXPECT_EQ(chain->end, ChainEnd::EndOfChain);
    }
}

// An exFAT image with 4096-byte clusters, in which entries are taken as full 32-bit values.
TEST(ExFatClusterChain, FollowsTheWholeEntryAndStopsAtTheLastCluster) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> links;
        uint32_t start;
        std::vector<uint32_t> expected;
        ChainEnd end;
    };
    // 64 clusters: 2 .. 65 are valid.
    const Case cases[] = {
        {"linked then end", {{4, 6}, {6, 5}, {5, 0xFFFFFFFF}}, 4, {4, 6, 5}, ChainEnd::EndOfChain},
        {"0xFFFFFFF8 ends", {{4, 0xFFFFFFF8}}, 4, {4}, ChainEnd::EndOfChain},
        {"no mask: 0x10000005 lies beyond", {{4, 0x10000005}}, 4, {4}, ChainEnd::OutsideVolume},
        {"cluster 65 is read, 66 is not", {{64, 65}, {65, 66}}, 64, {64, 65}, ChainEnd::OutsideVolume},
        {"loop", {{7, 8}, {8, 7}}, 7, {7, 8}, ChainEnd::AlreadyVisited},
        {"start 1", {}, 1, {}, ChainEnd::EndOfChain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fat_testing::ExFatImage img({});
        // Every valid cluster, 2 to 65, is filled, so a read past 65 would be the only way to see
        // other bytes.
        for (uint32_t n = 2; n <= 65; ++n) img.write_cluster(n, std::vector<uint8_t>(4096, static_cast<uint8_t>(n)));
        for (auto [cluster, value] : c.links) img.set_entry(cluster, value);
        VisitedClusters visited;
        auto chain = read_exfat_cluster_chain(img.source(), img.geometry(), c.start, visited, kNoBudget);
        ASSERT_TRUE(chain.ok());
        EXPECT_EQ(clusters_in(chain->bytes, 4096), c.expected);
        EXPECT_EQ(chain->end, c.end);
    }
}

// The FAT link from 10 to 40 is ignored. 12188 bytes round up to 3 clusters, which are 10, 11 and
// 12.
TEST(ExFatClusterChain, ContiguousClustersIgnoreTheFat) {
    fat_testing::ExFatImage img({});
    for (uint32_t n = 2; n <= 65; ++n) img.write_cluster(n, std::vector<uint8_t>(4096, static_cast<uint8_t>(n)));
    img.set_entry(10, 40);  // stale link that must not be followed
    VisitedClusters visited;
    auto chain = read_exfat_contiguous_clusters(img.source(), img.geometry(), 10, 3 * 4096 - 100, visited, kNoBudget);
    ASSERT_TRUE(chain.ok());
    EXPECT_EQ(clusters_in(chain->bytes, 4096), (std::vector<uint32_t>{10, 11, 12}));

    VisitedClusters edge;
    // A 10-cluster run from 64 reads 64 and 65, then stops at 66 as outside the volume.
    auto at_end = read_exfat_contiguous_clusters(img.source(), img.geometry(), 64, 10 * 4096, edge, kNoBudget);
    EXPECT_EQ(clusters_in(at_end->bytes, 4096), (std::vector<uint32_t>{64, 65}));
    EXPECT_EQ(at_end->end, ChainEnd::OutsideVolume);
}

}  // namespace
}  // namespace bcx
