#include "scanner/finalize.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "scanner/path_class.h"

namespace bcx {

namespace {
size_t hash_key(std::string_view path, uint64_t size, const std::optional<int64_t>& modified_ms) {
    size_t h = std::hash<std::string_view>{}(path);
    h ^= std::hash<uint64_t>{}(size) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    if (modified_ms) h ^= std::hash<int64_t>{}(*modified_ms) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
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
    filter_results_by_path_class(results);
    // Order by index, then move each row once: rows are large, and keys borrow the paths of rows
    // that have reached their final place.
    std::vector<size_t> order(results.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return result_order_less(results[a], results[b]); });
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
