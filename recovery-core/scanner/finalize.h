// The final shape of a result list: classified, ordered best quality first then by path bytes, and
// one result per (path, size, modified time).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "records/records.h"

namespace bcx {

// The duplicate key of a row (path, size, modification time), borrowing the row's path: for rows
// that stay where they are while the key is used.
struct DuplicateKeyRef {
    std::string_view path;
    uint64_t size = 0;
    std::optional<int64_t> modified_ms;
    bool operator==(const DuplicateKeyRef&) const = default;
};

struct DuplicateKeyRefHash {
    size_t operator()(const DuplicateKeyRef& k) const;
};

using DuplicateKeyRefSet = std::unordered_set<DuplicateKeyRef, DuplicateKeyRefHash>;

DuplicateKeyRef duplicate_key_ref(const RecoverableFile& file);
// Result order: quality in declared order, then path bytes (unsigned; a prefix comes first).
bool result_order_less(const RecoverableFile& a, const RecoverableFile& b);
void finalize_results(std::vector<RecoverableFile>& results);
// The same on pointers: the rows to keep, in their final order (big lists on a few threads).
std::vector<const RecoverableFile*> finalized_order(std::vector<const RecoverableFile*> rows);

}  // namespace bcx
