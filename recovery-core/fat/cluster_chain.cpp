/*
 * Follows a chain of clusters and concatenates their bytes, for FAT12/16/32 tables, exFAT tables
 * and exFAT runs stored one cluster after another. The three public readers each build a layout
 * and two callbacks: one gives a cluster's byte offset, the other the cluster that follows. They
 * hand both to one shared loop, which applies every stop rule in the same order. The caller's
 * visited set is shared state across calls, so a cluster read by one chain ends any later chain
 * that reaches it.
 */
#include "fat/cluster_chain.h"

#include <algorithm>
#include <array>
#include <limits>

#include "records/field_reader.h"

namespace bcx {

namespace {

// What comes after a cluster: the next number, the end of the chain, or a failed FAT read.
struct NextCluster {
    // Both members empty means the chain ends here; a set fat_error means the next cluster is
    // unknown.
    std::optional<uint64_t> cluster;
    std::optional<CoreError> fat_error;
};

// The two numbers the shared loop needs from either geometry type.
struct ChainLayout {
    uint64_t cluster_size = 0;
    uint64_t last_cluster = 0;  // clusters above this lie outside the data region
};

// The stop checks run in a fixed order. The cluster and byte limits come first, then the range
// test, then the visited test. A number that is out of range or below 2 is never added to the
// visited set, and the later uint32_t cast cannot truncate.
template <class OffsetOf, class NextOf>
Result<ClusterChain, CoreError> gather_clusters(const ScanSource& source, const ChainLayout& layout,
                                                uint64_t start_cluster, VisitedClusters& visited,
                                                uint64_t byte_budget, OffsetOf offset_of, NextOf next_of) {
    ClusterChain chain;
    uint64_t current = start_cluster;
    for (;;) {
        // Tested before each read, so after the 20000th cluster the next link is still fetched but
        // that cluster is neither read nor marked visited.
        if (chain.clusters >= kMaxChainClusters) {
            chain.end = ChainEnd::ClusterCap;
            break;
        }
        // Tested before the visited insert, so the cluster after a spent budget stays unmarked and
        // another chain can still read it.
        if (chain.bytes.size() >= byte_budget) {
            chain.end = ChainEnd::ByteBudget;
            break;
        }
        if (current < 2) {
            chain.end = ChainEnd::EndOfChain;
            break;
        }
        if (current > layout.last_cluster || current > std::numeric_limits<uint32_t>::max()) {
            chain.end = ChainEnd::OutsideVolume;
            break;
        }
        // Marked before the read, so a cluster that fails to read is not tried again either.
        if (!visited.insert(static_cast<uint32_t>(current)).second) {
            chain.end = ChainEnd::AlreadyVisited;
            break;
        }
        // A cluster that has no offset was already inserted, so it stays marked visited.
        const std::optional<uint64_t> offset = offset_of(current);
        if (!offset) {
            chain.end = ChainEnd::OutsideVolume;
            break;
        }
        // This is never zero, because the check above keeps the size below the budget. With a
        // 768-byte budget and 512-byte clusters, the first cluster takes 512 and the second 256.
        const uint64_t take = std::min<uint64_t>(layout.cluster_size, byte_budget - chain.bytes.size());
        const size_t old_size = chain.bytes.size();
        chain.bytes.resize(old_size + static_cast<size_t>(take));
        // On a failed read the whole chain is returned as an error, and the clusters inserted so
        // far stay in the visited set.
        BCX_TRY_VOID(read_at(source, *offset, std::span<uint8_t>(chain.bytes).subspan(old_size)));
        ++chain.clusters;

        // The count passed in already includes the cluster just read.
        NextCluster next = next_of(current, chain.clusters);
        if (next.fat_error) {
            chain.end = ChainEnd::FatReadFailed;
            chain.fat_error = std::move(next.fat_error);
            break;
        }
        if (!next.cluster) {
            chain.end = ChainEnd::EndOfChain;
            break;
        }
        current = *next.cluster;
    }
    return chain;
}

}  // namespace

Result<ClusterChain, CoreError> read_fat_cluster_chain(const ScanSource& source, const FatGeometry& geometry,
                                                       uint32_t start_cluster, VisitedClusters& visited,
                                                       uint64_t byte_budget) {
    // Data clusters are numbered from 2, so a volume of 5000 clusters has valid numbers 2 to 5001.
    const ChainLayout layout{geometry.cluster_size(), uint64_t{geometry.cluster_count} + 1};
    const uint32_t end_of_chain = fat_end_of_chain(geometry.fat_type);
    auto offset_of = [&](uint64_t cluster) { return geometry.cluster_offset(cluster); };
    // Four bytes are read for every FAT type, and the decoder picks out the entry. The odd flag
    // chooses between the two 12-bit halves on FAT12.
    auto next_of = [&](uint64_t cluster, uint32_t) -> NextCluster {
        std::array<uint8_t, 4> raw{};
        uint64_t at = 0;
        // An overflowing offset is reported as a FAT error, so the chain ends as FatReadFailed
        // with the clusters read so far kept.
        if (!checked_add(geometry.fat_offset(), geometry.entry_offset(cluster), at))
            return {std::nullopt, CoreError::invalid_ntfs("read offset overflow")};
        if (auto r = read_at(source, at, raw); !r.ok()) return {std::nullopt, std::move(r).error()};
        const std::optional<uint32_t> value = decode_fat_entry_at(raw, 0, geometry.fat_type, (cluster & 1) != 0);
        // Values of 2 or more below the end marker are passed on even when they exceed the last
        // cluster. The shared loop then ends the chain as OutsideVolume; FAT16 0xFFF7 takes this
        // path.
        if (!value || *value < 2 || *value >= end_of_chain) return {};
        return {uint64_t{*value}, std::nullopt};
    };
    return gather_clusters(source, layout, start_cluster, visited, byte_budget, offset_of, next_of);
}

Result<ClusterChain, CoreError> read_exfat_cluster_chain(const ScanSource& source, const ExFatGeometry& geometry,
                                                         uint32_t start_cluster, VisitedClusters& visited,
                                                         uint64_t byte_budget) {
    const ChainLayout layout{geometry.cluster_size, geometry.last_cluster()};
    auto offset_of = [&](uint64_t cluster) { return geometry.cluster_offset(cluster); };
    auto next_of = [&](uint64_t cluster, uint32_t) -> NextCluster {
        std::array<uint8_t, 4> raw{};
        uint64_t at = 0;
        // Each exFAT entry is 4 bytes from the table start. The saturating multiply lets
        // checked_add catch any overflow.
        if (!checked_add(geometry.fat_byte_offset(), saturating_mul(cluster, 4), at))
            return {std::nullopt, CoreError::invalid_ntfs("read offset overflow")};
        if (auto r = read_at(source, at, raw); !r.ok()) return {std::nullopt, std::move(r).error()};
        FieldReader f{ByteReader(std::span<const uint8_t>(raw))};
        // All 32 bits are used with no masking, so a value with high bits set ends up outside the
        // volume.
        const uint32_t value = f.le32(0, "FAT entry");
        if (value < 2 || value >= 0xFFFFFFF8u) return {};
        return {uint64_t{value}, std::nullopt};
    };
    return gather_clusters(source, layout, start_cluster, visited, byte_budget, offset_of, next_of);
}

Result<ClusterChain, CoreError> read_exfat_contiguous_clusters(const ScanSource& source,
                                                               const ExFatGeometry& geometry,
                                                               uint32_t start_cluster, uint64_t length,
                                                               VisitedClusters& visited, uint64_t byte_budget) {
    // Wanted is the length rounded up to whole clusters. For example, 12188 bytes with 4096-byte
    // clusters gives 2 plus 1 for the remainder, so 3 clusters.
    const ChainLayout layout{geometry.cluster_size, geometry.last_cluster()};
    // A zero length is corrupt; the first cluster is still worth a look.
    const uint64_t wanted = geometry.cluster_size == 0
                                ? 1
                                : std::max<uint64_t>(1, length / geometry.cluster_size +
                                                            (length % geometry.cluster_size != 0));
    auto offset_of = [&](uint64_t cluster) { return geometry.cluster_offset(cluster); };
    // The FAT is never read here. Once read_so_far reaches wanted the run ends; until then the
    // next cluster is simply the one after, and the shared loop's range test stops a run that
    // reaches past the last cluster.
    auto next_of = [&](uint64_t cluster, uint32_t read_so_far) -> NextCluster {
        if (read_so_far >= wanted) return {};
        return {cluster + 1, std::nullopt};
    };
    return gather_clusters(source, layout, start_cluster, visited, byte_budget, offset_of, next_of);
}

}  // namespace bcx
