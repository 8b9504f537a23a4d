// What paging needs of one report that does not depend on the request: each row's filter
// attributes, category and directory, the report order, and each sort order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/result_category.h"
#include "app/result_filter.h"
#include "records/ascii_text.h"
#include "records/records.h"

namespace bcx {

enum class SortKey : uint8_t { Name, Path, Size, Created, Modified, Quality, Source, DirectoryView, Count };
// "name" and every text without a meaning of its own sort by name; compared exactly.
SortKey sort_key_from(std::string_view sort_by);

// Rows are numbered by slot, their place in the order they joined the report. A finished report's
// rows are final already, so a slot is a report position. A running scan's rows are finalised here
// as the finished report would be (path class, result order, one row per duplicate key): a slot
// whose row that drops is not present. An index over more rows of the same scan takes over its
// predecessor's work and adds only the new rows, so a page costs about the same however many rows
// came before.
class ResultIndex {
public:
    struct Order {
        std::vector<uint32_t> rows;       // present slots, ascending by the key, ties in report order
        std::vector<bool> starts_group;   // the row's whole key (path included) differs from the one before
        // Per slot. Name and DirectoryView: the row's position in `rows` (their ties follow it);
        // Path: the row's group number, equal paths sharing one.
        std::vector<uint32_t> rank;
    };

    // A finished report's rows, already in their final order.
    explicit ResultIndex(const std::vector<RecoverableFile>& final_rows);
    // A running scan's rows in the order they joined, owned by `keep_alive`. When `previous` (an
    // index of the same scan) covers a prefix of them, its work is taken over: only one successor
    // can take it, so callers build successors of one index one at a time.
    ResultIndex(std::vector<const RecoverableFile*> rows, std::shared_ptr<const void> keep_alive,
                const ResultIndex* previous);
    ~ResultIndex();
    ResultIndex(const ResultIndex&) = delete;
    ResultIndex& operator=(const ResultIndex&) = delete;

    uint32_t slot_count() const { return static_cast<uint32_t>(m_rows.size()); }
    const RecoverableFile& row(uint32_t slot) const { return *m_rows[slot]; }
    bool present(uint32_t slot) const { return m_present[slot] != 0; }
    // Present slots in report order (best quality first, then path bytes).
    const std::vector<uint32_t>& report_order() const { return m_report_order; }
    uint32_t row_count() const { return static_cast<uint32_t>(m_report_order.size()); }

    ResultCategory category(uint32_t slot) const { return static_cast<ResultCategory>(m_category[slot]); }
    uint32_t directory(uint32_t slot) const { return m_directory[slot]; }
    // Distinct directory keys by id, each one normalised, and the ids in the byte order of the keys.
    const std::vector<std::string>& directory_keys() const { return m_directory_keys; }
    const std::vector<std::string>& normalized_keys() const { return m_normalized_keys; }
    const std::vector<uint32_t>& directories_by_key() const { return m_directories_by_key; }

    const Order& order(SortKey key) const;
    // Builds every order and the search text now rather than on first use.
    void build_everything() const;
    // Per slot: present and passing the filter's quality, source, state and query tests.
    std::vector<uint8_t> matching_rows(const ResultPageFilter& filter) const;

private:
    // What only building needs (the winner of each duplicate key, the id of each directory key);
    // a successor takes it over instead of copying it.
    struct BuildState;

    // How many leading rows are the predecessor's row objects.
    uint32_t shared_prefix(const ResultIndex& previous) const;
    // `old_of_new`: per slot, the predecessor's slot of a row taken over unchanged (or none).
    void take_prefix(const ResultIndex& previous, uint32_t shared, const std::vector<uint32_t>* old_of_new);
    void extend(const ResultIndex& previous);
    void renumber(const ResultIndex& previous, uint32_t shared);
    // Slots [from, end). `classify`: rows not yet finalised, whose path class decides whether they
    // are shown.
    void add_row_data(uint32_t from, BuildState& state, bool classify = true, uint32_t end = UINT32_MAX);
    void finalise_new_rows(uint32_t from, BuildState& state);
    // Shows the row unless an earlier or better row of its duplicate key is shown.
    void offer_row(uint32_t slot, BuildState& state);
    void sort_directories();
    int compare_key(SortKey key, uint32_t a, uint32_t b) const;
    bool report_less(uint32_t a, uint32_t b) const;
    Order build_order(SortKey key) const;
    // The path order merged from report order's runs (one per quality); false when they are too many.
    bool merge_path_runs(Order& out) const;
    // The path order by comparing paths, when the report order's runs are too many to merge.
    void sort_paths(Order& out) const;
    // Size and times: the path order sorted by the number alone.
    void sort_by_number(SortKey key, const Order& paths, Order& out) const;
    // Name and directory view: the path order sorted by the folded name (after the directory).
    void sort_by_name(SortKey key, const Order& paths, Order& out) const;
    // Quality and source: few values, counted out of the path order.
    void count_into(SortKey key, const Order& paths, Order& out) const;
    Order merge_order(SortKey key, const Order& previous, const std::vector<uint32_t>& new_slots) const;
    void finish_order(SortKey key, Order& order) const;
    // Every slot's search text, built on the first query.
    const SearchText& search_text() const;

    std::shared_ptr<const void> m_keep_alive;
    std::vector<const RecoverableFile*> m_rows;
    std::vector<uint8_t> m_present;
    std::vector<uint8_t> m_attributes;  // kInUse, kRecoverable, quality and source of each slot
    std::vector<uint8_t> m_category;
    std::vector<uint8_t> m_kept;  // the row's path class keeps it
    std::vector<uint32_t> m_directory;
    std::vector<std::string> m_directory_keys;
    std::vector<std::string> m_normalized_keys;
    std::vector<uint32_t> m_directories_by_key;
    std::vector<uint32_t> m_directory_rank;  // by id: the key's place in byte order
    std::vector<uint32_t> m_report_order;
    mutable std::unique_ptr<BuildState> m_build;

    std::shared_ptr<const SearchText> m_previous_search;  // a predecessor's, extended on the first query
    uint32_t m_search_reuse = 0;                          // how many of its slots hold the same rows
    mutable std::once_flag m_search_once;
    mutable std::shared_ptr<const SearchText> m_search;
    mutable std::atomic<bool> m_search_built{false};
    mutable std::once_flag m_search_start_once;
    mutable std::thread m_search_builder;  // started by the first query that finds no text; joined at the end
    mutable std::once_flag m_order_once[static_cast<size_t>(SortKey::Count)];
    mutable Order m_orders[static_cast<size_t>(SortKey::Count)];
    mutable std::atomic<bool> m_order_built[static_cast<size_t>(SortKey::Count)] = {};
};

}  // namespace bcx
