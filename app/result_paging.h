// Listing a scan's results: the filtered list, and the result browser's page (counts by category
// and directory, one category or directory, sorted, cut into a page) over the report's index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/result_category.h"
#include "app/result_directories.h"
#include "app/result_index.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

// A page with the report it points into, which it keeps alive until the reply is written.
struct ResultPageReply {
    StoredReportPtr report;
    ScanResultPage page;
};

// Builds the index and the order of the page's default sort ahead of the first request.
void warm_result_index(const StoredReport& stored);
// Builds every other order and the search text too, so no first request of a sort waits for one.
void warm_whole_result_index(const StoredReport& stored);

// The page of one request over a stored report.
ScanResultPage build_result_page(const StoredReport& stored, const ResultPageFilter& filter, uint64_t offset,
                                 uint64_t limit);

Result<std::vector<RecoverableFile>, CommandError> list_scan_results(AppState& state, const std::string& scan_id,
                                                                     const FilterOptions& filter);
Result<ResultPageReply, CommandError> list_scan_results_page(AppState& state, const std::string& scan_id,
                                                            const ResultPageFilter& filter, uint64_t offset,
                                                            uint64_t limit);

}  // namespace bcx
