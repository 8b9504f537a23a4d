#include "scanner/finalize.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "scanner/path_class.h"

namespace bcx {

size_t DuplicateKeyHash::operator()(const DuplicateKey& k) const {
    size_t h = std::hash<std::string>{}(k.path);
    h ^= std::hash<uint64_t>{}(k.size) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    if (k.modified_ms) h ^= std::hash<int64_t>{}(*k.modified_ms) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

DuplicateKey duplicate_key(const RecoverableFile& file) { return {file.path, file.size, file.modified_ms}; }

bool result_order_less(const RecoverableFile& a, const RecoverableFile& b) {
    if (a.quality != b.quality) return a.quality < b.quality;
    // std::string compares chars, which are signed here: compare as unsigned bytes.
    const size_t n = std::min(a.path.size(), b.path.size());
    const int c = n ? std::memcmp(a.path.data(), b.path.data(), n) : 0;
    if (c != 0) return c < 0;
    return a.path.size() < b.path.size();
}

void remove_duplicate_results(std::vector<RecoverableFile>& results, DuplicateKeySet& seen) {
    std::erase_if(results, [&](const RecoverableFile& f) { return !seen.insert(duplicate_key(f)).second; });
}

void finalize_results(std::vector<RecoverableFile>& results) {
    filter_results_by_path_class(results);
    std::stable_sort(results.begin(), results.end(), result_order_less);
    DuplicateKeySet seen;
    seen.reserve(results.size());
    remove_duplicate_results(results, seen);
}

}  // namespace bcx
