#include "recover/recovery_output.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/flush_files.h"

namespace bcx {
namespace {

// Piece buffers: those a caller may hold, plus a few that may wait for the digest, so that a late
// wake-up on a busy machine does not stall the reads; each costs one 4 MiB buffer.
constexpr size_t kPieceBuffers = kPiecesHeld + 3;

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// The digest and the statistics are each fed in write order, either inline or by a helper thread
// of their own (a lane) that takes queued pieces in order: the digest alone runs at about the
// speed of the copy, so the two must not share a thread. Whoever touches them inline first waits
// for the lanes to be idle.
struct RecoveryOutput::State {
    enum Lane : size_t { kDigest, kStats, kLanes };

    UniqueFd file;
    std::unique_ptr<EVP_MD_CTX, DigestFree> digest;
    ContentStats stats;
    std::array<std::unique_ptr<uint8_t[]>, kPieceBuffers> pieces;
    std::array<size_t, kPieceBuffers> piece_sizes{};
    size_t next_piece = 0;
    std::vector<uint8_t> zeros;
    uint64_t pieces_written = 0;
    uint64_t bytes_written = 0;
    bool ends_in_hole = false;  // a seek past the end leaves the file short until it is truncated
    uint64_t started_to = 0;    // the bytes below this are on their way to the medium
    uint64_t waited_to = 0;     // the bytes below this reached it, or failed to
    int write_back_error = 0;   // the first failure a wait met
    std::function<void(uint64_t)> written_observer;
    std::optional<StopFlag> stop;

    std::mutex mutex;
    std::condition_variable changed;
    // A written piece, or the zeros of a hole: the figures count a hole's zeros apart.
    struct Queued {
        std::span<const uint8_t> bytes;
        bool hole = false;
    };
    // guarded by mutex; each lane's front is being absorbed
    std::array<std::deque<Queued>, kLanes> queued;
    bool stopping = false;  // guarded by mutex
    std::array<std::thread, kLanes> helpers;
    bool helpers_started = false;
    bool helpers_unavailable = false;

    ~State() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        for (std::thread& helper : helpers)
            if (helper.joinable()) helper.join();
    }

    void absorb(size_t lane, std::span<const uint8_t> chunk, bool hole = false) {
        if (lane == kDigest) {
            if (!chunk.empty()) EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
        } else if (hole) {
            stats.add_hole(chunk.size());
        } else {
            stats.update(chunk);
        }
    }

    bool lanes_idle() const {
        return std::all_of(queued.begin(), queued.end(), [](const auto& q) { return q.empty(); });
    }

    void wait_idle() {
        if (!helpers_started) return;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return lanes_idle(); });
    }

    // Waits only while a lane still has to read `buffer`.
    void wait_until_free(const uint8_t* buffer) {
        if (!helpers_started) return;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
            return std::none_of(queued.begin(), queued.end(), [&](const auto& q) {
                return std::any_of(q.begin(), q.end(),
                                   [&](const Queued& piece) { return piece.bytes.data() == buffer; });
            });
        });
    }

    // A system that cannot start both helpers still gets its output, digested inline.
    bool start_helpers() {
        if (helpers_started) return true;
        if (helpers_unavailable) return false;
        try {
            for (size_t lane = 0; lane < kLanes; ++lane) helpers[lane] = std::thread([this, lane] { run_helper(lane); });
        } catch (const std::system_error&) {
            helpers_unavailable = true;
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            changed.notify_all();
            for (std::thread& helper : helpers)
                if (helper.joinable()) helper.join();
            stopping = false;
            return false;
        }
        helpers_started = true;
        return true;
    }

    void hand_over(std::span<const uint8_t> piece, bool hole) {
        if (!start_helpers()) {
            absorb(kDigest, piece);
            absorb(kStats, piece, hole);
            return;
        }
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] {
                return std::all_of(queued.begin(), queued.end(), [](const auto& q) { return q.size() < kPieceBuffers; });
            });
            for (auto& q : queued) q.push_back(Queued{piece, hole});
        }
        changed.notify_all();
    }

    void run_helper(size_t lane) {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || !queued[lane].empty(); });
            if (queued[lane].empty()) return;
            const Queued piece = queued[lane].front();
            lock.unlock();
            absorb(lane, piece.bytes, piece.hole);
            lock.lock();
            queued[lane].pop_front();
            changed.notify_all();
        }
    }
};

RecoveryOutput::RecoveryOutput(std::unique_ptr<State> state) : m_state(std::move(state)) {}
RecoveryOutput::RecoveryOutput(RecoveryOutput&&) noexcept = default;
RecoveryOutput& RecoveryOutput::operator=(RecoveryOutput&&) noexcept = default;
RecoveryOutput::~RecoveryOutput() = default;

Result<RecoveryOutput, CoreError> RecoveryOutput::start(UniqueFd file) {
    auto state = std::make_unique<State>();
    state->file = std::move(file);
    state->digest.reset(EVP_MD_CTX_new());
    if (!state->digest || EVP_DigestInit_ex(state->digest.get(), EVP_sha256(), nullptr) != 1)
        return err(CoreError::message("SHA-256 digest could not be started"));
    return RecoveryOutput(std::move(state));
}

Result<void, CoreError> RecoveryOutput::write_file(std::span<const uint8_t> chunk) {
    BCX_TRY_VOID(check_stop());
    size_t done = 0;
    while (done < chunk.size()) {
        ssize_t n = ::write(m_state->file.get(), chunk.data() + done, chunk.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(CoreError::from_errno(errno));
        }
        if (n == 0) return err(CoreError::from_io(IoError::plain("failed to write whole buffer")));
        done += static_cast<size_t>(n);
    }
    if (!chunk.empty()) m_state->ends_in_hole = false;
    count_written(chunk.size());
    return {};
}

void RecoveryOutput::write_behind() {
    State& s = *m_state;
    const int fd = s.file.get();
    if (s.bytes_written > s.started_to) {
        start_write_back(fd, s.started_to);
        s.started_to = s.bytes_written;
    }
    if (s.bytes_written < kWriteBehindBytes) return;
    const uint64_t wait_to = s.bytes_written - kWriteBehindBytes;
    if (wait_to <= s.waited_to) return;
    const int error = wait_for_write_back(fd, s.waited_to, wait_to - s.waited_to);
    if (s.write_back_error == 0) s.write_back_error = error;
    s.waited_to = wait_to;
}

void RecoveryOutput::count_written(uint64_t n) {
    m_state->bytes_written += n;
    write_behind();
    if (m_state->written_observer) m_state->written_observer(m_state->bytes_written);
}

Result<void, CoreError> RecoveryOutput::check_stop() const {
    if (m_state->stop) return ensure_not_stopped(*m_state->stop);
    return {};
}

void RecoveryOutput::stop_when(StopFlag stop) { m_state->stop = std::move(stop); }

void RecoveryOutput::on_written(std::function<void(uint64_t)> observer) {
    m_state->written_observer = std::move(observer);
}

Result<void, CoreError> RecoveryOutput::write(std::span<const uint8_t> chunk) {
    BCX_TRY_VOID(write_file(chunk));
    m_state->wait_idle();
    m_state->absorb(State::kDigest, chunk);
    m_state->absorb(State::kStats, chunk);
    return {};
}

std::span<uint8_t> RecoveryOutput::next_piece(size_t n) {
    State& s = *m_state;
    const size_t slot = s.next_piece;
    s.next_piece = (slot + 1) % kPieceBuffers;
    n = static_cast<size_t>(std::min<uint64_t>(n, kOutputPieceBytes));
    if (s.pieces[slot]) s.wait_until_free(s.pieces[slot].get());
    // Sized to what is asked, so that the many small files of a batch never pay for 4 MiB each.
    if (s.piece_sizes[slot] < n) {
        s.pieces[slot] = std::make_unique_for_overwrite<uint8_t[]>(n);
        s.piece_sizes[slot] = n;
    }
    return std::span<uint8_t>(s.pieces[slot].get(), n);
}

std::span<const uint8_t> RecoveryOutput::zero_piece(size_t n) {
    n = static_cast<size_t>(std::min<uint64_t>(n, kOutputPieceBytes));
    if (m_state->zeros.size() < n) {
        // Lanes may still read the old buffer.
        m_state->wait_idle();
        m_state->zeros.assign(n, 0);
    }
    return std::span<const uint8_t>(m_state->zeros).first(n);
}

Result<void, CoreError> RecoveryOutput::write_piece(std::span<const uint8_t> piece) {
    BCX_TRY_VOID(write_file(piece));
    digest_piece(piece);
    return {};
}

Result<void, CoreError> RecoveryOutput::write_hole(size_t n) {
    BCX_TRY_VOID(check_stop());
    std::span<const uint8_t> zeros = zero_piece(n);
    if (zeros.empty()) return {};
    if (::lseek(m_state->file.get(), static_cast<off_t>(zeros.size()), SEEK_CUR) < 0)
        return err(CoreError::from_errno(errno));
    m_state->ends_in_hole = true;
    count_written(zeros.size());
    digest_piece(zeros, true);
    return {};
}

void RecoveryOutput::digest_piece(std::span<const uint8_t> piece, bool hole) {
    // A small output never pays for a thread: the first piece is digested inline.
    if (m_state->pieces_written++ == 0) {
        m_state->absorb(State::kDigest, piece);
        m_state->absorb(State::kStats, piece, hole);
    } else if (!piece.empty()) {
        m_state->hand_over(piece, hole);
    }
}

const ContentStats& RecoveryOutput::stats() {
    m_state->wait_idle();
    return m_state->stats;
}

std::string RecoveryOutput::finish_sha256() {
    m_state->wait_idle();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(m_state->digest.get(), md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        hex.push_back(kHex[md[i] >> 4]);
        hex.push_back(kHex[md[i] & 0x0F]);
    }
    return hex;
}

Result<void, CoreError> RecoveryOutput::give_full_length() {
    if (!m_state->ends_in_hole || !m_state->file.valid()) return {};
    const off_t end = ::lseek(m_state->file.get(), 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(m_state->file.get(), end) != 0) return err(CoreError::from_errno(errno));
    m_state->ends_in_hole = false;
    return {};
}

Result<UniqueFd, CoreError> RecoveryOutput::take_file() {
    m_state->wait_idle();
    BCX_TRY_VOID(give_full_length());
    return std::move(m_state->file);
}

Result<void, CoreError> RecoveryOutput::close() {
    m_state->wait_idle();
    if (auto lengthened = give_full_length(); !lengthened) {
        (void)m_state->file.close_checked();
        return lengthened;
    }
    if (m_state->file.close_checked() != 0) return err(CoreError::from_errno(errno));
    if (m_state->write_back_error != 0) return err(CoreError::from_errno(m_state->write_back_error));
    return {};
}

int RecoveryOutput::write_back_error() const { return m_state->write_back_error; }

}  // namespace bcx
