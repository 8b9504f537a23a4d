#include "app/result_paging.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <unordered_map>

#include "records/row_marks.h"

namespace bcx {
namespace {

constexpr std::string_view kCategoryNames[kResultCategoryCount] = {
    "Directory", "Image", "Video", "Audio", "Document", "Spreadsheet", "Presentation", "Archive", "Code", "Executable",
    "Other"};

constexpr std::string_view kPathLost = "\\Path Lost";

constexpr uint64_t kMinPageSize = 100;
constexpr uint64_t kMaxPageSize = 1200;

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

struct ExtensionCategory {
    std::string_view extension;
    ResultCategory category;
};

constexpr ExtensionCategory kExtensionCategories[] = {
    {"jpg", ResultCategory::Image},         {"png", ResultCategory::Image},
    {"gif", ResultCategory::Image},         {"bmp", ResultCategory::Image},
    {"tif", ResultCategory::Image},         {"raw", ResultCategory::Image},
    {"jpeg", ResultCategory::Image},        {"webp", ResultCategory::Image},
    {"tiff", ResultCategory::Image},        {"heic", ResultCategory::Image},
    {"mp4", ResultCategory::Video},         {"mov", ResultCategory::Video},
    {"avi", ResultCategory::Video},         {"mkv", ResultCategory::Video},
    {"wmv", ResultCategory::Video},         {"flv", ResultCategory::Video},
    {"m4v", ResultCategory::Video},         {"3gp", ResultCategory::Video},
    {"webm", ResultCategory::Video},        {"mp3", ResultCategory::Audio},
    {"wav", ResultCategory::Audio},         {"aac", ResultCategory::Audio},
    {"ogg", ResultCategory::Audio},         {"m4a", ResultCategory::Audio},
    {"wma", ResultCategory::Audio},         {"flac", ResultCategory::Audio},
    {"md", ResultCategory::Document},       {"doc", ResultCategory::Document},
    {"pdf", ResultCategory::Document},      {"txt", ResultCategory::Document},
    {"rtf", ResultCategory::Document},      {"log", ResultCategory::Document},
    {"docx", ResultCategory::Document},     {"xls", ResultCategory::Spreadsheet},
    {"csv", ResultCategory::Spreadsheet},   {"xlsx", ResultCategory::Spreadsheet},
    {"ppt", ResultCategory::Presentation},  {"pptx", ResultCategory::Presentation},
    {"7z", ResultCategory::Archive},        {"gz", ResultCategory::Archive},
    {"xz", ResultCategory::Archive},        {"zip", ResultCategory::Archive},
    {"rar", ResultCategory::Archive},       {"tar", ResultCategory::Archive},
    {"bz2", ResultCategory::Archive},       {"c", ResultCategory::Code},
    {"h", ResultCategory::Code},            {"js", ResultCategory::Code},
    {"ts", ResultCategory::Code},           {"rs", ResultCategory::Code},
    {"py", ResultCategory::Code},           {"cs", ResultCategory::Code},
    {"sh", ResultCategory::Code},           {"php", ResultCategory::Code},
    {"tsx", ResultCategory::Code},          {"jsx", ResultCategory::Code},
    {"css", ResultCategory::Code},          {"xml", ResultCategory::Code},
    {"yml", ResultCategory::Code},          {"cpp", ResultCategory::Code},
    {"sql", ResultCategory::Code},          {"bat", ResultCategory::Code},
    {"ps1", ResultCategory::Code},          {"html", ResultCategory::Code},
    {"json", ResultCategory::Code},         {"yaml", ResultCategory::Code},
    {"toml", ResultCategory::Code},         {"java", ResultCategory::Code},
    {"exe", ResultCategory::Executable},    {"dll", ResultCategory::Executable},
    {"msi", ResultCategory::Executable},    {"cmd", ResultCategory::Executable},
    {"appx", ResultCategory::Executable},
};

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `lowered` (already lower-case) occurs in `text` with ASCII letters folded.
bool contains_folded(std::string_view text, std::string_view lowered) {
    if (lowered.empty()) return true;
    if (lowered.size() > text.size()) return false;
    const char first = lowered[0];
    const char first_upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
    const size_t last_start = text.size() - lowered.size();
    for (size_t i = 0; i <= last_start; ++i) {
        const char c = text[i];
        if (c != first && c != first_upper) continue;
        size_t k = 1;
        while (k < lowered.size() && fold(text[i + k]) == lowered[k]) ++k;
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
    if (file.content_kind) {
        std::string kind = ascii_lower(enum_name(*file.content_kind));
        if (kind.find(lowered) != std::string::npos) return true;
    }
    return false;
}

bool page_quality_accepts(PageQuality q, const RecoverableFile& file) {
    if (q == PageQuality::Recoverable) return file.quality != RecoveryQuality::Unsupported && file.size > 0;
    return static_cast<uint8_t>(q) == static_cast<uint8_t>(file.quality);
}

std::string slashes_to_backslashes(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

int compare_text(std::string_view a, std::string_view b) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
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

}  // namespace

std::string_view category_name(ResultCategory c) { return kCategoryNames[static_cast<size_t>(c)]; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = fold(c);
    return out;
}

ResultCategory result_category(const RecoverableFile& file) {
    if (!file.extension && file.size == 0 && file.quality == RecoveryQuality::Unsupported &&
        is_directory_row_id(file.id))
        return ResultCategory::Directory;
    if (file.content_kind) {
        // The content kinds are the categories from Image to Executable, in the same order.
        return static_cast<ResultCategory>(static_cast<uint8_t>(*file.content_kind) + 1);
    }
    if (file.extension && file.extension->size() <= 4) {
        const std::string ext = ascii_lower(*file.extension);
        for (const auto& e : kExtensionCategories)
            if (e.extension == ext) return e.category;
    }
    return ResultCategory::Other;
}

namespace {

// The directory key into `out`, whose buffer is reused from row to row.
void parent_directory_into(const RecoverableFile& file, std::string& out) {
    const std::string_view path = file.path;
    auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    if (file.source == DiscoverySource::Signature && path.size() >= 8 && is_sep(path[0]) && is_sep(path[7]) &&
        ascii_lower(path.substr(1, 6)) == "carved") {
        out.assign(kPathLost);
        return;
    }
    if (has_incomplete_path_note(file)) {
        out.assign(kPathLost);
        return;
    }
    size_t end = path.size();
    while (end > 0 && is_sep(path[end - 1])) --end;
    size_t last = std::string_view::npos;
    for (size_t i = end; i > 0; --i) {
        if (is_sep(path[i - 1])) {
            last = i - 1;
            break;
        }
    }
    if (last == std::string_view::npos || last == 0) {
        out.assign("\\");
        return;
    }
    if (last == 2 && path[1] == ':') {
        out.assign(path.substr(0, 2));
        out += '\\';
        return;
    }
    out.assign(path.substr(0, last));
    std::replace(out.begin(), out.end(), '/', '\\');
}

}  // namespace

std::string result_parent_directory(const RecoverableFile& file) {
    std::string key;
    parent_directory_into(file, key);
    return key;
}

std::string normalize_directory(std::string_view directory) {
    std::string d = slashes_to_backslashes(directory);
    if (d.size() == 2 && d[1] == ':') return d + "\\";
    if (d == "\\") return d;
    if (d.size() == 3 && d[1] == ':' && d[2] == '\\') return d;
    while (!d.empty() && d.back() == '\\') d.pop_back();
    return d;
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

SortKey sort_key_from(std::string_view sort_by) {
    if (sort_by == "modified") return SortKey::Modified;
    if (sort_by == "created") return SortKey::Created;
    if (sort_by == "quality") return SortKey::Quality;
    if (sort_by == "size") return SortKey::Size;
    if (sort_by == "path") return SortKey::Path;
    if (sort_by == "source") return SortKey::Source;
    return SortKey::Name;
}

// ---- index ----

ResultIndex::ResultIndex(const std::vector<RecoverableFile>& results) : m_results(results) {
    const size_t n = std::min<size_t>(results.size(), std::numeric_limits<uint32_t>::max());
    m_attributes.resize(n);
    m_category.resize(n);
    m_directory.resize(n);
    std::unordered_map<std::string, uint32_t> ids;
    std::vector<std::string> keys;
    std::string key;
    for (size_t i = 0; i < n; ++i) {
        m_attributes[i] = row_attributes(results[i]);
        m_category[i] = static_cast<uint8_t>(result_category(results[i]));
        parent_directory_into(results[i], key);
        auto it = ids.find(key);
        if (it == ids.end()) {
            it = ids.emplace(key, static_cast<uint32_t>(keys.size())).first;
            keys.push_back(key);
        }
        m_directory[i] = it->second;
    }
    // Renumber so that ids follow the byte order of the keys.
    std::vector<uint32_t> by_key(keys.size());
    for (uint32_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
    std::sort(by_key.begin(), by_key.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    std::vector<uint32_t> new_id(keys.size());
    m_directory_keys.reserve(keys.size());
    for (uint32_t pos = 0; pos < by_key.size(); ++pos) {
        new_id[by_key[pos]] = pos;
        m_directory_keys.push_back(std::move(keys[by_key[pos]]));
    }
    for (auto& d : m_directory) d = new_id[d];
    m_normalized_keys.reserve(m_directory_keys.size());
    for (const auto& k : m_directory_keys) m_normalized_keys.push_back(normalize_directory(k));
}

const ResultIndex::SearchText& ResultIndex::search_text() const {
    std::call_once(m_search_once, [&] {
        const uint32_t n = row_count();
        m_search.starts.reserve(size_t{n} + 1);
        for (uint32_t i = 0; i < n; ++i) {
            const RecoverableFile& f = m_results[i];
            m_search.starts.push_back(m_search.text.size());
            m_search.text += ascii_lower(f.path);
            m_search.text += '\0';
            // A path that ends with the name already holds every match the name could give.
            if (!std::string_view(f.path).ends_with(f.name)) {
                m_search.text += ascii_lower(f.name);
                m_search.text += '\0';
            }
            if (f.extension) {
                m_search.text += *f.extension;  // matched as stored
                m_search.text += '\0';
            }
            if (f.content_kind) {
                m_search.text += ascii_lower(enum_name(*f.content_kind));
                m_search.text += '\0';
            }
        }
        m_search.starts.push_back(m_search.text.size());
    });
    return m_search;
}

std::vector<uint8_t> ResultIndex::matching_rows(const ResultPageFilter& filter) const {
    const uint32_t n = row_count();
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
    for (uint32_t row = 0; row < n; ++row) out[row] = (m_attributes[row] & mask) == want;

    const std::string lowered = filter.query ? ascii_lower(*filter.query) : std::string();
    if (lowered.empty()) return out;
    if (lowered.find('\0') != std::string::npos) {
        // The separator itself is searched for: test each result on its own.
        for (uint32_t row = 0; row < n; ++row)
            if (out[row]) out[row] = query_matches(m_results[row], lowered);
        return out;
    }
    const SearchText& search = search_text();
    std::vector<uint8_t> hit(n, 0);
    uint32_t row = 0;
    for (size_t pos = search.text.find(lowered); pos != std::string::npos;
         pos = search.text.find(lowered, search.starts[row + 1])) {
        while (search.starts[row + 1] <= pos) ++row;
        hit[row] = 1;
    }
    for (uint32_t r = 0; r < n; ++r) out[r] &= hit[r];
    return out;
}

const ResultIndex::Order& ResultIndex::order(SortKey key) const {
    const auto k = static_cast<size_t>(key);
    std::call_once(m_order_once[k], [&] { m_orders[k] = build_order(key); });
    return m_orders[k];
}

namespace {

// One row as it is sorted: the key's leading parts as numbers, so that most comparisons touch
// nothing but this array.
struct SortItem {
    uint64_t k1 = 0;
    uint64_t k2 = 0;
    uint32_t row = 0;
    uint32_t path_group = 0;  // the path's place in the path order
};

// The first eight bytes of a text as a number in the text's byte order.
uint64_t text_prefix(std::string_view s, size_t from = 0) {
    s = from < s.size() ? s.substr(from) : std::string_view();
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
    return v;
}

// How many leading bytes every path shares: the numeric keys start after them.
size_t common_path_prefix(const std::vector<RecoverableFile>& rows, uint32_t n) {
    if (n == 0) return 0;
    std::string_view first = rows[0].path;
    size_t common = first.size();
    for (uint32_t i = 1; i < n && common > 0; ++i) {
        std::string_view p = rows[i].path;
        size_t k = 0;
        const size_t limit = std::min(common, p.size());
        while (k < limit && p[k] == first[k]) ++k;
        common = k;
    }
    return common;
}

// A signed time as an unsigned number in the same order.
uint64_t time_key(int64_t ms) { return static_cast<uint64_t>(ms) ^ (uint64_t{1} << 63); }

}  // namespace

ResultIndex::Order ResultIndex::build_order(SortKey key) const {
    const uint32_t n = row_count();
    const auto& r = m_results;
    static const auto source_rank = source_name_ranks();
    // Every key ends in the path, which decides most ties of quality and source: compare its place
    // in the path order (built once) instead of the text.
    const std::vector<uint32_t>* path_group = key == SortKey::Path ? nullptr : &order(SortKey::Path).rank;
    std::vector<std::string> lowered_names;
    const bool by_name = key == SortKey::Name || key == SortKey::DirectoryView;
    if (by_name) {
        lowered_names.reserve(n);
        for (uint32_t i = 0; i < n; ++i) lowered_names.push_back(ascii_lower(r[i].name));
    }

    const size_t shared = key == SortKey::Path ? common_path_prefix(r, n) : 0;
    std::vector<SortItem> items(n);
    for (uint32_t i = 0; i < n; ++i) {
        SortItem& it = items[i];
        it.row = i;
        const RecoverableFile& f = r[i];
        switch (key) {
            case SortKey::Name:
                it.k1 = text_prefix(lowered_names[i]);
                it.k2 = text_prefix(lowered_names[i], 8);
                break;
            case SortKey::DirectoryView:
                it.k1 = m_directory[i];
                it.k2 = text_prefix(lowered_names[i]);
                break;
            case SortKey::Path:
                it.k1 = text_prefix(f.path, shared);
                it.k2 = text_prefix(f.path, shared + 8);
                break;
            case SortKey::Size: it.k1 = f.size; break;
            case SortKey::Created:
                it.k1 = f.created_ms.has_value();
                it.k2 = f.created_ms ? time_key(*f.created_ms) : 0;
                break;
            case SortKey::Modified:
                it.k1 = f.modified_ms.has_value();
                it.k2 = f.modified_ms ? time_key(*f.modified_ms) : 0;
                break;
            case SortKey::Quality: it.k1 = static_cast<uint8_t>(f.quality); break;
            case SortKey::Source: it.k1 = source_rank[static_cast<size_t>(f.source)]; break;
            case SortKey::Count: break;
        }
        if (path_group) it.path_group = (*path_group)[i];
    }

    // The whole key, path included: negative, zero or positive. The row number is no part of it.
    auto compare = [&](const SortItem& a, const SortItem& b) -> int {
        if (a.k1 != b.k1) return a.k1 < b.k1 ? -1 : 1;
        if (a.k2 != b.k2) return a.k2 < b.k2 ? -1 : 1;
        if (by_name) {
            const int c = compare_text(lowered_names[a.row], lowered_names[b.row]);
            if (c != 0) return c;
        }
        if (path_group) return a.path_group < b.path_group ? -1 : (a.path_group > b.path_group ? 1 : 0);
        return compare_text(r[a.row].path, r[b.row].path);
    };
    std::sort(items.begin(), items.end(), [&](const SortItem& a, const SortItem& b) {
        const int c = compare(a, b);
        return c != 0 ? c < 0 : a.row < b.row;  // ties in report order
    });

    Order order;
    order.rows.resize(n);
    order.starts_group.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        order.rows[i] = items[i].row;
        order.starts_group[i] = i == 0 || compare(items[i - 1], items[i]) != 0;
    }
    if (key == SortKey::Path) {
        // Equal paths share one rank, so they stay tied in the orders that use it.
        order.rank.resize(n);
        uint32_t group = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (i > 0 && order.starts_group[i]) ++group;
            order.rank[order.rows[i]] = group;
        }
    } else if (by_name) {
        order.rank.resize(n);
        for (uint32_t i = 0; i < n; ++i) order.rank[order.rows[i]] = i;
    }
    return order;
}

void warm_result_index(const StoredReport& stored) { (void)stored.index().order(SortKey::Quality); }

// ---- page ----

namespace {

std::map<std::string, uint64_t> zero_category_counts() {
    std::map<std::string, uint64_t> counts{{"All", 0}};
    for (auto name : kCategoryNames) counts.emplace(std::string(name), 0);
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
        if (tie_rank && group.size() > 1)
            std::sort(group.begin(), group.end(), [&](uint32_t a, uint32_t b) { return (*tie_rank)[a] < (*tie_rank)[b]; });
        out.insert(out.end(), group.begin(), group.end());
    };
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
    const auto& results = index.results();
    const uint32_t n = index.row_count();

    std::optional<std::string> category_filter;
    if (filter.category && *filter.category != "All") category_filter = *filter.category;
    std::optional<std::string> directory_filter;
    if (filter.directory && !filter.directory->empty()) directory_filter = normalize_directory(*filter.directory);
    const bool directory_view = filter.view_mode && *filter.view_mode == "directory";
    const uint64_t page_size = std::clamp<uint64_t>(limit, kMinPageSize, kMaxPageSize);

    std::vector<bool> category_selected(kResultCategoryCount, !category_filter.has_value());
    if (category_filter)
        for (size_t c = 0; c < kResultCategoryCount; ++c) category_selected[c] = kCategoryNames[c] == *category_filter;
    std::vector<bool> directory_selected(index.directory_keys().size(), !directory_filter.has_value());
    if (directory_filter)
        for (size_t d = 0; d < directory_selected.size(); ++d)
            directory_selected[d] = index.normalized_keys()[d] == *directory_filter;

    std::array<uint64_t, kResultCategoryCount> category_counts{};
    uint64_t all = 0;
    std::vector<uint64_t> directory_counts(index.directory_keys().size(), 0);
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
        for (uint32_t row = 0; row < n; ++row)
            if (keep[row]) ordered.push_back(row);
    }

    ScanResultPage page;
    page.total = total;
    page.limit = page_size;
    page.offset = total == 0 ? 0 : (std::min(offset, total - 1) / page_size) * page_size;
    page.category_counts = zero_category_counts();
    page.category_counts["All"] = all;
    for (size_t c = 0; c < kResultCategoryCount; ++c) page.category_counts[std::string(kCategoryNames[c])] = category_counts[c];
    for (size_t d = 0; d < directory_counts.size(); ++d)
        if (directory_counts[d] > 0) page.directory_counts.push_back(DirectoryCount{index.directory_keys()[d], directory_counts[d]});
    const uint64_t end = std::min<uint64_t>(total, page.offset + page_size);
    for (uint64_t i = page.offset; i < end; ++i) page.results.push_back(&results[ordered[i]]);
    return page;
}

namespace {

// The stored report, or an answer for a scan without one: empty when the scan has a progress
// record, NotFound otherwise. Both maps are asked under `reports` (reports before progress).
Result<StoredReportPtr, CommandError> find_report_or_progress(AppState& state, const std::string& scan_id) {
    auto reports = state.reports->lock();
    if (!reports) return err(CommandError::state_lock());
    if (auto it = reports->map().find(scan_id); it != reports->map().end()) return it->second;
    auto progress = state.progress->lock();
    if (!progress) return err(CommandError::state_lock());
    if (progress->map().count(scan_id)) return StoredReportPtr{};
    return err(CommandError::not_found(scan_id));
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
        reply.page.limit = limit;
        reply.page.category_counts = zero_category_counts();
        return reply;
    }
    reply.page = build_result_page(*stored, filter, offset, limit);
    reply.report = std::move(stored);
    return reply;
}

}  // namespace bcx
