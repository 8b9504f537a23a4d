// Which rows a filter lets through: the state, quality and source tests, and the text query
// against each row's path, name, extension and content kind with ASCII letters folded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"

namespace bcx {

// Rows of a result index per thread: the first page of a new view waits for the work, so a large
// index spreads it.
inline constexpr size_t kIndexRowsPerThread = size_t{1} << 16;

// `lowered_query` is the filter's query already lower-cased (empty: no query).
bool matches_page_filter(const RecoverableFile& file, const ResultPageFilter& filter, std::string_view lowered_query);
bool matches_filter_options(const RecoverableFile& file, const FilterOptions& filter, std::string_view lowered_query);
bool query_matches(const RecoverableFile& file, std::string_view lowered_query);

// A row's filter attributes in one byte: in use, recoverable, quality (2 bits), source (4 bits).
inline constexpr uint8_t kInUse = 1;
inline constexpr uint8_t kRecoverable = 2;
inline constexpr int kQualityShift = 2;
inline constexpr int kSourceShift = 4;
static_assert(enum_count<RecoveryQuality>() <= 4 && enum_count<DiscoverySource>() <= 16);

inline uint8_t row_attributes(const RecoverableFile& f) {
    uint8_t a = 0;
    if (f.state == FileState::InUse) a |= kInUse;
    if (f.quality != RecoveryQuality::Unsupported && f.size > 0) a |= kRecoverable;
    a |= static_cast<uint8_t>(static_cast<uint8_t>(f.quality) << kQualityShift);
    a |= static_cast<uint8_t>(static_cast<uint8_t>(f.source) << kSourceShift);
    return a;
}

// A page filter's state, quality and source tests as one test of the attribute byte.
struct AttributeTest {
    uint8_t mask = kInUse;
    uint8_t want = 0;
    bool passes(uint8_t attributes) const { return (attributes & mask) == want; }
};
AttributeTest attribute_test(const ResultPageFilter& filter);

// Every row's searchable texts, folded as the query test compares them, in one buffer: a text
// query is one scan of it instead of a walk over every result.
struct SearchText {
    std::string text;              // per row: lowered path, lowered name, extension, lowered kind, each + '\0'
    std::vector<uint64_t> starts;  // row s's texts are [starts[s], starts[s + 1])
};

// The texts of `rows`; the first `reuse` rows are the same as those of `previous`, whose texts are
// copied instead of folded again.
std::shared_ptr<const SearchText> build_search_text(const std::vector<const RecoverableFile*>& rows,
                                                    const SearchText* previous, uint32_t reuse);
// Clears out[s] for each row s whose texts do not hold `lowered_query` (which holds no zero byte).
void keep_search_hits(const SearchText& search, std::string_view lowered_query, std::vector<uint8_t>& out);

}  // namespace bcx
