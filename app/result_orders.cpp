#include "app/result_index.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <new>
#include <utility>

#include "records/ascii_text.h"
#include "records/parallel_sort.h"
#include "records/thread_shares.h"

namespace bcx {
namespace {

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

// A signed time as an unsigned number in the same order.
uint64_t time_key(int64_t ms) { return static_cast<uint64_t>(ms) ^ (uint64_t{1} << 63); }

// A row of the path order, `at`, with a number that sorts it by a key of its own.
struct NumberItem {
    uint64_t key = 0;
    uint32_t at = 0;
    uint32_t missing = 0;  // no value: before every value
};

}  // namespace

SortKey sort_key_from(std::string_view sort_by) {
    if (sort_by == "modified") return SortKey::Modified;
    if (sort_by == "created") return SortKey::Created;
    if (sort_by == "quality") return SortKey::Quality;
    if (sort_by == "size") return SortKey::Size;
    if (sort_by == "path") return SortKey::Path;
    if (sort_by == "source") return SortKey::Source;
    return SortKey::Name;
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
    run_jobs({[&] { (void)order(SortKey::Name); },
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
    in_shares(n, kIndexRowsPerThread, [&](uint32_t i) {
        const uint32_t slot = m_report_order[i];
        const RecoverableFile& f = *m_rows[slot];
        items[i] = {text_prefix(f.path, shared), text_prefix(f.path, shared + 8), slot, i};
    });
    auto compare = [&](const SortItem& a, const SortItem& b) -> int {
        if (a.k1 != b.k1) return a.k1 < b.k1 ? -1 : 1;
        if (a.k2 != b.k2) return a.k2 < b.k2 ? -1 : 1;
        return compare_text(m_rows[a.slot]->path, m_rows[b.slot]->path);
    };
    const auto less = [&](const SortItem& a, const SortItem& b) {
        const int c = compare(a, b);
        return c != 0 ? c < 0 : a.position < b.position;  // ties in report order
    };
    sort_in_parallel(items, less, kIndexRowsPerThread);
    out.rows.resize(n);
    out.starts_group.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        out.rows[i] = items[i].slot;
        out.starts_group[i] = i == 0 || compare(items[i - 1], items[i]) != 0;
    }
}

void ResultIndex::sort_by_number(SortKey key, const Order& paths, Order& out) const {
    const auto n = static_cast<uint32_t>(paths.rows.size());
    Scratch<NumberItem> items(n);
    in_shares(n, kIndexRowsPerThread, [&](uint32_t i) {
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
    in_shares(n, kIndexRowsPerThread, [&](uint32_t i) {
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
    in_shares(n, kIndexRowsPerThread, [&](uint32_t i) {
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
    const auto less = [&](const NameItem& a, const NameItem& b) {
        const int c = compare(a, b);
        return c != 0 ? c < 0 : a.at < b.at;
    };
    sort_in_parallel(items, less, kIndexRowsPerThread);
    out.rows.resize(n);
    Scratch<uint8_t> starts(n);
    in_shares(n, kIndexRowsPerThread, [&](uint32_t i) {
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
    in_shares(n, kIndexRowsPerThread, [&](uint32_t i) {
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
    const size_t pieces = share_count(n, kIndexRowsPerThread);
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
    run_jobs(jobs);
    out.starts_group.assign(starts_group.begin(), starts_group.end());
    return true;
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
