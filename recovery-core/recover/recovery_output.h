// One output file being written: every chunk goes to the file in full, then into the SHA-256
// digest and the content statistics, so the digest and the figures describe exactly the bytes on
// disk without reading the file back.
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
#include "records/stop_flag.h"

namespace bcx {

// Data read into memory (previews, raw ranges) moves in pieces of this size, so memory stays flat
// whatever the file size.
inline constexpr uint64_t kPieceBytes = uint64_t{1} << 20;
// Recovered data is written in pieces of this size: large writes keep the system's per-call cost
// small beside the copying.
inline constexpr uint64_t kOutputPieceBytes = uint64_t{4} << 20;
// How many pieces from next_piece a caller may hold at once (filling, or waiting to be written).
inline constexpr size_t kPiecesHeld = 3;
// Written bytes start on their way to the medium at once, and the writer waits for those more than
// this far behind: the progress then follows the medium, not the page cache, and a file's flush has
// little left to do.
inline constexpr uint64_t kWriteBehindBytes = uint64_t{32} << 20;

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

    // A buffer of n <= 4 MiB bytes for a coming piece, free for the caller to fill. Up to
    // kPiecesHeld buffers may be out at once; they come back through write_piece in the order
    // they were handed out.
    std::span<uint8_t> next_piece(size_t n);
    // n <= 4 MiB zero bytes that never change.
    std::span<const uint8_t> zero_piece(size_t n);
    // Like write, for a span handed out by next_piece or zero_piece: the digest and the figures of
    // a large output run on their own threads beside the caller's next read and write instead of
    // after them, which is where most of the time of a big recovery goes. The span must not be
    // touched afterwards.
    Result<void, CoreError> write_piece(std::span<const uint8_t> piece);

    // n <= 4 MiB zero bytes as a hole: the file position moves on and nothing is stored, so sparse
    // data costs no disk; the digest and the figures count the zeros as if written, the figures
    // also as a hole's.
    Result<void, CoreError> write_hole(size_t n);

    // Once `stop` is set, every write answers Stopped and writes nothing.
    void stop_when(StopFlag stop);

    // Called after each chunk reaches the file, with the number of bytes written so far.
    void on_written(std::function<void(uint64_t)> observer);

    // The figures of everything written so far.
    const ContentStats& stats();
    // The digest of everything written, as 64 lower-case hexadecimal digits. Call once.
    std::string finish_sha256();
    // Gives the file its full length when it ends in a hole and hands it over, so that it can wait
    // for the medium among others (fsync) without this output's buffers; nothing more is written.
    Result<UniqueFd, CoreError> take_file();
    // Closes the file, first giving it its full length when it ends in a hole; Io when the system
    // reports a delayed write failure, or one a wait for the medium met.
    Result<void, CoreError> close();
    // 0, or the errno of the first write-back failure a wait for the medium met while writing: the
    // system tells it once, so a later sync of the file finds nothing.
    int write_back_error() const;

private:
    struct State;
    explicit RecoveryOutput(std::unique_ptr<State> state);
    Result<void, CoreError> write_file(std::span<const uint8_t> chunk);
    Result<void, CoreError> give_full_length();
    void write_behind();
    Result<void, CoreError> check_stop() const;
    void count_written(uint64_t n);
    void digest_piece(std::span<const uint8_t> piece, bool hole = false);

    std::unique_ptr<State> m_state;
};

}  // namespace bcx
