#include "ntfs/mft_record_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "ntfs/mft_access.h"
#include "records/byte_reader.h"

namespace bcx {

std::string unreadable_records_text(uint64_t first, uint64_t last, const CoreError& error) {
    if (first == last)
        return fmt::format("MFT record {} could not be read and was skipped: {}", first, core_error_display(error));
    return fmt::format("MFT records {} to {} could not be read and were skipped: {}", first, last,
                       core_error_display(error));
}

namespace {

CoreError decoding_error(const char* what) {
    return CoreError::message(fmt::format("decoding failed ({})", what));
}

void decode_record(ReadRecord& r, std::span<uint8_t> bytes, const NtfsBootSector& boot, const RecordPreparer& prepare) {
    auto parsed = parse_file_record(bytes, r.number, boot);
    if (!parsed.ok() || !parsed.value()) return;
    r.parsed = true;
    r.entry = std::move(parsed.value());
    if (r.entry->is_directory && r.entry->in_use) r.bytes.assign(bytes.begin(), bytes.end());
    if (prepare) prepare(r);
}

void record_failure(RecordChunk& chunk, ReadRecord& r, const char* what) {
    const uint64_t number = r.number;
    r = ReadRecord{};
    r.number = number;
    CoreError error = decoding_error(what);
    chunk.skipped.push_back(unreadable_records_text(number, number, error));
    if (!chunk.read_error) chunk.read_error = std::move(error);
}

}  // namespace

RecordChunk read_record_chunk(const ScanSource& source, const NtfsBootSector& boot, std::span<const DataRun> mft_runs,
                              uint64_t first, uint64_t count, std::vector<uint8_t>& buffer,
                              const RecordPreparer& prepare, std::vector<ReadRecord> storage, const StopFlag* stop) {
    const uint64_t record_size = record_size_of(boot);
    RecordChunk chunk;
    chunk.first = first;
    chunk.records = std::move(storage);
    chunk.records.clear();
    chunk.records.resize(count);
    for (uint64_t k = 0; k < count; ++k) chunk.records[k].number = first + k;
    if (stop_requested(stop)) {
        chunk.stopped = true;
        return chunk;
    }
    buffer.resize(count * record_size);
    auto read = read_mft_records_at(source, boot.bytes_per_sector, boot.sectors_per_cluster, mft_runs,
                                    saturating_mul(first, record_size), buffer);
    if (read.ok()) {
        for (ReadRecord& r : chunk.records) r.readable = true;
    } else {
        chunk.read_error = std::move(read).error();
        // Again record by record: one bad sector costs the records it holds, not the chunk.
        uint64_t bad_from = 0;
        std::optional<CoreError> bad_error;  // set inside a run of unreadable records
        for (uint64_t k = 0; k <= count; ++k) {
            bool ok = false;
            if (k < count) {
                if (stop_requested(stop)) {
                    chunk.stopped = true;
                    return chunk;
                }
                auto one = read_mft_record_bytes(source, boot, mft_runs, first + k,
                                                 std::span<uint8_t>(buffer).subspan(k * record_size, record_size));
                ok = one.ok();
                chunk.records[k].readable = ok;
                if (!ok && !bad_error) {
                    bad_from = first + k;
                    bad_error = std::move(one).error();
                }
            }
            if ((ok || k == count) && bad_error) {
                chunk.skipped.push_back(unreadable_records_text(bad_from, first + k - 1, *bad_error));
                bad_error.reset();
            }
        }
    }
    for (uint64_t k = 0; k < count; ++k) {
        ReadRecord& r = chunk.records[k];
        if (!r.readable) continue;
        const std::span<uint8_t> bytes = std::span<uint8_t>(buffer).subspan(k * record_size, record_size);
        // A record whose decoding throws costs that record alone: it is skipped with a warning like
        // an unreadable one, and the worker goes on.
        try {
            decode_record(r, bytes, boot, prepare);
        } catch (const std::exception& e) {
            record_failure(chunk, r, e.what());
            continue;
        } catch (...) {
            record_failure(chunk, r, "unknown failure");
            continue;
        }
        ++chunk.readable;
    }
    return chunk;
}

RecordChunk failed_chunk(uint64_t first, uint64_t count, std::vector<ReadRecord> storage, const char* what) {
    RecordChunk chunk;
    chunk.first = first;
    chunk.records = std::move(storage);
    chunk.records.clear();
    chunk.records.resize(count);
    for (uint64_t k = 0; k < count; ++k) chunk.records[k].number = first + k;
    chunk.read_error = decoding_error(what);
    if (count > 0) chunk.skipped.push_back(unreadable_records_text(first, first + count - 1, *chunk.read_error));
    return chunk;
}

MftRecordReader::MftRecordReader(const ScanSource& source, const NtfsBootSector& boot,
                                 std::span<const DataRun> mft_runs, unsigned workers, RecordPreparer prepare,
                                 uint64_t chunk_records, const StopFlag* stop)
    : m_source(source),
      m_boot(boot),
      m_mft_runs(mft_runs),
      m_prepare(std::move(prepare)),
      m_chunk_records(std::max<uint64_t>(1, chunk_records)),
      m_stop(stop) {
    m_window = 4 * static_cast<uint64_t>(std::max(1u, workers));
    try {
        for (unsigned i = 0; i < workers; ++i) m_threads.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // No more threads to be had: the ones that started share the work, or the caller reads alone.
    }
}

MftRecordReader::~MftRecordReader() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_work_ready.notify_all();
    for (std::thread& t : m_threads) t.join();
}

uint64_t MftRecordReader::chunk_count_locked() const {
    return m_range_count / m_chunk_records + (m_range_count % m_chunk_records != 0 ? 1 : 0);
}

void MftRecordReader::start(uint64_t first, uint64_t count) {
    {
        std::lock_guard lock(m_mutex);
        m_range_first = first;
        m_range_count = count;
        m_next_to_take = 0;
        m_next_to_hand = 0;
        ++m_generation;
        m_ready.clear();
    }
    m_work_ready.notify_all();
}

RecordChunk MftRecordReader::guarded_chunk(uint64_t first, uint64_t count, std::vector<uint8_t>& buffer,
                                           std::vector<ReadRecord> storage) {
    // Nothing may leave a worker thread: a failure outside the per-record decoding (memory for the
    // chunk, most likely) costs the chunk's records, each reported as skipped.
    try {
        return read_record_chunk(m_source, m_boot, m_mft_runs, first, count, buffer, m_prepare, std::move(storage),
                                 m_stop);
    } catch (const std::exception& e) {
        return failed_chunk(first, count, {}, e.what());
    } catch (...) {
        return failed_chunk(first, count, {}, "unknown failure");
    }
}

void MftRecordReader::work() {
    std::vector<uint8_t> buffer;
    std::unique_lock lock(m_mutex);
    while (true) {
        m_work_ready.wait(lock, [this] {
            return m_stopping ||
                   (m_next_to_take < chunk_count_locked() && m_next_to_take < m_next_to_hand + m_window);
        });
        if (m_stopping) return;
        const uint64_t index = m_next_to_take++;
        const uint64_t generation = m_generation;
        const uint64_t first = m_range_first + index * m_chunk_records;
        const uint64_t count = std::min(m_chunk_records, m_range_first + m_range_count - first);
        std::vector<ReadRecord> storage;
        if (!m_spare.empty()) {
            storage = std::move(m_spare.back());
            m_spare.pop_back();
        }
        lock.unlock();
        RecordChunk chunk = guarded_chunk(first, count, buffer, std::move(storage));
        lock.lock();
        if (generation != m_generation) continue;  // the caller moved on to another range
        m_ready.emplace(index, std::move(chunk));
        if (m_caller_waiting && index == m_next_to_hand) m_chunk_ready.notify_one();
    }
}

std::optional<RecordChunk> MftRecordReader::next() {
    std::unique_lock lock(m_mutex);
    if (m_next_to_hand >= chunk_count_locked()) return std::nullopt;
    const uint64_t index = m_next_to_hand;
    if (m_threads.empty()) {
        ++m_next_to_take;
        ++m_next_to_hand;
        const uint64_t first = m_range_first + index * m_chunk_records;
        const uint64_t count = std::min(m_chunk_records, m_range_first + m_range_count - first);
        std::vector<ReadRecord> storage;
        if (!m_spare.empty()) {
            storage = std::move(m_spare.back());
            m_spare.pop_back();
        }
        lock.unlock();
        return guarded_chunk(first, count, m_inline_buffer, std::move(storage));
    }
    m_caller_waiting = true;
    m_chunk_ready.wait(lock, [&] { return m_ready.count(index) != 0; });
    m_caller_waiting = false;
    auto found = m_ready.find(index);
    RecordChunk chunk = std::move(found->second);
    m_ready.erase(found);
    ++m_next_to_hand;
    // Waking a worker for every chunk taken costs more than it gains; they are woken in a group once
    // half the read-ahead has been used up.
    const bool wake = m_next_to_take < chunk_count_locked() && m_next_to_take - m_next_to_hand <= m_window / 2;
    lock.unlock();
    if (wake) m_work_ready.notify_all();
    return chunk;
}

void MftRecordReader::give_back(RecordChunk&& chunk) {
    std::vector<ReadRecord> storage = std::move(chunk.records);
    storage.clear();
    std::lock_guard lock(m_mutex);
    if (m_spare.size() < m_window + m_threads.size() + 1) m_spare.push_back(std::move(storage));
}

}  // namespace bcx
