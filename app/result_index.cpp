#include "app/result_index.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "app/result_directories.h"
#include "records/ascii_text.h"
#include "records/parallel_sort.h"
#include "records/thread_shares.h"
#include "scanner/finalize.h"
#include "scanner/path_class.h"

namespace bcx {
namespace {

// Everything of a row that decides its place in an order, its directory, its path class and its
// duplicate key.
bool same_placement(const RecoverableFile& a, const RecoverableFile& b) {
    return a.quality == b.quality && a.state == b.state && a.source == b.source && a.size == b.size &&
           a.created_ms == b.created_ms && a.modified_ms == b.modified_ms && a.path == b.path && a.name == b.name &&
           a.notes == b.notes;
}

constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();
// Slots stay below the values the winner table reserves.
constexpr size_t kMaxRows = std::numeric_limits<uint32_t>::max() - 2;
// How far ahead of the expected row a committed row's old slot is looked for.
constexpr uint32_t kMatchWindow = 16;

// Merges `added` (sorted by `less`) into `before` (sorted the same way; rows no longer present are
// dropped): each new row's place is found by binary search and the old rows between are copied
// without comparing them. `emit(slot, old_position)` takes the rows in order; a new row's
// old_position is SIZE_MAX.
template <class Less, class Emit>
void merge_sorted(const std::vector<uint32_t>& before, const std::vector<uint32_t>& added, Less less,
                  const std::vector<uint8_t>& present, Emit emit) {
    size_t from = 0;
    for (uint32_t slot : added) {
        const auto place =
            std::upper_bound(before.begin() + static_cast<std::ptrdiff_t>(from), before.end(), slot, less);
        const auto to = static_cast<size_t>(place - before.begin());
        for (size_t i = from; i < to; ++i)
            if (present[before[i]]) emit(before[i], i);
        emit(slot, SIZE_MAX);
        from = to;
    }
    for (size_t i = from; i < before.size(); ++i)
        if (present[before[i]]) emit(before[i], i);
}

}  // namespace

namespace {

// The slot that each duplicate key keeps, in one open-addressed table of (hash, slot): no node or
// key copy per row, and when the rows are renumbered the slots are changed in place instead of
// every path being hashed again. A key is compared through the row its entry names.
class WinnerTable {
public:
    static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
    static constexpr uint32_t kRemoved = kEmpty - 1;

    // The entry of the key that `same_key(slot)` recognises, or a new one holding `slot`.
    template <class SameKey>
    uint32_t& find_or_add(uint64_t hash, uint32_t slot, SameKey same_key, bool& added) {
        if ((m_used + 1) * 4 > m_entries.size() * 3) rehash(std::max<size_t>(64, (m_live + 1) * 2));
        const size_t mask = m_entries.size() - 1;
        size_t free = SIZE_MAX;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Entry& e = m_entries[i];
            if (e.slot == kEmpty) {
                if (free == SIZE_MAX) {
                    free = i;
                    ++m_used;
                }
                m_entries[free] = {hash, slot};
                ++m_live;
                added = true;
                return m_entries[free].slot;
            }
            if (e.slot == kRemoved) {
                if (free == SIZE_MAX) free = i;
            } else if (e.hash == hash && same_key(e.slot)) {
                added = false;
                return e.slot;
            }
        }
    }

    // Gives each entry the slot `new_slot(slot)`; an entry whose row has no new slot is removed.
    template <class NewSlot>
    void renumber(NewSlot new_slot) {
        for (Entry& e : m_entries) {
            if (e.slot >= kRemoved) continue;
            e.slot = new_slot(e.slot);
            if (e.slot == kEmpty) {
                e.slot = kRemoved;
                --m_live;
            }
        }
    }

    template <class F>
    void for_each_slot(F f) const {
        for (const Entry& e : m_entries)
            if (e.slot < kRemoved) f(e.slot);
    }

private:
    struct Entry {
        uint64_t hash = 0;
        uint32_t slot = kEmpty;
    };

    void rehash(size_t at_least) {
        size_t size = 64;
        while (size < at_least) size *= 2;
        std::vector<Entry> old = std::exchange(m_entries, std::vector<Entry>(size));
        const size_t mask = size - 1;
        for (const Entry& e : old) {
            if (e.slot >= kRemoved) continue;
            size_t i = e.hash & mask;
            while (m_entries[i].slot != kEmpty) i = (i + 1) & mask;
            m_entries[i] = e;
        }
        m_used = m_live;
    }

    std::vector<Entry> m_entries;
    size_t m_used = 0;  // entries not empty: live ones and removed ones
    size_t m_live = 0;
};

}  // namespace

struct ResultIndex::BuildState {
    std::unordered_map<std::string, uint32_t> directory_ids;
    WinnerTable winners;
};

ResultIndex::ResultIndex(const std::vector<RecoverableFile>& final_rows) {
    const size_t n = std::min<size_t>(final_rows.size(), kMaxRows);
    m_rows.reserve(n);
    for (size_t i = 0; i < n; ++i) m_rows.push_back(&final_rows[i]);
    m_present.assign(n, 1);
    BuildState state;
    add_row_data(0, state, false);
    sort_directories();
    m_report_order.resize(n);
    for (uint32_t i = 0; i < n; ++i) m_report_order[i] = i;
}

ResultIndex::ResultIndex(std::vector<const RecoverableFile*> rows, std::shared_ptr<const void> keep_alive,
                         const ResultIndex* previous)
    : m_keep_alive(std::move(keep_alive)), m_rows(std::move(rows)) {
    if (m_rows.size() > kMaxRows) m_rows.resize(kMaxRows);
    if (previous && previous->m_build) {
        const uint32_t shared = shared_prefix(*previous);
        if (shared == previous->slot_count()) extend(*previous);
        else renumber(*previous, shared);
        return;
    }
    m_build = std::make_unique<BuildState>();
    m_present.resize(m_rows.size(), 0);
    add_row_data(0, *m_build);
    sort_directories();
    finalise_new_rows(0, *m_build);
    for (uint32_t s = 0; s < slot_count(); ++s)
        if (m_present[s]) m_report_order.push_back(s);
    sort_in_parallel(m_report_order, [&](uint32_t a, uint32_t b) { return report_less(a, b); }, kIndexRowsPerThread);
}

ResultIndex::~ResultIndex() {
    if (m_search_builder.joinable()) m_search_builder.join();
}

uint32_t ResultIndex::shared_prefix(const ResultIndex& previous) const {
    // The same row objects, which the predecessor's keys and keep-alive hold on to.
    const size_t n = std::min(previous.m_rows.size(), m_rows.size());
    return static_cast<uint32_t>(std::mismatch(previous.m_rows.begin(), previous.m_rows.begin() + static_cast<std::ptrdiff_t>(n),
                                               m_rows.begin())
                                     .first -
                                 previous.m_rows.begin());
}

void ResultIndex::take_prefix(const ResultIndex& previous, uint32_t shared, const std::vector<uint32_t>* old_of_new) {
    m_build = std::move(previous.m_build);
    auto prefix = [shared](const auto& v) { return std::decay_t<decltype(v)>(v.begin(), v.begin() + shared); };
    m_present = prefix(previous.m_present);
    m_attributes = prefix(previous.m_attributes);
    m_category = prefix(previous.m_category);
    m_directory = prefix(previous.m_directory);
    m_kept = prefix(previous.m_kept);
    m_directory_keys = previous.m_directory_keys;
    m_normalized_keys = previous.m_normalized_keys;
    if (previous.m_search_built.load(std::memory_order_acquire)) m_previous_search = previous.m_search;
    m_search_reuse = shared;
    m_present.resize(m_rows.size(), 0);
    const size_t keys_before = m_directory_keys.size();
    if (old_of_new) {
        // A row taken over keeps its path class and directory: what decides them is unchanged.
        const uint32_t n = slot_count();
        m_attributes.resize(n);
        m_category.resize(n);
        m_directory.resize(n);
        m_kept.resize(n);
        // Rows without a predecessor add their directory keys in slot order; the rest, most of
        // them, are done on a few threads.
        for (uint32_t s = shared; s < n; ++s)
            if ((*old_of_new)[s] == kNoSlot) add_row_data(s, *m_build, true, s + 1);
        in_shares(n - shared, kIndexRowsPerThread, [&](uint32_t i) {
            const uint32_t s = shared + i;
            const uint32_t p = (*old_of_new)[s];
            if (p == kNoSlot) return;
            const RecoverableFile& f = *m_rows[s];
            m_attributes[s] = row_attributes(f);
            m_category[s] = static_cast<uint8_t>(result_category(f));
            m_kept[s] = previous.m_kept[p];
            m_directory[s] = previous.m_directory[p];
        });
    } else {
        add_row_data(shared, *m_build);
    }
    if (keys_before == m_directory_keys.size()) {
        m_directories_by_key = previous.m_directories_by_key;
        m_directory_rank = previous.m_directory_rank;
    } else {
        sort_directories();
    }
}

void ResultIndex::extend(const ResultIndex& previous) {
    const uint32_t from = previous.slot_count();
    take_prefix(previous, from, nullptr);
    finalise_new_rows(from, *m_build);

    // The rows that joined, in report order, merged into the predecessor's order; then each order
    // the predecessor had built, the same way.
    std::vector<uint32_t> added;
    for (uint32_t s = from; s < slot_count(); ++s)
        if (m_present[s]) added.push_back(s);
    sort_in_parallel(added, [&](uint32_t a, uint32_t b) { return report_less(a, b); }, kIndexRowsPerThread);
    m_report_order.reserve(previous.m_report_order.size() + added.size());
    merge_sorted(previous.m_report_order, added, [&](uint32_t a, uint32_t b) { return report_less(a, b); }, m_present,
                 [&](uint32_t slot, size_t) { m_report_order.push_back(slot); });

    for (size_t k = 0; k < static_cast<size_t>(SortKey::Count); ++k) {
        if (!previous.m_order_built[k].load(std::memory_order_acquire)) continue;
        const auto key = static_cast<SortKey>(k);
        std::call_once(m_order_once[k], [&] { m_orders[k] = merge_order(key, previous.m_orders[k], added); });
        m_order_built[k].store(true, std::memory_order_release);
    }
}

void ResultIndex::renumber(const ResultIndex& previous, uint32_t shared) {
    // The rows after the shared prefix are new objects: at the end of a pass its rows are committed
    // again, most of them unchanged. Each row that keeps its id, its place-deciding values and its
    // order among the others keeps the predecessor's work under its new slot; the rest are merged
    // in as new rows.
    const uint32_t n = slot_count();
    const uint32_t old_n = previous.slot_count();
    std::vector<uint32_t> new_of_old(old_n, kNoSlot);
    std::vector<uint32_t> old_of_new(n, kNoSlot);
    for (uint32_t s = 0; s < shared; ++s) new_of_old[s] = old_of_new[s] = s;
    // Rows come again in nearly the same order: each is looked for by id a little ahead of the last
    // match, then (rows of another step may have been shown in between) among all the old rows' ids.
    // The ids are hashed and sorted on a few threads on the first miss.
    std::vector<std::pair<uint64_t, uint32_t>> old_ids;
    auto find_old = [&](uint32_t s, uint32_t next_old) -> uint32_t {
        const std::string& id = m_rows[s]->id;
        const uint32_t end = std::min(old_n, next_old + kMatchWindow);
        for (uint32_t p = next_old; p < end; ++p)
            if (previous.m_rows[p]->id == id) return p;
        if (old_ids.empty()) {
            old_ids.resize(old_n - shared);
            in_shares(old_n - shared, kIndexRowsPerThread, [&](uint32_t i) {
                old_ids[i] = {std::hash<std::string_view>{}(previous.m_rows[shared + i]->id), shared + i};
            });
            sort_in_parallel(old_ids, std::less<>(), kIndexRowsPerThread);
        }
        const uint64_t h = std::hash<std::string_view>{}(id);
        // Of equal ids the first at or after next_old, as the slots of equal hashes are ascending.
        for (auto it = std::lower_bound(old_ids.begin(), old_ids.end(), std::make_pair(h, next_old));
             it != old_ids.end() && it->first == h; ++it)
            if (previous.m_rows[it->second]->id == id) return it->second;
        return kNoSlot;
    };
    // Matched by id in order first; then, on a few threads, a match whose place-deciding values
    // changed is dropped (the rest still keep their order).
    uint32_t next_old = shared;  // slots keep their order, so ties stay decided as before
    for (uint32_t s = shared; s < n && next_old < old_n; ++s) {
        const uint32_t p = find_old(s, next_old);
        if (p == kNoSlot) continue;
        old_of_new[s] = p;
        next_old = p + 1;
    }
    in_shares(n - shared, kIndexRowsPerThread, [&](uint32_t i) {
        const uint32_t s = shared + i;
        const uint32_t p = old_of_new[s];
        if (p != kNoSlot && !same_placement(*m_rows[s], *previous.m_rows[p])) old_of_new[s] = kNoSlot;
    });
    for (uint32_t s = shared; s < n; ++s)
        if (old_of_new[s] != kNoSlot) new_of_old[old_of_new[s]] = s;
    take_prefix(previous, shared, &old_of_new);

    // A row taken over has the same key and quality as before, so each key's winner is renumbered
    // in place; a winner that left gives its key up. Then the rows that are new, changed, or lost
    // their key before (its winner may have left) are offered again.
    m_build->winners.renumber([&](uint32_t p) { return new_of_old[p]; });
    std::fill(m_present.begin(), m_present.end(), 0);
    m_build->winners.for_each_slot([&](uint32_t s) { m_present[s] = 1; });
    for (uint32_t s = 0; s < n; ++s) {
        if (!m_kept[s] || m_present[s]) continue;
        const uint32_t p = old_of_new[s];
        if (p == kNoSlot || !previous.m_present[p]) offer_row(s, *m_build);
    }

    // Rows shown now that the predecessor's orders do not hold.
    std::vector<uint32_t> added;
    for (uint32_t s = 0; s < n; ++s)
        if (m_present[s] && (old_of_new[s] == kNoSlot || !previous.m_present[old_of_new[s]])) added.push_back(s);
    sort_in_parallel(added, [&](uint32_t a, uint32_t b) { return report_less(a, b); }, kIndexRowsPerThread);

    std::vector<uint32_t> before;
    before.reserve(previous.m_report_order.size());
    for (uint32_t p : previous.m_report_order)
        if (new_of_old[p] != kNoSlot) before.push_back(new_of_old[p]);
    m_report_order.reserve(before.size() + added.size());
    merge_sorted(before, added, [&](uint32_t a, uint32_t b) { return report_less(a, b); }, m_present,
                 [&](uint32_t slot, size_t) { m_report_order.push_back(slot); });

    for (size_t k = 0; k < static_cast<size_t>(SortKey::Count); ++k) {
        if (!previous.m_order_built[k].load(std::memory_order_acquire)) continue;
        const auto key = static_cast<SortKey>(k);
        const Order& old_order = previous.m_orders[k];
        Order kept;
        kept.rows.reserve(old_order.rows.size());
        kept.starts_group.reserve(old_order.rows.size());
        size_t last_kept = SIZE_MAX;
        for (size_t i = 0; i < old_order.rows.size(); ++i) {
            const uint32_t slot = new_of_old[old_order.rows[i]];
            if (slot == kNoSlot) continue;
            bool starts = true;
            if (last_kept != SIZE_MAX && last_kept + 1 == i) starts = old_order.starts_group[i];
            else if (!kept.rows.empty()) starts = compare_key(key, kept.rows.back(), slot) != 0;
            kept.rows.push_back(slot);
            kept.starts_group.push_back(starts);
            last_kept = i;
        }
        std::call_once(m_order_once[k], [&] { m_orders[k] = merge_order(key, kept, added); });
        m_order_built[k].store(true, std::memory_order_release);
    }
}

void ResultIndex::add_row_data(uint32_t from, BuildState& state, bool classify, uint32_t end) {
    const uint32_t n = slot_count();
    m_attributes.resize(n);
    m_category.resize(n);
    m_directory.resize(n);
    m_kept.resize(n, 1);
    std::string key;
    for (uint32_t i = from; i < std::min(n, end); ++i) {
        const RecoverableFile& f = *m_rows[i];
        m_attributes[i] = row_attributes(f);
        m_category[i] = static_cast<uint8_t>(result_category(f));
        if (classify) m_kept[i] = classify_path(f) ? 1 : 0;
        parent_directory_into(f, key);
        auto it = state.directory_ids.find(key);
        if (it == state.directory_ids.end()) {
            it = state.directory_ids.emplace(key, static_cast<uint32_t>(m_directory_keys.size())).first;
            m_directory_keys.push_back(key);
            m_normalized_keys.push_back(normalize_directory(key));
        }
        m_directory[i] = it->second;
    }
}

void ResultIndex::sort_directories() {
    const auto count = static_cast<uint32_t>(m_directory_keys.size());
    m_directories_by_key.resize(count);
    for (uint32_t i = 0; i < count; ++i) m_directories_by_key[i] = i;
    std::sort(m_directories_by_key.begin(), m_directories_by_key.end(),
              [&](uint32_t a, uint32_t b) { return m_directory_keys[a] < m_directory_keys[b]; });
    m_directory_rank.resize(count);
    for (uint32_t pos = 0; pos < count; ++pos) m_directory_rank[m_directories_by_key[pos]] = pos;
}

void ResultIndex::finalise_new_rows(uint32_t from, BuildState& state) {
    for (uint32_t s = from; s < slot_count(); ++s)
        if (m_kept[s]) offer_row(s, state);
}

void ResultIndex::offer_row(uint32_t s, BuildState& state) {
    const RecoverableFile& f = *m_rows[s];
    const DuplicateKeyRef key = duplicate_key_ref(f);
    bool added = false;
    uint32_t& winner = state.winners.find_or_add(
        duplicate_key_hash(f), s, [&](uint32_t w) { return duplicate_key_ref(*m_rows[w]) == key; }, added);
    if (added) {
        m_present[s] = 1;
        return;
    }
    // The key keeps the row a finished report would keep.
    if (duplicate_preferred(f, s, *m_rows[winner], winner)) {
        m_present[winner] = 0;
        m_present[s] = 1;
        winner = s;
    }
}

bool ResultIndex::report_less(uint32_t a, uint32_t b) const {
    const RecoverableFile& x = *m_rows[a];
    const RecoverableFile& y = *m_rows[b];
    const int c = result_order_compare(x, y);
    return c != 0 ? c < 0 : duplicate_preferred(x, a, y, b);
}

const SearchText& ResultIndex::search_text() const {
    std::call_once(m_search_once, [&] {
        // The predecessor's slots up to m_search_reuse hold the same rows.
        m_search = build_search_text(m_rows, m_previous_search.get(), m_search_reuse);
        m_search_built.store(true, std::memory_order_release);
    });
    return *m_search;
}

std::vector<uint8_t> ResultIndex::matching_rows(const ResultPageFilter& filter) const {
    const uint32_t n = slot_count();
    std::vector<uint8_t> out(n, 0);
    const AttributeTest test = attribute_test(filter);
    for (uint32_t s = 0; s < n; ++s) out[s] = m_present[s] && test.passes(m_attributes[s]);

    const std::string lowered = filter.query ? ascii_lower(*filter.query) : std::string();
    if (lowered.empty()) return out;
    if (lowered.find('\0') != std::string::npos) {
        // The separator itself is searched for: test each result on its own.
        for (uint32_t s = 0; s < n; ++s)
            if (out[s]) out[s] = query_matches(*m_rows[s], lowered);
        return out;
    }
    if (!m_search_built.load(std::memory_order_acquire)) {
        // Until the search text is ready (it is built beside the first pages after Completed), the
        // rows are tested where they are, on a few threads: one pass instead of building it first.
        in_shares(n, kIndexRowsPerThread, [&](uint32_t s) {
            if (out[s]) out[s] = query_matches(*m_rows[s], lowered);
        });
        // The pages after it, and the next queries, are answered from the text, built meanwhile.
        std::call_once(m_search_start_once, [&] {
            try {
                m_search_builder = std::thread([this] {
                    try {
                        (void)search_text();
                    } catch (...) {
                        // A later query builds it on its own.
                    }
                });
            } catch (const std::system_error&) {
            }
        });
        return out;
    }
    keep_search_hits(search_text(), lowered, out);
    return out;
}

ResultIndex::Order ResultIndex::merge_order(SortKey key, const Order& previous,
                                            const std::vector<uint32_t>& new_slots) const {
    // Ties of the whole key have equal paths, so they are tied in result order too.
    auto less = [&](uint32_t a, uint32_t b) {
        const int c = compare_key(key, a, b);
        return c != 0 ? c < 0 : duplicate_preferred(*m_rows[a], a, *m_rows[b], b);
    };
    std::vector<uint32_t> added = new_slots;
    std::sort(added.begin(), added.end(), less);
    Order order;
    order.rows.reserve(m_report_order.size());
    order.starts_group.reserve(m_report_order.size());
    // A row copied right after its neighbour in the previous order keeps its group flag; only the
    // rows next to a change are compared.
    size_t last_old = SIZE_MAX;
    merge_sorted(previous.rows, added, less, m_present, [&](uint32_t slot, size_t old_position) {
        bool starts = true;
        if (old_position != SIZE_MAX && last_old != SIZE_MAX && old_position == last_old + 1)
            starts = previous.starts_group[old_position];
        else if (!order.rows.empty())
            starts = compare_key(key, order.rows.back(), slot) != 0;
        order.rows.push_back(slot);
        order.starts_group.push_back(starts);
        last_old = old_position;
    });
    finish_order(key, order);
    return order;
}

}  // namespace bcx
