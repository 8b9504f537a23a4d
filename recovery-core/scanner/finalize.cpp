#include "scanner/finalize.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>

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

// Runs body(from, to) over `shares` consecutive pieces of [0, rows): the first here, the others on
// threads; a piece whose thread cannot start or fails is run here again.
void in_shares(size_t rows, size_t shares, const std::function<void(size_t, size_t)>& body) {
    const auto end_of = [&](size_t share) { return share + 1 == shares ? rows : share_start(rows, shares, share + 1); };
    std::vector<std::thread> threads;
    std::vector<char> done(shares, 0);  // written by one thread each
    for (size_t share = 1; share < shares; ++share) {
        try {
            threads.emplace_back([&, share] {
                try {
                    body(share_start(rows, shares, share), end_of(share));
                    done[share] = 1;
                } catch (...) {
                }
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    std::exception_ptr failed;
    try {
        body(0, end_of(0));
    } catch (...) {
        failed = std::current_exception();
    }
    for (std::thread& t : threads) t.join();
    if (failed) std::rethrow_exception(failed);
    for (size_t share = 1; share < shares; ++share)
        if (!done[share]) body(share_start(rows, shares, share), end_of(share));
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

void finalize_results(std::vector<RecoverableFile>& results) {
    // Rows are classified and ordered independently of each other: big lists use a few threads.
    const size_t shares = share_count(results.size());
    std::vector<char> keep(results.size(), 0);
    in_shares(results.size(), shares, [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) keep[i] = classify_path(results[i]) ? 1 : 0;
    });
    size_t kept_rows = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        if (!keep[i]) continue;
        if (kept_rows != i) results[kept_rows] = std::move(results[i]);
        ++kept_rows;
    }
    results.erase(results.begin() + static_cast<std::ptrdiff_t>(kept_rows), results.end());
    std::vector<char>().swap(keep);

    // Order by index, then move each row once: rows are large, and keys borrow the paths of rows
    // that have reached their final place. Each share is sorted stably, then the shares merge in
    // order: the same order one stable sort gives.
    std::vector<size_t> order(results.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto less = [&](size_t a, size_t b) { return result_order_less(results[a], results[b]); };
    const size_t sort_shares = share_count(order.size());
    in_shares(order.size(), sort_shares, [&](size_t from, size_t to) {
        std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(from),
                         order.begin() + static_cast<std::ptrdiff_t>(to), less);
    });
    for (size_t width = 1; width < sort_shares; width *= 2) {
        for (size_t first = 0; first + width < sort_shares; first += 2 * width) {
            const auto at = [&](size_t share) {
                return order.begin() + static_cast<std::ptrdiff_t>(share_start(order.size(), sort_shares, share));
            };
            std::inplace_merge(at(first), at(first + width), at(std::min(first + 2 * width, sort_shares)), less);
        }
    }
    std::vector<RecoverableFile> kept;
    kept.reserve(results.size());
    DuplicateKeyRefSet seen;
    seen.reserve(results.size());
    for (size_t i : order) {
        kept.push_back(std::move(results[i]));
        if (!seen.insert(duplicate_key_ref(kept.back())).second) kept.pop_back();
    }
    results = std::move(kept);
}

}  // namespace bcx
