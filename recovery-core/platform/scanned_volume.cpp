#include "platform/scanned_volume.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include "disk/device_overlap.h"
#include "platform/mountinfo.h"

namespace bcx {
namespace {

// Mounts stack only a few deep; the bound guards against a looping table.
constexpr size_t kMaxDevicesVisited = 64;

// What a mount source stores its bytes in.
struct SourceStore {
    std::optional<dev_t> device;  // a block device, or the device a backing file lies on
    bool is_scanned_image = false;
};

// A device node is known by its number; a fake tree's /dev holds plain files, so sysfs answers
// for names below /dev/ as well.
std::optional<dev_t> device_number_of_node(const std::string& resolved, const SystemRoot& system) {
    if (auto number = system.block_device_number(resolved)) return makedev(number->first, number->second);
    if (!resolved.starts_with("/dev/")) return std::nullopt;
    const std::string name = resolved.substr(resolved.rfind('/') + 1);
    const auto text = system.read_attribute("/sys/class/block/" + name + "/dev");
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (!text || std::sscanf(text->c_str(), "%u%c%u", &maj, &colon, &min) != 3 || colon != ':') return std::nullopt;
    return makedev(maj, min);
}

std::optional<SourceStore> mount_source_store(const MountEntry& mount, const ScannedMedium& scanned,
                                              const SystemRoot& system) {
    if (mount.source.empty() || mount.source.front() != '/') return std::nullopt;  // "tmpfs", "overlay", ...
    const auto resolved = system.canonical(mount.source);
    if (!resolved) return std::nullopt;
    if (auto node = device_number_of_node(*resolved, system)) return SourceStore{node, false};
    struct stat st;
    if (::stat(system.path(*resolved).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const bool is_image = scanned.image && st.st_dev == scanned.image->st_dev && st.st_ino == scanned.image->st_ino;
    return SourceStore{st.st_dev, is_image};
}

bool stored_on_scanned(dev_t dev, const ScannedMedium& scanned, const std::string& sysfs) {
    if (scanned.block && devices_overlap(dev, *scanned.block, sysfs)) return true;
    return scanned.image && device_backed_by_file(dev, scanned.image->st_dev, scanned.image->st_ino, sysfs);
}

}  // namespace

ScannedMedium scanned_medium(const VolumeInfo& volume) {
    ScannedMedium m;
    m.block = block_device_number(volume.id);
    struct stat st;
    if (!m.block && !volume.id.empty() && ::stat(volume.id.c_str(), &st) == 0 && S_ISREG(st.st_mode)) m.image = st;
    return m;
}

bool device_holds_scanned_volume(dev_t dev, const VolumeInfo& volume, const SystemRoot& system) {
    return device_holds_medium(dev, scanned_medium(volume), system);
}

bool device_holds_medium(dev_t dev, const ScannedMedium& scanned, const SystemRoot& system) {
    if (!scanned.block && !scanned.image) return false;
    const std::string sysfs = system.path("/sys");
    const auto mounts = parse_mountinfo(system.read_file("/proc/self/mountinfo", SystemRoot::kMaxMountInfoBytes).value_or(""));
    std::set<dev_t> seen;
    std::vector<dev_t> pending{dev};
    while (!pending.empty() && seen.size() < kMaxDevicesVisited) {
        const dev_t d = pending.back();
        pending.pop_back();
        if (!seen.insert(d).second) continue;
        if (stored_on_scanned(d, scanned, sysfs)) return true;
        // A FUSE file system has a device number of its own; what it writes goes to its source.
        for (const MountEntry& m : mounts) {
            if (makedev(m.major, m.minor) != d) continue;
            const auto store = mount_source_store(m, scanned, system);
            if (!store) continue;
            if (store->is_scanned_image) return true;
            if (store->device) pending.push_back(*store->device);
        }
    }
    return false;
}

}  // namespace bcx
