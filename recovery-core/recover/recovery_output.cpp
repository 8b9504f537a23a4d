#include "recover/recovery_output.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace bcx {
namespace {

// Pieces that may wait for the helper: a few, so that a late wake-up on a busy machine does not
// stall the reads; each costs one 1 MiB buffer.
constexpr size_t kPiecesQueued = 7;

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// Digest and statistics are fed in write order, either inline or by one helper thread that takes
// queued pieces in order; whoever touches them inline first waits for the helper to be idle.
struct RecoveryOutput::State {
    UniqueFd file;
    std::unique_ptr<EVP_MD_CTX, DigestFree> digest;
    ContentStats stats;
    std::array<std::vector<uint8_t>, kPiecesQueued + 1> pieces;
    size_t next_piece = 0;
    std::vector<uint8_t> zeros;
    uint64_t pieces_written = 0;
    uint64_t bytes_written = 0;
    std::function<void(uint64_t)> written_observer;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::span<const uint8_t>> queued;  // guarded by mutex; the front is being digested
    bool stopping = false;                         // guarded by mutex
    std::thread helper;
    bool helper_unavailable = false;

    ~State() {
        if (!helper.joinable()) return;
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        helper.join();
    }

    void absorb(std::span<const uint8_t> chunk) {
        if (!chunk.empty()) EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
        stats.update(chunk);
    }

    void wait_idle() {
        if (!helper.joinable()) return;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return queued.empty(); });
    }

    // Waits only while the helper still has to read `buffer`.
    void wait_until_free(const uint8_t* buffer) {
        if (!helper.joinable()) return;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
            return std::none_of(queued.begin(), queued.end(), [&](auto piece) { return piece.data() == buffer; });
        });
    }

    // A system that cannot start the helper still gets its output, digested inline.
    bool start_helper() {
        if (helper.joinable()) return true;
        if (helper_unavailable) return false;
        try {
            helper = std::thread([this] { run_helper(); });
        } catch (const std::system_error&) {
            helper_unavailable = true;
        }
        return helper.joinable();
    }

    void hand_over(std::span<const uint8_t> piece) {
        if (!start_helper()) {
            absorb(piece);
            return;
        }
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return queued.size() < kPiecesQueued; });
            queued.push_back(piece);
        }
        changed.notify_all();
    }

    void run_helper() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || !queued.empty(); });
            if (queued.empty()) return;
            std::span<const uint8_t> piece = queued.front();
            lock.unlock();
            absorb(piece);
            lock.lock();
            queued.pop_front();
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
    m_state->bytes_written += chunk.size();
    if (m_state->written_observer) m_state->written_observer(m_state->bytes_written);
    return {};
}

void RecoveryOutput::on_written(std::function<void(uint64_t)> observer) {
    m_state->written_observer = std::move(observer);
}

Result<void, CoreError> RecoveryOutput::write(std::span<const uint8_t> chunk) {
    BCX_TRY_VOID(write_file(chunk));
    m_state->wait_idle();
    m_state->absorb(chunk);
    return {};
}

std::span<uint8_t> RecoveryOutput::next_piece(size_t n) {
    std::vector<uint8_t>& buffer = m_state->pieces[m_state->next_piece];
    m_state->next_piece ^= 1;
    if (buffer.empty()) buffer.resize(kPieceBytes);
    m_state->wait_until_free(buffer.data());
    return std::span<uint8_t>(buffer).first(std::min<size_t>(n, buffer.size()));
}

std::span<const uint8_t> RecoveryOutput::zero_piece(size_t n) {
    if (m_state->zeros.empty()) m_state->zeros.resize(kPieceBytes);
    return std::span<const uint8_t>(m_state->zeros).first(std::min<size_t>(n, m_state->zeros.size()));
}

Result<void, CoreError> RecoveryOutput::write_piece(std::span<const uint8_t> piece) {
    BCX_TRY_VOID(write_file(piece));
    // A small output never pays for a thread: the first piece is digested inline.
    if (m_state->pieces_written++ == 0) {
        m_state->absorb(piece);
    } else if (!piece.empty()) {
        m_state->hand_over(piece);
    }
    return {};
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

Result<void, CoreError> RecoveryOutput::close() {
    m_state->wait_idle();
    if (m_state->file.close_checked() != 0) return err(CoreError::from_errno(errno));
    return {};
}

}  // namespace bcx
