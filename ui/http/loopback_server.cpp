#include "ui/http/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "records/ascii_text.h"

namespace bcx {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Blocking waits wake this often to notice that the host is shutting down.
constexpr milliseconds kStopCheck{100};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// RFC 9110 token characters: what a method or a field name may hold.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127) return false;
        if (std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
    }
    return true;
}

bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 32 && c != '\t') || u == 127;
    });
}

const char* reason_phrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

milliseconds until(Clock::time_point deadline) {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// One accepted socket; waits are cut into short slices so a shutting-down host is noticed.
class SocketChannel final : public ByteChannel {
public:
    SocketChannel(int fd, const std::atomic<bool>& stopping) : m_fd(fd), m_stopping(stopping) {}

    ssize_t read_some(char* out, size_t size, milliseconds timeout) override {
        if (!wait_for(POLLIN, timeout)) return -1;
        for (;;) {
            const ssize_t n = ::recv(m_fd, out, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    bool write_all(const char* data, size_t size, milliseconds timeout) override {
        const auto deadline = Clock::now() + timeout;
        while (size > 0) {
            // An answer already being written is finished even while the host stops (the answer to
            // "close" is one); its own deadline, and the program's grace on exit, bound it.
            if (!wait_for(POLLOUT, until(deadline), /*stop_aborts=*/false)) return false;
            const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    bool wait_writable(milliseconds timeout) override { return wait_for(POLLOUT, timeout); }

    void finish_refused(milliseconds drain) override {
        ::shutdown(m_fd, SHUT_WR);
        const auto deadline = Clock::now() + drain;
        char sink[16384];
        while (Clock::now() < deadline) {
            if (read_some(sink, sizeof sink, until(deadline)) <= 0) return;
        }
    }

    int fd() const override { return m_fd; }

private:
    bool wait_for(short events, milliseconds timeout, bool stop_aborts = true) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (stop_aborts && m_stopping.load()) return false;
            pollfd p{m_fd, events, 0};
            const auto slice = std::min(until(deadline), kStopCheck);
            const int rc = ::poll(&p, 1, static_cast<int>(slice.count()));
            if (rc > 0) {
                // A reset or closed peer is "ready" too: the following call reports it.
                return true;
            }
            if (rc < 0 && errno != EINTR) return false;
            if (Clock::now() >= deadline) return false;
        }
    }

    int m_fd;
    const std::atomic<bool>& m_stopping;
};

// httplib's view of a connection: the bytes already read with the head come first.
class ChannelStream final : public httplib::Stream {
public:
    ChannelStream(ByteChannel& channel, std::string buffered, milliseconds timeout)
        : m_channel(channel), m_buffer(std::move(buffered)), m_timeout(timeout) {}

    bool is_readable() const override { return m_offset < m_buffer.size() || fill(); }
    bool is_writable() const override { return m_channel.wait_writable(m_timeout); }

    ssize_t read(char* ptr, size_t size) override {
        if (m_offset >= m_buffer.size() && !fill()) return m_eof ? 0 : -1;
        const size_t n = std::min(size, m_buffer.size() - m_offset);
        std::memcpy(ptr, m_buffer.data() + m_offset, n);
        m_offset += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        return m_channel.write_all(ptr, size, m_timeout) ? static_cast<ssize_t>(size) : -1;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    socket_t socket() const override { return m_channel.fd(); }

    // What the client sent beyond the request that was read: the start of its next one.
    std::string take_unread() {
        std::string rest = m_offset < m_buffer.size() ? m_buffer.substr(m_offset) : std::string();
        m_buffer.clear();
        m_offset = 0;
        return rest;
    }

private:
    // Reads more into the emptied buffer; false at the end of input or on timeout.
    bool fill() const {
        if (m_eof) return false;
        m_buffer.resize(16384);
        m_offset = 0;
        const ssize_t n = m_channel.read_some(m_buffer.data(), m_buffer.size(), m_timeout);
        m_buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (n == 0) m_eof = true;
        return n > 0;
    }

    void address(bool local, std::string& ip, int& port) const {
        ip = "127.0.0.1";
        port = 0;
        if (m_channel.fd() < 0) return;
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        const int rc = local ? ::getsockname(m_channel.fd(), reinterpret_cast<sockaddr*>(&addr), &len)
                             : ::getpeername(m_channel.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
        if (rc != 0 || addr.sin_family != AF_INET) return;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) != nullptr) ip = text;
        port = ntohs(addr.sin_port);
    }

    ByteChannel& m_channel;
    mutable std::string m_buffer;
    mutable size_t m_offset = 0;
    mutable bool m_eof = false;
    milliseconds m_timeout;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// How an admitted request's body is framed; a refusal for framings we do not take.
std::optional<Refusal> check_body_framing(const RequestHead& head, size_t max_body_bytes) {
    const auto encodings = head.all("Transfer-Encoding");
    const auto lengths = head.all("Content-Length");
    if (!encodings.empty()) {
        // Only plain chunked bodies; a length beside them would make the framing ambiguous.
        if (encodings.size() != 1 || !ascii_iequals(trim(encodings[0]), "chunked") || !lengths.empty())
            return Refusal{400, "Bad request: unsupported body framing"};
        return std::nullopt;
    }
    if (lengths.size() > 1) return Refusal{400, "Bad request: more than one Content-Length"};
    if (lengths.empty()) {
        if (head.method == "POST" || head.method == "PUT" || head.method == "PATCH")
            return Refusal{411, "Length required"};
        return std::nullopt;
    }
    const std::string_view text = trim(lengths[0]);
    uint64_t length = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return Refusal{400, "Bad request: invalid Content-Length"};
    if (length > max_body_bytes) return Refusal{413, "Payload too large"};
    return std::nullopt;
}

}  // namespace

const std::string* RequestHead::find(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (ascii_iequals(key, name)) return &value;
    return nullptr;
}

std::vector<std::string> RequestHead::all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers)
        if (ascii_iequals(key, name)) out.push_back(value);
    return out;
}

std::optional<std::string> RequestHead::query_param(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const size_t eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) != name) continue;
        return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

size_t find_head_end(std::string_view bytes) {
    const size_t crlf = bytes.find("\r\n\r\n");
    const size_t lf = bytes.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return crlf + 4;
    return lf + 2;
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
    auto next_line = [&head]() -> std::optional<std::string_view> {
        const size_t nl = head.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        std::string_view line = head.substr(0, nl);
        head.remove_prefix(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };
    const auto request_line = next_line();
    if (!request_line || has_control(*request_line)) return std::nullopt;
    RequestHead out;
    {
        const std::string_view line = *request_line;
        const size_t sp1 = line.find(' ');
        const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
        out.method = line.substr(0, sp1);
        out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        out.version = line.substr(sp2 + 1);
        if (!is_token(out.method) || out.target.empty() || out.target[0] != '/') return std::nullopt;
        if (out.version != "HTTP/1.1" && out.version != "HTTP/1.0") return std::nullopt;
        const size_t q = out.target.find('?');
        out.path = percent_decode(std::string_view(out.target).substr(0, q));
        if (q != std::string::npos) out.query = out.target.substr(q + 1);
    }
    for (;;) {
        const auto line = next_line();
        if (!line) return std::nullopt;  // the head must end with its empty line
        if (line->empty()) break;
        const size_t colon = line->find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = line->substr(0, colon);
        const std::string_view value = trim(line->substr(colon + 1));
        // Folded lines and names with spaces are refused rather than guessed at.
        if (!is_token(name) || has_control(value)) return std::nullopt;
        out.headers.emplace_back(std::string(name), std::string(value));
    }
    return out;
}

LoopbackServer::LoopbackServer(Gate gate, LoopbackLimits limits, httplib::Headers refusal_headers, KeepOpen keep_open)
    : m_gate(std::move(gate)),
      m_keep_open(std::move(keep_open)),
      m_limits(limits),
      m_refusal_headers(std::move(refusal_headers)) {
    set_payload_max_length(m_limits.max_body_bytes);
    // Only what the answers' Keep-Alive header tells the client; serve_connection holds to it.
    set_keep_alive_timeout(static_cast<time_t>(std::max<int64_t>(1, m_limits.keep_alive_idle.count() / 1000)));
    set_keep_alive_max_count(m_limits.keep_alive_requests);
}

bool LoopbackServer::keeps_open(const RequestHead& head) const {
    if (!m_keep_open || head.version != "HTTP/1.1") return false;
    // A body, even an empty one, is never left for the next request to stumble on.
    if (!head.all("Content-Length").empty() || !head.all("Transfer-Encoding").empty()) return false;
    for (const auto& value : head.all("Connection")) {
        if (ascii_iequals(trim(value), "close")) return false;
    }
    return m_keep_open(head);
}

LoopbackServer::~LoopbackServer() { shut(); }

std::string LoopbackServer::refusal_bytes(const Refusal& refusal) const {
    const std::string body = refusal.text + "\n";
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", refusal.status, reason_phrase(refusal.status));
    for (const auto& [name, value] : m_refusal_headers) out += name + ": " + value + "\r\n";
    out += fmt::format("Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                       body.size());
    return out + body;
}

void LoopbackServer::serve_connection(ByteChannel& channel, std::string received) {
    auto refuse = [&](const Refusal& refusal) {
        const std::string bytes = refusal_bytes(refusal);
        if (channel.write_all(bytes.data(), bytes.size(), m_limits.io_timeout))
            channel.finish_refused(m_limits.refused_drain);
    };

    // The first head is due within its deadline of the connection's start; a later one may begin
    // within the idle time after the answer before it, and is then due within its deadline.
    auto deadline = Clock::now() + m_limits.head_deadline;
    for (size_t served = 0;; ++served) {
        bool started = !received.empty();
        size_t head_end = std::string::npos;
        for (;;) {
            head_end = find_head_end(received);
            if (head_end != std::string::npos) break;
            if (received.size() >= kMaxHeadBytes) return refuse(Refusal{431, "Request header fields too large"});
            if (Clock::now() >= deadline) {
                if (!received.empty() && !m_stopping) refuse(Refusal{408, "Request timeout"});
                return;
            }
            char chunk[4096];
            const size_t want = std::min(sizeof chunk, kMaxHeadBytes + 1 - received.size());
            const ssize_t n = channel.read_some(chunk, want, until(deadline));
            if (n == 0 || m_stopping) return;  // closed before a whole head arrived, or the host is closing
            if (n < 0) continue;                // timed out: the checks above decide
            received.append(chunk, static_cast<size_t>(n));
            if (!started) {
                started = true;
                if (served > 0) deadline = Clock::now() + m_limits.head_deadline;
            }
        }
        if (m_stopping) return;

        const auto head = parse_request_head(std::string_view(received).substr(0, head_end));
        if (!head) return refuse(Refusal{400, "Bad request"});
        if (auto refusal = m_gate(*head)) return refuse(*refusal);
        if (auto refusal = check_body_framing(*head, m_limits.max_body_bytes)) return refuse(*refusal);

        // A request that may not keep the connection is its last: whatever a handler left of its
        // body can never be taken for a next request.
        const bool keep = served + 1 < m_limits.keep_alive_requests && keeps_open(*head);
        ChannelStream stream(channel, std::move(received), m_limits.io_timeout);
        bool closed = false;
        const bool answered = process_request(stream, !keep, closed, nullptr);
        if (!keep || !answered || closed || m_stopping) {
            channel.finish_refused(m_limits.refused_drain);
            return;
        }
        received = stream.take_unread();
        deadline = Clock::now() + (received.empty() ? m_limits.keep_alive_idle : m_limits.head_deadline);
    }
}

Result<uint16_t, std::string> LoopbackServer::bind_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(fmt::format("Unable to create a socket: {}", std::strerror(errno)));
    // SO_REUSEADDR only: SO_REUSEPORT would let another process of the same user bind beside us.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        if (port == 0) return err(std::string("Unable to listen on 127.0.0.1 (no free port)"));
        return err(fmt::format("Unable to listen on 127.0.0.1:{} (the port may be in use)", port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_listen_fd = fd;
    // httplib takes an invalid listening socket for "shutting down" and ends content providers.
    svr_sock_ = fd;
    return static_cast<uint16_t>(ntohs(addr.sin_port));
}

void LoopbackServer::serve_in_background() {
    m_accept_thread = std::thread([this] { accept_loop(); });
}

struct LoopbackServer::Unjudged {
    int fd = -1;
    std::string received;
    Clock::time_point deadline;
    bool refused = false;  // answered: what the client still sends is read and dropped until the deadline
};

void LoopbackServer::refuse_unjudged(Unjudged& connection, const Refusal& refusal, Clock::time_point now) {
    // A refusal is a few hundred bytes: the socket's buffer takes it at once, or the client is
    // not reading and gets nothing.
    const std::string bytes = refusal_bytes(refusal);
    ::send(connection.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(connection.fd, SHUT_WR);
    connection.refused = true;
    connection.received.clear();
    connection.deadline = now + m_limits.refused_drain;
}

LoopbackServer::Step LoopbackServer::step_unjudged(Unjudged& c, bool readable, Clock::time_point now) {
    if (readable) {
        char chunk[4096];
        const size_t want = c.refused ? sizeof chunk : std::min(sizeof chunk, kMaxHeadBytes + 1 - c.received.size());
        const ssize_t n = ::recv(c.fd, chunk, want, MSG_DONTWAIT);
        if (n == 0) return Step::Close;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Step::Close;
        if (n > 0 && !c.refused) c.received.append(chunk, static_cast<size_t>(n));
    }
    if (c.refused) return now >= c.deadline ? Step::Close : Step::Keep;
    const size_t head_end = find_head_end(c.received);
    if (head_end != std::string::npos) {
        const auto head = parse_request_head(std::string_view(c.received).substr(0, head_end));
        if (!head) {
            refuse_unjudged(c, Refusal{400, "Bad request"}, now);
        } else if (auto refusal = m_gate(*head)) {
            refuse_unjudged(c, *refusal, now);
        } else {
            return Step::Admit;
        }
        return Step::Keep;
    }
    if (c.received.size() >= kMaxHeadBytes) {
        refuse_unjudged(c, Refusal{431, "Request header fields too large"}, now);
        return Step::Keep;
    }
    if (now >= c.deadline) {
        if (c.received.empty()) return Step::Close;
        refuse_unjudged(c, Refusal{408, "Request timeout"}, now);
    }
    return Step::Keep;
}

void LoopbackServer::admit(int fd, std::string received) {
    std::unique_lock lock(m_mutex);
    if (m_waiting.size() >= m_limits.max_connections) {
        lock.unlock();
        ::close(fd);
        return;
    }
    m_waiting.emplace_back(fd, std::move(received));
    // Every waiting socket needs an idle worker of its own; one worker is one connection.
    if (m_waiting.size() > m_idle && m_workers.size() < m_limits.max_connections) {
        m_workers.emplace_back([this] { worker_loop(); });
        ++m_idle;
    }
    m_cv.notify_one();
}

void LoopbackServer::accept_loop() {
    const size_t max_unjudged = std::max<size_t>(m_limits.max_connections * 4, 64);
    // Accepting takes every waiting connection in a turn, and must not wait once none is left.
    ::fcntl(m_listen_fd, F_SETFL, ::fcntl(m_listen_fd, F_GETFL) | O_NONBLOCK);
    std::vector<Unjudged> unjudged;
    std::vector<pollfd> polls;
    while (!m_stopping) {
        polls.clear();
        polls.push_back({m_listen_fd, POLLIN, 0});
        auto wait = kStopCheck;
        for (const auto& c : unjudged) {
            polls.push_back({c.fd, POLLIN, 0});
            wait = std::min(wait, until(c.deadline) + milliseconds(1));
        }
        const int rc = ::poll(polls.data(), polls.size(), static_cast<int>(wait.count()));
        if (m_stopping) break;
        if (rc < 0 && errno != EINTR) continue;
        const auto now = Clock::now();

        std::vector<Unjudged> kept;
        kept.reserve(unjudged.size() + 1);
        for (size_t i = 0; i < unjudged.size(); ++i) {
            Unjudged& c = unjudged[i];
            const bool readable = rc > 0 && (polls[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            switch (step_unjudged(c, readable, now)) {
                case Step::Keep:
                    kept.push_back(std::move(c));
                    break;
                case Step::Close:
                    ::close(c.fd);
                    break;
                case Step::Admit:
                    admit(c.fd, std::move(c.received));
                    break;
            }
        }
        unjudged.swap(kept);

        if (rc <= 0 || (polls[0].revents & POLLIN) == 0) continue;
        // Every connection waiting to be accepted, so a burst is taken in one turn.
        for (;;) {
            const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // Out of descriptors: let some connections end before trying again.
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(kStopCheck);
                break;
            }
            // Workers wait with poll themselves; their sockets block as before.
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            if (unjudged.size() >= max_unjudged) {
                // A new connection is never the one turned away: the oldest refused one goes, or
                // else the oldest still sending its head.
                auto victim = std::find_if(unjudged.begin(), unjudged.end(), [](const Unjudged& u) { return u.refused; });
                if (victim == unjudged.end()) victim = unjudged.begin();
                ::close(victim->fd);
                unjudged.erase(victim);
            }
            unjudged.push_back(Unjudged{fd, {}, Clock::now() + m_limits.head_deadline, false});
        }
    }
    for (const auto& c : unjudged) ::close(c.fd);
}

void LoopbackServer::worker_loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [&] { return m_stopping || !m_waiting.empty(); });
        if (m_waiting.empty()) return;  // stopping
        auto [fd, received] = std::move(m_waiting.front());
        m_waiting.pop_front();
        --m_idle;
        lock.unlock();
        if (!m_stopping) {
            SocketChannel channel(fd, m_stopping);
            try {
                serve_connection(channel, std::move(received));
            } catch (...) {
                // One broken connection must not end the host.
            }
        }
        ::close(fd);
        lock.lock();
        ++m_idle;
    }
}

void LoopbackServer::shut() {
    {
        std::lock_guard lock(m_mutex);
        if (m_shut) return;
        m_shut = true;
        m_stopping = true;
        svr_sock_ = INVALID_SOCKET;
    }
    m_cv.notify_all();
    if (m_accept_thread.joinable()) m_accept_thread.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        workers.swap(m_workers);
    }
    for (auto& worker : workers) worker.join();
    for (const auto& waiting : m_waiting) ::close(waiting.first);
    m_waiting.clear();
    if (m_listen_fd >= 0) ::close(m_listen_fd);
    m_listen_fd = -1;
}

}  // namespace bcx
