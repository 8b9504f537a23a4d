#include "disk/device_overlap.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

namespace bcx {
namespace {

// Stacked devices are a handful deep; the bound only guards against a looping fake tree.
constexpr size_t kMaxDevicesVisited = 256;

std::string sysfs_device_dir(const std::string& sysfs_root, dev_t dev) {
    return sysfs_root + "/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

// A sysfs "dev" attribute: "major:minor".
std::optional<dev_t> read_dev_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (!(in >> maj >> colon >> min) || colon != ':') return std::nullopt;
    return makedev(maj, min);
}

// The whole disk that partition `dev` belongs to: sysfs keeps a partition's folder inside its disk's.
std::optional<dev_t> parent_disk(const std::string& sysfs_root, dev_t dev) {
    std::error_code ec;
    std::filesystem::path dir = sysfs_device_dir(sysfs_root, dev);
    if (!std::filesystem::exists(dir / "partition", ec)) return std::nullopt;
    std::filesystem::path real = std::filesystem::canonical(dir, ec);
    if (ec) return std::nullopt;
    return read_dev_file(real.parent_path() / "dev");
}

std::vector<dev_t> slave_devices(const std::string& sysfs_root, dev_t dev) {
    std::vector<dev_t> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::path(sysfs_device_dir(sysfs_root, dev)) / "slaves", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (auto d = read_dev_file(it->path() / "dev")) out.push_back(*d);
        if (out.size() >= kMaxDevicesVisited) break;
    }
    return out;
}

struct BackingFile {
    std::string path;
    struct stat st;
};

// The backing file of loop device `dev`, as stat sees it.
std::optional<BackingFile> loop_backing_file(const std::string& sysfs_root, dev_t dev) {
    std::ifstream in(sysfs_device_dir(sysfs_root, dev) + "/loop/backing_file");
    BackingFile file;
    if (!std::getline(in, file.path) || file.path.empty()) return std::nullopt;
    // The kernel marks a backing file deleted since with this suffix; its blocks are still used.
    constexpr std::string_view kDeleted = " (deleted)";
    if (file.path.ends_with(kDeleted)) file.path.resize(file.path.size() - kDeleted.size());
    if (::stat(file.path.c_str(), &file.st) != 0) return std::nullopt;
    return file;
}

// The device a loop's backing file stores its bytes on: the device it names when it is itself a
// block device (a loop over a loop), else the file system that holds it. A node's own st_dev is
// devtmpfs, which stores nothing.
dev_t device_storing(const struct stat& file) { return S_ISBLK(file.st_mode) ? file.st_rdev : file.st_dev; }

// A loop device writes into its backing file, so it lives on that file's device too.
std::optional<dev_t> loop_backing_device(const std::string& sysfs_root, dev_t dev) {
    if (auto file = loop_backing_file(sysfs_root, dev)) return device_storing(file->st);
    return std::nullopt;
}

// The backing files under block device `dev`: of a loop device under it (of its disk, or below a
// device-mapper or md device), also of a loop over a file on another loop.
std::vector<BackingFile> backing_files(dev_t dev, const std::string& sysfs_root) {
    std::vector<BackingFile> files;
    std::set<dev_t> seen;
    std::vector<dev_t> pending{dev};
    while (!pending.empty() && seen.size() < kMaxDevicesVisited) {
        const dev_t d = pending.back();
        pending.pop_back();
        if (!seen.insert(d).second) continue;
        if (auto backing = loop_backing_file(sysfs_root, d)) {
            pending.push_back(device_storing(backing->st));
            if (!S_ISBLK(backing->st.st_mode)) files.push_back(std::move(*backing));
        }
        if (auto parent = parent_disk(sysfs_root, d)) pending.push_back(*parent);
        for (dev_t slave : slave_devices(sysfs_root, d)) pending.push_back(slave);
    }
    return files;
}

}  // namespace

bool devices_overlap(dev_t output_dev, dev_t scanned_dev, const std::string& sysfs_root) {
    const std::optional<dev_t> scanned_parent = parent_disk(sysfs_root, scanned_dev);
    std::set<dev_t> seen;
    std::vector<dev_t> pending{output_dev};
    while (!pending.empty() && seen.size() < kMaxDevicesVisited) {
        dev_t dev = pending.back();
        pending.pop_back();
        if (!seen.insert(dev).second) continue;
        if (dev == scanned_dev || (scanned_parent && dev == *scanned_parent)) return true;
        if (auto parent = parent_disk(sysfs_root, dev); parent && *parent == scanned_dev) return true;
        for (dev_t slave : slave_devices(sysfs_root, dev)) pending.push_back(slave);
        if (auto backing = loop_backing_device(sysfs_root, dev)) pending.push_back(*backing);
    }
    return false;
}

std::vector<struct stat> files_backing_device(dev_t dev, const std::string& sysfs_root) {
    std::vector<struct stat> files;
    for (const BackingFile& file : backing_files(dev, sysfs_root)) files.push_back(file.st);
    return files;
}

std::vector<std::string> paths_backing_device(dev_t dev, const std::string& sysfs_root) {
    std::vector<std::string> paths;
    for (BackingFile& file : backing_files(dev, sysfs_root)) paths.push_back(std::move(file.path));
    return paths;
}

bool device_backed_by_file(dev_t output_dev, dev_t file_dev, ino_t file_ino, const std::string& sysfs_root) {
    const auto files = files_backing_device(output_dev, sysfs_root);
    return std::any_of(files.begin(), files.end(),
                       [&](const struct stat& f) { return f.st_dev == file_dev && f.st_ino == file_ino; });
}

std::optional<dev_t> block_device_number(const std::string& path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    return st.st_rdev;
}

}  // namespace bcx
