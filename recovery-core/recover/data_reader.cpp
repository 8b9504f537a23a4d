#include "recover/data_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lznt1/compressed_stream.h"
#include "recover/path_resolution.h"
#include "records/byte_reader.h"

namespace bcx {
namespace {

// O_NONBLOCK: a FIFO planted where a file was expected must not hang the call; it is then refused
// as not a regular file, as is a device node that would read forever.
Result<UniqueFd, CoreError> open_regular_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return err(CoreError::from_errno(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return err(CoreError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return err(CoreError::from_io(IoError::plain("not a regular file: " + path)));
    return fd;
}

Result<size_t, CoreError> read_some(int fd, std::span<uint8_t> buf) {
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return err(CoreError::from_errno(errno));
    }
}

}  // namespace

std::optional<SnapshotFile> existing_snapshot(const RecoverableFile& file) {
    if (!file.snapshot_path || file.snapshot_path->empty()) return std::nullopt;
    struct stat st;
    if (::lstat(file.snapshot_path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return SnapshotFile{*file.snapshot_path, static_cast<uint64_t>(st.st_size)};
}

bool snapshot_holds_row(const SnapshotFile& snapshot, const RecoverableFile& file) {
    return snapshot.size_bytes == file.size;
}

bool readable_without_snapshot(const RecoverableFile& file) {
    return file.source == DiscoverySource::LiveCopy || file.resident_data || (file.raw_offset && file.raw_length) ||
           !file.data_runs.empty();
}

std::string changed_snapshot_warning(const SnapshotFile& snapshot, const RecoverableFile& file, bool read_from_volume) {
    std::string text = fmt::format("scan-time snapshot changed since the scan ({} bytes, the file has {})",
                                   snapshot.size_bytes, file.size);
    text += read_from_volume ? "; read from the original data location instead"
                             : "; only as many bytes as the file has were taken from it, as part of the file";
    return text;
}

Result<std::string, CoreError> live_copy_path(const RecoverableFile& file, const VolumeInfo& volume) {
    auto outside = [&] { return err(CoreError::recover_failed(file.path + " lies outside the scanned volume")); };
    if (volume.mount_point.empty() || volume.mount_point.front() != '/' || file.path.empty() ||
        file.path.front() != '/')
        return outside();
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(file.path.c_str(), nullptr), &std::free);
    if (!real) return err(CoreError::from_errno(errno));
    if (!path_within(real.get(), resolve_path(volume.mount_point))) return outside();
    return std::string(real.get());
}

Result<uint64_t, CoreError> recover_file_to(const std::string& path, RecoveryOutput& out, uint64_t limit) {
    BCX_TRY(UniqueFd fd, open_regular_file(path));
    uint64_t total = 0;
    while (total < limit) {
        std::span<uint8_t> piece = out.next_piece(static_cast<size_t>(std::min(kPieceBytes, limit - total)));
        BCX_TRY(size_t got, read_some(fd.get(), piece));
        if (got == 0) break;
        BCX_TRY_VOID(out.write_piece(piece.first(got)));
        total += got;
    }
    return total;
}

namespace {

// One piece of output: bytes of the source, or zeros for a sparse run.
struct SourcePiece {
    std::optional<uint64_t> offset;
    size_t length = 0;
};

Result<void, CoreError> read_piece(const ScanSource& source, uint64_t offset, std::span<uint8_t> buffer) {
    try {
        return read_at(source, offset, buffer);
    } catch (const std::bad_alloc&) {
        return err(CoreError::from_errno(ENOMEM));
    }
}

// Reads pieces ahead of the writer on two threads of its own, so that two reads are in flight
// while the caller writes the piece before them: the source, the output and the digest all stay
// busy on a big file. Pieces are handed back strictly in order; after a failed read nothing
// later is written, as when reading one piece at a time.
class ReadAhead {
public:
    static constexpr size_t kReadsInFlight = 2;

    ReadAhead(const ScanSource& source, RecoveryOutput& out, std::span<const SourcePiece> pieces)
        : m_source(source), m_out(out), m_pieces(pieces) {
        // A system that cannot start a reader still gets its output: the caller then reads the
        // pieces itself.
        for (std::thread& reader : m_readers) {
            try {
                reader = std::thread([this] { run_reader(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    ~ReadAhead() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        for (std::thread& reader : m_readers)
            if (reader.joinable()) reader.join();
    }

    Result<void, CoreError> write_all() {
        for (size_t next = 0; next < m_pieces.size(); ++next) {
            fill_jobs();
            BCX_TRY_VOID(write_front());
        }
        return {};
    }

private:
    struct Job {
        const SourcePiece* piece = nullptr;
        std::span<uint8_t> buffer;  // empty for zeros
        bool taken = false;
        bool done = false;
        std::optional<CoreError> error;
    };

    void fill_jobs() {
        bool added = false;
        while (m_submitted < m_pieces.size()) {
            const SourcePiece& piece = m_pieces[m_submitted];
            {
                std::lock_guard lock(m_mutex);
                if (m_jobs.size() > kReadsInFlight) break;
            }
            Job job;
            job.piece = &piece;
            if (piece.offset) {
                job.buffer = m_out.next_piece(piece.length);
            } else {
                job.taken = job.done = true;
            }
            {
                std::lock_guard lock(m_mutex);
                m_jobs.push_back(std::move(job));
            }
            ++m_submitted;
            added = true;
        }
        if (added) m_changed.notify_all();
    }

    Result<void, CoreError> write_front() {
        std::unique_lock lock(m_mutex);
        Job& front = m_jobs.front();
        if (!front.taken) {
            front.taken = true;
            lock.unlock();
            settle(front, read_piece(m_source, *front.piece->offset, front.buffer));
            lock.lock();
        }
        m_changed.wait(lock, [&] { return front.done; });
        const Job job = std::move(front);
        m_jobs.pop_front();
        lock.unlock();
        if (job.error) return err(*job.error);
        if (!job.piece->offset) return m_out.write_hole(job.piece->length);
        return m_out.write_piece(job.buffer);
    }

    // Called without the lock by whoever read the job; std::deque keeps the job in place.
    void settle(Job& job, Result<void, CoreError> read) {
        std::lock_guard lock(m_mutex);
        if (!read.ok()) job.error = std::move(read).error();
        job.done = true;
        m_changed.notify_all();
    }

    void run_reader() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            Job* job = nullptr;
            m_changed.wait(lock, [&] {
                if (m_stopping) return true;
                for (Job& j : m_jobs) {
                    if (!j.taken) {
                        job = &j;
                        return true;
                    }
                }
                return false;
            });
            if (!job) return;
            job->taken = true;
            lock.unlock();
            auto read = read_piece(m_source, *job->piece->offset, job->buffer);
            lock.lock();
            if (!read.ok()) job->error = std::move(read).error();
            job->done = true;
            m_changed.notify_all();
        }
    }

    const ScanSource& m_source;
    RecoveryOutput& m_out;
    std::span<const SourcePiece> m_pieces;
    size_t m_submitted = 0;
    std::array<std::thread, kReadsInFlight> m_readers;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_jobs;  // guarded by m_mutex; pieces in file order, the front written next
    bool m_stopping = false;  // guarded by m_mutex
};

// Writes the pieces in order. Up to one piece of reads is done in place: threads would cost more
// than they save, and the read order stays that of the list.
Result<void, CoreError> write_source_pieces(const ScanSource& source, RecoveryOutput& out,
                                            std::span<const SourcePiece> pieces) {
    size_t reads = 0;
    for (const SourcePiece& piece : pieces) reads += piece.offset ? 1 : 0;
    if (reads > 1) {
        ReadAhead ahead(source, out, pieces);
        return ahead.write_all();
    }
    for (const SourcePiece& piece : pieces) {
        if (!piece.offset) {
            BCX_TRY_VOID(out.write_hole(piece.length));
            continue;
        }
        std::span<uint8_t> buffer = out.next_piece(piece.length);
        BCX_TRY_VOID(read_piece(source, *piece.offset, buffer));
        BCX_TRY_VOID(out.write_piece(buffer));
    }
    return {};
}

// Gathers the pieces of a file and writes them a batch at a time: the plan never grows with the
// size a result claims, only the writing takes longer.
class PieceWriter {
public:
    static constexpr size_t kBatchPieces = 64;

    PieceWriter(const ScanSource& source, RecoveryOutput& out) : m_source(source), m_out(out) {
        m_pieces.reserve(kBatchPieces);
    }

    // `length` bytes of the source from `offset`, or a hole of that length when there is no offset.
    Result<void, CoreError> add(std::optional<uint64_t> offset, uint64_t length) {
        for (uint64_t done = 0; done < length;) {
            const size_t n = static_cast<size_t>(std::min(length - done, kOutputPieceBytes));
            m_pieces.push_back({offset ? std::optional<uint64_t>(saturating_add(*offset, done)) : std::nullopt, n});
            done += n;
            if (m_pieces.size() == kBatchPieces) BCX_TRY_VOID(flush());
        }
        return {};
    }

    Result<void, CoreError> flush() {
        auto written = write_source_pieces(m_source, m_out, m_pieces);
        m_pieces.clear();
        return written;
    }

private:
    const ScanSource& m_source;
    RecoveryOutput& m_out;
    std::vector<SourcePiece> m_pieces;
};

// How much of `length` bytes from `offset` the medium holds, when it knows its size.
uint64_t within_medium(std::optional<uint64_t> medium, uint64_t offset, uint64_t length) {
    if (!medium) return length;
    return offset >= *medium ? 0 : std::min(length, *medium - offset);
}

}  // namespace

Result<uint64_t, CoreError> copy_source_range(const ScanSource& source, RecoveryOutput& out, uint64_t offset,
                                              uint64_t length) {
    PieceWriter writer(source, out);
    BCX_TRY_VOID(writer.add(offset, length));
    BCX_TRY_VOID(writer.flush());
    return length;
}

Result<uint64_t, CoreError> write_zero_bytes(RecoveryOutput& out, uint64_t count) {
    uint64_t written = 0;
    while (written < count) {
        std::span<const uint8_t> piece = out.zero_piece(static_cast<size_t>(std::min(count - written, kOutputPieceBytes)));
        BCX_TRY_VOID(out.write_piece(piece));
        written += piece.size();
    }
    return count;
}

Result<uint64_t, CoreError> write_data_runs(const ScanSource& source, RecoveryOutput& out,
                                            std::span<const DataRun> runs, uint64_t limit,
                                            std::vector<std::string>& warnings) {
    // Runs are planned a batch of pieces ahead, so that reads run ahead across run boundaries. A
    // run that reaches past the end of the medium is cut there and ends the file: what a later run
    // holds would land at the wrong place.
    const std::optional<uint64_t> medium = readable_length(source);
    PieceWriter writer(source, out);
    std::vector<std::string> met;
    uint64_t remaining = limit;
    uint64_t total = 0;
    for (const DataRun& run : runs) {
        uint64_t take = std::min(remaining, run.byte_len);
        bool cut = false;
        if (run.byte_offset) {
            const uint64_t held = within_medium(medium, *run.byte_offset, take);
            cut = held < take;
            take = held;
        } else {
            met.emplace_back(kWarnSparseRun);
        }
        BCX_TRY_VOID(writer.add(run.byte_offset, take));
        total += take;
        if (cut || run.byte_len >= remaining) break;
        remaining -= take;
    }
    BCX_TRY_VOID(writer.flush());
    for (std::string& w : met) warnings.push_back(std::move(w));
    if (total < limit) warnings.emplace_back(kWarnShortOutput);
    return total;
}

Result<uint64_t, CoreError> recover_compressed_file(const ScanSource& source, const RecoverableFile& file,
                                                    uint64_t limit, std::vector<std::string>& warnings,
                                                    RecoveryOutput& out) {
    // Zeros become holes: a file of mostly sparse units costs no disk it does not need.
    auto holes = [&out](uint64_t count) -> Result<void, CoreError> {
        while (count > 0) {
            const size_t n = static_cast<size_t>(std::min(count, kOutputPieceBytes));
            BCX_TRY_VOID(out.write_hole(n));
            count -= n;
        }
        return {};
    };
    BCX_TRY(const CompressedStreamTotals totals,
            decode_compressed_units(source, file, limit,
                                    [&out](std::span<const uint8_t> piece) { return out.write(piece); }, holes));
    if (totals.failed_units > 0) warnings.push_back(lznt1_failed_units_warning(totals.failed_units));
    return totals.produced;
}

Result<std::vector<uint8_t>, CoreError> read_source_range(const ScanSource& source, uint64_t offset,
                                                          uint64_t length) {
    std::vector<uint8_t> bytes;
    if (length == 0) return bytes;
    // Each piece is read straight into its place: a preview's 32 MiB copied piece by piece into a
    // growing vector touched every byte three times before the host could answer.
    bytes.reserve(static_cast<size_t>(length));
    uint64_t collected = 0;
    while (collected < length) {
        const size_t piece = static_cast<size_t>(std::min(length - collected, kPieceBytes));
        bytes.resize(static_cast<size_t>(collected) + piece);
        const std::span<uint8_t> into = std::span<uint8_t>(bytes).subspan(static_cast<size_t>(collected), piece);
        auto read = read_at(source, saturating_add(offset, collected), into);
        if (!read.ok()) {
            bytes.resize(static_cast<size_t>(collected));
            if (bytes.empty()) return err(std::move(read).error());
            break;
        }
        collected += piece;
    }
    return bytes;
}

Result<std::vector<uint8_t>, CoreError> read_file_head(const std::string& path, uint64_t length) {
    BCX_TRY(UniqueFd fd, open_regular_file(path));
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min(length, kPieceBytes)));
    BCX_TRY(size_t got, read_some(fd.get(), bytes));
    bytes.resize(got);
    return bytes;
}

}  // namespace bcx
