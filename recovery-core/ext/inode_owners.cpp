#include "ext/inode_owners.h"

#include <algorithm>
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

    bool has(size_t name) const { return std::find(names.begin(), names.end(), name) != names.end(); }
};

// Walks the transactions in order; one that lists none of the current owner's names starts the next.
std::vector<Owner> owners_in_order(std::span<const std::optional<ExtSighting>> names) {
    std::map<uint32_t, std::vector<size_t>> listed;  // serial -> names it lists
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i])
            for (uint32_t s : names[i]->serials) listed[s].push_back(i);
    std::vector<Owner> owners;
    for (const auto& [serial, at] : listed) {
        const bool same =
            !owners.empty() && std::any_of(at.begin(), at.end(), [&](size_t i) { return owners.back().has(i); });
        if (!same) owners.push_back(Owner{serial, serial, {}});
        Owner& o = owners.back();
        o.last = serial;
        for (size_t i : at)
            if (!o.has(i)) o.names.push_back(i);
    }
    return owners;
}

}  // namespace

std::vector<std::vector<ExtCopyWindow>> ext_copy_windows(std::span<const std::optional<ExtSighting>> names,
                                                         std::span<const uint32_t> copies) {
    const std::vector<Owner> owners = owners_in_order(names);
    const bool unseen = std::any_of(names.begin(), names.end(), [](const auto& s) { return !s || s->serials.empty(); });
    if (owners.size() + (unseen ? 1 : 0) <= 1)
        return std::vector<std::vector<ExtCopyWindow>>(names.size(), {ExtCopyWindow{}});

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
    std::vector<std::vector<ExtCopyWindow>> windows(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        if (!names[i] || names[i]->serials.empty()) windows[i].push_back(ExtCopyWindow{std::nullopt, starts.front()});
    for (size_t k = owners.size(); k-- > 0;) {
        ExtCopyWindow w;
        if (k > 0 || unseen) w.from = starts[k];
        if (k + 1 < owners.size()) w.until = starts[k + 1];
        for (size_t i : owners[k].names) windows[i].push_back(w);
    }
    return windows;
}

}  // namespace bcx
