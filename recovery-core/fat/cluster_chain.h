// Following a cluster chain through the first FAT and gathering the clusters' bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "disk/scan_source.h"
#include "fat/fat_geometry.h"

namespace bcx {

// Clusters already read by the caller's chains. A cluster in the set is never read again, which is
// what ends looping chains and keeps two directories that share clusters from being walked twice.
using VisitedClusters = std::unordered_set<uint32_t>;

// Any chain stops after this many clusters, however corrupt the FAT.
inline constexpr uint32_t kMaxChainClusters = 20000;
// Byte budgets of the chain readers: the format's own limits on a directory, and the most a
// Recycle Bin "$I" file ever needs.
inline constexpr uint64_t kFatDirectoryBudget = 2 * 1024 * 1024;
inline constexpr uint64_t kExFatDirectoryBudget = 256 * 1024 * 1024;
inline constexpr uint64_t kFileHeadBudget = 64 * 1024;

enum class ChainEnd : uint8_t {
    EndOfChain,       // an end-of-chain or free (< 2) value, or a start below 2
    AlreadyVisited,   // a loop, or a cluster another chain of the same set has read
    OutsideVolume,    // a cluster number beyond the last data cluster
    ClusterCap,       // kMaxChainClusters read
    ByteBudget,       // the caller's byte budget is used up
    FatReadFailed,    // the next entry could not be read; the clusters so far are kept
};

struct ClusterChain {
    std::vector<uint8_t> bytes;  // the clusters in chain order; the last one may be cut by the budget
    uint32_t clusters = 0;       // clusters read
    ChainEnd end = ChainEnd::EndOfChain;
    std::optional<CoreError> fat_error;  // set when end is FatReadFailed
};

// A failed cluster read fails the call; the bytes gathered so far are dropped. At most
// `byte_budget` bytes are read: the last cluster is read only as far as the budget reaches.
Result<ClusterChain, CoreError> read_fat_cluster_chain(const ScanSource& source, const FatGeometry& geometry,
                                                       uint32_t start_cluster, VisitedClusters& visited,
                                                       uint64_t byte_budget);
Result<ClusterChain, CoreError> read_exfat_cluster_chain(const ScanSource& source, const ExFatGeometry& geometry,
                                                         uint32_t start_cluster, VisitedClusters& visited,
                                                         uint64_t byte_budget);

// The clusters of an exFAT allocation marked NoFatChain: `length` bytes stored one cluster after
// another from `start_cluster`, whose FAT entries mean nothing. Same stop rules as the chain reader.
Result<ClusterChain, CoreError> read_exfat_contiguous_clusters(const ScanSource& source,
                                                               const ExFatGeometry& geometry,
                                                               uint32_t start_cluster, uint64_t length,
                                                               VisitedClusters& visited, uint64_t byte_budget);

}  // namespace bcx
