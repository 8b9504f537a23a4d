/*
 * Opens a dynamic or differencing VHD and serves reads of its virtual disk. open reads the footer
 * from the end of the file, falling back to the copy at offset 0, then the sparse header the
 * footer points to. It checks the block size and table size against the file and loads the whole
 * block allocation table. For a differencing disk it also gathers candidate parent paths and opens
 * the parent through the ImageOpener. read_exact splits a request at block boundaries, and
 * read_block_piece serves each piece from the file, the parent or zeros, consulting the sector
 * bitmap only when a parent exists.
 */
#include "images/vhd_reader.h"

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

constexpr uint64_t kFooterBytes = 512;
constexpr uint64_t kSparseHeaderBytes = 1024;
constexpr uint64_t kSectorBytes = 512;
constexpr uint32_t kUnallocated = 0xFFFFFFFF;
constexpr uint32_t kMinBlockBytes = 512;
constexpr uint32_t kMaxBlockBytes = 256u << 20;
// A real VHD has about a million blocks at most (2040 GiB in 2 MiB blocks); a table larger than
// this would be sized by a crafted header in a sparse file alone.
constexpr uint64_t kMaxBlocks = uint64_t{1} << 24;
constexpr size_t kLocatorCount = 8;
// A parent path is at most a few hundred UTF-16 units; anything larger is not a path.
constexpr uint32_t kMaxLocatorBytes = 64 * 1024;
constexpr uint32_t kPlatformW2ku = 0x57326B75;  // 'W2ku': absolute Windows path, UTF-16LE
constexpr uint32_t kPlatformW2ru = 0x57327275;  // 'W2ru': path relative to the child, UTF-16LE

CoreError vhd_damaged(const std::string& path, const std::string& detail) { return damaged("VHD", path, detail); }
CoreError vhd_damaged_read(const std::string& path, const std::string& detail) {
    return damaged_read("VHD", path, detail);
}

Guid read_guid(FieldReader& f, size_t off, std::string_view field) {
    Guid g{};
    const auto bytes = f.bytes(off, g.size(), field);
    std::copy(bytes.begin(), bytes.end(), g.begin());
    return g;
}

}  // namespace

Result<VhdFooter, CoreError> parse_vhd_footer(ByteReader r, const std::string& image_path) {
    if (r.size() < kFooterBytes) return err(vhd_damaged(image_path, "the file is too short to hold a footer"));
    if (!r.matches(0, "conectix")) return err(vhd_damaged(image_path, "the footer has no \"conectix\" signature"));
    FieldReader fields(r);
    // The big-endian checksum is read first but compared only after every field has been parsed.
    const uint32_t stored = fields.be32(64, "checksum");
    VhdFooter f;
    f.data_offset = fields.be64(16, "data offset");  // of the sparse header
    f.current_size = fields.be64(48, "current size");
    f.disk_type = fields.be32(60, "disk type");
    f.unique_id = read_guid(fields, 68, "unique id");
    // The length check above covers every field.
    if (!fields.ok()) return err(vhd_damaged(image_path, "the file is too short to hold a footer"));
    // The checksum covers the first 512 bytes, with the four at offset 64 skipped.
    if (stored != vhd_checksum(r.bytes().first(kFooterBytes), 64))
        return err(vhd_damaged(image_path, "the footer checksum does not match"));
    return f;
}

Result<VhdSparseHeader, CoreError> parse_vhd_sparse_header(ByteReader r, const std::string& image_path) {
    if (r.size() < kSparseHeaderBytes || !r.matches(0, "cxsparse"))
        return err(vhd_damaged(image_path, "the dynamic disk header has no \"cxsparse\" signature"));
    FieldReader f(r);
    const uint32_t stored = f.be32(36, "checksum");
    VhdSparseHeader h;
    h.table_offset = f.be64(16, "table offset");
    h.max_table_entries = f.be32(28, "max table entries");
    h.block_size = f.be32(32, "block size");
    h.parent_unique_id = read_guid(f, 40, "parent unique id");
    // The parent name is big-endian UTF-16 by the format; some writers store little-endian, which
    // shows as an ASCII byte followed by a zero byte.
    const auto name = f.bytes(64, 512, "parent unicode name");
    for (size_t i = 0; i < kLocatorCount; ++i) {
        const size_t at = 576 + 24 * i;  // parent locator entries
        VhdParentLocator loc;
        loc.platform_code = f.be32(at, "locator platform code");
        loc.data_length = f.be32(at + 8, "locator data length");
        loc.data_offset = f.be64(at + 16, "locator data offset");
        // Entries whose platform code is 0 are unused and are dropped.
        if (loc.platform_code != 0) h.locators.push_back(loc);
    }
    // The length check above covers every field.
    if (!f.ok()) return err(vhd_damaged(image_path, "the dynamic disk header has no \"cxsparse\" signature"));
    if (stored != vhd_checksum(r.bytes().first(kSparseHeaderBytes), 36))
        return err(vhd_damaged(image_path, "the dynamic disk header checksum does not match"));
    // The byte order is judged from the first unit only: "A" stored little-endian is 41 00, first
    // byte non-zero and second zero, while big-endian gives 00 41. A name whose first byte is zero
    // is decoded big-endian.
    const bool little = name.size() >= 2 && name[0] != 0 && name[1] == 0;
    h.parent_name = utf16_to_utf8(name, !little);
    return h;
}

Result<VhdFooter, CoreError> read_vhd_footer(const ByteDevice& file, const std::string& path) {
    // A file of unknown size counts as 0 bytes, so it is reported as too short to hold a footer.
    const uint64_t file_size = file.size_bytes().value_or(0);
    if (file_size < kFooterBytes) return err(vhd_damaged(path, "the file is too short to hold a footer"));

    // The footer is repeated at offset 0 so that a damaged tail does not lose the disk.
    BCX_TRY(auto tail, image_detail::read_if_present(file, file_size - kFooterBytes, kFooterBytes));
    if (!tail) return err(short_read_error());
    auto footer = parse_vhd_footer(ByteReader(*tail, file_size - kFooterBytes), path);
    if (!footer.ok()) {
        BCX_TRY(auto copy, image_detail::read_if_present(file, 0, kFooterBytes));
        // If the copy at offset 0 is absent or also fails to parse, the error from the tail footer
        // is returned.
        auto from_copy = copy ? parse_vhd_footer(ByteReader(*copy), path) : footer;
        if (!from_copy.ok()) return err(std::move(footer).error());
        footer = std::move(from_copy);
    }
    return footer;
}

Result<std::shared_ptr<VhdReader>, CoreError> VhdReader::open(std::shared_ptr<const ByteDevice> file,
                                                              const std::string& path, ImageOpener& opener) {
    const uint64_t file_size = file->size_bytes().value_or(0);
    BCX_TRY(const auto footer, read_vhd_footer(*file, path));
    if (footer.disk_type != kVhdDiskTypeDynamic && footer.disk_type != kVhdDiskTypeDifferencing)
        return err(vhd_damaged(path, fmt::format("its disk type {} is neither dynamic nor differencing", footer.disk_type)));

    // The whole 1024-byte sparse header must lie inside the file before it is read.
    if (!fits_in_file(footer.data_offset, kSparseHeaderBytes, file_size))
        return err(vhd_damaged(
            path, fmt::format("the dynamic disk header at byte offset {} lies outside the file", footer.data_offset)));
    std::vector<uint8_t> header_bytes(kSparseHeaderBytes);
    BCX_TRY_VOID(file->read_exact(footer.data_offset, header_bytes));
    BCX_TRY(auto header, parse_vhd_sparse_header(ByteReader(header_bytes, footer.data_offset), path));

    if (!std::has_single_bit(header.block_size) || header.block_size < kMinBlockBytes || header.block_size > kMaxBlockBytes)
        return err(vhd_damaged(
            path, fmt::format("the block size {} is not a power of two between 512 bytes and 256 MiB", header.block_size)));
    // Rounds up to whole blocks without overflowing current_size + block_size: 100 MiB in 2 MiB
    // blocks gives (104857600 - 1) / 2097152 + 1 = 50. A zero size gives 0 blocks instead of
    // underflowing.
    const uint64_t blocks = footer.current_size == 0 ? 0 : (footer.current_size - 1) / header.block_size + 1;
    if (blocks > header.max_table_entries)
        return err(vhd_damaged(path, fmt::format("the block allocation table has {} entries, too few for a disk of {} bytes",
                                                 header.max_table_entries, footer.current_size)));
    // At 2^24 blocks of 4 bytes each, the allocation made below is bounded to 64 MiB.
    if (blocks > kMaxBlocks)
        return err(CoreError::message(
            fmt::format("The VHD image \"{}\" has {} blocks of {} bytes, more than the {} this program reads", path,
                        blocks, header.block_size, kMaxBlocks)));
    // Checked against the file before anything is sized by it.
    const uint64_t bat_bytes = blocks * 4;
    if (!fits_in_file(header.table_offset, bat_bytes, file_size))
        return err(vhd_damaged(path, fmt::format("the block allocation table (byte offset {}, {} entries) lies outside the file",
                                                 header.table_offset, blocks)));

    auto reader = std::shared_ptr<VhdReader>(new VhdReader());
    std::vector<uint8_t> bat_bytes_raw(bat_bytes);
    BCX_TRY_VOID(file->read_exact(header.table_offset, bat_bytes_raw));
    FieldReader bat{ByteReader(bat_bytes_raw, header.table_offset)};
    reader->m_bat.resize(blocks);
    // Each entry is the big-endian sector number of a block's bitmap, or kUnallocated.
    for (uint64_t i = 0; i < blocks; ++i) reader->m_bat[i] = bat.next_be32("block allocation table entry");
    if (!bat.ok()) return err(short_read_error());  // the table was read whole, at exactly its size

    const uint64_t sectors_per_block = header.block_size / kSectorBytes;
    // The bitmap has one bit per sector, padded to whole sectors: a 2 MiB block has 4096 sectors,
    // which need 512 bytes, exactly one sector.
    reader->m_bitmap_bytes = ((sectors_per_block + 7) / 8 + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
    reader->m_block_size = header.block_size;
    reader->m_file_size = file_size;
    reader->m_footer = footer;
    reader->m_path = path;

    if (footer.disk_type == kVhdDiskTypeDifferencing) {
        ParentReference parent;
        // Some writers leave the parent's id unset; then any parent of the right name will do.
        if (!is_zero_guid(header.parent_unique_id)) parent.accepted_identities.push_back(header.parent_unique_id);
        std::vector<std::pair<std::string, bool>> paths;  // (path, relative)
        for (const auto& loc : header.locators) {
            // Only the two UTF-16 path codes are used. Locators of any other code are skipped
            // without error, as are those that are empty, over 64 KiB, outside the file or
            // unreadable.
            if (loc.platform_code != kPlatformW2ku && loc.platform_code != kPlatformW2ru) continue;
            if (loc.data_length == 0 || loc.data_length > kMaxLocatorBytes ||
                !fits_in_file(loc.data_offset, loc.data_length, file_size))
                continue;
            std::vector<uint8_t> raw(loc.data_length);
            if (!file->read_exact(loc.data_offset, raw).ok()) continue;
            auto text = utf16_to_utf8(raw, false);
            // Decoding stops at the first NUL, and a path that decodes empty is dropped.
            if (!text.empty()) paths.emplace_back(std::move(text), loc.platform_code == kPlatformW2ru);
        }
        // Relative locators first: a copied pair of files keeps its relative layout.
        std::stable_partition(paths.begin(), paths.end(), [](const auto& p) { return p.second; });
        // Candidates are added in order: relative locators, then absolute ones, then the header's
        // parent name passed with the relative flag set.
        for (const auto& [p, relative] : paths) add_parent_candidates(parent.candidates, path, p, relative);
        if (!header.parent_name.empty()) add_parent_candidates(parent.candidates, path, header.parent_name, true);
        // The recorded name prefers the header's parent name, then the first path after
        // reordering, then a fixed placeholder.
        parent.recorded_name = !header.parent_name.empty() ? header.parent_name
                               : !paths.empty()            ? paths.front().first
                                                           : std::string("(unnamed)");
        BCX_TRY(auto device, opener.open_parent(path, parent));
        // A parent of unknown size is recorded as 0 bytes long.
        reader->m_parent_size = device->size_bytes().value_or(0);
        reader->m_parent = std::move(device);
    }
    // file is moved into the reader only at the end, because the locator reads above still use it.
    reader->m_file = std::move(file);
    return reader;
}

Result<void, CoreError> VhdReader::read_exact(uint64_t offset, std::span<uint8_t> out) const {
    const uint64_t size = m_footer.current_size;
    // The bound is written as a subtraction so offset plus length cannot overflow. A read that
    // ends exactly at the disk end is allowed, as is an empty read there.
    if (offset > size || out.size() > size - offset) return err(short_read_error());
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t pos = offset + done;
        const uint64_t block = pos / m_block_size;
        const uint64_t in_block = pos % m_block_size;
        // Pieces never cross a block boundary: with 64 KiB blocks, 1000 bytes at offset 65000 read
        // 536 bytes from block 0, then 464 from block 1.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size() - done, m_block_size - in_block));
        BCX_TRY_VOID(read_block_piece(block, in_block, out.subspan(done, n)));
        done += n;
    }
    return {};
}

Result<void, CoreError> VhdReader::read_parent(uint64_t offset, std::span<uint8_t> out) const {
    if (!m_parent) {
        // With no parent, unallocated areas read as zeros.
        std::memset(out.data(), 0, out.size());
        return {};
    }
    return image_detail::read_from_parent(*m_parent, m_parent_size, offset, out);
}

Result<void, CoreError> VhdReader::read_block_piece(uint64_t block, uint64_t in_block, std::span<uint8_t> out) const {
    const uint64_t virtual_offset = block * m_block_size;
    const uint32_t entry = m_bat[block];
    if (entry == kUnallocated) return read_parent(virtual_offset + in_block, out);

    // The BAT entry counts sectors; the bitmap starts at block_start and the data follows it after
    // m_bitmap_bytes.
    const uint64_t block_start = uint64_t{entry} * kSectorBytes;
    const uint64_t data_start = block_start + m_bitmap_bytes;
    if (!fits_in_file(data_start + in_block, out.size(), m_file_size))
        return err(vhd_damaged_read(
            m_path, fmt::format("block {} (byte offset {}) lies outside the file", block, block_start)));
    // In a dynamic disk every written sector of an allocated block is in the file and the rest
    // were zero-filled when the block was made, so the bitmap only matters for a child disk.
    if (!m_parent) return m_file->read_exact(data_start + in_block, out);

    // Only the bitmap bytes that cover the requested sectors are read: 2048 bytes at in_block 4096
    // span sectors 8 to 11, all in bitmap byte 1, so a single byte is read.
    const uint64_t first_sector = in_block / kSectorBytes;
    const uint64_t last_sector = (in_block + out.size() - 1) / kSectorBytes;
    std::vector<uint8_t> bitmap(last_sector / 8 - first_sector / 8 + 1);
    BCX_TRY_VOID(m_file->read_exact(block_start + first_sector / 8, bitmap));
    // The first sector of a block is the most significant bit of the bitmap's first byte.
    auto bit_at = [&](uint64_t sector) {
        // Indexes relative to the first loaded byte, since the bitmap vector starts at byte
        // first_sector / 8.
        return ((bitmap[sector / 8 - first_sector / 8] >> (7 - sector % 8)) & 1) != 0;
    };
    // Each callback covers one run, starting at an offset within the block, whose sectors share
    // the same bit. Runs with the bit set come from this file's data area, and the rest come from
    // the parent at the same virtual offset.
    return image_detail::for_each_sector_run(
        in_block, out.size(), kSectorBytes, bit_at, [&](uint64_t run, uint64_t len, bool present) {
            auto dst = out.subspan(run - in_block, len);
            return present ? m_file->read_exact(data_start + run, dst) : read_parent(virtual_offset + run, dst);
        });
}

}  // namespace bcx
