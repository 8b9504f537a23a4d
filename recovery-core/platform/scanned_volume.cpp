#include "platform/scanned_volume.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include "disk/attached_images.h"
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

bool is_medium_file(const struct stat& file, const ScannedMedium& scanned) {
    return std::any_of(scanned.files.begin(), scanned.files.end(),
                       [&](const struct stat& f) { return f.st_dev == file.st_dev && f.st_ino == file.st_ino; });
}

// A differencing image's parents, as the reader registered them when it opened the image.
void add_image_parents(const std::string& path, const struct stat& image, std::vector<struct stat>& files) {
    for (const AttachedImageFiles& attached : attached_image_files()) {
        if (attached.path != path || attached.files.empty()) continue;
        const ImageFileIdentity& child = attached.files.front();
        if (child.device != image.st_dev || child.inode != image.st_ino) continue;
        for (size_t i = 1; i < attached.files.size(); ++i) {
            struct stat parent {};
            parent.st_dev = attached.files[i].device;
            parent.st_ino = attached.files[i].inode;
            parent.st_mode = S_IFREG;
            files.push_back(parent);
        }
    }
}

std::optional<SourceStore> mount_source_store(const MountEntry& mount, const ScannedMedium& scanned,
                                              const SystemRoot& system) {
    if (mount.source.empty() || mount.source.front() != '/') return std::nullopt;  // "tmpfs", "overlay", ...
    const auto resolved = system.canonical(mount.source);
    if (!resolved) return std::nullopt;
    if (auto node = device_number_of_node(*resolved, system)) return SourceStore{node, false};
    struct stat st;
    if (::stat(system.path(*resolved).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return SourceStore{st.st_dev, is_medium_file(st, scanned)};
}

bool stored_on_scanned(dev_t dev, const ScannedMedium& scanned, const std::string& sysfs) {
    if (scanned.block && devices_overlap(dev, *scanned.block, sysfs)) return true;
    if (scanned.files.empty()) return false;
    const auto backing = files_backing_device(dev, sysfs);
    return std::any_of(backing.begin(), backing.end(), [&](const struct stat& f) { return is_medium_file(f, scanned); });
}

}  // namespace

ScannedMedium scanned_medium(const VolumeInfo& volume, const SystemRoot& system) {
    ScannedMedium m;
    m.block = block_device_number(volume.id);
    if (m.block) {
        m.files = files_backing_device(*m.block, system.path("/sys"));
        return m;
    }
    struct stat st;
    if (volume.id.empty() || ::stat(volume.id.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return m;
    m.files.push_back(st);
    add_image_parents(volume.id, st, m.files);
    return m;
}

bool device_holds_scanned_volume(dev_t dev, const VolumeInfo& volume, const SystemRoot& system) {
    return device_holds_medium(dev, scanned_medium(volume, system), system);
}

bool device_holds_medium(dev_t dev, const ScannedMedium& scanned, const SystemRoot& system) {
    if (!scanned.block && scanned.files.empty()) return false;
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
