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
constexpr size_t kMaxPlacesVisited = 64;

// What a mount stores its bytes in.
struct MountStores {
    std::vector<FilePlace> places;
    bool is_scanned_image = false;  // its source is the scanned image file itself
};

// A sysfs "dev" attribute: "major:minor".
std::optional<dev_t> device_number_attribute(const std::string& system_path, const SystemRoot& system) {
    const auto text = system.read_attribute(system_path);
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (!text || std::sscanf(text->c_str(), "%u%c%u", &maj, &colon, &min) != 3 || colon != ':') return std::nullopt;
    return makedev(maj, min);
}

// A device node is known by its number; a fake tree's /dev holds plain files, so sysfs answers
// for names below /dev/ as well.
std::optional<dev_t> device_number_of_node(const std::string& resolved, const SystemRoot& system) {
    if (auto number = system.block_device_number(resolved)) return makedev(number->first, number->second);
    if (!resolved.starts_with("/dev/")) return std::nullopt;
    const std::string name = resolved.substr(resolved.rfind('/') + 1);
    return device_number_attribute("/sys/class/block/" + name + "/dev", system);
}

// The mount table names one device of a btrfs, whichever it likes, however many the file system
// spreads its bytes over: all the devices of the mounted btrfs that has `named` among them, or
// `named` alone when none has.
std::vector<dev_t> btrfs_devices_with(dev_t named, const SystemRoot& system) {
    for (const std::string& fsid : system.list_dir("/sys/fs/btrfs")) {
        const std::string dir = "/sys/fs/btrfs/" + fsid + "/devices/";
        std::vector<dev_t> devices;
        for (const std::string& name : system.list_dir(dir))
            if (auto number = device_number_attribute(dir + name + "/dev", system)) devices.push_back(*number);
        if (std::find(devices.begin(), devices.end(), named) != devices.end()) return devices;
    }
    return {named};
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

// Where a path of this machine (as mountinfo names it) lives, links resolved.
std::optional<FilePlace> place_in_system(const std::string& path, const SystemRoot& system) {
    if (path.empty() || path.front() != '/') return std::nullopt;  // relative to a mounter's folder we cannot know
    const auto resolved = system.canonical(path);
    if (!resolved) return std::nullopt;
    return place_of_path(system.path(*resolved));
}

// FUSE types read "fuse", "fuseblk" or either with ".subtype".
bool is_fuse(const MountEntry& mount) { return mount.fs_type.starts_with("fuse"); }

// Where a mount writes its files' bytes besides its own device: the block device or file its source
// names (for a btrfs, every device it has); for a FUSE file system passing a folder through, that
// folder; for an overlay, its upper and work folders (its lower folders are only read).
MountStores mount_stores(const MountEntry& mount, const ScannedMedium& scanned, const SystemRoot& system) {
    MountStores stores;
    if (mount.fs_type == "overlay") {
        for (const char* key : {"upperdir", "workdir"})
            if (const auto dir = super_option(mount, key))
                if (auto place = place_in_system(*dir, system)) stores.places.push_back(*place);
    }
    if (mount.source.empty() || mount.source.front() != '/') return stores;  // "tmpfs", "overlay", ...
    const auto resolved = system.canonical(mount.source);
    if (!resolved) return stores;
    if (auto node = device_number_of_node(*resolved, system)) {
        const std::vector<dev_t> devices =
            mount.fs_type == "btrfs" ? btrfs_devices_with(*node, system) : std::vector<dev_t>{*node};
        for (dev_t device : devices) stores.places.push_back(FilePlace{device, std::nullopt});
        return stores;
    }
    const std::string host = system.path(*resolved);
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return stores;
    if (!S_ISREG(st.st_mode) && !(S_ISDIR(st.st_mode) && is_fuse(mount))) return stores;
    stores.is_scanned_image = S_ISREG(st.st_mode) && is_medium_file(st, scanned);
    if (auto place = place_of_path(host)) stores.places.push_back(*place);
    else stores.places.push_back(FilePlace{st.st_dev, std::nullopt});
    return stores;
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

bool place_holds_scanned_volume(const FilePlace& place, const VolumeInfo& volume, const SystemRoot& system) {
    return place_holds_medium(place, scanned_medium(volume, system), system);
}

bool place_holds_medium(const FilePlace& place, const ScannedMedium& scanned, const SystemRoot& system) {
    if (!scanned.block && scanned.files.empty()) return false;
    const std::string sysfs = system.path("/sys");
    const auto mounts = parse_mountinfo(system.read_file("/proc/self/mountinfo", SystemRoot::kMaxMountInfoBytes).value_or(""));
    std::set<dev_t> seen_devices;
    std::set<uint64_t> seen_mounts;
    std::vector<FilePlace> pending{place};
    for (size_t visited = 0; !pending.empty() && visited < kMaxPlacesVisited; ++visited) {
        const FilePlace p = pending.back();
        pending.pop_back();
        if (seen_devices.insert(p.dev).second) {
            if (stored_on_scanned(p.dev, scanned, sysfs)) return true;
            // A loop's backing file lies in a mount of its own, which may write elsewhere in turn.
            for (const std::string& backing : paths_backing_device(p.dev, sysfs))
                if (auto file = place_of_path(backing)) pending.push_back(*file);
        }
        // The mount it was reached through, and any mount showing its device number (the same file
        // system elsewhere): a FUSE file system, a btrfs or an overlay writes to what that mount names.
        for (const MountEntry& m : mounts) {
            const bool reached = (p.mount_id && m.id == *p.mount_id) || makedev(m.major, m.minor) == p.dev;
            if (!reached || !seen_mounts.insert(m.id).second) continue;
            const MountStores stores = mount_stores(m, scanned, system);
            if (stores.is_scanned_image) return true;
            pending.insert(pending.end(), stores.places.begin(), stores.places.end());
        }
    }
    return false;
}

}  // namespace bcx
