// Tests only: a throw-away directory laid out like /proc, /sys, /run/udev and /dev of a machine,
// with the same relative symbolic links the kernel's sysfs uses.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_root.h"
#include "tests/support/temp_folder.h"

namespace bcx::testing {

class FakeSystemTree {
public:
    const std::filesystem::path& dir() const { return m_dir; }
    SystemRoot root() const { return SystemRoot(m_dir.string()); }
    std::filesystem::path host(std::string_view system_path) const { return m_dir / system_path.substr(1); }

    void write(std::string_view system_path, std::string_view text) const {
        auto p = host(system_path);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc).write(text.data(), std::streamsize(text.size()));
    }
    void write_bytes(std::string_view system_path, const std::vector<uint8_t>& bytes) const {
        write(system_path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    // Same bytes, but runs of zeros become holes: a disk image of many MiB costs little.
    void write_sparse(std::string_view system_path, const std::vector<uint8_t>& bytes) const {
        auto p = host(system_path);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        constexpr size_t kBlock = 4096;
        for (size_t off = 0; off < bytes.size(); off += kBlock) {
            const size_t n = std::min(kBlock, bytes.size() - off);
            const auto* b = bytes.data() + off;
            if (std::all_of(b, b + n, [](uint8_t v) { return v == 0; })) continue;
            out.seekp(std::streamoff(off));
            out.write(reinterpret_cast<const char*>(b), std::streamsize(n));
        }
        out.close();
        std::filesystem::resize_file(p, bytes.size());
    }
    void mkdir(std::string_view system_path) const { std::filesystem::create_directories(host(system_path)); }
    // A link at `system_path` pointing, relatively as sysfs does, at `target_system_path`.
    void link(std::string_view system_path, std::string_view target_system_path) const {
        auto p = host(system_path);
        std::filesystem::create_directories(p.parent_path());
        auto target = host(target_system_path).lexically_relative(p.parent_path());
        std::filesystem::create_symlink(target, p);
    }

    // A whole disk whose sysfs directory is `disk_dir` ("/sys/devices/.../block/sda"), linked from
    // /sys/block and /sys/class/block, with its device node in /dev. `device_dir`, when given, is
    // where the disk's "device" link points (the SCSI, NVMe, MMC or virtio device).
    void add_disk(std::string_view name, std::string_view disk_dir, std::string_view dev, uint64_t sectors,
                  std::string_view device_dir = {}) const {
        const std::string d(disk_dir);
        write(d + "/dev", std::string(dev) + "\n");
        write(d + "/size", std::to_string(sectors) + "\n");
        write(d + "/removable", "0\n");
        write(d + "/ro", "0\n");
        write(d + "/queue/logical_block_size", "512\n");
        mkdir(d + "/holders");
        mkdir(d + "/slaves");
        link("/sys/block/" + std::string(name), d);
        link("/sys/class/block/" + std::string(name), d);
        if (!device_dir.empty()) {
            mkdir(device_dir);
            link(d + "/device", device_dir);
        }
        if (!std::filesystem::exists(host("/dev/" + std::string(name)))) write("/dev/" + std::string(name), "");
    }

    // A partition directory inside its disk's, as the kernel lays them out.
    void add_partition(std::string_view disk_dir, std::string_view name, std::string_view dev, unsigned number,
                       uint64_t start_sector, uint64_t sectors) const {
        const std::string d = std::string(disk_dir) + "/" + std::string(name);
        write(d + "/dev", std::string(dev) + "\n");
        write(d + "/partition", std::to_string(number) + "\n");
        write(d + "/start", std::to_string(start_sector) + "\n");
        write(d + "/size", std::to_string(sectors) + "\n");
        link("/sys/class/block/" + std::string(name), d);
        if (!std::filesystem::exists(host("/dev/" + std::string(name)))) write("/dev/" + std::string(name), "");
    }

    void set(std::string_view system_path, std::string_view value) const { write(system_path, std::string(value) + "\n"); }

    void add_mount_line(std::string_view line) {
        m_mountinfo += line;
        m_mountinfo += '\n';
        write("/proc/self/mountinfo", m_mountinfo);
    }
    // The id a line added by add_mount(id, ...) has: far above any the kernel hands out, so that the
    // mount id of a real folder never names a line of the fake table.
    static uint64_t mount_id(int id) { return (uint64_t{1} << 30) + static_cast<uint64_t>(id); }

    // Also makes the mount point directory, so that its free space can be asked for.
    void add_mount(int id, std::string_view dev, std::string_view root, std::string_view mount_point,
                   std::string_view fs_type, std::string_view source) {
        add_mount_line(std::to_string(mount_id(id)) + " 1 " + std::string(dev) + " " + std::string(root) + " " +
                       std::string(mount_point) + " rw,relatime shared:1 - " + std::string(fs_type) + " " +
                       std::string(source) + " rw");
        mkdir(mount_point);
    }

    void add_udev(std::string_view dev, std::string_view lines) const { write("/run/udev/data/b" + std::string(dev), lines); }

private:
    TempFolder m_folder{"bcx-sysroot"};
    std::filesystem::path m_dir = m_folder.path();
    std::string m_mountinfo;
};

}  // namespace bcx::testing
