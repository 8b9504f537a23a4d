#include "ntfs/file_record.h"

#include <algorithm>

#include "ntfs/bounded_read.h"
#include "ntfs/data_runs.h"
#include "ntfs/filetime.h"
#include "ntfs/fixup.h"
#include "ntfs/utf16.h"

namespace bcx {

namespace {

constexpr size_t kMinRecordBytes = 48;
constexpr size_t kAttributeHeaderBytes = 16;
constexpr size_t kResidentHeaderBytes = 22;
constexpr size_t kMinFileNameValue = 66;
constexpr size_t kMinIndexRootValue = 32;
constexpr uint64_t kRecordNumberMask = (uint64_t{1} << 48) - 1;

constexpr uint16_t kFlagCompressed = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x4000;
constexpr uint16_t kFlagSparse = 0x8000;
constexpr uint16_t kDefaultCompressionExponent = 4;

// The parts of an attribute header every handler needs; the walk has checked that the attribute
// lies inside the record.
struct AttributeHeader {
    size_t offset = 0;
    size_t length = 0;
    uint32_t type = 0;
    bool non_resident = false;
    std::optional<std::string> name;
};

std::optional<std::string> attribute_name(const ByteReader& rec, size_t a, size_t length) {
    const size_t units = rec.u8(a + 9).value();
    if (units == 0) return std::nullopt;
    const size_t name_offset = rec.le16(a + 10).value();
    if (name_offset + 2 * units > length) return std::nullopt;
    auto raw = rec.bytes(a + name_offset, 2 * units);
    if (!raw.ok()) return std::nullopt;
    std::string name = utf16le_to_utf8(raw.value());
    if (name.empty()) return std::nullopt;
    return name;
}

// The resident value's [start, end) inside the attribute, when it ends inside it.
std::optional<std::pair<size_t, size_t>> resident_value_range(const ByteReader& rec, const AttributeHeader& h,
                                                              size_t min_length) {
    const uint64_t value_length = rec.le32(h.offset + 16).value();
    const uint64_t value_offset = rec.le16(h.offset + 20).value();
    if (value_length < min_length || value_offset + value_length > h.length) return std::nullopt;
    return std::pair<size_t, size_t>(h.offset + value_offset, h.offset + value_offset + value_length);
}

void keep_file_name(MftEntry& e, FileNameInfo candidate) {
    // A long name replaces an 8.3 short name (which holds a '~'); otherwise the first name stays.
    if (!e.file_name || (e.file_name->name.find('~') != std::string::npos &&
                         candidate.name.find('~') == std::string::npos))
        e.file_name = std::move(candidate);
}

Result<void, CoreError> handle_unnamed_data(const ByteReader& rec, const AttributeHeader& h, uint16_t bps,
                                            uint8_t spc, bool& exponent_taken, MftEntry& e) {
    const uint16_t flags = rec.le16(h.offset + 12).value();
    if (flags & kFlagCompressed) {
        e.compressed = true;
        if (h.non_resident && !exponent_taken) {
            const auto unit = rec.le16(h.offset + 34);
            e.compression_unit_exponent =
                unit.ok() && unit.value() >= 1 && unit.value() <= 8 ? unit.value() : kDefaultCompressionExponent;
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
        e.data_runs.insert(e.data_runs.end(), decoded.runs.begin(), decoded.runs.end());
        e.data_size = std::max(e.data_size, decoded.data_size);
    } else {
        BCX_TRY(auto value, read_resident_value(rec.bytes(), h.offset));
        e.data_size = value.size();
        e.resident_data = std::move(value);
    }
    return {};
}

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

Result<void, CoreError> handle_attribute(const ByteReader& rec, const AttributeHeader& h, uint16_t bps, uint8_t spc,
                                         bool& exponent_taken, MftEntry& e) {
    switch (h.type) {
        case kAttrStandardInformation: {
            if (h.non_resident) break;
            auto value = read_resident_value(rec.bytes(), h.offset);
            if (!value.ok() || value.value().size() < 32) break;
            const ByteReader v(value.value());
            e.standard_times = EntryTimes{filetime_to_unix_ms(v.le64(0).value()),
                                          filetime_to_unix_ms(v.le64(8).value()),
                                          filetime_to_unix_ms(v.le64(24).value())};
            break;
        }
        case kAttrAttributeList: {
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
                auto entries = parse_attribute_list(value.value());
                e.attribute_list.insert(e.attribute_list.end(), entries.begin(), entries.end());
            }
            break;
        }
        case kAttrFileName: {
            if (h.non_resident) break;
            if (!rec.has(h.offset, kResidentHeaderBytes)) return err(unexpected_end_of_structure());
            const auto range = resident_value_range(rec, h, kMinFileNameValue);
            if (!range) break;
            auto info = parse_file_name_value(rec.bytes().subspan(range->first, range->second - range->first));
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
            if (h.non_resident || !rec.has(h.offset, kResidentHeaderBytes)) break;
            const auto range = resident_value_range(rec, h, kMinIndexRootValue);
            if (!range) break;
            const auto bytes = rec.bytes().subspan(range->first, h.offset + h.length - range->first);
            IndexRoot root;
            root.bytes.assign(bytes.begin(), bytes.end());
            root.index_record_size = ByteReader(bytes).le32(8).value_or(kDefaultIndexRecordSize);
            e.index_root = std::move(root);
            break;
        }
        case kAttrIndexAllocation: {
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

Result<std::vector<uint8_t>, CoreError> read_resident_value(std::span<const uint8_t> record, size_t attribute_offset) {
    const ByteReader r(record);
    const size_t a = attribute_offset;
    if (!r.has(a, kResidentHeaderBytes)) return err(unexpected_end_of_structure());
    const uint64_t attribute_length = r.le32(a + 4).value();
    const uint64_t value_length = r.le32(a + 16).value();
    const uint64_t value_offset = r.le16(a + 20).value();
    // Bounded by the attribute as well, so a value never takes in the bytes of the next attribute.
    if (value_offset + value_length > attribute_length || !r.has(a + value_offset, value_length))
        return err(CoreError::invalid_ntfs("resident data exceeds record"));
    const auto value = r.bytes(a + value_offset, value_length).value();
    return std::vector<uint8_t>(value.begin(), value.end());
}

std::optional<FileNameInfo> parse_file_name_value(std::span<const uint8_t> value) {
    const ByteReader v(value);
    if (v.size() < kMinFileNameValue) return std::nullopt;
    const size_t units = v.u8(64).value();
    if (kMinFileNameValue + 2 * units > v.size()) return std::nullopt;
    FileNameInfo info;
    info.name = utf16le_to_utf8(v.bytes(kMinFileNameValue, 2 * units).value());
    if (info.name.empty() || info.name == ".") return std::nullopt;
    info.parent_record = v.le64(0).value() & kRecordNumberMask;
    info.created_ms = filetime_to_unix_ms(v.le64(8).value());
    info.modified_ms = filetime_to_unix_ms(v.le64(16).value());
    info.accessed_ms = filetime_to_unix_ms(v.le64(32).value());
    info.allocated_size = v.le64(40).value();
    info.data_size = v.le64(48).value();
    info.flags = v.le32(56).value();
    info.name_space = v.u8(65).value();
    return info;
}

Result<std::optional<MftEntry>, CoreError> decode_attributes(std::span<const uint8_t> record,
                                                             uint64_t record_number, uint16_t bytes_per_sector,
                                                             uint8_t sectors_per_cluster) {
    const ByteReader full(record);
    const auto first = full.le16(20);
    if (!first.ok() || first.value() >= record.size()) return std::optional<MftEntry>{};
    const auto flags = full.u8(22);
    const auto sequence = full.le16(16);
    if (!flags.ok() || !sequence.ok()) return std::optional<MftEntry>{};

    // The attributes end where the record says its used bytes end; a value outside the buffer is
    // not trusted and the buffer end is used instead.
    size_t end = record.size();
    if (auto used = full.le32(24); used.ok() && used.value() >= 1 && used.value() <= record.size()) end = used.value();
    const ByteReader rec(record.first(end));

    MftEntry e;
    e.record_number = record_number;
    e.sequence_number = sequence.value();
    e.in_use = flags.value() & 0x01;
    e.is_directory = flags.value() & 0x02;
    bool exponent_taken = false;

    size_t a = first.value();
    // Each step advances by a non-zero length inside the used bytes.
    while (rec.has(a, kAttributeHeaderBytes)) {
        AttributeHeader h;
        h.offset = a;
        h.type = rec.le32(a).value();
        if (h.type == kAttrEnd) break;
        h.length = rec.le32(a + 4).value();
        if (h.length == 0 || !rec.has(a, h.length)) {
            e.notes.emplace_back("attribute length exceeded record bounds");
            break;
        }
        h.non_resident = rec.u8(a + 8).value() != 0;
        if (h.type == kAttrData) h.name = attribute_name(rec, a, h.length);
        BCX_TRY_VOID(handle_attribute(rec, h, bytes_per_sector, sectors_per_cluster, exponent_taken, e));
        a += h.length;
    }
    return std::optional<MftEntry>(std::move(e));
}

Result<std::optional<MftEntry>, CoreError> parse_file_record(std::span<uint8_t> record, uint64_t record_number,
                                                             const NtfsBootSector& boot) {
    if (record.size() < kMinRecordBytes || !ByteReader(record).matches(0, "FILE")) return std::optional<MftEntry>{};
    BCX_TRY_VOID(apply_fixup(record));
    return decode_attributes(record, record_number, boot.bytes_per_sector, boot.sectors_per_cluster);
}

uint64_t index_record_size_of(const MftEntry& entry) {
    if (entry.index_root && entry.index_root->index_record_size > kDefaultIndexRecordSize)
        return entry.index_root->index_record_size;
    return kDefaultIndexRecordSize;
}

size_t record_used_end(std::span<const uint8_t> record) {
    const ByteReader r(record);
    const size_t n = record.size();
    if (n > 27) {
        const uint32_t used = r.le32(24).value();
        if (used >= 1 && used <= n) return used;
    }
    if (n <= 21) return n;
    size_t pos = r.le16(20).value();
    // Each step advances by a non-zero length, so the walk ends within the record.
    while (true) {
        if (!r.has(pos, 8)) return n;
        if (r.le32(pos).value() == kAttrEnd) return pos + 4;
        const uint32_t length = r.le32(pos + 4).value();
        if (length == 0) return n;
        pos += length;
        if (pos > n) return n;
    }
}

}  // namespace bcx
