/*
 * Collects listed files' extents and starts, then, once seal sorts them, answers by binary search
 * whether a carving hit lies inside an intact extent or is the exact start and size of a listed
 * file.
 */
#include "scanner/carving/listed_files.h"

#include <algorithm>

#include "records/byte_reader.h"

namespace bcx {

void ListedFiles::add_intact(uint64_t offset, uint64_t length) {
    // Zero-length files add no extent; the end saturates instead of wrapping.
    if (length != 0) m_intact.emplace_back(offset, saturating_add(offset, length));
}

void ListedFiles::add_start(uint64_t offset, uint64_t size) { m_starts.emplace_back(offset, size); }

void ListedFiles::seal() {
    std::sort(m_intact.begin(), m_intact.end());
    size_t kept = 0;
    for (const auto& extent : m_intact) {
        // Extents that overlap or touch merge, so [0,10) and [10,20) become [0,20) and
        // inside_intact checks a single extent.
        if (kept != 0 && extent.first <= m_intact[kept - 1].second)
            m_intact[kept - 1].second = std::max(m_intact[kept - 1].second, extent.second);
        else
            m_intact[kept++] = extent;
    }
    m_intact.resize(kept);
    std::sort(m_starts.begin(), m_starts.end());
    m_starts.erase(std::unique(m_starts.begin(), m_starts.end()), m_starts.end());
}

bool ListedFiles::inside_intact(uint64_t offset) const {
    auto it = std::upper_bound(m_intact.begin(), m_intact.end(), offset,
                               [](uint64_t at, const auto& extent) { return at < extent.first; });
    // Only the last extent starting at or before the offset can hold it.
    return it != m_intact.begin() && offset < std::prev(it)->second;
}

bool ListedFiles::is_listed_start(uint64_t offset, uint64_t length) const {
    return std::binary_search(m_starts.begin(), m_starts.end(), std::pair<uint64_t, uint64_t>(offset, length));
}

}  // namespace bcx
