// The deleted files the file system's own records list, as the signature scan needs them: a hit on
// one of them is that file, or a part of it, and not a new file.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace bcx {

class ListedFiles {
public:
    // The bytes of a listed deleted file that is rated Excellent and whose clusters no other listed
    // file claims: its data is there, so any hit inside is part of it.
    void add_intact(uint64_t offset, uint64_t length);
    // The first byte and the size of any listed deleted file.
    void add_start(uint64_t offset, uint64_t size);
    // Sorts what was added; call once, before the queries.
    void seal();

    bool inside_intact(uint64_t offset) const;
    // A carved row of `length` bytes at `offset` is that listed file, however its length was reached.
    bool is_listed_start(uint64_t offset, uint64_t length) const;
    bool empty() const { return m_intact.empty() && m_starts.empty(); }

private:
    std::vector<std::pair<uint64_t, uint64_t>> m_intact;  // [start, end), merged
    std::vector<std::pair<uint64_t, uint64_t>> m_starts;  // (offset, size)
};

}  // namespace bcx
