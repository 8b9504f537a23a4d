/*
 * Answers "what is MFT record n" for later stages, mostly from facts gathered by an earlier pass.
 * RecordLookup searches its sorted RecordFacts and kept whole entries first. It then searches
 * records it has already read itself, and only then reads record n from the volume, remembering
 * failures so no number is read twice. RecordRereader fetches records in aligned blocks and keeps
 * the last parsed entry for a repeat request. KeptName packs a length and text into one
 * allocation.
 */
#include "ntfs/record_lookup.h"

#include <algorithm>
#include <cstring>

#include "ntfs/mft_access.h"
#include "records/byte_reader.h"

namespace bcx {

// Empty text allocates nothing, so view() returns an empty view. Longer text is cut to UINT32_MAX
// bytes so the length fits the 4-byte prefix.
KeptName::KeptName(std::string_view text) {
    if (text.empty()) return;
    const auto length = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX));
    // The uninitialized buffer is fully written by the two copies that follow.
    m_bytes = std::make_unique_for_overwrite<char[]>(sizeof length + length);
    std::memcpy(m_bytes.get(), &length, sizeof length);
    std::memcpy(m_bytes.get() + sizeof length, text.data(), length);
}

std::string_view KeptName::view() const noexcept {
    if (!m_bytes) return {};
    uint32_t length = 0;
    // The length is copied out because the prefix need not be aligned for uint32_t.
    std::memcpy(&length, m_bytes.get(), sizeof length);
    return {m_bytes.get() + sizeof length, length};
}

RecordFacts facts_of(const MftEntry& e) {
    RecordFacts f;
    f.record_number = e.record_number;
    f.sequence_number = e.sequence_number;
    f.in_use = e.in_use;
    f.is_directory = e.is_directory;
    // Only in-use records keep a name; deleted ones are stored with an empty one.
    if (e.in_use && e.file_name) f.name = e.file_name->name;
    return f;
}

// m_again is a RecordRereader over the same source, boot sector, runs and stop flag.
RecordLookup::RecordLookup(const ScanSource& source, const NtfsBootSector& boot, std::span<const DataRun> mft_runs,
                           std::span<const RecordFacts> facts, std::span<const MftEntry> whole, const StopFlag* stop)
    : m_source(source),
      m_boot(boot),
      m_mft_runs(mft_runs),
      m_facts(facts),
      m_whole(whole),
      m_stop(stop),
      m_record_size(record_size_of(boot)),
      m_again(source, boot, mft_runs, stop) {}

RecordRereader::RecordRereader(const ScanSource& source, const NtfsBootSector& boot, std::span<const DataRun> mft_runs,
                               const StopFlag* stop)
    : m_source(source), m_boot(boot), m_mft_runs(mft_runs), m_stop(stop), m_record_size(record_size_of(boot)) {}

// m_facts must be sorted by record_number for this binary search, and m_whole likewise for
// kept_whole.
const RecordFacts* RecordLookup::current(uint64_t n) const {
    const auto it = std::lower_bound(m_facts.begin(), m_facts.end(), n,
                                     [](const RecordFacts& f, uint64_t v) { return f.record_number < v; });
    return it != m_facts.end() && it->record_number == n ? &*it : nullptr;
}

const MftEntry* RecordLookup::kept_whole(uint64_t n) const {
    const auto it = std::lower_bound(m_whole.begin(), m_whole.end(), n,
                                     [](const MftEntry& e, uint64_t v) { return e.record_number < v; });
    return it != m_whole.end() && it->record_number == n ? &*it : nullptr;
}

// Found's flag is false for records from the facts and true for ones this lookup read itself.
std::optional<RecordLookup::Found> RecordLookup::find(uint64_t n) {
    if (const RecordFacts* f = current(n)) return Found{*f, false};
    if (const auto it = m_direct.find(n); it != m_direct.end()) return Found{facts_of(it->second), true};
    // A zero record size or a requested stop means no read at all.
    if (m_unreadable.contains(n) || m_record_size == 0 || stop_requested(m_stop)) return std::nullopt;
    std::vector<uint8_t> buffer(m_record_size);
    ++m_reads;
    auto read = read_mft_record(m_source, m_boot, m_mft_runs, n, buffer);
    // Both a failed read and a record with no entry are remembered as unreadable, so later calls
    // for n return at once.
    if (!read.ok() || !read.value()) {
        m_unreadable.insert(n);
        return std::nullopt;
    }
    const auto stored = m_direct.emplace(n, std::move(*read.value())).first;
    return Found{facts_of(stored->second), true};
}

const MftEntry* RecordRereader::read(uint64_t n) {
    // Asking again for the last parsed record needs neither a read nor a parse.
    if (m_again && m_again->record_number == n) return &*m_again;
    // Comparing the offset from m_block_first avoids overflow in m_block_first + m_block_count.
    const bool in_block = m_block_count != 0 && n >= m_block_first && n - m_block_first < m_block_count;
    if (!in_block) {
        if (stop_requested(m_stop)) return nullptr;
        // The aligned block around n; at the MFT's end the block fails and n is read alone.
        m_block_first = n - n % kRecordLookupBlock;
        m_block_count = kRecordLookupBlock;
        m_block.resize(m_block_count * m_record_size);
        ++m_reads;
        // The byte offset saturates instead of wrapping for huge record numbers.
        if (!read_mft_records_at(m_source, m_boot.bytes_per_sector, m_boot.sectors_per_cluster, m_mft_runs,
                                 saturating_mul(m_block_first, m_record_size), m_block)
                 .ok()) {
            if (stop_requested(m_stop)) {
                // m_block_count of 0 marks the block empty, so the next call reads again.
                m_block_count = 0;
                return nullptr;
            }
            // The fallback holds just n, so nearby records are read again later.
            m_block_first = n;
            m_block_count = 1;
            m_block.resize(m_record_size);
            ++m_reads;
            if (!read_mft_record_bytes(m_source, m_boot, m_mft_runs, n, m_block).ok()) {
                m_block_count = 0;
                return nullptr;
            }
        }
    }
    // Parsing repairs the bytes in place: parse a copy so the block can serve the record again.
    const size_t at = static_cast<size_t>((n - m_block_first) * m_record_size);
    m_record.assign(m_block.begin() + static_cast<std::ptrdiff_t>(at),
                    m_block.begin() + static_cast<std::ptrdiff_t>(at + m_record_size));
    // On a failed parse the previous m_again stays. A returned pointer into m_again lasts only
    // until the next successful parse.
    auto parsed = parse_file_record(m_record, n, m_boot);
    if (!parsed.ok() || !parsed.value()) return nullptr;
    m_again = std::move(*parsed.value());
    return &*m_again;
}

const MftEntry* RecordLookup::held(uint64_t n) const {
    // Never reads: a record in the facts gives an entry only if it was kept whole.
    if (current(n)) return kept_whole(n);
    const auto it = m_direct.find(n);
    return it != m_direct.end() ? &it->second : nullptr;
}

// Records outside the facts come only from those that find() has already read; this method never
// reads them itself.
const MftEntry* RecordLookup::entry(uint64_t n) {
    if (current(n)) {
        if (const MftEntry* e = kept_whole(n)) return e;
        return m_again.read(n);
    }
    if (const auto it = m_direct.find(n); it != m_direct.end()) return &it->second;
    return nullptr;
}

}  // namespace bcx
