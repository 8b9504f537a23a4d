// Which of an inode's journal copies belong to which of the removed names that lead to it. A name
// is seen holding the inode in the journal's copies of its folder's blocks; the inode's copies from
// the time one name held it are that name's file, and those logged once another name took the
// inode are the other file's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "records/errors.h"
#include "records/stop_flag.h"

namespace bcx {

// The serials (JournalCopyMap::serial) of the transactions whose copy of a folder block lists the
// name as a live entry, ascending and each once.
struct ExtSighting {
    std::vector<uint32_t> serials;

    static ExtSighting at(uint32_t serial) { return {{serial}}; }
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

// For each name, in the names' order, the windows of the times it held the inode, newest first;
// `copies` are the serials of the inode's copies. The inode changes hands where a transaction lists
// none of the names that held it until then: names listed in one transaction are links of one file,
// and a name listed again after another one held the inode held it twice, as two files. A name
// never seen live held the inode before every name that was: a name made while the journal still
// holds its folder's copies is seen in them. One owner alone has the whole history. Stopped when
// `stop` (may be null) is set: one inode can have tens of thousands of names.
Result<std::vector<std::vector<ExtCopyWindow>>, CoreError> ext_copy_windows(
    std::span<const std::optional<ExtSighting>> names, std::span<const uint32_t> copies,
    const StopFlag* stop = nullptr);

}  // namespace bcx
