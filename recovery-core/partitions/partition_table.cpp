#include "partitions/partition_table.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "partitions/boot_sector_probe.h"
#include "partitions/boot_sector_sweep.h"
#include "partitions/foreign_signatures.h"
#include "records/byte_reader.h"
#include "records/field_reader.h"

namespace bcx {

namespace {

constexpr size_t kSectorBytes = 512;
constexpr uint64_t kMaxLba = uint64_t{1} << 55;
constexpr uint32_t kMaxGptEntries = 512;
constexpr uint32_t kMinGptEntrySize = 128;
constexpr uint32_t kMaxGptEntrySize = 4096;
constexpr uint64_t kMaxGptArrayBytes = 1048576;
constexpr size_t kMbrTableOffset = 446;
constexpr size_t kMbrEntryBytes = 16;

using Sector = std::array<uint8_t, kSectorBytes>;

bool read_sector(const ByteDevice& device, uint64_t limit, uint64_t offset, Sector& out) {
    uint64_t end = 0;
    if (!checked_add(offset, kSectorBytes, end) || end > limit) return false;
    return device.read_exact(offset, out).ok();
}

bool has_boot_signature(const Sector& s) { return s[510] == 0x55 && s[511] == 0xAA; }

bool is_extended_type(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// ---- GPT ----

struct GptArray {
    std::vector<uint8_t> bytes;
    uint32_t count = 0;
    uint32_t entry_size = 0;
};

std::optional<GptArray> read_gpt_array(const ByteDevice& device, uint64_t limit, uint64_t header_offset,
                                       uint32_t sector_size) {
    Sector header{};
    if (!read_sector(device, limit, header_offset, header)) return std::nullopt;
    const ByteReader r(std::span<const uint8_t>(header), header_offset);
    if (!r.matches(0, "EFI PART")) return std::nullopt;
    FieldReader f(r);
    const uint64_t entry_lba = f.le64(72, "PartitionEntryLBA");
    const uint32_t count = f.le32(80, "NumberOfPartitionEntries");
    const uint32_t entry_size = f.le32(84, "SizeOfPartitionEntry");
    if (!f.ok()) return std::nullopt;
    if (entry_lba == 0 || entry_lba >= kMaxLba) return std::nullopt;
    if (count < 1 || count > kMaxGptEntries) return std::nullopt;
    if (entry_size < kMinGptEntrySize || entry_size > kMaxGptEntrySize) return std::nullopt;
    const uint64_t array_bytes = uint64_t{count} * entry_size;  // both bounded above: no overflow
    if (array_bytes > kMaxGptArrayBytes) return std::nullopt;
    uint64_t array_offset = 0;
    uint64_t array_end = 0;
    if (!checked_mul(entry_lba, sector_size, array_offset) || !checked_add(array_offset, array_bytes, array_end) ||
        array_end > limit)
        return std::nullopt;

    GptArray array;
    array.bytes.resize(array_bytes);
    if (!device.read_exact(array_offset, array.bytes)) return std::nullopt;
    array.count = count;
    array.entry_size = entry_size;
    return array;
}

bool is_zero(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::string guid_text(std::span<const uint8_t> g) {
    // Data1, Data2 and Data3 are little-endian; the last eight bytes are in order.
    static constexpr std::array<int, 16> kOrder = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < kOrder.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        const uint8_t b = g[kOrder[i]];
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

struct KindByGuid {
    std::string_view guid;
    PartitionKind kind;
};

constexpr std::array<KindByGuid, 12> kGptKinds = {{
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", PartitionKind::EfiSystem},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", PartitionKind::MicrosoftReserved},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", PartitionKind::WindowsRecovery},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", PartitionKind::LdmMetadata},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", PartitionKind::LdmData},
    {"E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D", PartitionKind::StorageSpaces},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", PartitionKind::LinuxSwap},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", PartitionKind::LinuxLvm},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", PartitionKind::LinuxRaid},
    {"21686148-6449-6E6F-744E-656564454649", PartitionKind::BiosBoot},
    {"48465300-0000-11AA-AA11-00306543ECAC", PartitionKind::AppleHfs},
    {"7C3457EF-0000-11AA-AA11-00306543ECAC", PartitionKind::AppleApfs},
}};

// An LDM partition makes a disk dynamic; only Data1 to Data3 are compared, as the system does.
bool is_ldm_type(std::span<const uint8_t> type_guid) {
    const std::string text = guid_text(type_guid).substr(0, 18);
    return text == "5808C8AA-7E8F-42E0" || text == "AF9B60A0-1431-4F62";
}

std::optional<GptArray> find_gpt_array(const ByteDevice& device, uint64_t limit, uint32_t sector_size) {
    if (auto primary = read_gpt_array(device, limit, sector_size, sector_size)) return primary;
    if (limit / sector_size < 3) return std::nullopt;
    return read_gpt_array(device, limit, (limit / sector_size) * sector_size - sector_size, sector_size);
}

// ---- MBR ----

struct MbrRecord {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint8_t type = 0;
};

struct MbrSlot {
    uint8_t type = 0;
    uint32_t start_lba = 0;
    uint32_t sectors = 0;
};

MbrSlot mbr_slot(const Sector& sector, size_t index) {
    // The four slots lie inside the sector; a slot that did not would read as empty.
    FieldReader f{ByteReader(std::span<const uint8_t>(sector))};
    const size_t at = kMbrTableOffset + index * kMbrEntryBytes;
    MbrSlot slot{f.u8(at + 4, "partition type"), f.le32(at + 8, "first sector"), f.le32(at + 12, "sector count")};
    if (!f.ok()) return {};
    return slot;
}

// The logical partitions of one extended partition. The chain is bounded in length and ends at the
// first record seen before, so a looping chain neither hangs nor repeats partitions.
void walk_extended_chain(const ByteDevice& device, uint64_t limit, uint32_t sector_size, uint64_t extended_start,
                         std::vector<MbrRecord>& out) {
    std::vector<uint64_t> visited;
    uint64_t ebr = extended_start;
    for (size_t step = 0; step < kMaxExtendedBootRecords; ++step) {
        if (std::find(visited.begin(), visited.end(), ebr) != visited.end()) return;
        visited.push_back(ebr);
        Sector record{};
        // ebr < 2^33 and sector_size <= 4096: the byte offset cannot overflow.
        if (!read_sector(device, limit, ebr * sector_size, record) || !has_boot_signature(record)) return;
        const MbrSlot logical = mbr_slot(record, 0);
        if (logical.type != 0 && !is_extended_type(logical.type) && logical.sectors != 0)
            out.push_back({(ebr + logical.start_lba) * sector_size, uint64_t{logical.sectors} * sector_size,
                           logical.type});
        const MbrSlot next = mbr_slot(record, 1);
        if (next.start_lba == 0 || next.type == 0) return;
        ebr = extended_start + next.start_lba;
    }
}

// Every partition the MBR describes, primaries in slot order with each extended chain in the place
// of its slot; nothing when sector 0 cannot be read or has no boot signature.
std::optional<std::vector<MbrRecord>> read_mbr_records(const ByteDevice& device, uint64_t limit,
                                                       uint32_t sector_size) {
    Sector mbr{};
    if (!read_sector(device, limit, 0, mbr) || !has_boot_signature(mbr)) return std::nullopt;
    std::vector<MbrRecord> records;
    // A file system's own boot sector also ends in 55 AA, and its boot code fills the slots with
    // noise that would read as partitions: such a sector is a volume, not a partition table.
    if (detect_boot_sector_fs(mbr)) return records;
    for (size_t i = 0; i < 4; ++i) {
        const MbrSlot slot = mbr_slot(mbr, i);
        if (slot.type == 0 || slot.start_lba == 0 || slot.sectors == 0 || slot.type == 0xEE) continue;
        if (is_extended_type(slot.type))
            walk_extended_chain(device, limit, sector_size, slot.start_lba, records);
        else
            records.push_back({uint64_t{slot.start_lba} * sector_size, uint64_t{slot.sectors} * sector_size,
                               slot.type});
    }
    return records;
}

// What a slot's start holds, as the unit choice counts it. A superblock copy is no volume's start
// here: under a slot of the wrong unit it lies inside a volume that began before it.
struct SlotStart {
    std::optional<BootSectorProbe> fs;
    bool foreign = false;  // a format the program knows by its signature but does not scan
};

using SlotStarts = std::map<uint64_t, SlotStart>;

void probe_slot_starts(const ByteDevice& device, uint64_t limit, const std::vector<MbrRecord>& records,
                       SlotStarts& starts) {
    for (const MbrRecord& r : records) {
        if (starts.contains(r.offset)) continue;
        SlotStart& s = starts[r.offset];
        s.fs = probe_boot_sector(device, limit, r.offset, ProbePlace::LostVolumeSearch);
        s.foreign = !s.fs && starts_foreign_format(device, limit, r.offset);
    }
}

// NTFS counts its sectors without the copy of its boot sector in the sector after them, which some
// formatters place past the partition's last sector.
constexpr uint64_t kNtfsBootCopyBytes = 4096;

bool fits_slot(const BootSectorProbe& probe, uint64_t slot_bytes) {
    if (!probe.size) return true;
    const uint64_t allowed = probe.fs_name == "NTFS" ? saturating_add(slot_bytes, kNtfsBootCopyBytes) : slot_bytes;
    return *probe.size <= allowed;
}

bool contains(const std::vector<uint64_t>& offsets, uint64_t offset) {
    return std::find(offsets.begin(), offsets.end(), offset) != offsets.end();
}

// The volumes one reading of the MBR would list: those at its slots' starts (a file system that runs
// past its slot is listed, ending at the slot's end) and those at the other reading's slot starts
// that its own sweep reaches.
struct UnitReading {
    std::vector<uint64_t> listed;    // the starts of every volume it lists
    std::vector<uint64_t> at_slots;  // the starts of the known file systems at its own slots
    size_t explained = 0;            // its slots whose start holds a volume, known or foreign
    size_t cut = 0;                  // its slots whose file system runs past them
};

UnitReading read_in_unit(const std::vector<MbrRecord>& records, const std::vector<MbrRecord>& other,
                         const SlotStarts& starts) {
    UnitReading reading;
    for (const MbrRecord& r : records) {
        const SlotStart& s = starts.at(r.offset);
        if (!s.fs && !s.foreign) continue;
        ++reading.explained;
        if (!contains(reading.listed, r.offset)) reading.listed.push_back(r.offset);
        if (!s.fs) continue;
        reading.at_slots.push_back(r.offset);
        if (!fits_slot(*s.fs, r.length)) ++reading.cut;
    }
    for (const MbrRecord& o : other)
        if (starts.at(o.offset).fs && swept_at(records, o.offset) && !contains(reading.listed, o.offset))
            reading.listed.push_back(o.offset);
    return reading;
}

bool all_in(const std::vector<uint64_t>& offsets, const std::vector<uint64_t>& in) {
    return std::all_of(offsets.begin(), offsets.end(), [&](uint64_t offset) { return contains(in, offset); });
}

// Whether the 4096-byte reading is the table's own: it loses no file system that the 512 reading
// puts at a slot, and lists more volumes. Where both list as many, 512 loses nothing: 4096 is taken
// only when more of them start at its slots, none more of them cut by a slot, and each that the 512
// reading puts at a slot still at one.
bool reads_better_in_4096(const UnitReading& small, const UnitReading& large) {
    if (!all_in(small.at_slots, large.listed)) return false;
    if (large.listed.size() != small.listed.size()) return large.listed.size() > small.listed.size();
    return large.explained > small.explained && large.cut <= small.cut && all_in(small.at_slots, large.at_slots);
}

// The unit the MBR and its extended chains count in. A device that reports its sector size is
// believed. An image file of a disk whose bridge presents 4 KiB sectors (or a device that says 512)
// holds a table counted in 4096-byte units that reads as plausible but wrong slots in 512-byte
// units. Each reading is judged by the volumes it would list, then by how many of them start at its
// slots; 512 wins a tie.
uint32_t mbr_sector_size(const ByteDevice& device, uint64_t limit) {
    const uint32_t reported = table_sector_size(device);
    if (reported != 512) return reported;
    const auto in_512 = read_mbr_records(device, limit, 512);
    const auto in_4096 = read_mbr_records(device, limit, 4096);
    if (!in_512 || !in_4096) return 512;
    SlotStarts starts;
    probe_slot_starts(device, limit, *in_512, starts);
    probe_slot_starts(device, limit, *in_4096, starts);
    const UnitReading small = read_in_unit(*in_512, *in_4096, starts);
    const UnitReading large = read_in_unit(*in_4096, *in_512, starts);
    return reads_better_in_4096(small, large) ? 4096 : 512;
}

std::optional<std::string> fs_name_from_mbr_type(uint8_t type) {
    switch (type) {
        case 0x01: return "FAT12";
        case 0x04: case 0x06: case 0x0E: return "FAT16";
        case 0x07: return "NTFS";
        case 0x0B: case 0x0C: return "FAT32";
        case 0x83: return "ext4";
        default: return std::nullopt;
    }
}

std::optional<PartitionKind> kind_from_mbr_type(uint8_t type) {
    switch (type) {
        case 0x27: return PartitionKind::WindowsRecovery;
        case 0x42: return PartitionKind::LdmData;
        case 0x82: return PartitionKind::LinuxSwap;
        case 0x8E: return PartitionKind::LinuxLvm;
        case 0xAF: return PartitionKind::AppleHfs;
        case 0xEF: return PartitionKind::EfiSystem;
        case 0xFD: return PartitionKind::LinuxRaid;
        default: return std::nullopt;
    }
}

std::optional<std::vector<PartitionEntry>> find_gpt(const ByteDevice& device, uint64_t limit, uint32_t sector_size) {
    if (auto primary = parse_gpt(device, limit, sector_size, PartitionSource::Gpt, sector_size)) return primary;
    if (limit / sector_size < 3) return std::nullopt;
    return parse_gpt(device, limit, (limit / sector_size) * sector_size - sector_size, PartitionSource::GptBackup,
                     sector_size);
}

}  // namespace

uint32_t table_sector_size(const ByteDevice& device) {
    const uint32_t s = device.logical_sector_size();
    return (s >= 512 && s <= 4096 && (s & (s - 1)) == 0) ? s : 512;
}

std::optional<PartitionKind> gpt_type_to_partition_kind(std::span<const uint8_t> type_guid) {
    if (type_guid.size() != 16) return std::nullopt;
    const std::string text = guid_text(type_guid);
    for (const auto& k : kGptKinds)
        if (k.guid == text) return k.kind;
    return std::nullopt;
}

std::optional<std::vector<PartitionEntry>> parse_gpt(const ByteDevice& device, uint64_t limit,
                                                     uint64_t header_offset, PartitionSource source,
                                                     uint32_t sector_size) {
    if (sector_size == 0) return std::nullopt;
    auto array = read_gpt_array(device, limit, header_offset, sector_size);
    if (!array) return std::nullopt;
    std::vector<PartitionEntry> entries;
    const ByteReader table(array->bytes);
    for (uint32_t i = 0; i < array->count; ++i) {
        FieldReader f(table);
        const ByteReader e = f.sub(size_t{i} * array->entry_size, array->entry_size, "partition entry");
        FieldReader fields(e);
        const auto type_guid = fields.bytes(0, 16, "PartitionTypeGUID");
        const uint64_t first = fields.le64(32, "StartingLBA");
        const uint64_t last = fields.le64(40, "EndingLBA");  // inclusive
        if (!f.ok()) break;
        if (!fields.ok() || is_zero(type_guid)) continue;
        // last - first + 1 below 2^55, written so that it cannot wrap
        if (last < first || first > kMaxLba - 1 || last - first >= kMaxLba - 1) continue;
        uint64_t offset = 0;
        if (!checked_mul(first, sector_size, offset) || offset >= limit) continue;
        const uint64_t length = std::min(limit - offset, saturating_mul(last - first + 1, sector_size));
        const auto probe = probe_boot_sector(device, limit, offset);
        entries.push_back(PartitionEntry{probe ? std::optional<std::string>(probe->fs_name) : std::nullopt, offset,
                                         length, source, gpt_type_to_partition_kind(type_guid)});
    }
    return entries;
}

void push_mbr_partition(const ByteDevice& device, uint64_t limit, uint64_t offset, uint64_t length, uint8_t type,
                        std::vector<PartitionEntry>& out) {
    if (offset >= limit || length == 0 || offset == 0) return;
    // A format the program knows it cannot scan is not the file system its type byte names, which
    // installers set to 0x83 whatever the slot holds.
    std::optional<std::string> fs_type;
    if (auto probe = probe_boot_sector(device, limit, offset))
        fs_type = probe->fs_name;
    else if (!starts_foreign_format(device, limit, offset))
        fs_type = fs_name_from_mbr_type(type);
    out.push_back(PartitionEntry{std::move(fs_type), offset, std::min(limit - offset, length), PartitionSource::Mbr,
                                 kind_from_mbr_type(type)});
}

std::vector<PartitionEntry> read_partition_table(const ByteDevice& device, uint64_t limit) {
    if (limit < kSectorBytes) return {};
    const uint32_t sector_size = table_sector_size(device);
    if (auto gpt = find_gpt(device, limit, sector_size)) return std::move(*gpt);
    if (sector_size == 512) {
        if (auto gpt = find_gpt(device, limit, 4096)) return std::move(*gpt);
    }
    std::vector<PartitionEntry> entries;
    if (auto records = read_mbr_records(device, limit, mbr_sector_size(device, limit)))
        for (const auto& rec : *records) push_mbr_partition(device, limit, rec.offset, rec.length, rec.type, entries);
    return entries;
}

std::optional<PartitionStyle> detect_partition_style(const ByteDevice& device, uint64_t limit) {
    const uint32_t sector_size = table_sector_size(device);
    auto gpt = find_gpt_array(device, limit, sector_size);
    if (!gpt && sector_size == 512) gpt = find_gpt_array(device, limit, 4096);
    if (gpt) {
        const ByteReader table(gpt->bytes);
        for (uint32_t i = 0; i < gpt->count; ++i) {
            auto type_guid = table.bytes(size_t{i} * gpt->entry_size, 16);
            if (type_guid && is_ldm_type(type_guid.value())) return PartitionStyle::DynamicGpt;
        }
        return PartitionStyle::Gpt;
    }
    Sector mbr{};
    if (!read_sector(device, limit, 0, mbr)) return std::nullopt;
    if (!has_boot_signature(mbr)) return PartitionStyle::Raw;
    const auto records = read_mbr_records(device, limit, mbr_sector_size(device, limit));
    if (records && std::any_of(records->begin(), records->end(), [](const MbrRecord& r) { return r.type == 0x42; }))
        return PartitionStyle::DynamicMbr;
    return PartitionStyle::Mbr;
}

}  // namespace bcx
