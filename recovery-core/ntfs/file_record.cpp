/*
 * Decodes one MFT FILE record from a byte buffer into an MftEntry. parse_file_record checks the
 * size and the magic, applies the fixup in place, then hands the bytes to decode_attributes.
 * decode_attributes reads the header, bounds the walk by the bytes-in-use value and steps from
 * attribute to attribute by each one's length. Each attribute goes to handle_attribute, which
 * dispatches by type and writes into the single MftEntry shared by the whole walk. Most malformed
 * attributes are skipped or noted, but a failing unnamed $DATA, a cut $FILE_NAME header or a bad
 * unnamed resident value fail the record. record_used_end finds where the slack starts by the same
 * header rules, without building an entry.
 */
#include "ntfs/file_record.h"

#include <algorithm>

#include "ntfs/data_runs.h"
#include "records/filetime.h"
#include "ntfs/fixup.h"
#include "ntfs/ntfs_errors.h"
#include "records/field_reader.h"
#include "records/utf16.h"

namespace bcx {

namespace {

// A buffer shorter than this is not decoded at all; parse_file_record returns no entry.
constexpr size_t kMinRecordBytes = 48;
// Type, length, non-resident flag, name length, name offset and flags all lie in these first 16
// bytes, so the walk requires all of them before reading any.
constexpr size_t kAttributeHeaderBytes = 16;
// A $FILE_NAME value needs 66 bytes before its name starts: the name length sits at 64, the name
// space at 65 and the UTF-16 name at 66.
constexpr size_t kMinFileNameValue = 66;
// An $INDEX_ROOT value shorter than this is ignored.
constexpr size_t kMinIndexRootValue = 32;
// Keeps the low 48 bits of a file reference so the upper 16 bits never reach the record number.
// Example: a reference with 0xFFFF above 0x123456789ABC masks to 0x123456789ABC.
constexpr uint64_t kRecordNumberMask = (uint64_t{1} << 48) - 1;

// Bits of the attribute flags word at offset 12; only the unnamed $DATA handler reads them.
constexpr uint16_t kFlagCompressed = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x4000;
constexpr uint16_t kFlagSparse = 0x8000;
// Used when the compression unit field cannot be read or lies outside 1..8.
constexpr uint16_t kDefaultCompressionExponent = 4;

// The parts of an attribute header every handler needs; the walk has checked that the attribute
// lies inside the record.
struct AttributeHeader {
    // Start of the attribute inside the record.
    size_t offset = 0;
    // Total attribute length, non-zero and inside the used bytes once the walk has built the
    // header.
    size_t length = 0;
    uint32_t type = 0;
    bool non_resident = false;
    // Set only for $DATA, and only when the name fits and decodes non-empty; absent marks the
    // unnamed stream.
    std::optional<std::string> name;
};

// Reads the name length in UTF-16 units at +9 and the name offset at +10, and returns the name
// only when it ends inside the attribute's own length. Example: 4 units at offset 0x40 need bytes
// 0x40..0x48, so a 0x47-byte attribute gives no name. A failed read, zero units or an empty decode
// also give no name, which makes the caller treat the attribute as the unnamed stream.
std::optional<std::string> attribute_name(const ByteReader& rec, size_t a, size_t length) {
    FieldReader f(rec);
    const size_t units = f.u8(a + 9, "name length");
    const size_t name_offset = f.le16(a + 10, "name offset");
    if (!f.ok() || units == 0 || name_offset + 2 * units > length) return std::nullopt;
    const auto raw = f.bytes(a + name_offset, 2 * units, "attribute name");
    if (!f.ok()) return std::nullopt;
    std::string name = utf16le_to_utf8(raw);
    if (name.empty()) return std::nullopt;
    return name;
}

// Separates a resident header that cannot be read (header_fits false) from a value that is only
// too short or spills out of its attribute (header_fits true, no range); only the first fails a
// $FILE_NAME.
struct ValueRange {
    bool header_fits = false;  // the resident header (22 bytes) lies inside the record
    std::optional<std::pair<size_t, size_t>> range;
};

// The resident value's [start, end) inside the attribute, when it ends inside it.
ValueRange resident_value_range(const ByteReader& rec, const AttributeHeader& h, size_t min_length) {
    FieldReader f(rec);
    // Widened to 64 bits so offset plus length cannot wrap before the comparison with the
    // attribute length.
    const uint64_t value_length = f.le32(h.offset + 16, "value length");
    const uint64_t value_offset = f.le16(h.offset + 20, "value offset");
    if (!f.ok()) return {};
    // Example with min_length 66: a length of 60 fails the minimum; offset 24 with length 80 in a
    // 96-byte attribute ends at 104 and also gives no range.
    if (value_length < min_length || value_offset + value_length > h.length) return {true, std::nullopt};
    return {true, std::pair<size_t, size_t>(h.offset + value_offset, h.offset + value_offset + value_length)};
}

// Example: "REPORT~1.TXT" then "Report.txt" keeps "Report.txt"; "A~1" then "B~2" keeps "A~1",
// since the candidate also holds a '~'.
void keep_file_name(MftEntry& e, FileNameInfo candidate) {
    // A long name replaces an 8.3 short name (which holds a '~'); otherwise the first name stays.
    if (!e.file_name || (e.file_name->name.find('~') != std::string::npos &&
                         candidate.name.find('~') == std::string::npos))
        e.file_name = std::move(candidate);
}

// Handles each unnamed $DATA. Flags set the entry's booleans and add notes in the order
// compressed, encrypted, sparse. A non-resident attribute appends its runs and raises data_size to
// the largest size seen, so extents split over several attributes accumulate; a resident one
// replaces resident_data and data_size, so the last one wins. A run list or resident value that
// fails to decode fails the whole record.
Result<void, CoreError> handle_unnamed_data(const ByteReader& rec, const AttributeHeader& h, uint16_t bps,
                                            uint8_t spc, bool& exponent_taken, MftEntry& e) {
    // The walk keeps a header of 16 bytes inside the record, so the flags are there.
    FieldReader f(rec);
    const uint16_t flags = f.le16(h.offset + 12, "attribute flags");
    if (flags & kFlagCompressed) {
        e.compressed = true;
        // exponent_taken lives for the whole walk, so only the first compressed non-resident
        // attribute sets the exponent.
        if (h.non_resident && !exponent_taken) {
            FieldReader u(rec);
            const uint16_t unit = u.le16(h.offset + 34, "compression unit");
            // Example: a field of 3 gives 3; 0, 12 or a failed read give the default 4.
            e.compression_unit_exponent = u.ok() && unit >= 1 && unit <= 8 ? unit : kDefaultCompressionExponent;
            exponent_taken = true;
        }
        e.notes.emplace_back("NTFS compressed data stream will be LZNT1-decompressed during recovery");
    }
    if (flags & kFlagEncrypted) {
        e.encrypted = true;
        e.notes.emplace_back("NTFS EFS encrypted data stream cannot be recovered without decryption");
    }
    if (flags & kFlagSparse) {
        e.sparse = true;
        e.notes.emplace_back("NTFS sparse data stream contains zero-filled ranges");
    }
    if (h.non_resident) {
        BCX_TRY(DecodedRuns decoded, decode_data_runs(rec.bytes(), h.offset, bps, spc));
        // Runs that start before the volume are kept; only a note marks them.
        if (decoded.runs_before_volume > 0) e.notes.emplace_back(kRunsBeforeVolumeNote);
        e.data_runs.insert(e.data_runs.end(), decoded.runs.begin(), decoded.runs.end());
        e.data_size = std::max(e.data_size, decoded.data_size);
    } else {
        BCX_TRY(auto value, read_resident_value(rec.bytes(), h.offset));
        e.data_size = value.size();
        e.resident_data = std::move(value);
    }
    return {};
}

// Adds one NamedStream per named $DATA. Unlike the unnamed stream, a run list or value that fails
// to decode drops just this stream and never fails the record.
void handle_named_data(const ByteReader& rec, const AttributeHeader& h, uint16_t bps, uint8_t spc, MftEntry& e) {
    NamedStream s;
    s.name = *h.name;
    if (h.non_resident) {
        auto decoded = decode_data_runs(rec.bytes(), h.offset, bps, spc);
        if (!decoded.ok()) return;
        s.data_runs = std::move(decoded.value().runs);
        s.size = decoded.value().data_size;
    } else {
        auto value = read_resident_value(rec.bytes(), h.offset);
        if (!value.ok()) return;
        s.size = value.value().size();
        s.resident_data = std::move(value).value();
    }
    e.streams.push_back(std::move(s));
}

// Dispatches one attribute by type into the matching part of the entry; unknown types and the
// wrong residency for a type are skipped. Only the $FILE_NAME header check and the unnamed $DATA
// handler can return an error.
Result<void, CoreError> handle_attribute(const ByteReader& rec, const AttributeHeader& h, uint16_t bps, uint8_t spc,
                                         bool& exponent_taken, MftEntry& e) {
    switch (h.type) {
        case kAttrStandardInformation: {
            if (h.non_resident) break;
            auto value = read_resident_value(rec.bytes(), h.offset);
            if (!value.ok()) break;
            FieldReader v{ByteReader(value.value())};
            // The reads run to offset 32, so a value shorter than 32 bytes sets no times; offset
            // 16 is not read.
            const uint64_t created = v.le64(0, "creation time");
            const uint64_t modified = v.le64(8, "modification time");
            const uint64_t accessed = v.le64(24, "access time");
            if (!v.ok()) break;
            e.standard_times = EntryTimes{filetime_to_unix_ms(created), filetime_to_unix_ms(modified),
                                          filetime_to_unix_ms(accessed)};
            break;
        }
        case kAttrAttributeList: {
            // A non-resident list is only located here by its runs and size; its entries are not
            // read in this file.
            if (h.non_resident) {
                auto decoded = decode_data_runs(rec.bytes(), h.offset, bps, spc);
                if (!decoded.ok()) {
                    e.notes.emplace_back("non-resident NTFS attribute list could not be parsed");
                    break;
                }
                e.attribute_list_runs = std::move(decoded.value().runs);
                e.attribute_list_size = decoded.value().data_size;
            } else {
                auto value = read_resident_value(rec.bytes(), h.offset);
                if (!value.ok()) break;
                // Entries from every resident list are appended in attribute order.
                auto entries = parse_attribute_list(value.value());
                e.attribute_list.insert(e.attribute_list.end(), entries.begin(), entries.end());
            }
            break;
        }
        case kAttrFileName: {
            if (h.non_resident) break;
            const ValueRange value = resident_value_range(rec, h, kMinFileNameValue);
            // An unreadable header fails the whole record; a short or spilling value only loses
            // this name.
            if (!value.header_fits) return err(unexpected_end_of_structure("file name header"));
            if (!value.range) break;
            const auto [start, end] = *value.range;
            // The span covers exactly the value, so a name longer than the value fails inside
            // parse_file_name_value.
            auto info = parse_file_name_value(rec.bytes().subspan(start, end - start));
            if (info) keep_file_name(e, std::move(*info));
            break;
        }
        case kAttrData:
            if (h.name) {
                handle_named_data(rec, h, bps, spc, e);
                break;
            }
            return handle_unnamed_data(rec, h, bps, spc, exponent_taken, e);
        case kAttrIndexRoot: {
            if (h.non_resident) break;
            const ValueRange value = resident_value_range(rec, h, kMinIndexRootValue);
            if (!value.range) break;
            // The bytes run from the value start to the attribute end, not to the value end, so
            // trailing bytes of the attribute are kept too.
            const auto bytes = rec.bytes().subspan(value.range->first, h.offset + h.length - value.range->first);
            IndexRoot root;
            root.bytes.assign(bytes.begin(), bytes.end());
            FieldReader v{ByteReader(bytes)};
            const uint32_t record_size = v.le32(8, "index record size");
            // Kept as read even when small, since index_record_size_of raises small sizes to 4096.
            root.index_record_size = v.ok() ? record_size : kDefaultIndexRecordSize;
            e.index_root = std::move(root);
            break;
        }
        case kAttrIndexAllocation: {
            // Only non-resident index allocations carry runs; a later one replaces the runs while
            // the size keeps the largest seen.
            if (!h.non_resident) break;
            auto decoded = decode_data_runs(rec.bytes(), h.offset, bps, spc);
            if (!decoded.ok()) break;
            e.index_allocation_runs = std::move(decoded.value().runs);
            e.index_allocation_size = std::max(e.index_allocation_size, decoded.value().data_size);
            break;
        }
        default:
            break;
    }
    return {};
}

}  // namespace

// Reads the attribute length (+4), value length (+16) and value offset (+20), so the header must
// reach 22 bytes past attribute_offset. Example: a 3-byte value at offset 24 of a 32-byte
// attribute passes both bounds and is copied; a length of 40 in that attribute fails the attribute
// bound even when the buffer holds the bytes.
Result<std::vector<uint8_t>, CoreError> read_resident_value(std::span<const uint8_t> record, size_t attribute_offset) {
    const size_t a = attribute_offset;
    FieldReader f{ByteReader(record)};
    const uint64_t attribute_length = f.le32(a + 4, "attribute length");
    const uint64_t value_length = f.le32(a + 16, "value length");
    const uint64_t value_offset = f.le16(a + 20, "value offset");
    if (!f.ok()) return err(unexpected_end_of_structure(f.error().field));
    // Bounded by the attribute as well, so a value never takes in the bytes of the next attribute.
    if (value_offset + value_length > attribute_length)
        return err(CoreError::invalid_ntfs("resident data exceeds record").because("value past the attribute"));
    const auto value = f.bytes(a + value_offset, value_length, "resident value");
    if (!f.ok()) return err(CoreError::invalid_ntfs("resident data exceeds record").because("value past the record"));
    return std::vector<uint8_t>(value.begin(), value.end());
}

// Every field is read before the single ok() check; the reader keeps the first failure, so one
// out-of-range read, such as the name space byte of a 65-byte value, gives no result. The name is
// 2*units bytes at offset 66; extra bytes after it are accepted.
std::optional<FileNameInfo> parse_file_name_value(std::span<const uint8_t> value) {
    FieldReader v{ByteReader(value)};
    FileNameInfo info;
    info.parent_record = v.le64(0, "parent reference") & kRecordNumberMask;
    info.created_ms = filetime_to_unix_ms(v.le64(8, "creation time"));
    info.modified_ms = filetime_to_unix_ms(v.le64(16, "modification time"));
    info.accessed_ms = filetime_to_unix_ms(v.le64(32, "access time"));
    info.allocated_size = v.le64(40, "allocated size");
    info.data_size = v.le64(48, "data size");
    info.flags = v.le32(56, "file attributes");
    const size_t units = v.u8(64, "name length");
    info.name_space = v.u8(65, "name space");
    const auto name = v.bytes(kMinFileNameValue, 2 * units, "name");
    if (!v.ok()) return std::nullopt;
    info.name = utf16le_to_utf8(name);
    // Rejected so that neither an empty name nor "." can become the entry's file name.
    if (info.name.empty() || info.name == ".") return std::nullopt;
    return info;
}

// Header fields: sequence number at 16, first attribute offset at 20, record flags at 22 (bit 0 in
// use, bit 1 directory), bytes in use at 24. An unreadable header, or a first offset at or past
// the buffer end, gives no entry rather than an error.
Result<std::optional<MftEntry>, CoreError> decode_attributes(std::span<const uint8_t> record,
                                                             uint64_t record_number, uint16_t bytes_per_sector,
                                                             uint8_t sectors_per_cluster) {
    const ByteReader full(record);
    FieldReader f(full);
    const size_t first = f.le16(20, "first attribute offset");
    const uint8_t flags = f.u8(22, "record flags");
    const uint16_t sequence = f.le16(16, "sequence number");
    if (!f.ok() || first >= record.size()) return std::optional<MftEntry>{};

    // The attributes end where the record says its used bytes end; a value outside the buffer is
    // not trusted and the buffer end is used instead.
    size_t end = record.size();
    FieldReader u(full);
    const uint32_t used = u.le32(24, "bytes in use");
    // Example: in a 1024-byte buffer, 0x1A0 ends the walk at 0x1A0, while 0 or 4096 leave it at
    // 1024. Every later read goes through rec, so bytes past this end are invisible to the
    // handlers.
    if (u.ok() && used >= 1 && used <= record.size()) end = used;
    const ByteReader rec(record.first(end));

    MftEntry e;
    e.record_number = record_number;
    e.sequence_number = sequence;
    e.in_use = flags & 0x01;
    e.is_directory = flags & 0x02;
    // Shared with handle_unnamed_data so the compression exponent comes only from the first
    // compressed non-resident unnamed $DATA.
    bool exponent_taken = false;

    // Each step advances by a non-zero length inside the used bytes.
    for (size_t a = first;;) {
        FieldReader walk(rec);
        // A header cut by the used end stops the walk here silently, without a note.
        walk.bytes(a, kAttributeHeaderBytes, "attribute header");
        AttributeHeader h;
        h.offset = a;
        h.type = walk.le32(a, "attribute type");
        if (!walk.ok() || h.type == kAttrEnd) break;
        h.length = walk.le32(a + 4, "attribute length");
        h.non_resident = walk.u8(a + 8, "non-resident flag") != 0;
        // A length of 0 would never advance, and a length past the used bytes would step out of
        // the record, so both add the bounds note and end the walk; attributes already handled
        // stay in the entry.
        if (h.length == 0 || (walk.bytes(a, h.length, "attribute"), !walk.ok())) {
            e.notes.emplace_back("attribute length exceeded record bounds");
            break;
        }
        // Only $DATA takes its name, since the named/unnamed split matters only there.
        if (h.type == kAttrData) h.name = attribute_name(rec, a, h.length);
        // A handler error ends the walk and fails the whole record.
        BCX_TRY_VOID(handle_attribute(rec, h, bytes_per_sector, sectors_per_cluster, exponent_taken, e));
        a += h.length;
    }
    return std::optional<MftEntry>(std::move(e));
}

Result<std::optional<MftEntry>, CoreError> parse_file_record(std::span<uint8_t> record, uint64_t record_number,
                                                             const NtfsBootSector& boot) {
    // These checks come before the fixup, so short or unmarked buffers are never modified.
    if (record.size() < kMinRecordBytes || !ByteReader(record).matches(0, "FILE")) return std::optional<MftEntry>{};
    // The fixup rewrites the caller's buffer in place; a mismatch fails the record.
    BCX_TRY_VOID(apply_fixup(record));
    return decode_attributes(record, record_number, boot.bytes_per_sector, boot.sectors_per_cluster);
}

// Example: 8192 gives 8192; 1024, 2048, 4096 or no index root give 4096.
uint64_t index_record_size_of(const MftEntry& entry) {
    if (entry.index_root && entry.index_root->index_record_size > kDefaultIndexRecordSize)
        return entry.index_root->index_record_size;
    return kDefaultIndexRecordSize;
}

// Uses the same bytes-in-use rule as decode_attributes; when it does not hold, walks the chain
// reading type and length (8 bytes) per step. At the end marker it returns pos + 4, so the marker
// counts as used. Any unreadable field, zero length or step past the record gives the buffer
// length. Example: an attribute at 0x38 with length 0x60 reaches the marker at 0x98 and returns
// 0x9C.
size_t record_used_end(std::span<const uint8_t> record) {
    const ByteReader r(record);
    const size_t n = record.size();
    FieldReader u(r);
    const uint32_t used = u.le32(24, "bytes in use");
    if (u.ok() && used >= 1 && used <= n) return used;
    FieldReader f(r);
    size_t pos = f.le16(20, "first attribute offset");
    // A buffer too short for the first-offset field has no chain to walk.
    if (!f.ok()) return n;
    // Each step advances by a non-zero length, so the walk ends within the record.
    while (true) {
        FieldReader a(r);
        const uint32_t type = a.le32(pos, "attribute type");
        const uint32_t length = a.le32(pos + 4, "attribute length");
        if (!a.ok()) return n;
        if (type == kAttrEnd) return pos + 4;
        if (length == 0) return n;
        pos += length;
        if (pos > n) return n;
    }
}

}  // namespace bcx
