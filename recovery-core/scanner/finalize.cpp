/*
 * Finalises a result list in three steps. Rows that classify_path rejects are dropped, the rest
 * are stable-sorted by result order, and only the first row of each (path, size, modified time)
 * key survives. DuplicateKeyCount holds pointers into the rows, so the rows must not move while it
 * is in use. finalize_results moves each kept row once.
 */
#include "scanner/finalize.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "records/parallel_sort.h"
#include "records/thread_shares.h"
#include "scanner/path_class.h"

namespace bcx {

namespace {
size_t hash_key(std::string_view path, uint64_t size, const std::optional<int64_t>& modified_ms) {
    size_t h = std::hash<std::string_view>{}(path);
    // Each field is mixed into the running hash. An absent time adds nothing, but the key
    // comparison still tells it apart from a present one.
    h ^= std::hash<uint64_t>{}(size) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    if (modified_ms) h ^= std::hash<int64_t>{}(*modified_ms) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

// Lists below twice this many rows are finalised on the calling thread.
constexpr size_t kRowsPerShare = 32768;
}  // namespace

size_t DuplicateKeyRefHash::operator()(const DuplicateKeyRef& k) const {
    return hash_key(k.path, k.size, k.modified_ms);
}

DuplicateKeyRef duplicate_key_ref(const RecoverableFile& file) { return {file.path, file.size, file.modified_ms}; }

uint64_t duplicate_key_hash(const RecoverableFile& file) {
    uint64_t hash = DuplicateKeyRefHash{}(duplicate_key_ref(file));
    // The table places keys by their low bits, so the high bits are folded down and mixed in with
    // a multiply.
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    return hash;
}

size_t DuplicateKeyCount::find(const RecoverableFile& row, uint64_t hash) const {
    const size_t mask = m_slots.size() - 1;
    const DuplicateKeyRef key = duplicate_key_ref(row);
    // Linear probing stops at the matching key or at the first empty slot. An empty slot always
    // remains because insert keeps the table at most three quarters full.
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = m_slots[i];
        if (!slot.row || (slot.hash == hash && duplicate_key_ref(*slot.row) == key)) return i;
    }
}

bool DuplicateKeyCount::insert(const RecoverableFile& row, uint64_t hash) {
    // The table grows before the insert that would pass 3/4 load: with 64 slots, the 49th key
    // grows it to 128. An empty table grows to 64 here.
    if ((m_size + 1) * 4 > m_slots.size() * 3) grow();
    Slot& slot = m_slots[find(row, hash)];
    if (slot.row) return false;
    slot = Slot{hash, &row};
    ++m_size;
    return true;
}

bool DuplicateKeyCount::contains(const RecoverableFile& row, uint64_t hash) const {
    // A new or cleared table has no slots, so it must not be probed.
    return m_size != 0 && m_slots[find(row, hash)].row != nullptr;
}

void DuplicateKeyCount::clear() {
    std::vector<Slot>().swap(m_slots);
    m_size = 0;
}

void DuplicateKeyCount::reserve(size_t keys) {
    // The table never shrinks and stays a power of two from 64. For example, reserve(100) doubles
    // 64 to 256, since 100 keys need more than 128 * 3 / 4.
    size_t slots = std::max<size_t>(64, m_slots.size());
    while (keys * 4 > slots * 3) slots *= 2;
    if (slots != m_slots.size()) rehash(slots);
}

void DuplicateKeyCount::grow() { rehash(std::max<size_t>(64, m_slots.size() * 2)); }

void DuplicateKeyCount::rehash(size_t slots) {
    std::vector<Slot> old = std::exchange(m_slots, std::vector<Slot>(slots));
    const size_t mask = m_slots.size() - 1;
    for (const Slot& slot : old) {
        if (!slot.row) continue;
        size_t i = slot.hash & mask;
        while (m_slots[i].row) i = (i + 1) & mask;
        m_slots[i] = slot;
    }
}

std::vector<const RecoverableFile*> finalized_order(std::vector<const RecoverableFile*> rows) {
    // Rows are classified and ordered independently of each other: big lists use a few threads.
    std::vector<char> keep(rows.size(), 0);
    // The flags are char rather than packed bool bits, so threads writing neighbouring rows touch
    // separate bytes.
    in_shares(rows.size(), kRowsPerShare, [&](size_t i) { keep[i] = classify_path(*rows[i]) ? 1 : 0; });
    return finalized_order(std::move(rows), keep);
}

std::vector<const RecoverableFile*> finalized_order(std::vector<const RecoverableFile*> rows,
                                                    const std::vector<char>& keep) {
    size_t kept = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        if (i < keep.size() && keep[i]) rows[kept++] = rows[i];
    rows.resize(kept);

    // Rows tied in result order keep the order they joined in, so the first row of each key below is
    // the one duplicate_preferred puts first.
    const auto less = [](const RecoverableFile* a, const RecoverableFile* b) { return result_order_less(*a, *b); };
    stable_sort_in_parallel(rows, less, kRowsPerShare);

    // The first row of each key stays; keys name the rows, which stay where they are.
    std::vector<uint64_t> hashes(rows.size());
    // Hashes are worked out in parallel, but insertion runs serially in sorted order so that the
    // first row of each key wins.
    in_shares(rows.size(), kRowsPerShare, [&](size_t i) { hashes[i] = duplicate_key_hash(*rows[i]); });
    DuplicateKeyCount seen;
    seen.reserve(rows.size());
    kept = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        if (seen.insert(*rows[i], hashes[i])) rows[kept++] = rows[i];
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
    // The row's index comes from its address in results. The moved-from rows are discarded by the
    // next line.
    for (const RecoverableFile* row : order) kept.push_back(std::move(results[static_cast<size_t>(row - results.data())]));
    results = std::move(kept);
}

}  // namespace bcx
