#include "scanner/cluster_claims.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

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


bool runs_less(const std::vector<DataRun>& a, const std::vector<DataRun>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](const DataRun& x, const DataRun& y) {
        return std::tie(x.vcn, x.lcn, x.clusters, x.byte_offset, x.byte_len) <
               std::tie(y.vcn, y.lcn, y.clusters, y.byte_offset, y.byte_len);
    });
}

size_t root_of(std::vector<size_t>& parent, size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

// Joins the rows of `group` (one record number) that sort equal under `less` into one file.
template <class Less>
void join_equal(std::vector<size_t>& group, std::vector<size_t>& parent, const std::vector<size_t>& involved,
                Less less) {
    std::sort(group.begin(), group.end(), [&](size_t a, size_t b) { return less(involved[a], involved[b]); });
    for (size_t k = 1; k < group.size(); ++k)
        if (!less(involved[group[k - 1]], involved[group[k]]))
            parent[root_of(parent, group[k])] = root_of(parent, group[k - 1]);
}

// One claim per file among `involved` (row indices). Rows of one record number are one file found
// by two routes when they have the same runs (its record and a copy of it, its index entry) or the
// same path (an older image of the record, written before the file grew). `claim_row` gets the
// first row of each claim and `claim_of_row` the claim of each involved row.
void group_claims(std::span<const RecoverableFile* const> rows, std::vector<size_t> involved,
                  std::vector<size_t>& claim_row, std::vector<size_t>& claim_of_row) {
    std::sort(involved.begin(), involved.end(),
              [&](size_t a, size_t b) { return rows[a]->record_number < rows[b]->record_number; });
    std::vector<size_t> parent(involved.size());
    for (size_t k = 0; k < parent.size(); ++k) parent[k] = k;
    std::vector<size_t> group;
    for (size_t from = 0; from < involved.size();) {
        size_t to = from + 1;
        const auto& number = rows[involved[from]]->record_number;
        while (to < involved.size() && rows[involved[to]]->record_number == number) ++to;
        if (number.has_value() && to - from > 1) {
            group.clear();
            for (size_t k = from; k < to; ++k) group.push_back(k);
            join_equal(group, parent, involved,
                       [&](size_t a, size_t b) { return runs_less(rows[a]->data_runs, rows[b]->data_runs); });
            join_equal(group, parent, involved, [&](size_t a, size_t b) { return rows[a]->path < rows[b]->path; });
        }
        from = to;
    }
    std::vector<size_t> claim_of_root(involved.size(), kNoClaim);
    for (size_t k = 0; k < involved.size(); ++k) {
        size_t& claim = claim_of_root[root_of(parent, k)];
        if (claim == kNoClaim) {
            claim = claim_row.size();
            claim_row.push_back(involved[k]);
        }
        claim_of_row[involved[k]] = claim;
    }
}

// The mapped runs of each (row, claim) pair, tagged with the claim.
std::vector<Extent> extents_of(std::span<const RecoverableFile* const> rows,
                               const std::vector<std::pair<size_t, size_t>>& members) {
    std::vector<Extent> extents;
    extents.reserve(members.size());
    for (const auto& [row, claim] : members)
        for (const DataRun& run : rows[row]->data_runs) {
            if (!run.byte_offset || run.byte_len == 0) continue;  // a hole claims nothing
            const uint64_t start = *run.byte_offset;
            const uint64_t end = start + std::min(run.byte_len, UINT64_MAX - start);
            extents.push_back({start, end, claim});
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

// For each row, the claim it belongs to and the first other claim sharing bytes with it.
struct SharedClaims {
    std::vector<size_t> claim_of_row;  // kNoClaim: shares nothing
    std::vector<size_t> claim_row;     // the first row of each claim
    std::vector<Overlap> found;        // by claim
    const Overlap* overlap_of(size_t row) const {
        const size_t c = claim_of_row[row];
        return c == kNoClaim || found[c].other_claim == kNoClaim ? nullptr : &found[c];
    }
};

SharedClaims shared_claims(std::span<const RecoverableFile* const> rows) {
    SharedClaims out;
    out.claim_of_row.assign(rows.size(), kNoClaim);
    std::vector<size_t> claimants;
    for (size_t i = 0; i < rows.size(); ++i)
        if (claims_clusters(*rows[i])) claimants.push_back(i);
    if (claimants.size() < 2) return out;
    // Each row on its own first: on a real volume few rows clash, and only those need to be told
    // apart from a second find of the same file.
    std::vector<std::pair<size_t, size_t>> members;
    for (size_t c = 0; c < claimants.size(); ++c) members.emplace_back(claimants[c], c);
    const std::vector<Overlap> alone = overlaps_of(extents_of(rows, members), claimants.size());
    std::vector<size_t> involved;
    for (size_t c = 0; c < claimants.size(); ++c)
        if (alone[c].other_claim != kNoClaim) involved.push_back(claimants[c]);
    if (involved.empty()) return out;
    members.clear();
    for (size_t row : involved) members.emplace_back(row, kNoClaim);
    group_claims(rows, std::move(involved), out.claim_row, out.claim_of_row);
    for (auto& [row, c] : members) c = out.claim_of_row[row];
    out.found = overlaps_of(extents_of(rows, members), out.claim_row.size());
    return out;
}

}  // namespace

bool claims_clusters(const RecoverableFile& row) {
    return row.state == FileState::Deleted && !row.data_runs.empty() && row.source != DiscoverySource::Signature;
}

std::vector<char> rows_sharing_clusters(std::span<const RecoverableFile* const> rows) {
    const SharedClaims claims = shared_claims(rows);
    std::vector<char> sharing(rows.size(), 0);
    for (size_t i = 0; i < rows.size(); ++i) sharing[i] = claims.overlap_of(i) ? 1 : 0;
    return sharing;
}

ListedFiles listed_files_of(std::span<const RecoverableFile* const> rows) {
    ListedFiles listed;
    const std::vector<char> sharing = rows_sharing_clusters(rows);
    for (size_t i = 0; i < rows.size(); ++i) {
        const RecoverableFile& row = *rows[i];
        if (!claims_clusters(row)) continue;
        const DataRun& first = row.data_runs.front();
        if (first.byte_offset && first.vcn == 0) listed.add_start(*first.byte_offset, row.size);
        if (row.quality != RecoveryQuality::Excellent || sharing[i]) continue;
        // Only the file's own bytes: what follows its end in the last cluster is some older file's.
        uint64_t left = row.size;
        for (const DataRun& run : row.data_runs) {
            const uint64_t take = std::min(run.byte_len, left);
            if (run.byte_offset) listed.add_intact(*run.byte_offset, take);
            left -= take;
        }
    }
    listed.seal();
    return listed;
}

size_t mark_shared_clusters(std::vector<RecoverableFile>& rows) {
    std::vector<const RecoverableFile*> pointers;
    pointers.reserve(rows.size());
    for (const RecoverableFile& row : rows) pointers.push_back(&row);
    const SharedClaims claims = shared_claims(pointers);
    size_t demoted = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Overlap* o = claims.overlap_of(i);
        if (!o) continue;
        const RecoverableFile& other = rows[claims.claim_row[o->other_claim]];
        rows[i].notes.push_back(fmt::format(
            "Clusters from volume offset {:#x} are also claimed by the deleted file \"{}\"; at most one of them "
            "still holds its own data",
            o->offset, other.path.empty() ? other.name : other.path));
        if (rows[i].quality == RecoveryQuality::Excellent) {
            rows[i].quality = RecoveryQuality::OverwrittenRisk;
            ++demoted;
        }
    }
    return demoted;
}

}  // namespace bcx
