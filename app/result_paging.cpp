/*
 * Answers the two result-listing commands for a scan: the whole filtered list in report order, and
 * one page of the result browser built over the stored report's ResultIndex. Both resolve the scan
 * id through find_report_or_progress, which gives a report, an empty answer for a scan that only
 * has progress, or NotFound. build_result_page filters rows through the index and counts them by
 * category and directory before the category and directory choices narrow them. It then orders the
 * rows by the requested sort, with ties in report or directory-view order, and cuts out the page
 * as pointers into the index.
 */
#include "app/result_paging.h"

#include <algorithm>
#include <array>
#include <map>

namespace bcx {
namespace {

// Requested limits are clamped into this range: a limit of 0 or 50 becomes 100, and 5000 becomes
// 1200.
constexpr uint64_t kMinPageSize = 100;
constexpr uint64_t kMaxPageSize = 1200;

}  // namespace

// Builds the quality order only for that side effect; the returned order is discarded.
void warm_result_index(const StoredReport& stored) { (void)stored.index().order(SortKey::Quality); }

void warm_whole_result_index(const StoredReport& stored) { stored.index().build_everything(); }

namespace {

// Every category at zero, plus "All". The std::map keeps the names in sorted order, and emplace
// would leave "All" untouched if a category shared that name.
std::map<std::string, uint64_t> zero_category_counts() {
    std::map<std::string, uint64_t> counts{{"All", 0}};
    for (size_t c = 0; c < kResultCategoryCount; ++c)
        counts.emplace(std::string(category_name(static_cast<ResultCategory>(c))), 0);
    return counts;
}

// Appends the rows of `order` that are kept: ascending, or with the groups of equal keys reversed
// (a stable descending sort keeps tied rows in their earlier order). Tied rows follow `tie_rank`,
// the order they had before this sort, or report order without one.
void append_in_order(const ResultIndex::Order& order, bool descending, const std::vector<uint8_t>& keep,
                     const std::vector<uint32_t>* tie_rank, std::vector<uint32_t>& out) {
    const size_t n = order.rows.size();
    std::vector<uint32_t> group;
    auto emit_group = [&](size_t begin, size_t end) {
        if (end - begin == 1) {
            if (keep[order.rows[begin]]) out.push_back(order.rows[begin]);
            return;
        }
        group.clear();
        for (size_t i = begin; i < end; ++i)
            if (keep[order.rows[i]]) group.push_back(order.rows[i]);
        // Tied rows are re-sorted by the earlier order's rank only when there is a rank and more
        // than one of them survives the keep mask.
        if (tie_rank && group.size() > 1)
            std::sort(group.begin(), group.end(), [&](uint32_t a, uint32_t b) { return (*tie_rank)[a] < (*tie_rank)[b]; });
        out.insert(out.end(), group.begin(), group.end());
    };
    // starts_group[i] marks the first row of a key group. A group closes at each mark and at n, so
    // i runs to n inclusive.
    if (!descending) {
        size_t begin = 0;
        for (size_t i = 1; i <= n; ++i) {
            if (i == n || order.starts_group[i]) {
                emit_group(begin, i);
                begin = i;
            }
        }
        return;
    }
    // Descending walks groups from the back, and begin steps back to the nearest mark or to row 0.
    // Groups therefore come out reversed while the rows inside each keep their order. For example,
    // rows [r3, r1, r2] with starts_group [1, 0, 1] emit r2, then r3, r1.
    size_t end = n;
    while (end > 0) {
        size_t begin = end - 1;
        while (begin > 0 && !order.starts_group[begin]) --begin;
        emit_group(begin, end);
        end = begin;
    }
}

}  // namespace

ScanResultPage build_result_page(const StoredReport& stored, const ResultPageFilter& filter, uint64_t offset,
                                 uint64_t limit) {
    const ResultIndex& index = stored.index();
    const uint32_t n = index.slot_count();

    std::optional<std::string> category_filter;
    // A category of "All" means no category filter; a name that matches no category selects no
    // rows.
    if (filter.category && *filter.category != "All") category_filter = *filter.category;
    std::optional<std::string> directory_filter;
    if (filter.directory && !filter.directory->empty()) directory_filter = normalize_directory(*filter.directory);
    const bool directory_view = filter.view_mode && *filter.view_mode == "directory";
    const uint64_t page_size = std::clamp<uint64_t>(limit, kMinPageSize, kMaxPageSize);

    std::vector<bool> category_selected(kResultCategoryCount, !category_filter.has_value());
    if (category_filter)
        for (size_t c = 0; c < kResultCategoryCount; ++c)
            category_selected[c] = category_name(static_cast<ResultCategory>(c)) == *category_filter;
    std::vector<bool> directory_selected(index.directory_keys().size(), !directory_filter.has_value());
    if (directory_filter)
        for (size_t d = 0; d < directory_selected.size(); ++d)
            directory_selected[d] = index.normalized_keys()[d] == *directory_filter;

    std::array<uint64_t, kResultCategoryCount> category_counts{};
    uint64_t all = 0;
    std::vector<uint64_t> directory_counts(index.directory_keys().size(), 0);
    // matching_rows applies the filter's other conditions. The loop counts those rows by category
    // and directory before narrowing, so the counts do not depend on the category or directory
    // chosen. It then clears `keep` for rows outside the chosen category or directory, leaving
    // `total` as the number of rows the page draws from.
    std::vector<uint8_t> keep = index.matching_rows(filter);
    uint64_t total = 0;
    for (uint32_t row = 0; row < n; ++row) {
        if (!keep[row]) continue;
        const auto category = static_cast<size_t>(index.category(row));
        const uint32_t directory = index.directory(row);
        ++category_counts[category];
        ++all;
        ++directory_counts[directory];
        if (category_selected[category] && directory_selected[directory]) ++total;
        else keep[row] = 0;
    }

    // The order before `sort_by`: report order, or the directory view's.
    std::optional<SortKey> pre_order;
    // In the directory view, ties follow name order when one directory is chosen, and the
    // directory view's own order otherwise.
    if (directory_view) pre_order = directory_filter ? SortKey::Name : SortKey::DirectoryView;

    std::vector<uint32_t> ordered;
    ordered.reserve(total);
    if (filter.sort_by) {
        const bool descending = filter.sort_dir && ascii_lower(*filter.sort_dir) == "desc";
        const std::vector<uint32_t>* tie_rank = pre_order ? &index.order(*pre_order).rank : nullptr;
        append_in_order(index.order(sort_key_from(*filter.sort_by)), descending, keep, tie_rank, ordered);
    } else if (pre_order) {
        for (uint32_t row : index.order(*pre_order).rows)
            if (keep[row]) ordered.push_back(row);
    } else {
        for (uint32_t row : index.report_order())
            if (keep[row]) ordered.push_back(row);
    }

    ScanResultPage page;
    page.total = total;
    page.limit = page_size;
    // The offset is clamped to the last row and rounded down to a page boundary. With 250 rows and
    // pages of 100, offset 1000 becomes 249 and then 200, and offset 150 becomes 100; an empty
    // result starts at 0.
    page.offset = total == 0 ? 0 : (std::min(offset, total - 1) / page_size) * page_size;
    page.category_counts = zero_category_counts();
    page.category_counts["All"] = all;
    for (size_t c = 0; c < kResultCategoryCount; ++c)
        page.category_counts[std::string(category_name(static_cast<ResultCategory>(c)))] = category_counts[c];
    for (uint32_t d : index.directories_by_key())
        if (directory_counts[d] > 0) page.directory_counts.push_back(DirectoryCount{index.directory_keys()[d], directory_counts[d]});
    const uint64_t end = std::min<uint64_t>(total, page.offset + page_size);
    for (uint64_t i = page.offset; i < end; ++i) page.results.push_back(&index.row(ordered[i]));
    return page;
}

namespace {

// The stored report, or an answer for a scan without one: empty when the scan has a progress
// record, NotFound otherwise. Both maps are asked under `reports` (reports before progress).
Result<StoredReportPtr, CommandError> find_report_or_progress(AppState& state, const std::string& scan_id) {
    StoredReportPtr stored;
    {
        auto reports = state.reports->lock();
        if (!reports) return err(CommandError::state_lock());
        if (auto it = reports->map().find(scan_id); it != reports->map().end()) {
            stored = it->second;
        } else {
            auto progress = state.progress->lock();
            if (!progress) return err(CommandError::state_lock());
            if (progress->map().count(scan_id)) return StoredReportPtr{};
            return err(CommandError::not_found(scan_id));
        }
    }
    // A dropped report is read back here, with no lock held.
    BCX_TRY_VOID(stored->check_served(true));
    return stored;
}

}  // namespace

Result<std::vector<RecoverableFile>, CommandError> list_scan_results(AppState& state, const std::string& scan_id,
                                                                     const FilterOptions& filter) {
    BCX_TRY(StoredReportPtr stored, find_report_or_progress(state, scan_id));
    std::vector<RecoverableFile> out;
    if (!stored) return out;
    const std::string lowered = filter.query ? ascii_lower(*filter.query) : std::string();
    for (const auto& file : stored->report().results)
        if (matches_filter_options(file, filter, lowered)) out.push_back(file);
    return out;
}

Result<ResultPageReply, CommandError> list_scan_results_page(AppState& state, const std::string& scan_id,
                                                            const ResultPageFilter& filter, uint64_t offset,
                                                            uint64_t limit) {
    BCX_TRY(StoredReportPtr stored, find_report_or_progress(state, scan_id));
    ResultPageReply reply;
    if (!stored) {
        // Without a report, the limit is echoed as given, unclamped, and every category count is
        // zero.
        reply.page.limit = limit;
        reply.page.category_counts = zero_category_counts();
        return reply;
    }
    reply.page = build_result_page(*stored, filter, offset, limit);
    // The reply holds the report because page.results points into its index rows.
    reply.report = std::move(stored);
    return reply;
}

}  // namespace bcx
