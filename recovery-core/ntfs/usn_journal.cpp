/*
 * Finds, plans and decodes the USN change journal. find_usn_journal_stream locates the $UsnJrnl
 * entry, gathers $J pieces from it and from the extension records its attribute list names, and
 * merges them into one sorted run list. plan_journal_reads chooses the stream's tail up to a cap
 * as volume segments, and read_journal_chunks reads those in chunks, keeping the tail of each
 * chunk ahead of the next so a record cut at a chunk end is decoded whole. Every path ends in
 * walk_usn_records, which tests 8-byte-aligned positions and steps past anything that does not
 * check out.
 */
#include "ntfs/usn_journal.h"

#include <algorithm>
#include <set>

#include "ntfs/attribute_list.h"
#include "records/filetime.h"
#include "ntfs/mft_access.h"
#include "ntfs/names.h"
#include "records/utf16.h"
#include "records/field_reader.h"

namespace bcx {

namespace {

// A file reference keeps the record number in its low 48 bits and the sequence number in the top
// 16.
constexpr uint64_t kLow48 = 0x0000FFFFFFFFFFFFULL;

// Where the fields of the two record layouts sit.
struct UsnLayout {
    // Field offsets within a record; version 3 holds 16-byte file references, which moves every
    // later field down.
    size_t parent, time, reason, attributes, name_length, name_offset;
};
constexpr UsnLayout kV2{16, 32, 40, 52, 56, 58};
constexpr UsnLayout kV3{24, 48, 56, 68, 72, 74};

// Widening first keeps a length near the 32-bit limit from wrapping; e.g. 61 becomes 64.
uint64_t round_up_8(uint32_t length) { return (uint64_t{length} + 7) & ~uint64_t{7}; }

// Runs with a byte offset sort before sparse runs (no offset); two sparse runs compare equal.
bool sparse_last_less(const std::optional<uint64_t>& a, const std::optional<uint64_t>& b) {
    if (a && b) return *a < *b;
    return a.has_value() && !b.has_value();
}

}  // namespace

namespace {

// The record's name from its checked bytes: ASCII names (nearly all) straight to text, any other
// through the general reader, with the same result.
std::optional<std::string> record_name(std::span<const uint8_t> name_bytes, std::span<const uint8_t> buffer,
                                       size_t at) {
    // The name is UTF-16LE, two bytes per unit.
    const size_t units = name_bytes.size() / 2;
    std::string text(units, '\0');
    size_t n = 0;
    bool blank = true;
    for (; n < units; ++n) {
        const uint8_t low = name_bytes[2 * n];
        // A non-zero high byte or a unit of 0x80 or more sends the whole name to read_utf16z over
        // the buffer at `at`, limited to the same unit count.
        if (name_bytes[2 * n + 1] != 0 || low >= 0x80) return read_utf16z(buffer, at, true, units);
        if (low == 0) break;
        text[n] = static_cast<char>(low);
        blank = blank && is_white_space(low);
    }
    // An empty or all-white-space name rejects the record; the caller then steps 8 bytes on.
    if (n == 0 || blank) return std::nullopt;
    text.resize(n);
    return text;
}

template <class Emit>
void walk_usn_records(std::span<const uint8_t> buffer, uint64_t base, bool deletes_only, Emit&& emit) {
    const ByteReader r(buffer);
    const size_t n = buffer.size();
    // First offset at which the stream position base + d is 8-aligned; e.g. base 13 gives d = 3.
    size_t d = static_cast<size_t>((8 - base % 8) % 8);
    // Testing d <= n first keeps n - d from wrapping; at least a minimal record must remain.
    while (d <= n && n - d >= kUsnMinRecordLength) {
        FieldReader f(r);
        const uint32_t length = f.le32(d, "record length");
        // A length out of range or past the buffer is not trusted: the walk moves 8 bytes and
        // tries again.
        if (length < kUsnMinRecordLength || length > kUsnMaxRecordLength || length > n - d) {
            d += 8;
            continue;
        }
        const uint16_t major = f.le16(d + 4, "major version");
        // Only major versions 2 and 3 are read.
        const UsnLayout* layout = major == 2 ? &kV2 : major == 3 ? &kV3 : nullptr;
        if (!layout) {
            d += 8;
            continue;
        }
        const uint64_t reference = f.le64(d + 8, "file reference");
        // Only the 48-bit record number of the parent reference is read.
        const uint64_t parent = f.le_uint(d + layout->parent, 6, "parent reference");
        const uint32_t reason = f.le32(d + layout->reason, "reason");
        const uint32_t attributes = f.le32(d + layout->attributes, "file attributes");
        const uint16_t name_length = f.le16(d + layout->name_length, "name length");
        const uint16_t name_offset = f.le16(d + layout->name_offset, "name offset");
        const uint64_t timestamp = f.le64(d + layout->time, "time stamp");
        // A zero record number or parent, an empty or odd-length name, or a name past the record's
        // end marks bytes that are not a record.
        if (!f.ok() || (reference & kLow48) == 0 || parent == 0 || name_length == 0 || name_length % 2 != 0 ||
            uint64_t{name_offset} + name_length > length) {
            d += 8;
            continue;
        }
        // When only deletes are wanted, a well-formed record that is not a file deletion, or is a
        // directory's, is skipped by its full length.
        if (deletes_only && (!(reason & kUsnReasonFileDelete) || (attributes & kUsnAttributeDirectory))) {
            d += round_up_8(length);
            continue;
        }
        const auto name_bytes = f.bytes(d + name_offset, name_length, "file name");
        auto name = f.ok() ? record_name(name_bytes, buffer, d + name_offset) : std::nullopt;
        if (!name) {
            d += 8;
            continue;
        }
        if (!is_valid_file_name(*name)) {
            // In deletes-only mode a record with an invalid name is stepped over whole; otherwise
            // only 8 bytes are skipped.
            d += deletes_only ? round_up_8(length) : 8;
            continue;
        }
        UsnEvent e;
        e.name = std::move(*name);
        e.record_number = reference & kLow48;
        e.parent_record = parent;
        e.time_ms = filetime_to_unix_ms(timestamp);
        e.reason = reason;
        e.attributes = attributes;
        // The top 16 bits of the reference.
        e.sequence_number = static_cast<uint16_t>(reference >> 48);
        emit(std::move(e));
        d += round_up_8(length);
    }
}

}  // namespace

// `base` is the stream offset of buffer[0], used only to find the first aligned record position.
void decode_usn_records(std::span<const uint8_t> buffer, uint64_t base, bool deletes_only,
                        const std::function<void(UsnEvent&&)>& emit) {
    walk_usn_records(buffer, base, deletes_only, emit);
}

// Every well-formed record, in buffer order.
std::vector<UsnEvent> parse_usn_records(std::span<const uint8_t> buffer, uint64_t base) {
    std::vector<UsnEvent> out;
    walk_usn_records(buffer, base, false, [&](UsnEvent&& e) { out.push_back(std::move(e)); });
    return out;
}

// Only delete events of non-directories.
std::vector<UsnEvent> parse_usn_delete_records(std::span<const uint8_t> buffer, uint64_t base) {
    std::vector<UsnEvent> out;
    walk_usn_records(buffer, base, true, [&](UsnEvent&& e) { out.push_back(std::move(e)); });
    return out;
}

// Runs of all pieces are joined; the first resident data found and the largest size are kept.
NamedStream merge_stream_pieces(std::string name, std::vector<NamedStream> pieces) {
    NamedStream out;
    out.name = std::move(name);
    for (NamedStream& p : pieces) {
        out.data_runs.insert(out.data_runs.end(), p.data_runs.begin(), p.data_runs.end());
        if (!out.resident_data && p.resident_data) out.resident_data = std::move(p.resident_data);
        out.size = std::max(out.size, p.size);
    }
    // By VCN, then offset runs before sparse ones, then by length; the stable sort keeps piece
    // order among full ties, so unique keeps the first.
    std::stable_sort(out.data_runs.begin(), out.data_runs.end(), [](const DataRun& a, const DataRun& b) {
        if (a.vcn != b.vcn) return a.vcn < b.vcn;
        if (a.byte_offset != b.byte_offset) return sparse_last_less(a.byte_offset, b.byte_offset);
        return a.byte_len < b.byte_len;
    });
    // The base record and an extension record can both list one run.
    const auto same = [](const DataRun& a, const DataRun& b) {
        return a.vcn == b.vcn && a.byte_offset == b.byte_offset && a.byte_len == b.byte_len;
    };
    // std::unique removes only neighbours, which the sort has placed together.
    out.data_runs.erase(std::unique(out.data_runs.begin(), out.data_runs.end(), same), out.data_runs.end());
    return out;
}

std::vector<JournalReadSegment> plan_journal_reads(const NtfsBootSector& boot, const NamedStream& stream,
                                                   uint64_t cap) {
    std::vector<JournalReadSegment> plan;
    uint64_t total = 0;
    // Saturating sums keep corrupt run lengths from wrapping the total.
    for (const DataRun& run : stream.data_runs) total = saturating_add(total, run.byte_len);
    // The stream's size is used only when non-zero and within its runs.
    uint64_t wanted = stream.size != 0 && stream.size <= total ? stream.size : total;
    wanted = std::min(wanted, cap);
    if (stream.data_runs.empty() || wanted == 0) return plan;
    const uint64_t cluster = cluster_size_of(boot);
    // Runs are taken from the last back, each from its tail; e.g. 12288 bytes wanted over two
    // 8192-byte runs at VCN 0 and 8, 1024-byte clusters: the second run gives all 8192 at stream
    // offset 8192, the first its last 4096 at 4096.
    for (size_t i = stream.data_runs.size(); i-- > 0;) {
        const DataRun& run = stream.data_runs[i];
        // Sparse and empty runs give no bytes to read.
        if (run.is_sparse() || run.byte_len == 0) continue;
        const uint64_t take = std::min(wanted, run.byte_len);
        const uint64_t skip = run.byte_len - take;
        // Stream offset and volume offset both move on by the bytes skipped at the run's head.
        plan.push_back(JournalReadSegment{saturating_add(saturating_mul(run.vcn, cluster), skip),
                                          saturating_add(*run.byte_offset, skip), take});
        if (take == wanted) break;
        wanted -= take;
    }
    // Segments were gathered from the end; reversing puts them in stream order.
    std::reverse(plan.begin(), plan.end());
    return plan;
}

std::optional<NamedStream> find_usn_journal_stream(std::span<const MftEntry> entries, const ScanSource& source,
                                                   const NtfsBootSector& boot, std::span<const DataRun> mft_runs) {
    const auto journal = std::find_if(entries.begin(), entries.end(), [](const MftEntry& e) {
        // Matched by length and case-insensitively, so "$usnjrnl" is found too.
        return e.file_name && e.file_name->name.size() == 8 && ascii_iequals(e.file_name->name, "$UsnJrnl");
    });
    if (journal == entries.end()) return std::nullopt;
    std::vector<NamedStream> pieces = find_named_stream(journal->streams, "$J");

    const std::vector<AttributeListEntry> listed = find_data_attribute(journal->attribute_list, "$J");
    if (!listed.empty()) {
        // One record-sized buffer serves every extension read.
        std::vector<uint8_t> buffer(record_size_of(boot));
        std::set<uint64_t> visited;
        for (const AttributeListEntry& item : listed) {
            // The base record's pieces are already in `pieces`, and an extension named twice is
            // read once.
            if (item.record_number == journal->record_number || !visited.insert(item.record_number).second) continue;
            auto read = read_mft_record(source, boot, mft_runs, item.record_number, buffer);
            // An unreadable extension record only loses its piece.
            if (!read.ok() || !read.value()) continue;
            const MftEntry& extension = *read.value();
            // A mismatched sequence means the record now holds something else; a zero on either
            // side counts as unknown and is accepted.
            if (item.sequence_number != 0 && extension.sequence_number != 0 &&
                item.sequence_number != extension.sequence_number)
                continue;
            for (NamedStream& s : find_named_stream(extension.streams, "$J")) pieces.push_back(std::move(s));
        }
    }
    if (pieces.empty()) return std::nullopt;
    return merge_stream_pieces("$J", std::move(pieces));
}

void read_journal_chunks(const ScanSource& source, std::span<const JournalReadSegment> segments, bool deletes_only,
                         const std::function<void(UsnEvent&&)>& handler,
                         const std::function<void(const JournalReadFailure&)>& on_failure, const StopFlag* stop) {
    std::vector<uint8_t> buffer;
    for (const JournalReadSegment& segment : segments) {
        size_t carry = 0;  // the first `carry` bytes of `buffer` come from the chunk before
        for (uint64_t pos = 0; pos < segment.length;) {
            // A stop request is checked before every read, so at most one chunk is read after it.
            if (stop_requested(stop)) return;
            const uint64_t n = std::min(segment.length - pos, kUsnChunkBytes);
            // New bytes go after the carried tail of the previous chunk.
            buffer.resize(carry + n);
            auto read = read_at(source, saturating_add(segment.volume_offset, pos),
                                std::span<uint8_t>(buffer).subspan(carry, n));
            if (!read.ok()) {
                // Without the chunk the carry has nothing to join: both go, the segment goes on.
                on_failure(JournalReadFailure{saturating_add(segment.volume_offset, pos), n, read.error()});
                carry = 0;
                pos += n;
                continue;
            }
            // `base` is the stream offset of buffer[0], including the carry, so walk_usn_records
            // aligns as in the stream.
            const uint64_t at = saturating_add(segment.stream_offset, pos);
            const uint64_t base = at >= carry ? at - carry : 0;
            walk_usn_records(buffer, base, deletes_only, handler);
            // The last kUsnCarryBytes bytes move to the front for the next chunk; a smaller buffer
            // is carried whole.
            if (buffer.size() > kUsnCarryBytes) {
                std::copy(buffer.end() - static_cast<std::ptrdiff_t>(kUsnCarryBytes), buffer.end(), buffer.begin());
                carry = kUsnCarryBytes;
            } else {
                carry = buffer.size();
            }
            // Carry resets with each segment, since segments need not be adjacent in the stream.
            pos += n;
        }
    }
}

}  // namespace bcx
