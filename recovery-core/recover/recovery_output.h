// One output file being written: every chunk goes to the file in full, then into the SHA-256
// digest, then into the content statistics, so the digest and the figures describe exactly the
// bytes on disk without reading the file back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "content/content_stats.h"
#include "recover/unique_fd.h"
#include "records/errors.h"

namespace bcx {

// Data moves in pieces of this size, so memory stays flat whatever the file size.
inline constexpr uint64_t kPieceBytes = uint64_t{1} << 20;

class RecoveryOutput {
public:
    // Takes the open output file; fails only when the digest cannot be set up.
    static Result<RecoveryOutput, CoreError> start(UniqueFd file);

    RecoveryOutput(RecoveryOutput&&) noexcept;
    RecoveryOutput& operator=(RecoveryOutput&&) noexcept;
    ~RecoveryOutput();

    // Writes the whole chunk (Io on failure), then digests and counts it before returning, so the
    // caller may reuse the chunk's memory at once.
    Result<void, CoreError> write(std::span<const uint8_t> chunk);

    // A buffer of n <= 1 MiB bytes for the next piece, free for the caller to fill.
    std::span<uint8_t> next_piece(size_t n);
    // n <= 1 MiB zero bytes that never change.
    std::span<const uint8_t> zero_piece(size_t n);
    // Like write, for a span handed out by next_piece or zero_piece: the digest of a large output
    // runs beside the caller's next read and write instead of after it, which is where most of
    // the time of a big recovery goes. The span must not be touched until the next next_piece.
    Result<void, CoreError> write_piece(std::span<const uint8_t> piece);

    // Called after each chunk reaches the file, with the number of bytes written so far.
    void on_written(std::function<void(uint64_t)> observer);

    // The figures of everything written so far.
    const ContentStats& stats();
    // The digest of everything written, as 64 lower-case hexadecimal digits. Call once.
    std::string finish_sha256();
    // Closes the file; Io when the system reports a delayed write failure.
    Result<void, CoreError> close();

private:
    struct State;
    explicit RecoveryOutput(std::unique_ptr<State> state);
    Result<void, CoreError> write_file(std::span<const uint8_t> chunk);

    std::unique_ptr<State> m_state;
};

}  // namespace bcx
