// The final shape of a result list: classified, ordered best quality first then by path bytes, and
// one result per (path, size, modified time).
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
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

DuplicateKeyRef duplicate_key_ref(const RecoverableFile& file);

// A row's duplicate key hashed, its bits spread for a table that places by the low ones.
uint64_t duplicate_key_hash(const RecoverableFile& file);

// The distinct duplicate keys of rows that stay where they are, in one open-addressed table of
// (hash, row): no node or key copy per row, and hashes can be worked out beforehand on other threads.
class DuplicateKeyCount {
public:
    // True when the row's key was not counted yet; `hash` is duplicate_key_hash(row).
    bool insert(const RecoverableFile& row, uint64_t hash);
    bool contains(const RecoverableFile& row, uint64_t hash) const;
    size_t size() const { return m_size; }
    // Room for `keys` keys in all, so that filling the table moves nothing.
    void reserve(size_t keys);
    // Forgets every key and gives the table's memory back.
    void clear();

private:
    struct Slot {
        uint64_t hash = 0;
        const RecoverableFile* row = nullptr;  // null: empty
    };
    size_t find(const RecoverableFile& row, uint64_t hash) const;  // its slot, or the empty one to take
    void grow();
    void rehash(size_t slots);

    std::vector<Slot> m_slots;
    size_t m_size = 0;
};

// Result order, negative, zero or positive: quality in declared order, then path bytes (unsigned; a
// prefix comes first). Inline: indexes of a million rows compare with it.
inline int result_order_compare(const RecoverableFile& a, const RecoverableFile& b) {
    if (a.quality != b.quality) return a.quality < b.quality ? -1 : 1;
    // std::string compares chars, which are signed here: compare as unsigned bytes.
    const size_t n = std::min(a.path.size(), b.path.size());
    const int c = n ? std::memcmp(a.path.data(), b.path.data(), n) : 0;
    if (c != 0) return c;
    return a.path.size() < b.path.size() ? -1 : (a.path.size() > b.path.size() ? 1 : 0);
}

inline bool result_order_less(const RecoverableFile& a, const RecoverableFile& b) {
    return result_order_compare(a, b) < 0;
}

// Of two rows tied in result order (two rows of one duplicate key are), whether `a`, which joined
// the list at `a_joined`, comes before `b`: the better quality, then the first to join. Of each key
// the row it puts first is the one kept.
inline bool duplicate_preferred(const RecoverableFile& a, size_t a_joined, const RecoverableFile& b, size_t b_joined) {
    return a.quality != b.quality ? a.quality < b.quality : a_joined < b_joined;
}

void finalize_results(std::vector<RecoverableFile>& results);
// The same on pointers: the rows to keep, in their final order (big lists on a few threads).
std::vector<const RecoverableFile*> finalized_order(std::vector<const RecoverableFile*> rows);
// The same where the path classification of every row is known already (`kept`, one flag per row).
std::vector<const RecoverableFile*> finalized_order(std::vector<const RecoverableFile*> rows,
                                                    const std::vector<char>& kept);

}  // namespace bcx
