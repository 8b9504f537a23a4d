#include "scanner/finalize.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "records/thread_shares.h"
#include "scanner/path_class.h"

namespace bcx {

namespace {
size_t hash_key(std::string_view path, uint64_t size, const std::optional<int64_t>& modified_ms) {
    size_t h = std::hash<std::string_view>{}(path);
    h ^= std::hash<uint64_t>{}(size) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    if (modified_ms) h ^= std::hash<int64_t>{}(*modified_ms) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

// Lists below this many rows are finalised on the calling thread.
constexpr size_t kRowsPerShare = 32768;
constexpr size_t kMaxShares = 4;

size_t share_count(size_t rows) {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(rows / kRowsPerShare, 1, std::min(kMaxShares, cores));
}

size_t share_start(size_t rows, size_t shares, size_t share) { return rows / shares * share; }

// Runs body(from, to) over `shares` consecutive pieces of [0, rows), on a few threads.
void in_shares(size_t rows, size_t shares, const std::function<void(size_t, size_t)>& body) {
    const auto end_of = [&](size_t share) { return share + 1 == shares ? rows : share_start(rows, shares, share + 1); };
    run_shares(shares, [&](size_t share) { body(share_start(rows, shares, share), end_of(share)); });
}
}  // namespace

size_t DuplicateKeyRefHash::operator()(const DuplicateKeyRef& k) const {
    return hash_key(k.path, k.size, k.modified_ms);
}

DuplicateKeyRef duplicate_key_ref(const RecoverableFile& file) { return {file.path, file.size, file.modified_ms}; }

bool result_order_less(const RecoverableFile& a, const RecoverableFile& b) {
    if (a.quality != b.quality) return a.quality < b.quality;
    // std::string compares chars, which are signed here: compare as unsigned bytes.
    const size_t n = std::min(a.path.size(), b.path.size());
    const int c = n ? std::memcmp(a.path.data(), b.path.data(), n) : 0;
    if (c != 0) return c < 0;
    return a.path.size() < b.path.size();
}

std::vector<const RecoverableFile*> finalized_order(std::vector<const RecoverableFile*> rows) {
    // Rows are classified and ordered independently of each other: big lists use a few threads.
    std::vector<char> keep(rows.size(), 0);
    in_shares(rows.size(), share_count(rows.size()), [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) keep[i] = classify_path(*rows[i]) ? 1 : 0;
    });
    size_t kept = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        if (keep[i]) rows[kept++] = rows[i];
    rows.resize(kept);
    std::vector<char>().swap(keep);

    // Each share is sorted stably, then the shares merge in order: the order one stable sort gives.
    const auto less = [](const RecoverableFile* a, const RecoverableFile* b) { return result_order_less(*a, *b); };
    const size_t shares = share_count(rows.size());
    const auto at = [&](size_t share) {
        return rows.begin() + static_cast<std::ptrdiff_t>(share == shares ? rows.size()
                                                                          : share_start(rows.size(), shares, share));
    };
    in_shares(rows.size(), shares, [&](size_t from, size_t to) {
        std::stable_sort(rows.begin() + static_cast<std::ptrdiff_t>(from), rows.begin() + static_cast<std::ptrdiff_t>(to),
                         less);
    });
    for (size_t width = 1; width < shares; width *= 2)
        for (size_t first = 0; first + width < shares; first += 2 * width)
            std::inplace_merge(at(first), at(first + width), at(std::min(first + 2 * width, shares)), less);

    // The first row of each key stays; keys borrow the rows' paths, which stay where they are.
    DuplicateKeyRefSet seen;
    seen.reserve(rows.size());
    kept = 0;
    for (const RecoverableFile* row : rows)
        if (seen.insert(duplicate_key_ref(*row)).second) rows[kept++] = row;
    rows.resize(kept);
    return rows;
}

void finalize_results(std::vector<RecoverableFile>& results) {
    std::vector<const RecoverableFile*> rows(results.size());
    for (size_t i = 0; i < results.size(); ++i) rows[i] = &results[i];
    const std::vector<const RecoverableFile*> order = finalized_order(std::move(rows));
    // Each kept row is moved once, in its final place.
    std::vector<RecoverableFile> kept;
    kept.reserve(order.size());
    for (const RecoverableFile* row : order) kept.push_back(std::move(results[static_cast<size_t>(row - results.data())]));
    results = std::move(kept);
}

}  // namespace bcx
