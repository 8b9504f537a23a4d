// What sysfs (and udev, when it keeps records) tells about a block device and the disk under it.
// Every value is read, never asked of the device with a command: nothing here opens a disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_root.h"
#include "records/enums.h"

namespace bcx {

// One block device's place in sysfs.
struct BlockDeviceNode {
    std::string name;         // kernel name: "sda", "sda1", "nvme0n1p2", "dm-0"
    uint32_t major = 0;
    uint32_t minor = 0;
    bool is_partition = false;
    std::string disk_name;    // the whole disk a partition belongs to; the device itself otherwise
};

// The device by kernel name; nothing when sysfs has no such block device.
std::optional<BlockDeviceNode> find_block_device(const SystemRoot& root, std::string_view name);
// Every block device sysfs lists (/sys/class/block), sorted by name.
std::vector<BlockDeviceNode> list_block_devices(const SystemRoot& root);

// What a whole disk says about itself.
struct DiskFacts {
    std::string name;
    std::optional<uint64_t> size_bytes;   // absent when unknown or 0 (no medium)
    bool removable = false;
    StorageMediaKind media_kind = StorageMediaKind::Unknown;
    std::optional<std::string> bus_type;  // one of the bus names of storage_bus_names()
    std::optional<std::string> model;
    std::optional<bool> discard;          // the queue accepts discards (TRIM)
};

DiskFacts read_disk_facts(const SystemRoot& root, const BlockDeviceNode& disk);

// The whole disks that carry a device: the device's own disk, or for a mapped or RAID device (dm-*,
// md*) the disks under its slaves, followed down a bounded number of levels. Sorted, no repeats.
std::vector<std::string> underlying_disks(const SystemRoot& root, const BlockDeviceNode& device);

// ---- rules, separate so they can be checked one by one ----

// The bus names a medium may be described with.
std::span<const std::string_view> storage_bus_names();

// Bus from where the disk sits in the device tree ("/devices/pci0000:00/.../usb1/.../block/sdb"),
// the kernel name, and udev's ID_BUS when there is one. `sata_link` answers whether the libata
// link with the given number runs at a SATA speed.
std::optional<std::string> bus_from_sysfs(std::string_view device_path, std::string_view disk_name,
                                          std::optional<std::string_view> mmc_type,
                                          std::optional<std::string_view> udev_bus, bool sata_link);

// The model text: product alone when it contains the vendor (ignoring letter case), "vendor product"
// otherwise, either alone when the other is missing; both trimmed; nothing when both are empty.
std::optional<std::string> storage_model(std::optional<std::string_view> vendor,
                                         std::optional<std::string_view> product);

// Rotation rate from the Block Device Characteristics VPD page (0xB1) of a SCSI disk: 1 is
// non-rotating, 0x0401 to 0xFFFE a spinning disk; any other value or a short page decides nothing.
std::optional<StorageMediaKind> media_kind_from_vpd_b1(std::span<const uint8_t> page);

// The medium from what the disk reports: the VPD page when it decides, NVMe is solid state, and
// queue/rotational otherwise, where "1" counts only off virtual buses (virtio and friends report 1
// for everything).
StorageMediaKind media_kind_from(std::optional<StorageMediaKind> from_vpd, std::optional<std::string_view> bus,
                                 std::optional<std::string_view> rotational);

}  // namespace bcx
