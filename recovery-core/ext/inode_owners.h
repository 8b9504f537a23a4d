// Which of an inode's journal copies belong to which of the removed names that lead to it. A name
// is seen holding the inode in the journal's copies of its folder's blocks; the inode's copies from
// the time one name held it are that name's file, and those logged once another name took the
// inode are the other file's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bcx {

// The serials (JournalCopyMap::serial) of the oldest and newest transaction whose copy of a folder
// block lists the name as a live entry.
struct ExtSighting {
    uint32_t first = 0;
    uint32_t last = 0;

    static ExtSighting at(uint32_t serial) { return {serial, serial}; }
    void add(uint32_t serial);
    bool operator==(const ExtSighting&) const = default;
};

// The copies that belong to one name: serials in [from, until). No `from`: back to the oldest
// copy; no `until`: up to the newest one and the inode as it stands on the medium.
struct ExtCopyWindow {
    std::optional<uint32_t> from;
    std::optional<uint32_t> until;

    bool holds(uint32_t serial) const { return (!from || serial >= *from) && (!until || serial < *until); }
    bool holds_medium() const { return !until.has_value(); }
    bool operator==(const ExtCopyWindow&) const = default;
};

// One window per name, in the names' order; `copies` are the serials of the inode's copies.
// Names seen at overlapping times are links of one file and share a window. A name never seen
// live held the inode before every name that was: a name made while the journal still holds its
// folder's copies is seen in them. One owner alone has the whole history.
std::vector<ExtCopyWindow> ext_copy_windows(std::span<const std::optional<ExtSighting>> names,
                                            std::span<const uint32_t> copies);

}  // namespace bcx
