// The final shape of a result list: classified, ordered best quality first then by path bytes, and
// one result per (path, size, modified time).
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "records/records.h"

namespace bcx {

struct DuplicateKey {
    std::string path;
    uint64_t size = 0;
    std::optional<int64_t> modified_ms;
    bool operator==(const DuplicateKey&) const = default;
};

struct DuplicateKeyHash {
    size_t operator()(const DuplicateKey& k) const;
};

using DuplicateKeySet = std::unordered_set<DuplicateKey, DuplicateKeyHash>;

DuplicateKey duplicate_key(const RecoverableFile& file);
// Result order: quality in declared order, then path bytes (unsigned; a prefix comes first).
bool result_order_less(const RecoverableFile& a, const RecoverableFile& b);
void remove_duplicate_results(std::vector<RecoverableFile>& results, DuplicateKeySet& seen);
void finalize_results(std::vector<RecoverableFile>& results);

}  // namespace bcx
