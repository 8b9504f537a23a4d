// The loopback host's connections: accepting them, reading each request's head under a deadline,
// letting the host judge that head before any body is read, and handing admitted requests to
// httplib's request handling.
//
// httplib's own listener gives every connection one of a fixed set of workers from accept to close
// and reads bodies before any handler can refuse them, so a few slow or hostile clients could hold
// every worker or fill memory. Here one thread reads the first head of every new connection, all
// at once, and judges it: a refused connection is answered and dropped by that thread and never
// takes a worker, so clients without the token (however many, however slow) cannot delay the
// page's commands. An admitted connection gets a thread of its own (up to a cap); a head that does
// not arrive in time ends the connection, and a refused request's body is never read.
// A connection carries one request, unless the owner lets a bodiless request keep it open (the
// page's own files): then the next request follows on it, each judged again, up to a count and
// while the connection is not idle for too long.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "records/result.h"

namespace bcx {

// A request line and its header fields, as the client sent them.
struct RequestHead {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // the target up to '?', percent-decoded
    std::string query;   // after '?', as sent
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of a field (names compare without case), or null.
    const std::string* find(std::string_view name) const;
    std::vector<std::string> all(std::string_view name) const;
    // The value of a query parameter, percent-decoded.
    std::optional<std::string> query_param(std::string_view name) const;
};

inline constexpr size_t kMaxHeadBytes = 16 * 1024;

// Where the head ends (just past its empty line), or npos while it is incomplete.
size_t find_head_end(std::string_view bytes);
// Nothing when the head is not a well-formed HTTP/1.x request head.
std::optional<RequestHead> parse_request_head(std::string_view head);
// "%2F" and friends decoded; a malformed escape stays as written.
std::string percent_decode(std::string_view text);

struct Refusal {
    int status = 400;
    std::string text;
};

// The bytes of one connection: a socket in the host, memory in tests and the fuzzer.
class ByteChannel {
public:
    virtual ~ByteChannel() = default;
    // Waits up to `timeout` for bytes: the count read, 0 at the end of input, -1 on timeout or error.
    virtual ssize_t read_some(char* out, size_t size, std::chrono::milliseconds timeout) = 0;
    virtual bool write_all(const char* data, size_t size, std::chrono::milliseconds timeout) = 0;
    virtual bool wait_writable(std::chrono::milliseconds timeout) = 0;
    // After a refusal: no more writes; what the client still sends is read and dropped for a short
    // while, so it sees the answer rather than a reset.
    virtual void finish_refused(std::chrono::milliseconds) {}
    virtual int fd() const { return -1; }
};

struct LoopbackLimits {
    // The whole head of a request must arrive within this time: a client that drips header lines
    // cannot hold a connection.
    std::chrono::milliseconds head_deadline{3000};
    // Each read of an admitted request's body, and each write of an answer.
    std::chrono::milliseconds io_timeout{5000};
    std::chrono::milliseconds refused_drain{1000};
    size_t max_body_bytes = 64u << 20;
    // Admitted connections served at once; more wait, and beyond twice this many they are closed
    // at once. Connections whose first head is awaited or refused: up to four times this many (64 at least),
    // beyond which the oldest refused one (or else the oldest) is dropped for a new one.
    size_t max_connections = 256;
    // A kept connection waits this long for its next request to begin, and serves at most this
    // many requests.
    std::chrono::milliseconds keep_alive_idle{5000};
    size_t keep_alive_requests = 100;
};

class LoopbackServer final : public httplib::Server {
public:
    // Judges a request from its head alone; a refusal is answered without reading the body.
    using Gate = std::function<std::optional<Refusal>(const RequestHead&)>;
    // Whether an admitted request may leave its connection open for the next one. Only asked for
    // HTTP/1.1 requests without a body whose client did not ask to close.
    using KeepOpen = std::function<bool(const RequestHead&)>;

    // Without `keep_open`, every connection carries one request.
    LoopbackServer(Gate gate, LoopbackLimits limits, httplib::Headers refusal_headers, KeepOpen keep_open = {});
    ~LoopbackServer() override;

    // Binds 127.0.0.1 (port 0: any free port); the bound port.
    Result<uint16_t, std::string> bind_loopback(uint16_t port);
    // Accepts on a thread of its own until shut.
    void serve_in_background();
    // Stops accepting, ends open connections (event streams see the end through their provider)
    // and joins every thread. Idempotent.
    void shut();
    bool shutting_down() const { return m_stopping.load(); }

    // One connection, from its first byte to the end of its last request; `received`: what was
    // already read of it.
    void serve_connection(ByteChannel& channel, std::string received = {});

    // The answer to a refused request, complete with its head.
    std::string refusal_bytes(const Refusal& refusal) const;

private:
    struct Unjudged;
    enum class Step { Keep, Close, Admit };

    void accept_loop();
    void worker_loop();
    // Reads what a connection in the first-head loop sent and decides what becomes of it.
    Step step_unjudged(Unjudged& connection, bool readable, std::chrono::steady_clock::time_point now);
    void refuse_unjudged(Unjudged& connection, const Refusal& refusal, std::chrono::steady_clock::time_point now);
    void admit(int fd, std::string received);

    bool keeps_open(const RequestHead& head) const;

    Gate m_gate;
    KeepOpen m_keep_open;
    LoopbackLimits m_limits;
    httplib::Headers m_refusal_headers;

    int m_listen_fd = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_accept_thread;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Admitted sockets no worker has taken yet, with what was read of them.
    std::deque<std::pair<int, std::string>> m_waiting;
    std::vector<std::thread> m_workers;
    size_t m_idle = 0;
    bool m_shut = false;
};

}  // namespace bcx
