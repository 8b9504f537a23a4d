/*
 * Turns the raw value of an $ATTRIBUTE_LIST into entries by walking fixed-layout records laid end
 * to end, and filters a parsed list down to the $DATA entries with a given name. Each field is
 * read through a FieldReader, which records a failed read instead of throwing, so one check after
 * the header reads covers every field at once. Parsing stops quietly at the first malformed or
 * truncated entry, and the caller gets whatever entries came before it.
 */
#include "ntfs/attribute_list.h"

#include "ntfs/file_record.h"
#include "ntfs/names.h"
#include "records/utf16.h"
#include "records/byte_reader.h"
#include "records/field_reader.h"

namespace bcx {

namespace {

// Header size accepted as the smallest entry; because each kept length is at least this, p
// advances on every pass.
constexpr size_t kMinEntryBytes = 26;
// A segment reference keeps the record number in its low 48 bits and the sequence number in the
// high 16, so 0xFFFF'ABCDEF012345 gives record 0xABCDEF012345 and sequence 0xFFFF.
constexpr uint64_t kRecordNumberMask = (uint64_t{1} << 48) - 1;

}  // namespace

std::vector<AttributeListEntry> parse_attribute_list(std::span<const uint8_t> value) {
    const ByteReader r(value);
    std::vector<AttributeListEntry> out;
    size_t p = 0;
    // Every entry is at least 26 bytes long, so the walk ends within the value.
    while (true) {
        FieldReader f(r);
        f.bytes(p, kMinEntryBytes, "entry header");
        const uint32_t type = f.le32(p, "attribute type");
        const size_t length = f.le16(p + 4, "entry length");
        const size_t name_units = f.u8(p + 6, "name length");
        const size_t name_offset = f.u8(p + 7, "name offset");
        const uint64_t starting_vcn = f.le64(p + 8, "starting VCN");
        const uint64_t reference = f.le64(p + 16, "record reference");
        // A failed header read, an end marker or a length below 26 ends the walk; a zero length
        // would otherwise loop forever.
        if (!f.ok() || type == 0 || type == kAttrEnd || length < kMinEntryBytes) break;
        // Rejects a length that runs past the value, such as 0xFF on a list that is shorter than
        // that.
        f.bytes(p, length, "entry");
        if (!f.ok()) break;
        AttributeListEntry e;
        e.attribute_type = type;
        // A name that would reach past its entry is dropped while the entry is kept, so a bad name
        // length costs only the name.
        if (name_units > 0 && name_offset + 2 * name_units <= length) {
            std::string name = utf16le_to_utf8(f.bytes(p + name_offset, 2 * name_units, "name"));
            if (!name.empty()) e.name = std::move(name);
        }
        e.starting_vcn = starting_vcn;
        e.record_number = reference & kRecordNumberMask;
        e.sequence_number = static_cast<uint16_t>(reference >> 48);
        // Record 0 is skipped but p still advances, so the walk goes on to the entries after it.
        if (e.record_number != 0) out.push_back(std::move(e));
        p += length;
    }
    return out;
}

std::vector<AttributeListEntry> find_data_attribute(std::span<const AttributeListEntry> entries,
                                                    std::string_view wanted) {
    std::vector<AttributeListEntry> out;
    for (const auto& e : entries)
        if (e.attribute_type == kAttrData && e.name && ascii_iequals(*e.name, wanted)) out.push_back(e);
    return out;
}

}  // namespace bcx
