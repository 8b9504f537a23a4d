#include "app/result_index.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "app/result_directories.h"
#include "records/thread_shares.h"
#include "scanner/finalize.h"
#include "scanner/path_class.h"

namespace bcx {
namespace {

// A row's filter attributes in one byte: in use, recoverable, quality (2 bits), source (4 bits).
constexpr uint8_t kInUse = 1;
constexpr uint8_t kRecoverable = 2;
constexpr int kQualityShift = 2;
constexpr int kSourceShift = 4;
static_assert(enum_count<RecoveryQuality>() <= 4 && enum_count<DiscoverySource>() <= 16);

uint8_t row_attributes(const RecoverableFile& f) {
    uint8_t a = 0;
    if (f.state == FileState::InUse) a |= kInUse;
    if (f.quality != RecoveryQuality::Unsupported && f.size > 0) a |= kRecoverable;
    a |= static_cast<uint8_t>(static_cast<uint8_t>(f.quality) << kQualityShift);
    a |= static_cast<uint8_t>(static_cast<uint8_t>(f.source) << kSourceShift);
    return a;
}

// Whether `lowered` (already lower-case) occurs in `text` with ASCII letters folded.
bool contains_folded(std::string_view text, std::string_view lowered) {
    if (lowered.empty()) return true;
    if (lowered.size() > text.size()) return false;
    const char first = lowered[0];
    const char first_upper = ascii_upper(first);
    const size_t last_start = text.size() - lowered.size();
    for (size_t i = 0; i <= last_start; ++i) {
        const char c = text[i];
        if (c != first && c != first_upper) continue;
        size_t k = 1;
        while (k < lowered.size() && ascii_lower(text[i + k]) == lowered[k]) ++k;
        if (k == lowered.size()) return true;
    }
    return false;
}

bool query_matches(const RecoverableFile& file, std::string_view lowered) {
    if (lowered.empty()) return true;
    // A path that ends with the name holds every match the name could give.
    const bool name_in_path = std::string_view(file.path).ends_with(file.name);
    if (!name_in_path && contains_folded(file.name, lowered)) return true;
    if (contains_folded(file.path, lowered)) return true;
    if (file.extension && std::string_view(*file.extension).find(lowered) != std::string_view::npos) return true;
    if (file.content_kind && contains_folded(enum_name(*file.content_kind), lowered)) return true;
    return false;
}

bool page_quality_accepts(PageQuality q, const RecoverableFile& file) {
    if (q == PageQuality::Recoverable) return file.quality != RecoveryQuality::Unsupported && file.size > 0;
    return static_cast<uint8_t>(q) == static_cast<uint8_t>(file.quality);
}

int three_way(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// The page's quality rank: ascending runs from the least recoverable to the best, so its default
// "desc" view opens on the best files.
uint8_t quality_rank(RecoveryQuality q) {
    switch (q) {
        case RecoveryQuality::Unsupported: return 0;
        case RecoveryQuality::OverwrittenRisk: return 1;
        case RecoveryQuality::Partial: return 2;
        case RecoveryQuality::Excellent: return 3;
    }
    return 0;
}

int compare_text(std::string_view a, std::string_view b) { return three_way(a.compare(b)); }

// Byte order of the two texts with ASCII letters folded, as if both were lower-cased first.
int compare_folded(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
        const auto y = static_cast<unsigned char>(ascii_lower(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

template <class T>
int compare_values(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_times(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
    if (a.has_value() != b.has_value()) return a.has_value() ? 1 : -1;
    return a ? compare_values(*a, *b) : 0;
}

// Each discovery source's place in the byte order of the names.
std::array<uint8_t, enum_count<DiscoverySource>()> source_name_ranks() {
    std::array<uint8_t, enum_count<DiscoverySource>()> order{};
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint8_t>(i);
    std::sort(order.begin(), order.end(), [](uint8_t a, uint8_t b) {
        return enum_name(static_cast<DiscoverySource>(a)) < enum_name(static_cast<DiscoverySource>(b));
    });
    std::array<uint8_t, enum_count<DiscoverySource>()> rank{};
    for (size_t i = 0; i < order.size(); ++i) rank[order[i]] = static_cast<uint8_t>(i);
    return rank;
}

const std::array<uint8_t, enum_count<DiscoverySource>()>& source_rank() {
    static const auto rank = source_name_ranks();
    return rank;
}

// One row as the paths are sorted: the path's leading bytes as numbers, so that most comparisons
// touch nothing but this array.
struct SortItem {
    uint64_t k1 = 0;
    uint64_t k2 = 0;
    uint32_t slot = 0;
    uint32_t position = 0;  // the row's place in report order, which decides ties
};

std::string_view text_after(std::string_view s, size_t from) {
    return from < s.size() ? s.substr(from) : std::string_view();
}

// The first eight bytes of a text as a number in the text's byte order.
uint64_t text_prefix(std::string_view s, size_t from = 0) {
    s = from < s.size() ? s.substr(from) : std::string_view();
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
    return v;
}

// The same of the text lower-cased.
uint64_t folded_prefix(std::string_view s, size_t from = 0) {
    s = from < s.size() ? s.substr(from) : std::string_view();
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < s.size() ? static_cast<unsigned char>(ascii_lower(s[i])) : 0u);
    return v;
}

// Memory of an order's build: a first page of a new sort fills tens of megabytes of it, and the
// first touch of each small page costs far more on a loaded machine than its share of a huge one.
// A block of at least a huge page is mapped aligned to one and offered to the kernel as such.
template <class T>
struct ScratchAllocator {
    using value_type = T;
    static constexpr size_t kHuge = size_t{2} << 20;

    ScratchAllocator() = default;
    template <class U>
    ScratchAllocator(const ScratchAllocator<U>&) {}

    static size_t mapped_size(size_t n) { return (n * sizeof(T) + kHuge - 1) / kHuge * kHuge; }

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T) / 2) throw std::bad_alloc();
        if (n * sizeof(T) < kHuge) return std::allocator<T>().allocate(n);
        const size_t size = mapped_size(n);
        void* p = ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        const auto base = reinterpret_cast<uintptr_t>(p);
        const uintptr_t aligned = (base + kHuge - 1) & ~(kHuge - 1);
        if (aligned > base) ::munmap(p, aligned - base);
        if (base + kHuge > aligned) ::munmap(reinterpret_cast<void*>(aligned + size), base + kHuge - aligned);
        (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
        return reinterpret_cast<T*>(aligned);
    }

    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) < kHuge) return std::allocator<T>().deallocate(p, n);
        ::munmap(p, mapped_size(n));
    }

    template <class U>
    bool operator==(const ScratchAllocator<U>&) const {
        return true;
    }
};

template <class T>
using Scratch = std::vector<T, ScratchAllocator<T>>;

constexpr size_t kMinPerThread = size_t{1} << 16;

// How many threads work on `count` items: up to four for a large index, whose first page of a new
// sort waits for the work.
size_t thread_share(size_t count) {
    return std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()), std::max<size_t>(1, count / kMinPerThread)});
}

// Runs the jobs at once, the first on this thread; a job whose thread cannot start or fails runs
// here again (each job only writes what it computes, so a second run gives the same).
void run_all(const std::vector<std::function<void()>>& jobs) {
    run_shares(jobs.size(), [&](size_t j) { jobs[j](); });
}

// Calls `f(i)` for each i below n, in shares on a few threads for a large index.
template <class F>
void in_shares(uint32_t n, F f) {
    const size_t shares = thread_share(n);
    std::vector<std::function<void()>> jobs;
    for (size_t k = 0; k < shares; ++k)
        jobs.push_back([&, k] {
            const auto end = static_cast<uint32_t>(size_t{n} * (k + 1) / shares);
            for (auto i = static_cast<uint32_t>(size_t{n} * k / shares); i < end; ++i) f(i);
        });
    run_all(std::move(jobs));
}

// How many of the merged output's first `k` items come from `a` when `a` and `b` are merged, ties
// taking `a`'s first (as std::merge does).
template <class T, class Less>
size_t taken_from_first(const T* a, size_t na, const T* b, size_t nb, size_t k, Less& less) {
    size_t lo = k > nb ? k - nb : 0;
    size_t hi = std::min(k, na);
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (!less(b[k - mid - 1], a[mid])) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Sorts on a few threads for a large index: pieces are sorted at once, then merged pairwise into a
// second buffer, each merge cut into as many parts as there are threads, so the last merge is not
// left to one thread.
template <class Items, class Less>
void sort_in_parallel(Items& items, Less less) {
    using T = typename Items::value_type;
    const size_t pieces = thread_share(items.size());
    if (pieces < 2) {
        std::sort(items.begin(), items.end(), less);
        return;
    }
    std::vector<size_t> bounds;
    for (size_t i = 0; i <= pieces; ++i) bounds.push_back(items.size() * i / pieces);
    std::vector<std::function<void()>> sorts;
    for (size_t i = 0; i < pieces; ++i)
        sorts.push_back([&, i] {
            std::sort(items.begin() + static_cast<std::ptrdiff_t>(bounds[i]),
                      items.begin() + static_cast<std::ptrdiff_t>(bounds[i + 1]), less);
        });
    run_all(std::move(sorts));
    Items other(items.size());
    T* from = items.data();
    T* to = other.data();
    for (size_t width = 1; width < pieces; width *= 2) {
        std::vector<std::function<void()>> merges;
        for (size_t i = 0; i < pieces; i += 2 * width) {
            const size_t begin = bounds[i];
            const size_t middle = bounds[std::min(pieces, i + width)];
            const size_t end = bounds[std::min(pieces, i + 2 * width)];
            const T* a = from + begin;
            const T* b = from + middle;
            const size_t na = middle - begin;
            const size_t nb = end - middle;
            // This merge's share of the threads, each writing its own stretch of the output.
            const size_t parts = std::max<size_t>(1, pieces * (end - begin) / items.size());
            for (size_t p = 0; p < parts; ++p)
                merges.push_back([=, &less] {
                    const size_t k0 = (na + nb) * p / parts;
                    const size_t k1 = (na + nb) * (p + 1) / parts;
                    const size_t i0 = taken_from_first(a, na, b, nb, k0, less);
                    const size_t i1 = taken_from_first(a, na, b, nb, k1, less);
                    std::merge(a + i0, a + i1, b + (k0 - i0), b + (k1 - i1), to + begin + k0, less);
                });
        }
        run_all(std::move(merges));
        std::swap(from, to);
    }
    if (from != items.data()) items.swap(other);
}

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

// A signed time as an unsigned number in the same order.
uint64_t time_key(int64_t ms) { return static_cast<uint64_t>(ms) ^ (uint64_t{1} << 63); }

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

bool matches_page_filter(const RecoverableFile& file, const ResultPageFilter& filter, std::string_view lowered_query) {
    if (file.state == FileState::InUse) return false;
    if (filter.quality && !page_quality_accepts(*filter.quality, file)) return false;
    if (filter.source && *filter.source != file.source) return false;
    return query_matches(file, lowered_query);
}

bool matches_filter_options(const RecoverableFile& file, const FilterOptions& filter, std::string_view lowered_query) {
    if (file.state == FileState::InUse) return false;
    if (filter.quality && *filter.quality != file.quality) return false;
    if (filter.source && *filter.source != file.source) return false;
    return query_matches(file, lowered_query);
}

SortKey sort_key_from(std::string_view sort_by) {
    if (sort_by == "modified") return SortKey::Modified;
    if (sort_by == "created") return SortKey::Created;
    if (sort_by == "quality") return SortKey::Quality;
    if (sort_by == "size") return SortKey::Size;
    if (sort_by == "path") return SortKey::Path;
    if (sort_by == "source") return SortKey::Source;
    return SortKey::Name;
}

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
    sort_in_parallel(m_report_order, [&](uint32_t a, uint32_t b) { return report_less(a, b); });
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
        in_shares(n - shared, [&](uint32_t i) {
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
    sort_in_parallel(added, [&](uint32_t a, uint32_t b) { return report_less(a, b); });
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
            in_shares(old_n - shared, [&](uint32_t i) {
                old_ids[i] = {std::hash<std::string_view>{}(previous.m_rows[shared + i]->id), shared + i};
            });
            sort_in_parallel(old_ids, std::less<>());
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
    in_shares(n - shared, [&](uint32_t i) {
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
    sort_in_parallel(added, [&](uint32_t a, uint32_t b) { return report_less(a, b); });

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
    uint64_t hash = DuplicateKeyRefHash{}(key);
    // The table takes its place from the low bits: spread every bit into them.
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    uint32_t& winner = state.winners.find_or_add(
        hash, s, [&](uint32_t w) { return duplicate_key_ref(*m_rows[w]) == key; }, added);
    if (added) {
        m_present[s] = 1;
        return;
    }
    // The key keeps the row that comes first in report order: the best quality, then the first to join.
    const RecoveryQuality q = m_rows[winner]->quality;
    if (f.quality < q || (f.quality == q && s < winner)) {
        m_present[winner] = 0;
        m_present[s] = 1;
        winner = s;
    }
}

bool ResultIndex::report_less(uint32_t a, uint32_t b) const {
    const RecoverableFile& x = *m_rows[a];
    const RecoverableFile& y = *m_rows[b];
    if (x.quality != y.quality) return x.quality < y.quality;
    const size_t n = std::min(x.path.size(), y.path.size());
    const int c = n ? std::memcmp(x.path.data(), y.path.data(), n) : 0;
    if (c != 0) return c < 0;
    if (x.path.size() != y.path.size()) return x.path.size() < y.path.size();
    return a < b;
}

int ResultIndex::compare_key(SortKey key, uint32_t a, uint32_t b) const {
    const RecoverableFile& x = *m_rows[a];
    const RecoverableFile& y = *m_rows[b];
    int c = 0;
    switch (key) {
        case SortKey::Name: c = compare_folded(x.name, y.name); break;
        case SortKey::DirectoryView:
            c = compare_values(m_directory_rank[m_directory[a]], m_directory_rank[m_directory[b]]);
            if (c == 0) c = compare_folded(x.name, y.name);
            break;
        case SortKey::Path: break;
        case SortKey::Size: c = compare_values(x.size, y.size); break;
        case SortKey::Created: c = compare_times(x.created_ms, y.created_ms); break;
        case SortKey::Modified: c = compare_times(x.modified_ms, y.modified_ms); break;
        case SortKey::Quality: c = compare_values(quality_rank(x.quality), quality_rank(y.quality)); break;
        case SortKey::Source:
            c = compare_values(source_rank()[static_cast<size_t>(x.source)], source_rank()[static_cast<size_t>(y.source)]);
            break;
        case SortKey::Count: break;
    }
    return c != 0 ? c : compare_text(x.path, y.path);
}

const ResultIndex::SearchText& ResultIndex::search_text() const {
    std::call_once(m_search_once, [&] {
        auto search = std::make_shared<SearchText>();
        uint32_t from = 0;
        if (m_previous_search) {
            // Its slots up to m_search_reuse hold the same rows; its last start is its end.
            from = std::min<uint32_t>(m_search_reuse, static_cast<uint32_t>(m_previous_search->starts.size() - 1));
            search->text.assign(m_previous_search->text, 0, m_previous_search->starts[from]);
            search->starts.assign(m_previous_search->starts.begin(), m_previous_search->starts.begin() + from);
        }
        const uint32_t n = slot_count();
        search->starts.reserve(size_t{n} + 1);
        // Shares of the rows are folded on a few threads, each into its own part of the text: the
        // parts' sizes are counted first.
        const size_t shares = thread_share(n - from);
        auto share_begin = [&](size_t k) { return static_cast<uint32_t>(from + size_t{n - from} * k / shares); };
        // Each text of a row is followed by a zero.
        auto for_each_text = [&](const RecoverableFile& f, auto&& add) {
            add(f.path, true);
            // A path that ends with the name already holds every match the name could give.
            if (!std::string_view(f.path).ends_with(f.name)) add(f.name, true);
            if (f.extension) add(*f.extension, false);  // matched as stored
            if (f.content_kind) add(enum_name(*f.content_kind), true);
        };
        std::vector<size_t> share_size(shares + 1, 0);
        std::vector<std::function<void()>> jobs;
        for (size_t k = 0; k < shares; ++k)
            jobs.push_back([&, k] {
                size_t size = 0;
                for (uint32_t i = share_begin(k); i < share_begin(k + 1); ++i)
                    for_each_text(*m_rows[i], [&](std::string_view t, bool) { size += t.size() + 1; });
                share_size[k + 1] = size;
            });
        run_all(std::move(jobs));
        const size_t base = search->text.size();
        for (size_t k = 0; k < shares; ++k) share_size[k + 1] += share_size[k];
        search->text.resize(base + share_size[shares]);
        search->starts.resize(n + 1);
        jobs.clear();
        for (size_t k = 0; k < shares; ++k)
            jobs.push_back([&, k] {
                char* out = search->text.data() + base + share_size[k];
                for (uint32_t i = share_begin(k); i < share_begin(k + 1); ++i) {
                    search->starts[i] = static_cast<uint64_t>(out - search->text.data());
                    for_each_text(*m_rows[i], [&](std::string_view t, bool fold) {
                        for (char c : t) *out++ = fold ? ascii_lower(c) : c;
                        *out++ = '\0';
                    });
                }
            });
        run_all(std::move(jobs));
        search->starts[n] = search->text.size();
        m_search = search;
        m_search_built.store(true, std::memory_order_release);
    });
    return *m_search;
}

std::vector<uint8_t> ResultIndex::matching_rows(const ResultPageFilter& filter) const {
    const uint32_t n = slot_count();
    std::vector<uint8_t> out(n, 0);
    uint8_t mask = kInUse;
    uint8_t want = 0;
    if (filter.quality && *filter.quality == PageQuality::Recoverable) {
        mask |= kRecoverable;
        want |= kRecoverable;
    } else if (filter.quality) {
        mask |= uint8_t{3} << kQualityShift;
        want |= static_cast<uint8_t>(static_cast<uint8_t>(*filter.quality) << kQualityShift);
    }
    if (filter.source) {
        mask |= uint8_t{15} << kSourceShift;
        want |= static_cast<uint8_t>(static_cast<uint8_t>(*filter.source) << kSourceShift);
    }
    for (uint32_t s = 0; s < n; ++s) out[s] = m_present[s] && (m_attributes[s] & mask) == want;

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
        in_shares(n, [&](uint32_t s) {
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
    const SearchText& search = search_text();
    std::vector<uint8_t> hit(n, 0);
    uint32_t s = 0;
    for (size_t pos = search.text.find(lowered); pos != std::string::npos;
         pos = search.text.find(lowered, search.starts[s + 1])) {
        while (search.starts[s + 1] <= pos) ++s;
        hit[s] = 1;
    }
    for (uint32_t r = 0; r < n; ++r) out[r] &= hit[r];
    return out;
}

const ResultIndex::Order& ResultIndex::order(SortKey key) const {
    const auto k = static_cast<size_t>(key);
    std::call_once(m_order_once[k], [&] {
        m_orders[k] = build_order(key);
        m_order_built[k].store(true, std::memory_order_release);
    });
    return m_orders[k];
}

void ResultIndex::build_everything() const {
    // Every order starts from the path order; the rest are built side by side, the longest first.
    (void)order(SortKey::Path);
    run_all({[&] { (void)order(SortKey::Name); },
             [&] { (void)order(SortKey::DirectoryView); },
             [&] {
                 (void)order(SortKey::Quality);
                 (void)order(SortKey::Size);
                 (void)order(SortKey::Modified);
             },
             [&] {
                 (void)order(SortKey::Created);
                 (void)order(SortKey::Source);
                 (void)search_text();
             }});
}

ResultIndex::Order ResultIndex::build_order(SortKey key) const {
    Order out;
    if (key == SortKey::Path) {
        if (!merge_path_runs(out)) sort_paths(out);
    } else {
        // Every other key ends in the path, and ties of the whole key stay in report order: the path
        // order sorted by the key's own part alone, keeping ties where they are, gives both.
        const Order& paths = order(SortKey::Path);
        if (key == SortKey::Quality || key == SortKey::Source) count_into(key, paths, out);
        else if (key == SortKey::Name || key == SortKey::DirectoryView) sort_by_name(key, paths, out);
        else sort_by_number(key, paths, out);
    }
    finish_order(key, out);
    return out;
}

void ResultIndex::sort_paths(Order& out) const {
    const auto n = static_cast<uint32_t>(m_report_order.size());
    // How many leading bytes every path shares: the numeric keys start after them.
    size_t shared = 0;
    if (n > 0) {
        const std::string_view first = m_rows[m_report_order[0]]->path;
        shared = first.size();
        for (uint32_t i = 1; i < n && shared > 0; ++i) {
            const std::string_view p = m_rows[m_report_order[i]]->path;
            size_t k = 0;
            const size_t limit = std::min(shared, p.size());
            while (k < limit && p[k] == first[k]) ++k;
            shared = k;
        }
    }
    Scratch<SortItem> items(n);
    in_shares(n, [&](uint32_t i) {
        const uint32_t slot = m_report_order[i];
        const RecoverableFile& f = *m_rows[slot];
        items[i] = {text_prefix(f.path, shared), text_prefix(f.path, shared + 8), slot, i};
    });
    auto compare = [&](const SortItem& a, const SortItem& b) -> int {
        if (a.k1 != b.k1) return a.k1 < b.k1 ? -1 : 1;
        if (a.k2 != b.k2) return a.k2 < b.k2 ? -1 : 1;
        return compare_text(m_rows[a.slot]->path, m_rows[b.slot]->path);
    };
    sort_in_parallel(items, [&](const SortItem& a, const SortItem& b) {
        const int c = compare(a, b);
        return c != 0 ? c < 0 : a.position < b.position;  // ties in report order
    });
    out.rows.resize(n);
    out.starts_group.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        out.rows[i] = items[i].slot;
        out.starts_group[i] = i == 0 || compare(items[i - 1], items[i]) != 0;
    }
}

namespace {

// A row of the path order, `at`, with a number that sorts it by a key of its own.
struct NumberItem {
    uint64_t key = 0;
    uint32_t at = 0;
    uint32_t missing = 0;  // no value: before every value
};

// Sorts `n` items by `key`, keeping equal keys in their order: a pass per byte that is not the same
// in every key, least significant first, between `items` and `spare`. Gives where the sorted
// items are.
NumberItem* radix_sort(NumberItem* items, NumberItem* spare, size_t n) {
    if (n < 2) return items;
    std::array<std::array<size_t, 256>, 8> counts{};
    for (size_t i = 0; i < n; ++i)
        for (size_t d = 0; d < 8; ++d) ++counts[d][(items[i].key >> (8 * d)) & 0xff];
    for (size_t d = 0; d < 8; ++d) {
        std::array<size_t, 256>& next = counts[d];
        if (next[(items[0].key >> (8 * d)) & 0xff] == n) continue;
        size_t at = 0;
        for (size_t& c : next) at += std::exchange(c, at);
        for (size_t i = 0; i < n; ++i) spare[next[(items[i].key >> (8 * d)) & 0xff]++] = items[i];
        std::swap(items, spare);
    }
    return items;
}

}  // namespace

void ResultIndex::sort_by_number(SortKey key, const Order& paths, Order& out) const {
    const auto n = static_cast<uint32_t>(paths.rows.size());
    Scratch<NumberItem> items(n);
    in_shares(n, [&](uint32_t i) {
        const RecoverableFile& f = *m_rows[paths.rows[i]];
        NumberItem& it = items[i];
        it.at = i;
        const std::optional<int64_t>& time = key == SortKey::Created ? f.created_ms : f.modified_ms;
        if (key == SortKey::Size) it.key = f.size;
        else if (time) it.key = time_key(*time);
        else it.missing = 1;
    });
    // Rows without a value first, in path order; then the rest sorted by value.
    Scratch<NumberItem> spare(n);
    uint32_t missing = 0;
    for (const NumberItem& it : items) missing += it.missing;
    uint32_t before = 0;
    uint32_t after = missing;
    for (const NumberItem& it : items) spare[it.missing ? before++ : after++] = it;
    const NumberItem* sorted = radix_sort(spare.data() + missing, items.data() + missing, n - missing) - missing;
    if (sorted == items.data()) std::copy(spare.begin(), spare.begin() + missing, items.begin());

    out.rows.resize(n);
    Scratch<uint8_t> starts(n);
    in_shares(n, [&](uint32_t i) {
        const uint32_t slot = paths.rows[sorted[i].at];
        out.rows[i] = slot;
        if (i == 0) {
            starts[i] = 1;
            return;
        }
        const NumberItem& a = sorted[i - 1];
        const NumberItem& b = sorted[i];
        starts[i] = a.missing != b.missing || a.key != b.key || paths.rank[paths.rows[a.at]] != paths.rank[slot];
    });
    out.starts_group.assign(starts.begin(), starts.end());
}

void ResultIndex::sort_by_name(SortKey key, const Order& paths, Order& out) const {
    // How many of the name's first bytes the numbers hold: a tie of names no longer is decided by
    // their lengths, without reading the rows.
    const size_t name_bytes = key == SortKey::Name ? 16 : 12;
    const auto n = static_cast<uint32_t>(paths.rows.size());
    struct NameItem {
        uint64_t k1 = 0;
        uint64_t k2 = 0;
        uint32_t at = 0;  // place in the path order
        uint32_t length = 0;
    };
    Scratch<NameItem> items(n);
    in_shares(n, [&](uint32_t i) {
        const uint32_t slot = paths.rows[i];
        const RecoverableFile& f = *m_rows[slot];
        NameItem& it = items[i];
        it.at = i;
        it.length = static_cast<uint32_t>(std::min<size_t>(f.name.size(), UINT32_MAX));
        if (key == SortKey::Name) {
            it.k1 = folded_prefix(f.name);
            it.k2 = folded_prefix(f.name, 8);
        } else {
            // The directory's place, then the name's first four bytes; the next eight after.
            it.k1 = (uint64_t{m_directory_rank[m_directory[slot]]} << 32) | (folded_prefix(f.name) >> 32);
            it.k2 = folded_prefix(f.name, 4);
        }
    });
    // The key without the path: negative, zero or positive.
    auto compare = [&](const NameItem& a, const NameItem& b) -> int {
        if (a.k1 != b.k1) return a.k1 < b.k1 ? -1 : 1;
        if (a.k2 != b.k2) return a.k2 < b.k2 ? -1 : 1;
        // The first name_bytes are equal (a shorter name padded with zeros).
        if (a.length <= name_bytes && b.length <= name_bytes) return a.length < b.length ? -1 : (a.length > b.length ? 1 : 0);
        return compare_folded(text_after(m_rows[paths.rows[a.at]]->name, name_bytes),
                              text_after(m_rows[paths.rows[b.at]]->name, name_bytes));
    };
    sort_in_parallel(items, [&](const NameItem& a, const NameItem& b) {
        const int c = compare(a, b);
        return c != 0 ? c < 0 : a.at < b.at;
    });
    out.rows.resize(n);
    Scratch<uint8_t> starts(n);
    in_shares(n, [&](uint32_t i) {
        const uint32_t slot = paths.rows[items[i].at];
        out.rows[i] = slot;
        starts[i] = i == 0 || compare(items[i - 1], items[i]) != 0 ||
                    paths.rank[paths.rows[items[i - 1].at]] != paths.rank[slot];
    });
    out.starts_group.assign(starts.begin(), starts.end());
}

void ResultIndex::count_into(SortKey key, const Order& paths, Order& out) const {
    // A key of a few values: the rows of the path order dealt into one bucket per value, which
    // keeps them in path order within each.
    std::vector<uint8_t> value(slot_count(), 0);
    const auto n = static_cast<uint32_t>(paths.rows.size());
    in_shares(n, [&](uint32_t i) {
        const uint32_t slot = m_report_order[i];
        const RecoverableFile& f = *m_rows[slot];
        value[slot] = key == SortKey::Quality ? quality_rank(f.quality) : source_rank()[static_cast<size_t>(f.source)];
    });
    std::array<size_t, 256> next{};
    for (uint32_t slot : paths.rows) ++next[value[slot]];
    size_t at = 0;
    for (size_t& c : next) at += std::exchange(c, at);
    out.rows.resize(n);
    for (uint32_t slot : paths.rows) out.rows[next[value[slot]]++] = slot;
    out.starts_group.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t a = i > 0 ? out.rows[i - 1] : 0;
        const uint32_t b = out.rows[i];
        out.starts_group[i] = i == 0 || value[a] != value[b] || paths.rank[a] != paths.rank[b];
    }
}

bool ResultIndex::merge_path_runs(Order& out) const {
    constexpr size_t kMaxRuns = 8;
    const std::vector<uint32_t>& report = m_report_order;
    const size_t n = report.size();
    auto path = [&](uint32_t slot) -> std::string_view { return m_rows[slot]->path; };
    std::vector<size_t> starts{0};
    for (size_t i = 1; i < n; ++i) {
        if (path(report[i]) < path(report[i - 1])) {
            if (starts.size() == kMaxRuns) return false;
            starts.push_back(i);
        }
    }
    starts.push_back(n);
    const size_t runs = starts.size() - 1;

    // Pieces cut at paths of the longest run, each merged on its own thread. Every run is cut
    // before the first path not less than the cut's, so equal paths never straddle a cut and each
    // piece after the first starts a group.
    size_t longest = 0;
    for (size_t r = 1; r < runs; ++r)
        if (starts[r + 1] - starts[r] > starts[longest + 1] - starts[longest]) longest = r;
    const size_t pieces = thread_share(n);
    std::vector<std::vector<size_t>> cuts(pieces + 1, std::vector<size_t>(runs));
    for (size_t r = 0; r < runs; ++r) {
        cuts[0][r] = starts[r];
        cuts[pieces][r] = starts[r + 1];
    }
    for (size_t p = 1; p < pieces; ++p) {
        const std::string_view at = path(report[starts[longest] + (starts[longest + 1] - starts[longest]) * p / pieces]);
        for (size_t r = 0; r < runs; ++r) {
            const auto first = report.begin() + static_cast<std::ptrdiff_t>(starts[r]);
            const auto last = report.begin() + static_cast<std::ptrdiff_t>(starts[r + 1]);
            cuts[p][r] = static_cast<size_t>(
                std::lower_bound(first, last, at, [&](uint32_t slot, std::string_view v) { return path(slot) < v; }) -
                report.begin());
        }
    }
    out.rows.resize(n);
    std::vector<uint8_t> starts_group(n, 0);
    std::vector<std::function<void()>> jobs;
    size_t offset = 0;
    for (size_t p = 0; p < pieces; ++p) {
        jobs.push_back([&, p, offset] {
            // Pairs of neighbouring runs merged until one is left; a merge keeps the earlier run's
            // rows first among equal paths, which is report order.
            std::vector<std::vector<uint32_t>> parts;
            for (size_t r = 0; r < runs; ++r)
                parts.emplace_back(report.begin() + static_cast<std::ptrdiff_t>(cuts[p][r]),
                                   report.begin() + static_cast<std::ptrdiff_t>(cuts[p + 1][r]));
            auto less = [&](uint32_t a, uint32_t b) { return path(a) < path(b); };
            while (parts.size() > 1) {
                std::vector<std::vector<uint32_t>> merged;
                for (size_t i = 0; i < parts.size(); i += 2) {
                    if (i + 1 == parts.size()) {
                        merged.push_back(std::move(parts[i]));
                        break;
                    }
                    std::vector<uint32_t> both(parts[i].size() + parts[i + 1].size());
                    std::merge(parts[i].begin(), parts[i].end(), parts[i + 1].begin(), parts[i + 1].end(), both.begin(), less);
                    merged.push_back(std::move(both));
                }
                parts = std::move(merged);
            }
            const std::vector<uint32_t>& rows = parts.front();
            for (size_t i = 0; i < rows.size(); ++i) {
                out.rows[offset + i] = rows[i];
                starts_group[offset + i] = i == 0 || path(rows[i - 1]) != path(rows[i]);
            }
        });
        for (size_t r = 0; r < runs; ++r) offset += cuts[p + 1][r] - cuts[p][r];
    }
    run_all(std::move(jobs));
    out.starts_group.assign(starts_group.begin(), starts_group.end());
    return true;
}

ResultIndex::Order ResultIndex::merge_order(SortKey key, const Order& previous,
                                            const std::vector<uint32_t>& new_slots) const {
    // Ties of the whole key have equal paths, so report order between them is quality, then slot.
    auto less = [&](uint32_t a, uint32_t b) {
        const int c = compare_key(key, a, b);
        if (c != 0) return c < 0;
        const RecoveryQuality qa = m_rows[a]->quality;
        const RecoveryQuality qb = m_rows[b]->quality;
        return qa != qb ? qa < qb : a < b;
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

void ResultIndex::finish_order(SortKey key, Order& order) const {
    const auto n = static_cast<uint32_t>(order.rows.size());
    if (key == SortKey::Path) {
        // Equal paths share one rank, so they stay tied in the orders that use it.
        order.rank.assign(slot_count(), 0);
        uint32_t group = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (i > 0 && order.starts_group[i]) ++group;
            order.rank[order.rows[i]] = group;
        }
    } else if (key == SortKey::Name || key == SortKey::DirectoryView) {
        order.rank.assign(slot_count(), 0);
        for (uint32_t i = 0; i < n; ++i) order.rank[order.rows[i]] = i;
    }
}

}  // namespace bcx
