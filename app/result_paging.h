// Listing a scan's results: the filtered list, and the result browser's page (counts by category
// and directory, one category or directory, sorted, cut into a page).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

enum class ResultCategory : uint8_t {
    Directory,
    Image,
    Video,
    Audio,
    Document,
    Spreadsheet,
    Presentation,
    Archive,
    Code,
    Executable,
    Other,
};
inline constexpr size_t kResultCategoryCount = 11;

std::string_view category_name(ResultCategory c);
ResultCategory result_category(const RecoverableFile& file);
// The folder a result is shown under: "\Path Lost" for carved rows and broken parent chains.
std::string result_parent_directory(const RecoverableFile& file);
// A directory text made comparable: '/' as '\', a bare drive as its root, no trailing '\'.
std::string normalize_directory(std::string_view directory);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);
// `lowered_query` is the filter's query already lower-cased (empty: no query).
bool matches_page_filter(const RecoverableFile& file, const ResultPageFilter& filter, std::string_view lowered_query);
bool matches_filter_options(const RecoverableFile& file, const FilterOptions& filter, std::string_view lowered_query);

enum class SortKey : uint8_t { Name, Path, Size, Created, Modified, Quality, Source, DirectoryView, Count };
// "name" and every text without a meaning of its own sort by name; compared exactly.
SortKey sort_key_from(std::string_view sort_by);

// What paging needs of one report that does not depend on the request: each row's category and
// directory, and each sort order. Built once per stored report; the orders on first use.
class ResultIndex {
public:
    explicit ResultIndex(const std::vector<RecoverableFile>& results);

    struct Order {
        std::vector<uint32_t> rows;       // row numbers, ascending by the key, ties in report order
        std::vector<bool> starts_group;   // the row's whole key (path included) differs from the one before
        // Name and DirectoryView: each row's position in `rows` (their ties follow it);
        // Path: each row's group number, equal paths sharing one (every other key ends in it).
        std::vector<uint32_t> rank;
    };

    const std::vector<RecoverableFile>& results() const { return m_results; }
    uint32_t row_count() const { return static_cast<uint32_t>(m_category.size()); }
    ResultCategory category(uint32_t row) const { return static_cast<ResultCategory>(m_category[row]); }
    uint32_t directory(uint32_t row) const { return m_directory[row]; }
    // Distinct directory keys in ascending byte order, and each one normalised.
    const std::vector<std::string>& directory_keys() const { return m_directory_keys; }
    const std::vector<std::string>& normalized_keys() const { return m_normalized_keys; }
    const Order& order(SortKey key) const;

    // Marks the rows that pass the filter's quality, source, state and query tests.
    std::vector<uint8_t> matching_rows(const ResultPageFilter& filter) const;

private:
    // Every row's searchable texts, folded as the query test compares them, in one buffer: a text
    // query is one scan of it instead of a walk over every result. Built on the first query.
    struct SearchText {
        std::string text;             // per row: lowered path, lowered name, extension, lowered kind, each + '\0'
        std::vector<uint64_t> starts;  // row r's texts are [starts[r], starts[r + 1])
    };

    Order build_order(SortKey key) const;
    const SearchText& search_text() const;

    const std::vector<RecoverableFile>& m_results;
    std::vector<uint8_t> m_attributes;  // kInUse, kRecoverable, quality and source of each row
    std::vector<uint8_t> m_category;
    std::vector<uint32_t> m_directory;
    std::vector<std::string> m_directory_keys;
    std::vector<std::string> m_normalized_keys;
    mutable std::once_flag m_search_once;
    mutable SearchText m_search;
    mutable std::once_flag m_order_once[static_cast<size_t>(SortKey::Count)];
    mutable Order m_orders[static_cast<size_t>(SortKey::Count)];
};

// A page with the report it points into, which it keeps alive until the reply is written.
struct ResultPageReply {
    StoredReportPtr report;
    ScanResultPage page;
};

// Builds the index and the order of the page's default sort ahead of the first request.
void warm_result_index(const StoredReport& stored);

// The page of one request over a stored report.
ScanResultPage build_result_page(const StoredReport& stored, const ResultPageFilter& filter, uint64_t offset,
                                 uint64_t limit);

Result<std::vector<RecoverableFile>, CommandError> list_scan_results(AppState& state, const std::string& scan_id,
                                                                     const FilterOptions& filter);
Result<ResultPageReply, CommandError> list_scan_results_page(AppState& state, const std::string& scan_id,
                                                            const ResultPageFilter& filter, uint64_t offset,
                                                            uint64_t limit);

}  // namespace bcx
