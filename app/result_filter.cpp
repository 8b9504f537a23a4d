/*
 * Decides which result rows a filter lets through, either by testing rows directly or through
 * precomputed forms. A row's in-use flag, recoverability, quality and source are packed into one
 * byte, and attribute_test turns a page filter into one mask-and-compare of it. The text query is
 * matched row by row, or by one scan of a buffer of every row's texts that build_search_text fills
 * and keep_search_hits searches. Both ways compare the same texts: the path, the name unless the
 * path ends with it, the extension as stored, and the content kind's name.
 */
#include "app/result_filter.h"

#include <algorithm>

#include "records/ascii_text.h"
#include "records/thread_shares.h"

namespace bcx {
namespace {

// Whether `lowered` (already lower-case) occurs in `text` with ASCII letters folded.
bool contains_folded(std::string_view text, std::string_view lowered) {
    if (lowered.empty()) return true;
    if (lowered.size() > text.size()) return false;
    const char first = lowered[0];
    const char first_upper = ascii_upper(first);
    const size_t last_start = text.size() - lowered.size();
    for (size_t i = 0; i <= last_start; ++i) {
        const char c = text[i];
        // Cheap first-character test before the rest; the needle is lower case, so its first
        // letter is tried in both cases.
        if (c != first && c != first_upper) continue;
        size_t k = 1;
        while (k < lowered.size() && ascii_lower(text[i + k]) == lowered[k]) ++k;
        if (k == lowered.size()) return true;
    }
    return false;
}

bool page_quality_accepts(PageQuality q, const RecoverableFile& file) {
    // Recoverable is tested by quality and size; any other page quality is compared by numeric
    // value with RecoveryQuality, so those values must stay aligned.
    if (q == PageQuality::Recoverable) return file.quality != RecoveryQuality::Unsupported && file.size > 0;
    return static_cast<uint8_t>(q) == static_cast<uint8_t>(file.quality);
}

}  // namespace

bool query_matches(const RecoverableFile& file, std::string_view lowered) {
    if (lowered.empty()) return true;
    // A path that ends with the name holds every match the name could give.
    const bool name_in_path = std::string_view(file.path).ends_with(file.name);
    if (!name_in_path && contains_folded(file.name, lowered)) return true;
    if (contains_folded(file.path, lowered)) return true;
    // Unfolded, as in the search text: an upper-case stored extension never matches.
    if (file.extension && std::string_view(*file.extension).find(lowered) != std::string_view::npos) return true;
    if (file.content_kind && contains_folded(enum_name(*file.content_kind), lowered)) return true;
    return false;
}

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

AttributeTest attribute_test(const ResultPageFilter& filter) {
    AttributeTest test;
    // The mask starts with kInUse and `want` leaves it clear, so in-use rows always fail. Quality
    // value 1 gives mask 0x0D and want 0x04.
    if (filter.quality && *filter.quality == PageQuality::Recoverable) {
        test.mask |= kRecoverable;
        test.want |= kRecoverable;
    } else if (filter.quality) {
        test.mask |= uint8_t{3} << kQualityShift;
        test.want |= static_cast<uint8_t>(static_cast<uint8_t>(*filter.quality) << kQualityShift);
    }
    if (filter.source) {
        // Four source bits: source 2 adds mask 0xF0 and want 0x20.
        test.mask |= uint8_t{15} << kSourceShift;
        test.want |= static_cast<uint8_t>(static_cast<uint8_t>(*filter.source) << kSourceShift);
    }
    return test;
}

std::shared_ptr<const SearchText> build_search_text(const std::vector<const RecoverableFile*>& rows,
                                                    const SearchText* previous, uint32_t reuse) {
    auto search = std::make_shared<SearchText>();
    uint32_t from = 0;
    if (previous) {
        // Its last start is its end.
        from = std::min<uint32_t>(reuse, static_cast<uint32_t>(previous->starts.size() - 1));
        search->text.assign(previous->text, 0, previous->starts[from]);
        search->starts.assign(previous->starts.begin(), previous->starts.begin() + from);
    }
    const auto n = static_cast<uint32_t>(rows.size());
    search->starts.reserve(size_t{n} + 1);
    // Shares of the rows are folded on a few threads, each into its own part of the text: the
    // parts' sizes are counted first.
    const size_t shares = share_count(n - from, kIndexRowsPerThread);
    auto share_start = [&](size_t k) { return static_cast<uint32_t>(from + share_begin(n - from, shares, k)); };
    // Each text of a row is followed by a zero.
    auto for_each_text = [&](const RecoverableFile& f, auto&& add) {
        add(f.path, true);
        // A path that ends with the name already holds every match the name could give.
        if (!std::string_view(f.path).ends_with(f.name)) add(f.name, true);
        if (f.extension) add(*f.extension, false);  // matched as stored
        if (f.content_kind) add(enum_name(*f.content_kind), true);
    };
    std::vector<size_t> share_size(shares + 1, 0);
    run_shares(shares, [&](size_t k) {
        size_t size = 0;
        for (uint32_t i = share_start(k); i < share_start(k + 1); ++i)
            for_each_text(*rows[i], [&](std::string_view t, bool) { size += t.size() + 1; });
        share_size[k + 1] = size;
    });
    const size_t base = search->text.size();
    // Share sizes 0,10,7 become offsets 0,10,17, so share 1 writes from base+10.
    for (size_t k = 0; k < shares; ++k) share_size[k + 1] += share_size[k];
    search->text.resize(base + share_size[shares]);
    search->starts.resize(size_t{n} + 1);
    run_shares(shares, [&](size_t k) {
        char* out = search->text.data() + base + share_size[k];
        for (uint32_t i = share_start(k); i < share_start(k + 1); ++i) {
            // Offsets are into the whole text, copied prefix included.
            search->starts[i] = static_cast<uint64_t>(out - search->text.data());
            for_each_text(*rows[i], [&](std::string_view t, bool fold) {
                for (char c : t) *out++ = fold ? ascii_lower(c) : c;
                *out++ = '\0';
            });
        }
    });
    // Closes the last row so starts[s + 1] exists for every row.
    search->starts[n] = search->text.size();
    return search;
}

void keep_search_hits(const SearchText& search, std::string_view lowered, std::vector<uint8_t>& out) {
    std::vector<uint8_t> hit(out.size(), 0);
    uint32_t s = 0;
    // After a hit the search resumes at the next row's start, so each row is found at most once.
    for (size_t pos = search.text.find(lowered); pos != std::string::npos;
         pos = search.text.find(lowered, search.starts[s + 1])) {
        while (search.starts[s + 1] <= pos) ++s;
        hit[s] = 1;
    }
    // Only clears: rows the attribute test already excluded stay out.
    for (size_t r = 0; r < out.size(); ++r) out[r] &= hit[r];
}

}  // namespace bcx
