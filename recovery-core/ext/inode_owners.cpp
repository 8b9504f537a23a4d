#include "ext/inode_owners.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>

namespace bcx {

void ExtSighting::add(uint32_t serial) {
    const auto at = std::lower_bound(serials.begin(), serials.end(), serial);
    if (at == serials.end() || *at != serial) serials.insert(at, serial);
}

namespace {

// One file's time with the inode: the transactions that list its names.
struct Owner {
    uint32_t first = 0;
    uint32_t last = 0;
    std::vector<size_t> names;
};

// Walks the transactions in order; one that lists none of the current owner's names starts the next.
Result<std::vector<Owner>, CoreError> owners_in_order(std::span<const std::optional<ExtSighting>> names,
                                                      const StopFlag* stop) {
    std::map<uint32_t, std::vector<size_t>> listed;  // serial -> names it lists
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i])
            for (uint32_t s : names[i]->serials) listed[s].push_back(i);
    // Each name's newest owner: a name is the current owner's when it is the last one's.
    constexpr size_t kNoOwner = SIZE_MAX;
    std::vector<size_t> owner_of(names.size(), kNoOwner);
    std::vector<Owner> owners;
    const auto is_current = [&](size_t i) { return !owners.empty() && owner_of[i] == owners.size() - 1; };
    for (const auto& [serial, at] : listed) {
        if (stop_requested(stop)) return err(CoreError::stopped());
        if (!std::any_of(at.begin(), at.end(), is_current)) owners.push_back(Owner{serial, serial, {}});
        Owner& o = owners.back();
        o.last = serial;
        for (size_t i : at)
            if (!is_current(i)) {
                owner_of[i] = owners.size() - 1;
                o.names.push_back(i);
            }
    }
    return owners;
}

// Where each owner's copies start: the newest copy logged after the previous owner was last seen
// and no later than this one was first seen (the inode as this owner first held it), else the
// owner's first sighting.
std::vector<uint32_t> owner_starts(const std::vector<Owner>& owners, std::span<const uint32_t> copies) {
    std::vector<uint32_t> ascending(copies.begin(), copies.end());
    std::sort(ascending.begin(), ascending.end());
    std::vector<uint32_t> starts;
    starts.reserve(owners.size());
    for (size_t k = 0; k < owners.size(); ++k) {
        const auto after = std::upper_bound(ascending.begin(), ascending.end(), owners[k].first);
        const bool found = after != ascending.begin() && (k == 0 || *std::prev(after) > owners[k - 1].last);
        starts.push_back(found ? *std::prev(after) : owners[k].first);
    }
    return starts;
}

}  // namespace

Result<std::vector<std::vector<ExtCopyWindow>>, CoreError> ext_copy_windows(
    std::span<const std::optional<ExtSighting>> names, std::span<const uint32_t> copies, const StopFlag* stop) {
    BCX_TRY(const std::vector<Owner> owners, owners_in_order(names, stop));
    const bool unseen = std::any_of(names.begin(), names.end(), [](const auto& s) { return !s || s->serials.empty(); });
    if (owners.size() + (unseen ? 1 : 0) <= 1)
        return std::vector<std::vector<ExtCopyWindow>>(names.size(), {ExtCopyWindow{}});

    const std::vector<uint32_t> starts = owner_starts(owners, copies);
    std::vector<std::vector<ExtCopyWindow>> windows(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        if (!names[i] || names[i]->serials.empty()) windows[i].push_back(ExtCopyWindow{std::nullopt, starts.front()});
    for (size_t k = owners.size(); k-- > 0;) {
        if (stop_requested(stop)) return err(CoreError::stopped());
        ExtCopyWindow w;
        if (k > 0 || unseen) w.from = starts[k];
        if (k + 1 < owners.size()) w.until = starts[k + 1];
        for (size_t i : owners[k].names) windows[i].push_back(w);
    }
    return windows;
}

}  // namespace bcx
