/*
 * Reads what sysfs and udev records say about block devices and whole disks, without opening any
 * device. find_block_device turns a kernel name into a node with its major:minor pair and owning
 * disk, and list_block_devices applies it to every entry under /sys/class/block. read_disk_facts
 * gathers a disk's size, bus, medium, model and discard support, passing raw attributes to pure
 * rule functions such as bus_from_sysfs, storage_model and media_kind_from, which can be tested
 * alone. underlying_disks walks slave links down from mapped or RAID devices to whole disks,
 * bounded in depth and node count.
 */
#include "platform/block_devices.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "records/ascii_text.h"
#include "records/utf8.h"
#include "records/byte_reader.h"

namespace bcx {


namespace {

// dm over dm over md over partitions is already deep; anything deeper is a loop in a broken tree.
constexpr int kMaxStackDepth = 8;
// Caps the nodes visited in one underlying_disks walk, counting repeats reached through different
// slaves, so a wide or cyclic tree stops even while it stays within the depth limit.
constexpr size_t kMaxStackNodes = 256;

// Every string bus_from_sysfs can return is in this list, and the tests check each result against
// it through storage_bus_names.
constexpr std::array<std::string_view, 19> kBusNames = {
    "SCSI", "ATAPI", "ATA", "1394", "SSA", "Fibre Channel", "USB", "RAID", "iSCSI", "SAS",
    "SATA", "SD", "MMC", "Virtual", "VHD", "Storage Spaces", "NVMe", "SCM", "UFS",
};

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Keeps the name to a single entry directly under /sys/class/block: ".", ".." or anything
// containing a slash, such as "../block/sda", would reach other directories.
bool valid_kernel_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string class_path(std::string_view name) { return "/sys/class/block/" + std::string(name); }

std::string_view basename(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Path components of a sysfs device path, for matching "usb1", "ata3", "virtio0", ...
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view c = path.substr(0, slash);
        // Empty pieces from leading, doubled or trailing slashes are dropped, so "/a//b/" gives
        // "a" and "b".
        if (!c.empty()) out.push_back(c);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// A component made of `prefix` and then a digit ("ata3", "session1", "target0:0:0").
bool has_numbered(const std::vector<std::string_view>& parts, std::string_view prefix) {
    // The prefix must be followed by a digit, so "mmc" matches "mmc0" and "mmc0:aaaa" but not
    // "mmcblk0", whose next character is 'b'.
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view c) {
        return c.size() > prefix.size() && c.starts_with(prefix) && is_digit(c[prefix.size()]);
    });
}

// Unlike has_numbered, no digit is needed, which suits components such as "end_device-7:0" and
// "vbd-51712".
bool has_prefixed(const std::vector<std::string_view>& parts, std::string_view prefix) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view c) { return c.starts_with(prefix); });
}

// The number N of the first "ataN" component.
std::optional<unsigned> ata_port_number(std::string_view device_path) {
    for (std::string_view c : components(device_path)) {
        if (c.size() <= 3 || !c.starts_with("ata")) continue;
        unsigned n = 0;
        // The rest of the component must parse fully: "ata3" gives 3, while "ata_link" and "ata3x"
        // are skipped and the search goes on.
        auto [end, ec] = std::from_chars(c.data() + 3, c.data() + c.size(), n);
        if (ec == std::errc{} && end == c.data() + c.size()) return n;
    }
    return std::nullopt;
}

// The view points into the optional's own string, so that optional must outlive it; temporaries
// passed in one call expression do, and storage_model copies what it keeps.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// Vendor fields that name no vendor: libata's placeholder and numeric PCI ids (virtio's "0x1af4").
std::optional<std::string> meaningful_vendor(std::optional<std::string> vendor) {
    if (!vendor) return std::nullopt;
    std::string_view v = trim(*vendor);
    // Compared after trimming, so "ATA     " is also dropped.
    if (v == "ATA") return std::nullopt;
    // "0x" alone has no digits after it and is kept as a vendor.
    if (v.size() > 2 && (v.starts_with("0x") || v.starts_with("0X")) &&
        std::all_of(v.begin() + 2, v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    return std::string(v);
}

std::optional<std::string> udev_text(const UdevProperties& props, std::string_view key) {
    // The escaped form is preferred when udev recorded one, and the plain key is read only when it
    // is absent.
    if (auto enc = props.get(std::string(key) + "_ENC")) return decode_udev_escapes(*enc);
    if (auto plain = props.get(key)) {
        // The plain form has blanks replaced by underscores.
        std::string s = *plain;
        // Every underscore becomes a blank, e.g. "WDC_WD40EFRX" becomes "WDC WD40EFRX".
        std::replace(s.begin(), s.end(), '_', ' ');
        return s;
    }
    return std::nullopt;
}

// The loop disk's backing file comes first. Otherwise sysfs vendor and model are used, or for
// mmcblk disks the card name with no vendor. udev's ID_VENDOR and ID_MODEL are used only when
// sysfs yields no text at all.
std::optional<std::string> model_for(const SystemRoot& root, const BlockDeviceNode& disk, const UdevProperties& udev) {
    const std::string base = class_path(disk.name);
    if (disk.name.starts_with("loop")) {
        // A loop disk has no hardware to name; its backing file is what the user recognises.
        auto backing = root.read_attribute(base + "/loop/backing_file");
        // A loop device with no backing file, or an empty one, has no model, and udev is not
        // asked.
        if (backing && !backing->empty()) return utf8_lossy(*backing);
        return std::nullopt;
    }
    std::optional<std::string> vendor;
    std::optional<std::string> product;
    if (disk.name.starts_with("mmcblk")) {
        product = root.read_attribute(base + "/device/name");
    } else {
        vendor = meaningful_vendor(root.read_attribute(base + "/device/vendor"));
        product = root.read_attribute(base + "/device/model");
    }
    // storage_model returns nothing only when both parts are empty after trimming, so only then
    // does udev get a say.
    if (auto model = storage_model(opt_view(vendor), opt_view(product))) return model;
    return storage_model(opt_view(meaningful_vendor(udev_text(udev, "ID_VENDOR"))), opt_view(udev_text(udev, "ID_MODEL")));
}

void collect_disks(const SystemRoot& root, const BlockDeviceNode& node, int depth, std::vector<std::string>& out,
                   size_t& visited) {
    // The shared counter is bumped before anything else, so partitions and leaf disks count
    // against the cap too.
    if (++visited > kMaxStackNodes) return;
    if (node.is_partition) {
        // A partition contributes its whole disk rather than itself, e.g. sdb1 gives "sdb".
        out.push_back(node.disk_name);
        return;
    }
    auto slaves = root.list_dir(class_path(node.name) + "/slaves");
    // A node with no slaves is itself a whole disk, such as sda or loop0.
    if (slaves.empty()) {
        out.push_back(node.name);
        return;
    }
    // At the depth limit a node that still has slaves is dropped without naming any disk; dm-1
    // listing itself as its own slave recurses down to depth 8 and yields nothing.
    if (depth >= kMaxStackDepth) return;
    for (const auto& s : slaves)
        if (auto child = find_block_device(root, s)) collect_disks(root, *child, depth + 1, out, visited);
}

}  // namespace

std::optional<BlockDeviceNode> find_block_device(const SystemRoot& root, std::string_view name) {
    if (!valid_kernel_name(name)) return std::nullopt;
    const std::string base = class_path(name);
    auto dev = root.read_attribute(base + "/dev");
    if (!dev) return std::nullopt;
    size_t colon = dev->find(':');
    if (colon == std::string::npos) return std::nullopt;
    BlockDeviceNode node;
    node.name = std::string(name);
    auto [e1, ec1] = std::from_chars(dev->data(), dev->data() + colon, node.major);
    auto [e2, ec2] = std::from_chars(dev->data() + colon + 1, dev->data() + dev->size(), node.minor);
    // Both numbers must fill their whole spans: "8:1x" fails on the trailing 'x', and "8" has
    // already failed for lack of a colon.
    if (ec1 != std::errc{} || ec2 != std::errc{} || e1 != dev->data() + colon || e2 != dev->data() + dev->size())
        return std::nullopt;
    node.disk_name = node.name;
    // Only partitions have a "partition" attribute; dm, md and loop devices keep their own name as
    // disk_name.
    if (root.exists(base + "/partition")) {
        // A partition's directory sits inside its disk's: .../block/sda/sda1.
        auto resolved = root.canonical(base);
        if (!resolved) return std::nullopt;
        std::string_view p = *resolved;
        // "/sys/devices/.../block/sda/sda1" loses "/sda1", and basename of the rest gives "sda".
        p = p.substr(0, p.rfind('/'));
        std::string_view parent = basename(p);
        if (!valid_kernel_name(parent)) return std::nullopt;
        node.is_partition = true;
        node.disk_name = std::string(parent);
    }
    return node;
}

// Names that fail find_block_device are skipped without error, and the result keeps the order
// list_dir returns.
std::vector<BlockDeviceNode> list_block_devices(const SystemRoot& root) {
    std::vector<BlockDeviceNode> nodes;
    for (const auto& name : root.list_dir("/sys/class/block"))
        if (auto node = find_block_device(root, name)) nodes.push_back(std::move(*node));
    return nodes;
}

DiskFacts read_disk_facts(const SystemRoot& root, const BlockDeviceNode& disk) {
    const std::string base = class_path(disk.name);
    DiskFacts facts;
    facts.name = disk.name;
    // A size of 0 sectors, e.g. an empty card reader, leaves size_bytes absent rather than zero.
    if (auto sectors = root.read_number(base + "/size"); sectors && *sectors > 0)
        facts.size_bytes = saturating_mul(*sectors, 512);  // sysfs counts 512-byte units on every disk
    facts.removable = root.read_attribute(base + "/removable") == "1";

    const UdevProperties udev = read_udev_properties(root, disk.major, disk.minor);
    // If the canonical path cannot be resolved, the empty path gives no components, so the bus is
    // judged from the kernel name and udev alone.
    const std::string device_path = root.canonical(base).value_or("");
    bool sata = false;
    // The N of the first "ataN" component selects ata_link linkN; a sata_spd containing "Gbps"
    // marks the link as SATA, and anything else or no file leaves it ATA.
    if (auto port = ata_port_number(device_path)) {
        auto speed = root.read_attribute("/sys/class/ata_link/link" + std::to_string(*port) + "/sata_spd");
        sata = speed && speed->find("Gbps") != std::string::npos;
    }
    auto mmc_type = root.read_attribute(base + "/device/type");
    auto udev_bus = udev.get("ID_BUS");
    facts.bus_type = bus_from_sysfs(device_path, disk.name, opt_view(mmc_type), opt_view(udev_bus), sata);

    std::optional<StorageMediaKind> from_vpd;
    // The VPD page is read only up to 4096 bytes; a missing file leaves the page with no say in
    // the medium.
    if (auto page = root.read_file(base + "/device/vpd_pgb1", 4096)) {
        from_vpd = media_kind_from_vpd_b1(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(page->data()), page->size()));
    }
    auto rotational = root.read_attribute(base + "/queue/rotational");
    facts.media_kind = media_kind_from(from_vpd, opt_view(facts.bus_type), opt_view(rotational));

    facts.model = model_for(root, disk, udev);
    // discard stays absent when the attribute cannot be read, and is false when it reads 0.
    if (auto discard = root.read_number(base + "/queue/discard_max_bytes")) facts.discard = *discard > 0;
    return facts;
}

// Several slaves often share one disk, e.g. two partitions of sdd under one mapping, so results
// are sorted and repeated names removed.
std::vector<std::string> underlying_disks(const SystemRoot& root, const BlockDeviceNode& device) {
    std::vector<std::string> out;
    size_t visited = 0;
    collect_disks(root, device, 0, out, visited);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::span<const std::string_view> storage_bus_names() { return kBusNames; }

// The order of the checks decides ties: the kernel name and path components come first, and udev's
// ID_BUS is consulted only when no path rule matches.
std::optional<std::string> bus_from_sysfs(std::string_view device_path, std::string_view disk_name,
                                          std::optional<std::string_view> mmc_type,
                                          std::optional<std::string_view> udev_bus, bool sata_link) {
    const auto parts = components(device_path);
    if (disk_name.starts_with("nvme") || has_prefixed(parts, "nvme")) return "NVMe";
    // Any mmc_type other than "MMC", including none, counts as SD.
    if (disk_name.starts_with("mmcblk") || has_numbered(parts, "mmc")) return mmc_type == "MMC" ? "MMC" : "SD";
    if (disk_name.starts_with("loop")) return "Virtual";
    // A USB bridge may carry an ATA or NVMe disk; the user plugged in USB.
    if (has_numbered(parts, "usb")) return "USB";
    // Tested before "ata" and "target", so an sda under virtio0/host0/target0:0:0 is Virtual, not
    // SCSI.
    if (disk_name.starts_with("vd") || disk_name.starts_with("xvd") || has_numbered(parts, "virtio") ||
        has_prefixed(parts, "vbd-"))
        return "Virtual";
    if (has_numbered(parts, "ata")) return sata_link ? "SATA" : "ATA";
    if (has_prefixed(parts, "end_device-")) return "SAS";
    if (has_prefixed(parts, "rport-")) return "Fibre Channel";
    if (has_numbered(parts, "session")) return "iSCSI";
    if (has_numbered(parts, "fw")) return "1394";
    // Last among the path rules because SAS, Fibre Channel, iSCSI and 1394 paths all contain a
    // targetN component too.
    if (has_numbered(parts, "target")) return "SCSI";
    // udev's values are lowercase and matched exactly, so "bluetooth" or an empty value give no
    // bus.
    if (!udev_bus) return std::nullopt;
    if (*udev_bus == "ata") return "ATA";
    if (*udev_bus == "usb") return "USB";
    if (*udev_bus == "scsi") return "SCSI";
    if (*udev_bus == "nvme") return "NVMe";
    if (*udev_bus == "ieee1394") return "1394";
    return std::nullopt;
}

std::optional<std::string> storage_model(std::optional<std::string_view> vendor,
                                         std::optional<std::string_view> product) {
    // Invalid UTF-8 is replaced before trimming, and the trimmed views are copied into owned
    // strings.
    const std::string v(trim(utf8_lossy(vendor.value_or(""))));
    const std::string p(trim(utf8_lossy(product.value_or(""))));
    if (v.empty() && p.empty()) return std::nullopt;
    if (v.empty()) return p;
    if (p.empty()) return v;
    // Containment ignores ASCII case, so vendor "samsung" with product "SAMSUNG MZVLB512HAJQ"
    // yields the product alone.
    if (ascii_lower(p).find(ascii_lower(v)) != std::string::npos) return p;
    return v + " " + p;
}

std::optional<StorageMediaKind> media_kind_from_vpd_b1(std::span<const uint8_t> page) {
    ByteReader r(page);
    auto code = r.u8(1);  // page code
    auto rate = r.be16(4);  // medium rotation rate
    // The code is read from byte 1 and the rate from bytes 4 and 5 as a big-endian value; a page
    // too short for either byte decides nothing.
    if (!code || *code != 0xB1 || !rate) return std::nullopt;
    if (*rate == 1) return StorageMediaKind::Ssd;
    // Rates between 2 and 0x0400, and 0 and 0xFFFF, fall through to no decision.
    if (*rate >= 0x0401 && *rate <= 0xFFFE) return StorageMediaKind::Hdd;
    return std::nullopt;
}

StorageMediaKind media_kind_from(std::optional<StorageMediaKind> from_vpd, std::optional<std::string_view> bus,
                                 std::optional<std::string_view> rotational) {
    // The drive's own VPD answer outranks everything, even a Virtual bus or a rotational flag that
    // disagrees.
    if (from_vpd) return *from_vpd;
    if (bus == "NVMe") return StorageMediaKind::Ssd;
    if (rotational == "0") return StorageMediaKind::Ssd;
    // An absent bus compares unequal to "Virtual", so no bus with rotational "1" gives Hdd; an
    // absent rotational or one like "2" gives Unknown.
    if (rotational == "1" && bus != "Virtual") return StorageMediaKind::Hdd;
    return StorageMediaKind::Unknown;
}

}  // namespace bcx
