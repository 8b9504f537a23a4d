#include "recover/data_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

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

std::optional<std::string> existing_snapshot_path(const RecoverableFile& file) {
    if (!file.snapshot_path || file.snapshot_path->empty()) return std::nullopt;
    struct stat st;
    if (::lstat(file.snapshot_path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return file.snapshot_path;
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

Result<uint64_t, CoreError> copy_source_range(const ScanSource& source, RecoveryOutput& out, uint64_t offset,
                                              uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        std::span<uint8_t> piece = out.next_piece(static_cast<size_t>(std::min(length - done, kPieceBytes)));
        BCX_TRY_VOID(read_at(source, saturating_add(offset, done), piece));
        BCX_TRY_VOID(out.write_piece(piece));
        done += piece.size();
    }
    return length;
}

Result<uint64_t, CoreError> write_zero_bytes(RecoveryOutput& out, uint64_t count) {
    uint64_t written = 0;
    while (written < count) {
        std::span<const uint8_t> piece = out.zero_piece(static_cast<size_t>(std::min(count - written, kPieceBytes)));
        BCX_TRY_VOID(out.write_piece(piece));
        written += piece.size();
    }
    return count;
}

Result<uint64_t, CoreError> write_data_runs(const ScanSource& source, RecoveryOutput& out,
                                            std::span<const DataRun> runs, uint64_t limit,
                                            std::vector<std::string>& warnings) {
    uint64_t remaining = limit;
    uint64_t total = 0;
    for (const DataRun& run : runs) {
        const uint64_t take = std::min(remaining, run.byte_len);
        uint64_t wrote = 0;
        if (run.byte_offset) {
            BCX_TRY(wrote, copy_source_range(source, out, *run.byte_offset, take));
        } else {
            warnings.emplace_back(kWarnSparseRun);
            BCX_TRY(wrote, write_zero_bytes(out, take));
        }
        total += wrote;
        if (run.byte_len >= remaining) break;
        remaining -= take;
    }
    if (total < limit) warnings.emplace_back(kWarnShortOutput);
    return total;
}

Result<uint64_t, CoreError> recover_compressed_file(const ScanSource& source, const RecoverableFile& file,
                                                    uint64_t limit, std::vector<std::string>& warnings,
                                                    RecoveryOutput& out) {
    BCX_TRY(const CompressedStreamTotals totals,
            decode_compressed_units(source, file, limit,
                                    [&out](std::span<const uint8_t> piece) { return out.write(piece); }));
    if (totals.failed_units > 0) warnings.push_back(lznt1_failed_units_warning(totals.failed_units));
    return totals.produced;
}

Result<std::vector<uint8_t>, CoreError> read_source_range(const ScanSource& source, uint64_t offset,
                                                          uint64_t length) {
    std::vector<uint8_t> bytes;
    if (length == 0) return bytes;
    bytes.reserve(static_cast<size_t>(std::min(length, kPieceBytes)));
    uint64_t collected = 0;
    while (collected < length) {
        std::vector<uint8_t> piece(static_cast<size_t>(std::min(length - collected, kPieceBytes)));
        auto read = read_at(source, saturating_add(offset, collected), piece);
        if (!read.ok()) {
            if (bytes.empty()) return err(std::move(read).error());
            break;
        }
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        collected += piece.size();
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
