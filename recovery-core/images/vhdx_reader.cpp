/*
 * Opens a VHDX image as a readable virtual disk. open() takes the current header of two by
 * sequence number and refuses an image with a pending log. It then takes the first valid of two
 * region tables, reads the metadata table and the items it needs, and checks sizes before loading
 * the block allocation table; for a child disk it has the ImageOpener find the parent. read_exact
 * splits a request at block boundaries, and read_block_piece settles each piece by its BAT state:
 * from the file, as zeros, from the parent, or sector by sector through the chunk's sector bitmap.
 * All reader fields are set at the end of open; the read methods are const and change nothing.
 */
#include "images/vhdx_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "images/image_internal.h"
#include "records/field_reader.h"

namespace bcx {

namespace {

using image_detail::damaged;
using image_detail::damaged_read;
using image_detail::fits_in_file;

// Each structure has two fixed copies: the headers at 64 and 128 KiB, and the region tables at 192
// and 256 KiB.
constexpr uint64_t kHeaderOffsets[2] = {64 * 1024, 128 * 1024};
constexpr size_t kHeaderBytes = 4096;
constexpr uint64_t kRegionTableOffsets[2] = {192 * 1024, 256 * 1024};
constexpr size_t kRegionTableBytes = 64 * 1024;
constexpr size_t kMetadataTableBytes = 64 * 1024;
// 16 + 2047 × 32 = 65520 bytes, so this many region entries still fit in the 64 KiB region table.
constexpr uint32_t kMaxTableEntries = 2047;
constexpr uint32_t kMinBlockBytes = 1u << 20;
constexpr uint32_t kMaxBlockBytes = 256u << 20;
constexpr uint64_t kMaxVirtualDiskBytes = 64ull << 40;
// 2^23 bits: one 1 MiB bitmap block, 8 bits per byte, one bit per sector.
constexpr uint64_t kSectorBitmapBits = 1ull << 23;  // sectors described by one 1 MiB bitmap block
// A parent locator larger than this is refused before any of it is read.
constexpr uint32_t kMaxLocatorBytes = 1u << 20;

// States are the low 3 bits of a BAT entry. Value 6 means "fully present" in a data entry and
// "bitmap present" in a bitmap entry; the entry's position in the table tells which.
enum : uint64_t {
    kPayloadNotPresent = 0,
    kPayloadUndefined = 1,
    kPayloadZero = 2,
    kPayloadUnmapped = 3,
    kPayloadFullyPresent = 6,
    kPayloadPartiallyPresent = 7,
    kSectorBitmapPresent = 6,
};

const Guid kBatRegion = guid_constant("2DC27766-F623-4200-9D64-115E9BFD4A08");
const Guid kMetadataRegion = guid_constant("8B7CA206-4790-4B9A-B8FE-575F050F886E");
const Guid kFileParameters = guid_constant("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
const Guid kVirtualDiskSize = guid_constant("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
const Guid kVirtualDiskId = guid_constant("BECA12AB-B2E6-4523-93EF-C309E000C746");
const Guid kLogicalSectorSize = guid_constant("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
const Guid kPhysicalSectorSize = guid_constant("CDA348C7-445D-4471-9CC9-E9885251C556");
const Guid kParentLocator = guid_constant("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C");
const Guid kVhdxParentLocatorType = guid_constant("B04AEFB7-D19E-4A81-B789-25B8E9445913");

// Errors found while opening use vhdx_damaged; those found while reading blocks use
// vhdx_damaged_read.
CoreError vhdx_damaged(const std::string& path, const std::string& detail) { return damaged("VHDX", path, detail); }
CoreError vhdx_damaged_read(const std::string& path, const std::string& detail) {
    return damaged_read("VHDX", path, detail);
}

// Used where the image marks a structure as required and this reader does not know it, as opposed
// to damage.
CoreError unknown_feature(const std::string& path, const std::string& what) {
    return CoreError::message(
        fmt::format("The VHDX image \"{}\" needs a feature this program cannot read ({})", path, what));
}

// A failed field is recorded in `f`, so callers check f.ok() after a run of reads instead of after
// each one.
Guid read_guid(FieldReader& f, size_t off, std::string_view field) {
    Guid g{};
    const auto bytes = f.bytes(off, g.size(), field);
    std::copy(bytes.begin(), bytes.end(), g.begin());
    return g;
}

struct MetadataItem {
    uint32_t offset = 0;  // relative to the metadata region
    uint32_t length = 0;
};

// The first `length` bytes of a fixed-size item (any excess is reserved), or a whole variable one
// when `length` is 0.
Result<std::vector<uint8_t>, CoreError> read_item(const ByteDevice& file, uint64_t region_offset, MetadataItem item,
                                                  uint32_t length, const std::string& path, std::string_view name) {
    if (item.length < length) return err(vhdx_damaged(path, fmt::format("its {} metadata item is too short", name)));
    std::vector<uint8_t> bytes(length != 0 ? length : item.length);
    BCX_TRY_VOID(file.read_exact(region_offset + item.offset, bytes));
    return bytes;
}

// The locator is a 20-byte header (type GUID at 0, entry count at 18) followed by 12-byte entries.
// Each entry gives a key offset and value offset relative to the locator's start, with UTF-16
// lengths in bytes.
Result<std::map<std::string, std::string>, CoreError> parse_parent_locator(ByteReader r, const std::string& path) {
    FieldReader header(r);
    const Guid type = read_guid(header, 0, "locator type");
    // A locator too short for its type reads as the all-zero type, which is refused as unknown.
    if (type != kVhdxParentLocatorType) return err(unknown_feature(path, "parent locator type " + guid_to_string(type)));
    const uint16_t count = header.le16(18, "key-value count");
    // Computed in 64 bits. For example, a count of 3 needs 20 + 36 = 56 bytes.
    if (!header.ok() || 20 + uint64_t{count} * 12 > r.size())
        return err(vhdx_damaged(path, "its parent locator lists more entries than it holds"));
    std::map<std::string, std::string> out;
    for (uint16_t i = 0; i < count; ++i) {
        const size_t at = 20 + size_t{i} * 12;
        // A fresh FieldReader for each entry, so f.ok() reports only this entry's fields.
        FieldReader f(r);
        const uint32_t key_off = f.le32(at, "key offset");
        const uint32_t value_off = f.le32(at + 4, "value offset");
        const uint16_t key_len = f.le16(at + 8, "key length");
        const uint16_t value_len = f.le16(at + 10, "value length");
        const auto key = f.bytes(key_off, key_len, "key");
        const auto value = f.bytes(value_off, value_len, "value");
        if (!f.ok()) return err(vhdx_damaged(path, "an entry of its parent locator lies outside the locator"));
        // emplace keeps the first value when a key appears twice.
        out.emplace(utf16_to_utf8(key, false), utf16_to_utf8(value, false));
    }
    return out;
}

}  // namespace

// Returns nullopt for any fault, so the caller can fall back to the other copy.
std::optional<VhdxHeader> parse_vhdx_header(ByteReader r) {
    if (r.size() < kHeaderBytes || !r.matches(0, "head")) return std::nullopt;
    FieldReader f(r);
    const uint32_t stored = f.le32(4, "checksum");  // over the 4 KiB, itself as zero
    VhdxHeader h;
    h.sequence_number = f.le64(8, "sequence number");
    h.data_write_guid = read_guid(f, 32, "data write GUID");
    h.log_guid = read_guid(f, 48, "log GUID");
    h.version = f.le16(66, "version");
    // The stored CRC-32C covers the first 4 KiB with its own field at offset 4 taken as zero.
    if (!f.ok() || stored != crc32c_with_zero_field(r.bytes().first(kHeaderBytes), 4)) return std::nullopt;
    if (h.version != 1) return std::nullopt;
    return h;
}

std::optional<std::vector<VhdxRegion>> parse_vhdx_region_table(ByteReader r) {
    if (r.size() < kRegionTableBytes || !r.matches(0, "regi")) return std::nullopt;
    FieldReader f(r);
    const uint32_t stored = f.le32(4, "checksum");  // over the 64 KiB, itself as zero
    const uint32_t count = f.le32(8, "entry count");
    // Same rule as the header: CRC-32C over the whole 64 KiB with the checksum field zeroed.
    if (!f.ok() || stored != crc32c_with_zero_field(r.bytes().first(kRegionTableBytes), 4)) return std::nullopt;
    if (count > kMaxTableEntries) return std::nullopt;
    std::vector<VhdxRegion> regions;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = 16 + size_t{i} * 32;
        VhdxRegion region;
        region.guid = read_guid(f, at, "region GUID");
        region.file_offset = f.le64(at + 16, "region offset");
        region.length = f.le32(at + 24, "region length");
        // Bit 0 of the flags marks a region that a reader must understand.
        region.required = (f.le32(at + 28, "region flags") & 1) != 0;
        regions.push_back(region);
    }
    if (!f.ok()) return std::nullopt;
    return regions;
}

Result<VhdxHeader, CoreError> read_vhdx_current_header(const ByteDevice& file, const std::string& path) {
    // The file identifier at offset 0 must carry the "vhdxfile" signature before either header is
    // looked at.
    BCX_TRY(auto ident, image_detail::read_if_present(file, 0, 8));
    if (!ident || !ByteReader(*ident).matches(0, "vhdxfile"))
        return err(vhdx_damaged(path, "it has no \"vhdxfile\" signature"));

    // Two copies of the header; the valid one with the higher sequence number is current.
    std::optional<VhdxHeader> header;
    for (uint64_t off : kHeaderOffsets) {
        // A copy that lies past the end of the file is skipped, as is one that fails to parse.
        BCX_TRY(auto bytes, image_detail::read_if_present(file, off, kHeaderBytes));
        if (!bytes) continue;
        auto h = parse_vhdx_header(ByteReader(*bytes, off));
        // The comparison is strict, so on equal sequence numbers the copy at 64 KiB stays current.
        if (h && (!header || h->sequence_number > header->sequence_number)) header = h;
    }
    if (!header) return err(vhdx_damaged(path, "neither of its two headers is valid"));
    return *header;
}

Result<std::shared_ptr<VhdxReader>, CoreError> VhdxReader::open(std::shared_ptr<const ByteDevice> file,
                                                                const std::string& path, ImageOpener& opener) {
    // When the device reports no size, 0 is used in every bounds check below.
    const uint64_t file_size = file->size_bytes().value_or(0);
    BCX_TRY(const auto header, read_vhdx_current_header(*file, path));
    // Metadata and BAT may be stale until the log is replayed, and replaying means writing.
    if (!is_zero_guid(header.log_guid))
        return err(CoreError::message(fmt::format(
            "The VHDX image \"{}\" has unapplied log entries; open it once in a tool that replays its log, then try again",
            path)));

    std::optional<std::vector<VhdxRegion>> regions;
    for (uint64_t off : kRegionTableOffsets) {
        BCX_TRY(auto bytes, image_detail::read_if_present(*file, off, kRegionTableBytes));
        // The first valid table wins; region tables carry no sequence number to compare.
        if (bytes && (regions = parse_vhdx_region_table(ByteReader(*bytes, off)))) break;
    }
    if (!regions) return err(vhdx_damaged(path, "neither of its two region tables is valid"));
    const VhdxRegion* bat_region = nullptr;
    const VhdxRegion* meta_region = nullptr;
    // For a repeated region only its first entry is used. Unknown regions are ignored unless
    // flagged as required.
    for (const auto& region : *regions) {
        if (region.guid == kBatRegion) {
            if (!bat_region) bat_region = &region;
        } else if (region.guid == kMetadataRegion) {
            if (!meta_region) meta_region = &region;
        } else if (region.required) {
            return err(unknown_feature(path, "region " + guid_to_string(region.guid)));
        }
    }
    if (!bat_region) return err(vhdx_damaged(path, "its region table has no block allocation table"));
    if (!meta_region) return err(vhdx_damaged(path, "its region table has no metadata region"));
    for (const auto* region : {bat_region, meta_region})
        if (!fits_in_file(region->file_offset, region->length, file_size))
            return err(vhdx_damaged(
                path, fmt::format("the {} (byte offset {}, {} bytes) lies outside the file",
                                  region == bat_region ? "block allocation table" : "metadata region",
                                  region->file_offset, region->length)));

    // Metadata table: which items exist and where.
    if (meta_region->length < kMetadataTableBytes) return err(vhdx_damaged(path, "its metadata table is not valid"));
    std::vector<uint8_t> table_bytes(kMetadataTableBytes);
    BCX_TRY_VOID(file->read_exact(meta_region->file_offset, table_bytes));
    ByteReader table(table_bytes, meta_region->file_offset);
    FieldReader tf(table);
    // The entry count is at offset 10; entries are 32 bytes each and follow a 32-byte table
    // header.
    const uint16_t item_count = tf.le16(10, "entry count");
    if (!tf.ok() || !table.matches(0, "metadata") || item_count > kMaxTableEntries)
        return err(vhdx_damaged(path, "its metadata table is not valid"));
    std::map<Guid, MetadataItem> items;
    for (uint32_t i = 0; i < item_count; ++i) {
        const size_t at = 32 + size_t{i} * 32;
        const Guid id = read_guid(tf, at, "item id");
        MetadataItem item{tf.le32(at + 16, "item offset"),  // in the region
                          tf.le32(at + 20, "item length")};
        const uint32_t flags = tf.le32(at + 24, "item flags");  // is-user, is-virtual-disk, is-required
        // 2047 entries of 32 bytes after the 32-byte header fill the 64 KiB table exactly.
        if (!tf.ok()) return err(vhdx_damaged(path, "its metadata table is not valid"));
        const bool known = id == kFileParameters || id == kVirtualDiskSize || id == kVirtualDiskId ||
                           id == kLogicalSectorSize || id == kPhysicalSectorSize || id == kParentLocator;
        if (!known) {
            // Unknown items flagged is-required (value 4) stop the open; other unknown items are
            // skipped without a bounds check.
            if ((flags & 4) != 0) return err(unknown_feature(path, "metadata item " + guid_to_string(id)));
            continue;
        }
        // Item offsets are relative to the metadata region, so they are checked against the
        // region's length, not the file's.
        if (!fits_in_file(item.offset, item.length, meta_region->length))
            return err(vhdx_damaged(path, fmt::format("its metadata item {} lies outside the metadata region",
                                                      guid_to_string(id))));
        // As with regions, the first entry of a repeated item is kept.
        items.emplace(id, item);
    }
    auto require = [&](const Guid& id, std::string_view name) -> Result<MetadataItem, CoreError> {
        auto it = items.find(id);
        if (it == items.end()) return err(vhdx_damaged(path, fmt::format("its metadata has no {} item", name)));
        return it->second;
    };

    VhdxMetadata meta;
    {
        BCX_TRY(auto item, require(kFileParameters, "file parameters"));
        BCX_TRY(auto bytes, read_item(*file, meta_region->file_offset, item, 8, path, "file parameters"));
        FieldReader f{ByteReader(bytes)};
        meta.block_size = f.le32(0, "block size");
        const uint32_t flags = f.le32(4, "file parameter flags");
        // read_item gave at least the 8 bytes asked for.
        if (!f.ok()) return err(vhdx_damaged(path, "its file parameters metadata item is too short"));
        // Bit 0 of the flags is leave-blocks-allocated and bit 1 marks a disk that has a parent.
        meta.leave_blocks_allocated = (flags & 1) != 0;
        meta.has_parent = (flags & 2) != 0;
    }
    {
        BCX_TRY(auto item, require(kVirtualDiskSize, "virtual disk size"));
        BCX_TRY(auto bytes, read_item(*file, meta_region->file_offset, item, 8, path, "virtual disk size"));
        FieldReader f{ByteReader(bytes)};
        meta.virtual_disk_size = f.le64(0, "virtual disk size");
        if (!f.ok()) return err(vhdx_damaged(path, "its virtual disk size metadata item is too short"));
    }
    {
        BCX_TRY(auto item, require(kLogicalSectorSize, "logical sector size"));
        BCX_TRY(auto bytes, read_item(*file, meta_region->file_offset, item, 4, path, "logical sector size"));
        FieldReader f{ByteReader(bytes)};
        meta.logical_sector_size = f.le32(0, "logical sector size");
        if (!f.ok()) return err(vhdx_damaged(path, "its logical sector size metadata item is too short"));
    }
    // The physical sector size is optional and is checked only when present.
    if (items.count(kPhysicalSectorSize)) {
        BCX_TRY(auto bytes, read_item(*file, meta_region->file_offset, items[kPhysicalSectorSize], 4, path,
                                      "physical sector size"));
        FieldReader f{ByteReader(bytes)};
        meta.physical_sector_size = f.le32(0, "physical sector size");
        if (!f.ok()) return err(vhdx_damaged(path, "its physical sector size metadata item is too short"));
        if (meta.physical_sector_size != 512 && meta.physical_sector_size != 4096)
            return err(vhdx_damaged(path, fmt::format("its physical sector size {} is neither 512 nor 4096",
                                                      meta.physical_sector_size)));
    }
    if (!std::has_single_bit(meta.block_size) || meta.block_size < kMinBlockBytes || meta.block_size > kMaxBlockBytes)
        return err(vhdx_damaged(
            path, fmt::format("its block size {} is not a power of two between 1 MiB and 256 MiB", meta.block_size)));
    if (meta.logical_sector_size != 512 && meta.logical_sector_size != 4096)
        return err(vhdx_damaged(
            path, fmt::format("its logical sector size {} is neither 512 nor 4096", meta.logical_sector_size)));
    if (meta.virtual_disk_size > kMaxVirtualDiskBytes)
        return err(vhdx_damaged(path, fmt::format("its virtual disk size {} is above 64 TiB", meta.virtual_disk_size)));

    // Block size and sector size are bounded above, so none of this can overflow.
    const uint64_t chunk_ratio = kSectorBitmapBits * meta.logical_sector_size / meta.block_size;
    // Rounded up: a 100 MiB disk with 32 MiB blocks has 4 data blocks.
    const uint64_t data_blocks = (meta.virtual_disk_size + meta.block_size - 1) / meta.block_size;
    const uint64_t bitmap_blocks = (data_blocks + chunk_ratio - 1) / chunk_ratio;
    // In the BAT, each group of chunk_ratio data entries is followed by one bitmap entry. A child
    // needs every chunk complete, bitmap slot included; otherwise the last chunk's bitmap slot is
    // not counted. With 4 blocks and a ratio of 128 that is 129 entries for a child and 4 + 3 /
    // 128 = 4 without a parent.
    const uint64_t entries = meta.has_parent   ? bitmap_blocks * (chunk_ratio + 1)
                             : data_blocks == 0 ? 0
                                                : data_blocks + (data_blocks - 1) / chunk_ratio;
    // BAT entries are 8 bytes, so the region's length bounds the count; this also keeps the read
    // below inside the region already checked to fit the file.
    if (entries > bat_region->length / 8)
        return err(vhdx_damaged(path, fmt::format("its block allocation table holds {} entries, fewer than the {} a disk of {} "
                                                  "bytes needs",
                                                  bat_region->length / 8, entries, meta.virtual_disk_size)));

    auto reader = std::shared_ptr<VhdxReader>(new VhdxReader());
    std::vector<uint8_t> bat_bytes(entries * 8);
    BCX_TRY_VOID(file->read_exact(bat_region->file_offset, bat_bytes));
    FieldReader bat{ByteReader(bat_bytes, bat_region->file_offset)};
    reader->m_bat.resize(entries);
    // Entries are read in order, so index i here is the BAT index used by read_block_piece.
    for (uint64_t i = 0; i < entries; ++i) reader->m_bat[i] = bat.next_le64("block allocation table entry");
    if (!bat.ok()) return err(vhdx_damaged(path, "its block allocation table could not be read"));

    if (meta.has_parent) {
        BCX_TRY(auto item, require(kParentLocator, "parent locator"));
        // The locator's size is limited on both sides before it is read: it must hold the 20-byte
        // locator header and may not exceed 1 MiB.
        if (item.length > kMaxLocatorBytes) return err(vhdx_damaged(path, "its parent locator is too large"));
        if (item.length < 20) return err(vhdx_damaged(path, "its parent locator metadata item is too short"));
        BCX_TRY(auto bytes, read_item(*file, meta_region->file_offset, item, 0, path, "parent locator"));
        BCX_TRY(meta.parent_locator, parse_parent_locator(ByteReader(bytes), path));
        const auto& loc = meta.parent_locator;
        ParentReference parent;
        // Both linkage keys count as acceptable parent identities; values that do not parse as a
        // GUID are skipped.
        for (const char* key : {"parent_linkage", "parent_linkage2"})
            if (auto it = loc.find(key); it != loc.end())
                if (auto g = guid_from_string(it->second)) parent.accepted_identities.push_back(*g);
        std::string recorded;
        // Paths are tried in this key order, and only relative_path is joined to the child's
        // folder. The first non-empty path also becomes the name shown in messages.
        for (const char* key : {"relative_path", "absolute_win32_path", "volume_path"}) {
            auto it = loc.find(key);
            if (it == loc.end() || it->second.empty()) continue;
            add_parent_candidates(parent.candidates, path, it->second, std::string_view(key) == "relative_path");
            if (recorded.empty()) recorded = it->second;
        }
        parent.recorded_name = recorded.empty() ? std::string("(unnamed)") : recorded;
        // The opener finds and checks the parent; its size is read once here for every later
        // parent read.
        BCX_TRY(auto device, opener.open_parent(path, parent));
        reader->m_parent_size = device->size_bytes().value_or(0);
        reader->m_parent = std::move(device);
    }

    // Fields are filled only once every check has passed, so a failed open returns no partly set
    // reader.
    reader->m_file = std::move(file);
    reader->m_path = path;
    reader->m_file_size = file_size;
    reader->m_header = header;
    reader->m_meta = std::move(meta);
    reader->m_chunk_ratio = chunk_ratio;
    return reader;
}

Result<void, CoreError> VhdxReader::read_exact(uint64_t offset, std::span<uint8_t> out) const {
    const uint64_t size = m_meta.virtual_disk_size;
    // Written as a subtraction so that offset + size cannot wrap; any request reaching past the
    // virtual disk fails as a short read.
    if (offset > size || out.size() > size - offset) return err(short_read_error());
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t pos = offset + done;
        const uint64_t block = pos / m_meta.block_size;
        const uint64_t in_block = pos % m_meta.block_size;
        // Pieces never cross a block. For example, with 1 MiB blocks, 300 bytes at 1 MiB - 100 are
        // read as 100 bytes of block 0 and then 200 bytes of block 1.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size() - done, m_meta.block_size - in_block));
        BCX_TRY_VOID(read_block_piece(block, in_block, out.subspan(done, n)));
        done += n;
    }
    return {};
}

Result<void, CoreError> VhdxReader::read_parent(uint64_t offset, std::span<uint8_t> out) const {
    // Without a parent, sectors the image does not hold read as zeros.
    if (!m_parent) {
        std::memset(out.data(), 0, out.size());
        return {};
    }
    return image_detail::read_from_parent(*m_parent, m_parent_size, offset, out);
}

Result<void, CoreError> VhdxReader::read_block_piece(uint64_t block, uint64_t in_block, std::span<uint8_t> out) const {
    // One bitmap slot follows each chunk, so the data entry of block b is at b + b / chunk_ratio;
    // with a ratio of 128, block 130 is at index 131.
    const uint64_t entry = m_bat[block + block / m_chunk_ratio];
    const uint64_t state = entry & 7;
    // Bits 20 and up hold the payload's file offset in MiB.
    const uint64_t file_offset = (entry >> 20) * kVhdxMiB;
    const uint64_t virtual_offset = block * m_meta.block_size;
    auto read_payload = [&](uint64_t at, std::span<uint8_t> dst) -> Result<void, CoreError> {
        // `at` and the length lie inside one block; only their sum with the file offset could wrap.
        if (!fits_in_file(file_offset, at + dst.size(), m_file_size))
            return err(vhdx_damaged_read(
                m_path, fmt::format("block {} (byte offset {}) lies outside the file", block, file_offset)));
        return m_file->read_exact(file_offset + at, dst);
    };

    switch (state) {
        case kPayloadNotPresent:
            // A block not present comes from the parent at the same virtual offset, or from
            // read_parent's zeros when there is no parent.
            return read_parent(virtual_offset + in_block, out);
        case kPayloadUndefined:
        case kPayloadZero:
        case kPayloadUnmapped:
            // The child says what these hold (nothing defined); the parent's data is not theirs.
            std::memset(out.data(), 0, out.size());
            return {};
        case kPayloadFullyPresent:
            return read_payload(in_block, out);
        case kPayloadPartiallyPresent:
            break;
        default:
            return err(vhdx_damaged_read(m_path, fmt::format("block {} has the unknown state {}", block, state)));
    }
    // Only a child disk can hold part of a block; elsewhere the whole block is in the file.
    if (!m_parent) return read_payload(in_block, out);

    const uint64_t chunk = block / m_chunk_ratio;
    // The chunk's bitmap entry follows its chunk_ratio data entries: chunk 1 with a ratio of 128
    // is at index 257. Only child disks reach this line, and for them m_bat includes every chunk's
    // bitmap slot.
    const uint64_t bitmap_entry = m_bat[chunk * (m_chunk_ratio + 1) + m_chunk_ratio];
    if ((bitmap_entry & 7) != kSectorBitmapPresent)
        return err(vhdx_damaged_read(m_path, fmt::format("the sector bitmap of block {} is missing", block)));
    const uint64_t bitmap_offset = (bitmap_entry >> 20) * kVhdxMiB;
    const uint64_t sector = m_meta.logical_sector_size;
    // Bit k of the chunk's bitmap is the chunk's k-th sector, least significant bit first.
    const uint64_t base_bit = (block % m_chunk_ratio) * (m_meta.block_size / sector);
    const uint64_t first_bit = base_bit + in_block / sector;
    const uint64_t last_bit = base_bit + (in_block + out.size() - 1) / sector;
    // Only the bitmap bytes covering this piece are read. For example, 4096 bytes from in_block 0
    // of block 130 span bits 131072 to 131079, one byte at bitmap offset 16384.
    std::vector<uint8_t> bitmap(last_bit / 8 - first_bit / 8 + 1);
    if (!fits_in_file(bitmap_offset + first_bit / 8, bitmap.size(), m_file_size))
        return err(vhdx_damaged_read(
            m_path, fmt::format("the sector bitmap of block {} (byte offset {}) lies outside the file", block,
                                bitmap_offset)));
    BCX_TRY_VOID(m_file->read_exact(bitmap_offset + first_bit / 8, bitmap));
    // `s` is the sector index within the block; the bitmap vector starts at byte first_bit / 8 of
    // the chunk's bitmap.
    auto bit_at = [&](uint64_t s) {
        const uint64_t bit = base_bit + s;
        return ((bitmap[bit / 8 - first_bit / 8] >> (bit % 8)) & 1) != 0;
    };
    // Consecutive sectors with the same bit form one run; held runs read from this file and the
    // others from the parent at the same virtual offset.
    return image_detail::for_each_sector_run(in_block, out.size(), sector, bit_at,
                                             [&](uint64_t run, uint64_t len, bool present) {
                                                 auto dst = out.subspan(run - in_block, len);
                                                 return present ? read_payload(run, dst)
                                                                : read_parent(virtual_offset + run, dst);
                                             });
}

}  // namespace bcx
