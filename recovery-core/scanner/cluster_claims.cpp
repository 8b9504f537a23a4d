#include "scanner/cluster_claims.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

namespace bcx {

namespace {

constexpr size_t kNoClaim = std::numeric_limits<size_t>::max();

struct Extent {
    uint64_t start = 0;
    uint64_t end = 0;  // exclusive
    size_t claim = 0;
};

struct Overlap {
    size_t other_claim = kNoClaim;
    uint64_t offset = 0;
};

bool is_claimant(const RecoverableFile& row) { return row.state == FileState::Deleted && !row.data_runs.empty(); }

size_t runs_hash(const RecoverableFile& row) {
    size_t h = std::hash<uint64_t>{}(row.record_number.value_or(UINT64_MAX));
    for (const DataRun& run : row.data_runs) {
        h ^= std::hash<uint64_t>{}(run.byte_offset.value_or(UINT64_MAX)) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= std::hash<uint64_t>{}(run.byte_len) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    }
    return h;
}

// One claim per file: rows with the same record number and the same runs are one file found by two
// routes (its record and a copy of it, or its index entry) and share the claim.
std::vector<size_t> claims_of(const std::vector<RecoverableFile>& rows, std::vector<size_t>& claim_row) {
    struct SameFile {
        const std::vector<RecoverableFile>* rows;
        bool operator()(size_t a, size_t b) const {
            const RecoverableFile& x = (*rows)[a];
            const RecoverableFile& y = (*rows)[b];
            return a == b || x.record_number.has_value() && x.record_number == y.record_number && x.data_runs == y.data_runs;
        }
    };
    struct RunsHash {
        const std::vector<RecoverableFile>* rows;
        size_t operator()(size_t a) const { return runs_hash((*rows)[a]); }
    };
    std::unordered_map<size_t, size_t, RunsHash, SameFile> first_of(16, RunsHash{&rows}, SameFile{&rows});
    std::vector<size_t> claim(rows.size(), kNoClaim);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!is_claimant(rows[i])) continue;
        const auto [it, added] = first_of.try_emplace(i, claim_row.size());
        if (added) claim_row.push_back(i);
        claim[i] = it->second;
    }
    return claim;
}

std::vector<Extent> extents_of(const std::vector<RecoverableFile>& rows, const std::vector<size_t>& claim_row) {
    std::vector<Extent> extents;
    for (size_t c = 0; c < claim_row.size(); ++c)
        for (const DataRun& run : rows[claim_row[c]].data_runs) {
            if (!run.byte_offset || run.byte_len == 0) continue;  // a hole claims nothing
            const uint64_t start = *run.byte_offset;
            const uint64_t end = start + std::min(run.byte_len, UINT64_MAX - start);
            extents.push_back({start, end, c});
        }
    return extents;
}

// The furthest-reaching extents seen so far, of two different claims: whatever claim an extent
// belongs to, the furthest extent of another claim is one of them.
class Reach {
public:
    // The claim other than `claim` whose extents reach furthest, and that end.
    std::optional<std::pair<size_t, uint64_t>> furthest_other(size_t claim) const {
        const Slot& s = m_best.claim != claim ? m_best : m_second;
        if (s.claim == kNoClaim) return std::nullopt;
        return std::pair<size_t, uint64_t>(s.claim, s.end);
    }
    void add(const Extent& e) {
        if (e.claim == m_best.claim) {
            m_best.end = std::max(m_best.end, e.end);
        } else if (e.end > m_best.end) {
            m_second = m_best;
            m_best = {e.claim, e.end};
        } else if (e.claim == m_second.claim) {
            m_second.end = std::max(m_second.end, e.end);
        } else if (e.end > m_second.end) {
            m_second = {e.claim, e.end};
        }
    }

private:
    struct Slot {
        size_t claim = kNoClaim;
        uint64_t end = 0;
    };
    Slot m_best, m_second;
};

// For each claim, the first other claim found sharing bytes with it. Sorted by start, an extent
// overlaps an earlier one of another claim exactly when the furthest end among other claims passes
// its start; the first such extent of any claim that overlaps something finds it this way.
std::vector<Overlap> overlaps_of(std::vector<Extent> extents, size_t claims) {
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
    std::vector<Overlap> found(claims);
    Reach reach;
    for (const Extent& e : extents) {
        const auto other = reach.furthest_other(e.claim);
        if (other && other->second > e.start) {
            if (found[e.claim].other_claim == kNoClaim) found[e.claim] = {other->first, e.start};
            if (found[other->first].other_claim == kNoClaim) found[other->first] = {e.claim, e.start};
        }
        reach.add(e);
    }
    return found;
}

}  // namespace

size_t mark_shared_clusters(std::vector<RecoverableFile>& rows) {
    std::vector<size_t> claim_row;
    const std::vector<size_t> claim = claims_of(rows, claim_row);
    if (claim_row.size() < 2) return 0;
    const std::vector<Overlap> found = overlaps_of(extents_of(rows, claim_row), claim_row.size());
    size_t demoted = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (claim[i] == kNoClaim || found[claim[i]].other_claim == kNoClaim) continue;
        const Overlap& o = found[claim[i]];
        const RecoverableFile& other = rows[claim_row[o.other_claim]];
        rows[i].notes.push_back(fmt::format(
            "Clusters from volume offset {:#x} are also claimed by the deleted file \"{}\"; at most one of them "
            "still holds its own data",
            o.offset, other.path.empty() ? other.name : other.path));
        if (rows[i].quality == RecoveryQuality::Excellent) {
            rows[i].quality = RecoveryQuality::OverwrittenRisk;
            ++demoted;
        }
    }
    return demoted;
}

}  // namespace bcx
