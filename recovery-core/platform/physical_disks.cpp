/*
 * Lists the whole disks under /sys/block whose names match a known disk family. It skips loop
 * devices with no backing file, names with no /dev node, and nodes that are partitions. The rest
 * are sorted with disk_name_less and cut to kMaxPhysicalDisks. enumerate_physical_disks then reads
 * each disk's facts and partition style and numbers it by its position. list_physical_disk_ids
 * reuses the same listing for ids only, so both see the same disks in the same order when nothing
 * changes between the calls.
 */
#include "platform/physical_disks.h"

#include <algorithm>
#include <cstdint>

#include "disk/file_device.h"
#include "partitions/partition_table.h"
#include "platform/block_devices.h"

namespace bcx {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

bool all_of(std::string_view s, bool (*pred)(char)) {
    // An empty run never passes, so a bare family prefix such as "sd" is not a disk name.
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

// "nvme0n1" is digits, 'n', digits after the prefix.
bool is_nvme_namespace(std::string_view rest) {
    // For "0n1", the first 'n' is at index 1, with "0" before it and "1" after it; "0n" fails
    // because nothing follows the 'n'.
    size_t n = rest.find('n');
    return n != std::string_view::npos && all_of(rest.substr(0, n), is_digit) && all_of(rest.substr(n + 1), is_digit);
}

constexpr std::string_view kFamilies[] = {"loop", "mmcblk", "nvme", "sd", "vd", "xvd"};

// The prefixes in kFamilies do not overlap, so at most one can match; a name with no known family
// gets an empty view.
std::string_view family_of(std::string_view name) {
    for (std::string_view f : kFamilies)
        if (name.starts_with(f)) return f;
    return {};
}

// One run of letters or of digits.
std::string_view next_run(std::string_view& s) {
    // The caller must pass a non-empty s; the run takes every following character of the same
    // kind, letters or digits.
    size_t len = 1;
    const bool digits = is_digit(s[0]);
    while (len < s.size() && is_digit(s[len]) == digits) ++len;
    std::string_view run = s.substr(0, len);
    s.remove_prefix(len);
    return run;
}

std::string_view strip_zeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
}

// The kernel names disks "a".."z", "aa".., so a shorter run of letters comes first; numbers compare
// by value.
int compare_runs(std::string_view a, std::string_view b) {
    // disk_name_less only pairs runs of the same kind, so either both runs lose their leading
    // zeros or neither does.
    if (is_digit(a[0]) && is_digit(b[0])) {
        a = strip_zeros(a);
        b = strip_zeros(b);
    }
    // Length decides first: "z" comes before "aa", and, once zeros are stripped, "9" comes before
    // "10".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

std::optional<PartitionStyle> style_from_udev(const UdevProperties& udev) {
    auto type = udev.get("ID_PART_TABLE_TYPE");
    if (type == "gpt") return PartitionStyle::Gpt;
    if (type == "dos") return PartitionStyle::Mbr;
    return std::nullopt;
}

std::optional<PartitionStyle> partition_style_of(const SystemRoot& root, const BlockDeviceNode& node,
                                                 std::optional<uint64_t> size_bytes) {
    if (auto device = open_file_device(root.path("/dev/" + node.name))) {
        // The limit comes from the sysfs size when it is known, otherwise from the opened device's
        // size, otherwise it is unlimited.
        const uint64_t limit = size_bytes.value_or((*device)->size_bytes().value_or(UINT64_MAX));
        if (auto style = detect_partition_style(**device, limit)) return style;
    }
    // Unreadable without privileges or a medium: udev may have looked when it had both.
    return style_from_udev(read_udev_properties(root, node.major, node.minor));
}

std::vector<BlockDeviceNode> listed_disks(const SystemRoot& root) {
    std::vector<BlockDeviceNode> disks;
    for (const auto& name : root.list_dir("/sys/block")) {
        if (!is_physical_disk_name(name)) continue;
        if (name.starts_with("loop")) {
            auto backing = root.read_attribute("/sys/block/" + name + "/loop/backing_file");
            // An unattached loop node has no backing file or an empty one, so it is left out.
            if (!backing || backing->empty()) continue;
        }
        if (!root.exists("/dev/" + name)) continue;
        auto node = find_block_device(root, name);
        if (!node || node->is_partition) continue;
        disks.push_back(std::move(*node));
    }
    std::sort(disks.begin(), disks.end(),
              [](const BlockDeviceNode& a, const BlockDeviceNode& b) { return disk_name_less(a.name, b.name); });
    // The cut comes after sorting, so loop disks, which sort last, are the first to be dropped.
    if (disks.size() > kMaxPhysicalDisks) disks.resize(kMaxPhysicalDisks);
    return disks;
}

}  // namespace

bool is_physical_disk_name(std::string_view name) {
    if (name.starts_with("xvd")) return all_of(name.substr(3), is_lower);
    // A trailing digit fails the check, so "sda" is a disk and "sda1" is not.
    if (name.starts_with("sd") || name.starts_with("vd")) return all_of(name.substr(2), is_lower);
    if (name.starts_with("nvme")) return is_nvme_namespace(name.substr(4));
    if (name.starts_with("mmcblk")) return all_of(name.substr(6), is_digit);
    if (name.starts_with("loop")) return all_of(name.substr(4), is_digit);
    return false;
}

bool disk_name_less(std::string_view a, std::string_view b) {
    const std::string_view fa = family_of(a);
    const std::string_view fb = family_of(b);
    // Loop disks go last: a system with many snap images must not crowd its real disks out of the list.
    const bool la = fa == "loop", lb = fb == "loop";
    // When exactly one of the two is a loop disk, a sorts first only if b is the loop one.
    if (la != lb) return lb;
    if (fa != fb) return fa < fb;
    a.remove_prefix(fa.size());
    b.remove_prefix(fb.size());
    while (!a.empty() && !b.empty()) {
        // At the same position a run of digits sorts before a run of letters.
        if (is_digit(a[0]) != is_digit(b[0])) return is_digit(a[0]);
        const int c = compare_runs(next_run(a), next_run(b));
        if (c != 0) return c < 0;
    }
    // When one name runs out first, the shorter one sorts first: "nvme0" comes before "nvme0n1".
    return a.size() < b.size();
}

Result<std::vector<PhysicalDisk>, CoreError> enumerate_physical_disks(const SystemRoot& root) {
    std::vector<PhysicalDisk> out;
    for (const auto& node : listed_disks(root)) {
        const DiskFacts facts = read_disk_facts(root, node);
        PhysicalDisk disk;
        disk.id = "/dev/" + node.name;
        // The index is the disk's position in this sorted list, so it changes when an earlier disk
        // appears or goes away.
        disk.index = static_cast<uint32_t>(out.size());
        disk.size_bytes = facts.size_bytes;
        disk.media_kind = facts.media_kind;
        disk.model = facts.model;
        disk.bus_type = facts.bus_type;
        disk.removable = facts.removable;
        disk.partition_style = partition_style_of(root, node, facts.size_bytes);
        out.push_back(std::move(disk));
    }
    return out;
}

std::vector<std::string> list_physical_disk_ids(const SystemRoot& root) {
    std::vector<std::string> ids;
    for (const auto& node : listed_disks(root)) ids.push_back("/dev/" + node.name);
    return ids;
}

}  // namespace bcx
