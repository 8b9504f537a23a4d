#include "ext/inode_owners.h"

#include <algorithm>

namespace bcx {

void ExtSighting::add(uint32_t serial) {
    first = std::min(first, serial);
    last = std::max(last, serial);
}

std::vector<ExtCopyWindow> ext_copy_windows(std::span<const std::optional<ExtSighting>> names,
                                            std::span<const uint32_t> copies) {
    std::vector<ExtCopyWindow> windows(names.size());
    std::vector<size_t> seen;
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i]) seen.push_back(i);
    std::stable_sort(seen.begin(), seen.end(), [&](size_t a, size_t b) { return names[a]->first < names[b]->first; });

    struct Owner {
        uint32_t first = 0;
        uint32_t last = 0;
        std::vector<size_t> names;
    };
    std::vector<Owner> owners;
    for (size_t i : seen) {
        const ExtSighting& s = *names[i];
        if (!owners.empty() && s.first <= owners.back().last) {
            owners.back().last = std::max(owners.back().last, s.last);
            owners.back().names.push_back(i);
        } else {
            owners.push_back(Owner{s.first, s.last, {i}});
        }
    }
    const bool unseen = seen.size() < names.size();
    if (owners.size() + (unseen ? 1 : 0) <= 1) return windows;

    // An owner's copies start with the newest one logged after the previous owner was last seen
    // and no later than this one was first seen: the inode as this owner first held it.
    std::vector<uint32_t> starts;
    for (size_t k = 0; k < owners.size(); ++k) {
        std::optional<uint32_t> start;
        for (uint32_t c : copies) {
            if (c > owners[k].first || (k > 0 && c <= owners[k - 1].last)) continue;
            if (!start || c > *start) start = c;
        }
        starts.push_back(start.value_or(owners[k].first));
    }
    for (size_t i = 0; i < names.size(); ++i)
        if (!names[i]) windows[i] = ExtCopyWindow{std::nullopt, starts.front()};
    for (size_t k = 0; k < owners.size(); ++k) {
        ExtCopyWindow w;
        if (k > 0 || unseen) w.from = starts[k];
        if (k + 1 < owners.size()) w.until = starts[k + 1];
        for (size_t i : owners[k].names) windows[i] = w;
    }
    return windows;
}

}  // namespace bcx
