/*
 * Drives the loopback HTTP host through real sockets to check how it judges each request and what
 * each route answers: credentials, Host and Origin, body type and framing, command and shell
 * replies, page files, the event stream, and the bounds on slow, idle or oversized clients. The
 * HttpHostTest fixture starts one host per test. Its dispatch member counts every call and answers
 * a few named commands, so a test can check both the status and whether any command was reached.
 * Three clients play the browser: httplib for well-formed requests, EventStreamClient for the
 * server-sent stream, and RawClient for hand-built bytes. Some tests build their own host or a
 * bare LoopbackServer to set options or limits the fixture leaves at their defaults.
 */
#include "ui/http/http_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "ui/assets/embedded_assets.h"
#include "ui/http/event_hub.h"
#include "ui/http/loopback_server.h"
#include "ui/shell/shell_config.h"
#include "tests/support/temp_folder.h"

namespace bcx {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Bounds that only turn a hang into a failure; nothing here measures speed.
constexpr auto kPatience = 10s;

// $HOME for the life of the object.
class ScopedHome {
public:
    // Keeps the current HOME, if there is one, before overwriting it, so the destructor can put
    // back exactly what was there, including its absence.
    explicit ScopedHome(const char* home) {
        if (const char* old = std::getenv("HOME")) m_old = old;
        ::setenv("HOME", home, 1);
    }
    // setenv and unsetenv change the environment of the whole process, so the restored value is
    // seen by every thread, the host's included.
    ~ScopedHome() {
        if (m_old) ::setenv("HOME", m_old->c_str(), 1);
        else ::unsetenv("HOME");
    }
    // Copying is deleted so that two objects never restore the same saved value.
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    // Unset when HOME was absent at construction; the destructor then removes HOME instead of
    // setting it.
    std::optional<std::string> m_old;
};

// Each test gets a freshly started host with default options, a random token and any free port,
// wired to the counting dispatch below.
class HttpHostTest : public ::testing::Test {
protected:
    // The lambda forwards to the member dispatch so tests can see its counter and flags. An ASSERT
    // inside SetUp ends the test when start fails and prints the host's message.
    void SetUp() override {
        host = std::make_unique<HttpHost>(
            [this](std::string_view name, const json& args) { return dispatch(name, args); });
        const auto started = host->start();
        ASSERT_TRUE(started.ok()) << started.error();
    }

    // Tests that already stopped the host reach stop again here; the header documents stop as
    // idempotent.
    void TearDown() override { host->stop(); }

    Result<std::string, std::string> dispatch(std::string_view name, const json& args) {
        // Counted before any branch, so every call that reaches dispatch is counted, even one that
        // throws. A test that expects zero shows its requests were refused before any command ran.
        ++dispatched;
        // Returns the parsed arguments serialised again, so object keys come back in nlohmann's
        // sorted order: fileIds comes before scanId in the expected reply.
        if (name == "echo") return args.dump();
        if (name == "list") return std::string("[1,2,3]");
        if (name == "fail") return err(std::string("Scan result not found: scan-1"));
        // The \xff byte is not valid UTF-8. The expected reply has it replaced by U+FFFD, the
        // bytes EF BF BD.
        if (name == "fail_bad_utf8") return err(std::string("Cannot open \xff.txt"));
        // An exception thrown out of a command; the expected reply is {"error":"boom"}, not a
        // dropped connection.
        if (name == "throw") throw std::runtime_error("boom");
        // Waits until "quick" has run on another connection, so it succeeds only when the host
        // serves both commands at once. slow_entered tells the test that this call is inside
        // dispatch, so "quick" is sent only after that.
        if (name == "slow") {
            std::unique_lock lock(mutex);
            slow_entered = true;
            cv.notify_all();
            // kPatience bounds the wait. If the host ran the two commands one after the other,
            // this call would answer with an error instead of hanging the test.
            if (!cv.wait_for(lock, kPatience, [&] { return quick_done; })) return err(std::string("quick never ran"));
            return std::string(R"("slow done")");
        }
        // Sets quick_done under the same mutex that "slow" waits on, then wakes it.
        if (name == "quick") {
            std::lock_guard lock(mutex);
            quick_done = true;
            cv.notify_all();
            return std::string(R"("quick")");
        }
        return err(fmt::format("Command {} not found", name));
    }

    // With set_decompress(false), httplib leaves a brotli body as it arrived, so tests compare the
    // exact bytes the host sent.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", host->port());
        c.set_decompress(false);
        return c;
    }
    httplib::Headers bearer() const { return {{"Authorization", "Bearer " + host->token()}}; }
    // The session cookie's name carries the port, so a cookie left by a host on another port never
    // matches this one.
    std::string cookie_name() const { return "bcx_session_" + std::to_string(host->port()); }
    std::string port_text() const { return std::to_string(host->port()); }
    // A raw request's own lines: this host's name, the token, and both closing the head.
    std::string host_line() const { return "Host: 127.0.0.1:" + port_text() + "\r\n"; }
    std::string token_line() const { return "Authorization: Bearer " + host->token() + "\r\n"; }
    // A full end to a request head: the Host line, the token line, then the empty line that closes
    // the head.
    std::string head_end() const { return host_line() + token_line() + "\r\n"; }

    // Every command call goes through here with the bearer header and the JSON content type, the
    // two things the host requires of a command.
    httplib::Result invoke(const std::string& name, const std::string& body) {
        return client().Post("/invoke/" + name, bearer(), body, "application/json");
    }

    std::unique_ptr<HttpHost> host;
    // Atomic because dispatch runs on the host's connection threads while the test thread reads
    // the counter.
    std::atomic<int> dispatched{0};
    // mutex and cv guard slow_entered and quick_done, the handshake between the "slow" and "quick"
    // commands.
    std::mutex mutex;
    std::condition_variable cv;
    bool slow_entered = false;
    bool quick_done = false;
};

// An EventSource stand-in: collects the stream's text on a thread of its own until the host ends it.
class EventStreamClient {
public:
    // The thread captures port and headers by value, but also this, whose members it writes until
    // the request ends; the destructor's join keeps the object alive that long.
    EventStreamClient(uint16_t port, httplib::Headers headers) {
        m_thread = std::thread([this, port, headers] {
            httplib::Client c("127.0.0.1", port);
            // The read timeout is 60 seconds so that a quiet stream stays open. In these tests the
            // stream normally ends when the host stops.
            c.set_read_timeout(60);
            // The status is taken when the headers arrive: a stream that the stopping host cuts
            // may end the request with a transport error afterwards.
            auto res = c.Get(
                "/events", headers,
                [this](const httplib::Response& response) {
                    // The header callback records the status as soon as the head arrives;
                    // returning true lets the body continue.
                    std::lock_guard lock(m_mutex);
                    m_status = response.status;
                    return true;
                },
                [this](const char* data, size_t size) {
                    // Each piece of the body is appended under the lock, and waiters are woken to
                    // look for their needle.
                    std::lock_guard lock(m_mutex);
                    m_text.append(data, size);
                    m_cv.notify_all();
                    return true;
                });
            std::lock_guard lock(m_mutex);
            // A finished request replaces the status with its final one. After a transport error,
            // the status from the headers is kept if they came, and -1 marks that none arrived.
            if (res) m_status = res->status;
            else if (m_status == 0) m_status = -1;
            // m_ended is set under the lock after the final status, so anyone woken by it sees
            // both together.
            m_ended = true;
            m_cv.notify_all();
        });
    }
    // The join blocks until the request ends: the host has to end the stream, by stop, or the
    // destructor waits out the 60-second read timeout.
    ~EventStreamClient() { m_thread.join(); }

    // True once `needle` has arrived.
    bool wait_for(const std::string& needle) {
        std::unique_lock lock(m_mutex);
        // Stops waiting early once the stream has ended. The return value then says only whether
        // the needle arrived before that.
        m_cv.wait_for(lock, kPatience, [&] { return m_ended || m_text.find(needle) != std::string::npos; });
        return m_text.find(needle) != std::string::npos;
    }
    void wait_until_ended() {
        std::unique_lock lock(m_mutex);
        // Waits with no bound of its own and relies on the host ending the stream or on the
        // client's read timeout.
        m_cv.wait(lock, [&] { return m_ended; });
    }
    std::string text() {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    int status() {
        std::lock_guard lock(m_mutex);
        return m_status;
    }

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_text;
    bool m_ended = false;
    int m_status = 0;
};

// A client that speaks HTTP by hand, byte by byte, as a careless or hostile one would.
class RawClient {
public:
    explicit RawClient(uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // Closes even when connect failed. If socket() itself failed, m_fd is -1 and close only
    // returns an error.
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_connected; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL keeps a send to a peer that has closed from raising SIGPIPE and ending
            // the test process. The loop sends again whatever a partial send left over.
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Sends `piece` again and again, up to `limit` bytes, until the server answers; the bytes sent.
    uint64_t send_until_answered(std::string_view piece, uint64_t limit) {
        uint64_t sent = 0;
        size_t at = 0;
        while (sent < limit) {
            // Waits until the server has something to say (POLLIN) or the socket has room to send.
            // Any readable data, error or hangup ends the loop before more is written, so the
            // answer stops the flood.
            pollfd p{m_fd, POLLIN | POLLOUT, 0};
            // A slow (sanitised, loaded) server may take a while to read on: only its answer ends this.
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0 ||
                (p.revents & (POLLIN | POLLERR | POLLHUP)))
                break;
            // A non-blocking send may take only part of the piece. `at` remembers where to resume,
            // so the bytes on the wire stay an unbroken repetition of the piece. For example, with
            // a 100-byte piece, a send of 60 bytes sets at to 60, and a following send of 40 bytes
            // wraps it to (60 + 40) % 100 = 0.
            const ssize_t n = ::send(m_fd, piece.data() + at, piece.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                // EAGAIN means the send buffer filled between poll and send; the loop polls again.
                // Any other error ends the flood.
                if (errno == EAGAIN) continue;
                break;
            }
            sent += static_cast<uint64_t>(n);
            at = (at + static_cast<size_t>(n)) % piece.size();
        }
        return sent;
    }
    bool readable(std::chrono::milliseconds wait) {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
    }
    // Everything until the server closes (or `patience` passes).
    std::string read_all(std::chrono::milliseconds patience = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            // Polls in 100 ms steps so the deadline is checked at least that often.
            if (!readable(std::chrono::milliseconds(100))) continue;
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            // recv returns 0 when the server closes, which ends the read; an error ends it too.
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    // One answer of known length, leaving what follows it unread; empty when none comes whole.
    std::string read_response() {
        // Bytes read past one answer stay in m_pending, so answers to requests sent together can
        // be taken one call at a time.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        // Returns the length of the first whole answer in m_pending, or 0 if there is none yet. It
        // finds the empty line that ends the head, reads Content-Length from the head without
        // regard to case (0 when absent), and needs the head, the four bytes of "\r\n\r\n" and the
        // body. For example, if the head ends at offset 120 and declares Content-Length: 7, the
        // answer is complete at 131 bytes.
        auto complete = [&]() -> size_t {
            const size_t head_end = m_pending.find("\r\n\r\n");
            if (head_end == std::string::npos) return 0;
            const std::regex length_field("\r\nContent-Length: (\\d+)\r\n", std::regex::icase);
            std::smatch m;
            // The head is cut two bytes past its end, so its last header still ends in the \r\n
            // that the pattern needs.
            const std::string head = m_pending.substr(0, head_end + 2);
            const size_t body = std::regex_search(head, m, length_field) ? std::stoul(m[1]) : 0;
            return m_pending.size() >= head_end + 4 + body ? head_end + 4 + body : 0;
        };
        while (complete() == 0 && std::chrono::steady_clock::now() < deadline) {
            if (!readable(std::chrono::milliseconds(100))) continue;
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            m_pending.append(buf, static_cast<size_t>(n));
        }
        // After a timeout or a close with no whole answer, complete() is 0, so an empty string is
        // returned and the partial bytes stay buffered.
        const size_t size = complete();
        std::string out = m_pending.substr(0, size);
        m_pending.erase(0, size);
        return out;
    }
    // True when the server has closed the connection (within `wait`) with nothing more to say.
    bool closed_by_server(std::chrono::milliseconds wait) {
        // Unread buffered bytes, or nothing readable within `wait`, count as not closed.
        if (!m_pending.empty() || !readable(wait)) return false;
        char byte;
        // MSG_PEEK leaves any data in the socket. A result of 0 means an orderly close with
        // nothing left to read.
        return ::recv(m_fd, &byte, 1, MSG_PEEK) == 0;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    // Bytes received beyond the last answer that read_response returned.
    std::string m_pending;
};

// Peak and current resident memory of this process, in bytes.
uint64_t status_kib(const char* field) {
    // Finds the /proc/self/status line that starts with `field`, such as "VmHWM:", and returns its
    // kB figure times 1024; 0 when no line matches. stoull skips the spaces before the number and
    // stops at " kB".
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field))) * 1024;
    return 0;
}

// One header line a second until the server answers (for ten seconds at most); the answer. The whole
// head is due within a few seconds of its first byte, however it trickles.
std::string drip_head(RawClient& dripping) {
    // Each round first waits up to a second for an answer, so each header goes out only after a
    // second of silence. Over the ten rounds the host has to answer, or the result is empty and
    // the caller's starts_with check fails.
    for (int i = 0; i < 10; ++i) {
        if (dripping.readable(std::chrono::milliseconds(1000))) return dripping.read_all();
        // Every header is a well-formed line, so the head stays valid but never ends; only the
        // host's deadline for the head can end it.
        dripping.send("X-Slow-" + std::to_string(i) + ": 1\r\n");
    }
    return {};
}

// The exact text the host writes for one event: a data line holding {"name":..., "payload":...},
// then the empty line that ends the event. The payload is inserted as given, so callers pass the
// host's compact form of it.
std::string event_line(const std::string& name, const std::string& payload) {
    return "data: {\"name\":\"" + name + "\",\"payload\":" + payload + "}\n\n";
}

TEST_F(HttpHostTest, UrlLineNamesLoopbackPortAndA256BitToken) {
    // Port digits, then a token of exactly 64 lower-case hex digits, matched against the whole
    // URL.
    const std::regex form(R"(http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{64}))");
    std::smatch m;
    const std::string url = host->url();
    ASSERT_TRUE(std::regex_match(url, m, form)) << url;
    EXPECT_EQ(m[1], port_text());
    EXPECT_EQ(m[2], host->token());
    EXPECT_NE(host->port(), 0);
    // Two calls giving different tokens shows each call draws fresh random bytes.
    EXPECT_NE(make_random_token(), make_random_token());
}

TEST_F(HttpHostTest, CredentialsDecideBetween200And401) {
    const std::string token = host->token();
    std::string off_by_one = token;
    // Changes only the last digit, so a comparison that stopped at the first difference would
    // still reject it; the prefix-only case below covers the length.
    off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    // The scheme word is matched without regard to case and the token exactly. The cookie may sit
    // among others, but only under this port's cookie name.
    const Case cases[] = {
        {"none", {}, 401},
        {"bearer", {{"Authorization", "Bearer " + token}}, 200},
        {"bearer scheme in lower case", {{"Authorization", "bearer " + token}}, 200},
        {"bearer, one digit off", {{"Authorization", "Bearer " + off_by_one}}, 401},
        {"bearer, prefix only", {{"Authorization", "Bearer " + token.substr(0, 63)}}, 401},
        {"bearer, empty", {{"Authorization", "Bearer "}}, 401},
        {"basic scheme", {{"Authorization", "Basic " + token}}, 401},
        {"cookie", {{"Cookie", cookie_name() + "=" + token}}, 200},
        {"cookie among others", {{"Cookie", "theme=dark; " + cookie_name() + "=" + token + "; x=1"}}, 200},
        {"cookie, one digit off", {{"Cookie", cookie_name() + "=" + off_by_one}}, 401},
        {"cookie of another port", {{"Cookie", "bcx_session_1=" + token}}, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // /index.html is an ordinary page file and needs the same credentials as any other.
        auto res = client().Get("/index.html", c.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
    }
}

TEST_F(HttpHostTest, EveryPathNeedsTheToken) {
    auto cli = client();
    // GETs without credentials get 401, the missing file included, so an unauthorised client
    // cannot tell which paths exist.
    for (const char* path : {"/", "/events", "/no-such-file"}) {
        SCOPED_TRACE(path);
        auto res = cli.Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
    }
    for (const char* path : {"/invoke/echo", "/shell/close", "/shell/ready", "/elsewhere"}) {
        SCOPED_TRACE(path);
        auto res = cli.Post(path, "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
    }
    // The address's token is taken only from a page load.
    auto res = cli.Post("/invoke/echo?token=" + host->token(), "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    // The count stays 0: none of the refused POSTs above reached a command.
    EXPECT_EQ(dispatched, 0);
}

TEST_F(HttpHostTest, FirstLoadTradesTheAddressTokenForASessionCookie) {
    auto cli = client();
    auto res = cli.Get("/?token=" + host->token());
    ASSERT_TRUE(res);
    // A 303 to "/" sends the browser on to an address without the token once the cookie has been
    // set.
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/");
    const std::string cookie = res->get_header_value("Set-Cookie");
    // HttpOnly hides the cookie from page scripts, SameSite=Strict keeps requests started by other
    // sites from carrying it, and Path=/ covers every route.
    EXPECT_EQ(cookie, cookie_name() + "=" + host->token() + "; HttpOnly; SameSite=Strict; Path=/");

    // Sends back only the name=value part of Set-Cookie, as a browser would.
    auto page = cli.Get("/", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");

    // A wrong token in the address is refused, and no cookie is set.
    auto wrong = cli.Get("/?token=" + std::string(64, '0'));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));
}

TEST_F(HttpHostTest, ForeignHostOrOriginIsRefused) {
    const std::string port = port_text();
    // A neighbouring port, wrapped to 1 at the top so the sum never overflows uint16 and never
    // equals the host's own port.
    const std::string other_port = std::to_string(host->port() == 65535 ? 1 : host->port() + 1);
    struct Case {
        std::string header;
        std::string value;
        int status;
    };
    const Case cases[] = {
        {"Host", "evil.com:" + port, 403},
        {"Host", "127.0.0.1:" + other_port, 403},
        {"Host", "localhost.evil.com:" + port, 403},
        {"Host", "127.0.0.1", 403},
        {"Host", "127.0.0.2:" + port, 403},
        {"Host", "localhost:" + port, 200},
        {"Host", "LocalHost:" + port, 200},
        {"Origin", "http://evil.com", 403},
        {"Origin", "null", 403},
        {"Origin", "http://127.0.0.1:" + other_port, 403},
        {"Origin", "https://127.0.0.1:" + port, 403},
        {"Origin", "http://127.0.0.1:" + port, 200},
        {"Origin", "http://localhost:" + port, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header + ": " + c.value);
        // The count before and after shows that a refusal reached no command and an accepted
        // request reached exactly one.
        const int before = dispatched;
        httplib::Headers headers = bearer();
        headers.emplace(c.header, c.value);
        auto res = client().Post("/invoke/echo", headers, "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(dispatched - before, c.status == 200 ? 1 : 0);
    }
    // Refused before the token is even looked at.
    auto res = client().Get("/", {{"Host", "evil.com:" + port}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
}

TEST_F(HttpHostTest, CommandBodiesMustBeJson) {
    struct Case {
        const char* content_type;
        int status;
    };
    // The media type must be application/json, compared without regard to case, with parameters
    // such as charset allowed; a longer type that starts the same way, jsonp, is refused.
    const Case cases[] = {
        {"text/plain", 415},
        {"application/x-www-form-urlencoded", 415},
        {"application/jsonp", 415},
        {"application/json", 200},
        {"application/json; charset=utf-8", 200},
        {"Application/JSON", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        // The command route and the shell route apply the same rule.
        for (const char* path : {"/invoke/echo", "/shell/minimize"}) {
            auto res = client().Post(path, bearer(), "{}", c.content_type);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, c.status) << path;
        }
    }
    httplib::Headers no_type = bearer();
    // A request with no content type is refused too, even with an empty body.
    auto res = client().Post("/invoke/echo", no_type, "", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 415);
}

TEST_F(HttpHostTest, CommandsAnswer200WithResultOrError) {
    struct Case {
        const char* name;
        const char* body;
        std::string reply;
    };
    // Every reply is 200 with a JSON body. A result passes through as the command returned it, and
    // an error becomes {"error": text}. An empty or whitespace-only body counts as {}, and
    // arguments that are not an object are refused before dispatch.
    const Case cases[] = {
        {"echo", R"({"scanId":"scan-1","fileIds":["a","b"]})", R"({"fileIds":["a","b"],"scanId":"scan-1"})"},
        {"echo", "", "{}"},
        {"echo", "  \n", "{}"},
        {"list", "{}", "[1,2,3]"},
        {"fail", "{}", R"({"error":"Scan result not found: scan-1"})"},
        {"nope", "{}", R"({"error":"Command nope not found"})"},
        {"throw", "{}", R"({"error":"boom"})"},
        {"fail_bad_utf8", "{}", "{\"error\":\"Cannot open \xEF\xBF\xBD.txt\"}"},
        {"echo", "[1]", R"({"error":"The arguments of command echo must be a JSON object"})"},
        {"echo", "null", R"({"error":"The arguments of command echo must be a JSON object"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.body);
        auto res = invoke(c.name, c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(res->body, c.reply);
    }
}

TEST_F(HttpHostTest, MalformedJsonIsAnErrorReplyAndReachesNoCommand) {
    auto res = invoke("echo", R"({"scanId": )");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const auto reply = json::parse(res->body);
    ASSERT_TRUE(reply.contains("error"));
    const std::string text = reply["error"];
    // The host puts its own words in front of the parser's message, which contains "parse error".
    EXPECT_TRUE(text.starts_with("Invalid JSON in the arguments of command echo: ")) << text;
    EXPECT_NE(text.find("parse error"), std::string::npos) << text;
    // Arguments that fail to parse never reach dispatch.
    EXPECT_EQ(dispatched, 0);
}

TEST_F(HttpHostTest, SlowCommandDoesNotBlockAQuickOne) {
    // "slow" runs on its own thread, and the test sends "quick" only once "slow" is inside
    // dispatch. The test passes only if the host answered the second connection while the first
    // still held its thread.
    auto slow = std::async(std::launch::async, [this] { return invoke("slow", "{}"); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return slow_entered; }));
    }
    auto quick = invoke("quick", "{}");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, R"("quick")");
    auto slow_res = slow.get();
    ASSERT_TRUE(slow_res);
    EXPECT_EQ(slow_res->body, R"("slow done")");
}

TEST_F(HttpHostTest, ShellOperationsFollowTheGrant) {
    const std::string home = "/home/tester";
    // HOME is set to a known path because the save prompt's reply carries it.
    ScopedHome scoped(home.c_str());
    struct Case {
        const char* op;
        const char* body;
        std::string reply;
    };
    // Operations outside the grant answer the ACL error. Window operations and listen/unlisten
    // answer null. The dialogs answer a page_prompt that echoes their options, and the save prompt
    // adds the home folder.
    const Case cases[] = {
        {"set_size", "{}", R"({"error":"Command set_size not allowed by ACL"})"},
        {"set_position", R"({"x":1})", R"({"error":"Command set_position not allowed by ACL"})"},
        {"eval", "{}", R"({"error":"Command eval not allowed by ACL"})"},
        {"minimize", "{}", "null"},
        {"toggle_maximize", "", "null"},
        {"start_dragging", "{}", "null"},
        {"listen", R"({"event":"disk-devices-changed"})", "null"},
        {"unlisten", "{}", "null"},
        {"open_dialog", R"({"directory":true})", R"({"page_prompt":{"kind":"open","options":{"directory":true}}})"},
        {"save_dialog", R"({"defaultPath":"report.csv"})",
         R"({"page_prompt":{"home":")" + home + R"(","kind":"save","options":{"defaultPath":"report.csv"}}})"},
        {"open_dialog", "[]", R"({"error":"The arguments of command open_dialog must be a JSON object"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        auto res = client().Post(std::string("/shell/") + c.op, bearer(), c.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, c.reply);
    }
    // The grant and the operations this host answers are the same list.
    for (std::string_view op : build_application_config().granted_operations) {
        if (op == shell_op::kClose) continue;
        SCOPED_TRACE(op);
        auto res = client().Post("/shell/" + std::string(op), bearer(), "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body.find("not allowed by ACL"), std::string::npos);
    }
    // Shell operations never go through the command dispatch.
    EXPECT_EQ(dispatched, 0);
}

// The page's own save prompt asks before it replaces a file: the host tells it what is there.
TEST_F(HttpHostTest, TheSavePromptLearnsWhetherAFileWouldBeReplaced) {
    testing::TempFolder dir;
    const std::string root = dir.str();
    std::ofstream(root + "/report.csv") << "old";
    std::filesystem::create_directory(root + "/folder");
    std::filesystem::create_symlink(root + "/nowhere", root + "/dangling.csv");
    struct Case {
        const char* name;
        json args;
        bool exists;
    };
    // A path counts as existing when something other than a folder is there, a link included even
    // if it leads nowhere. Relative, missing or non-text paths answer false. The fixture's host
    // has no save_path_in_use, so in_use is false in every case here.
    const Case cases[] = {
        {"a file", {{"path", root + "/report.csv"}}, true},
        {"a link, even one leading nowhere", {{"path", root + "/dangling.csv"}}, true},
        {"a folder is not replaced", {{"path", root + "/folder"}}, false},
        {"nothing there", {{"path", root + "/new.csv"}}, false},
        {"a relative path", {{"path", "report.csv"}}, false},
        {"no path", json::object(), false},
        {"not a text", {{"path", 7}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = client().Post("/shell/check_save_path", bearer(), c.args.dump(), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, json({{"exists", c.exists}, {"in_use", false}}).dump());
    }
}

// The back end's word on images in use reaches the prompt before any replace question.
TEST(HttpHostSavePrompt, AFileTheProgramReadsIsSaidToBeInUse) {
    testing::TempFolder dir;
    const std::string image = dir.str() + "/scanned.img";
    const std::string other = dir.str() + "/report.csv";
    std::ofstream(image) << "image";
    std::ofstream(other) << "old";
    HttpHostOptions options;
    options.token = std::string(64, 'd');
    std::vector<std::string> asked;
    // Records each path the host asks about, so the test can check which paths reached the
    // callback.
    options.save_path_in_use = [&](const std::string& path) {
        asked.push_back(path);
        return path == image;
    };
    // A host of its own, since the fixture builds its host with default options and so without
    // save_path_in_use.
    HttpHost host([](std::string_view, const json&) { return Result<std::string, std::string>(std::string("null")); },
                  options);
    ASSERT_TRUE(host.start().ok());
    httplib::Client c("127.0.0.1", host.port());
    const httplib::Headers auth = {{"Authorization", "Bearer " + options.token}};
    const auto answer = [&](const std::string& path) {
        auto res = c.Post("/shell/check_save_path", auth, json({{"path", path}}).dump(), "application/json");
        return res ? res->body : std::string("no answer");
    };
    EXPECT_EQ(answer(image), json({{"exists", true}, {"in_use", true}}).dump());
    EXPECT_EQ(answer(other), json({{"exists", true}, {"in_use", false}}).dump());
    EXPECT_EQ(answer(dir.str() + "/new.csv"), json({{"exists", false}, {"in_use", false}}).dump());
    // Only what is there is asked about.
    EXPECT_EQ(asked, (std::vector<std::string>{image, other}));
    host.stop();
}

TEST_F(HttpHostTest, CloseAnswersThenReleasesTheOwner) {
    auto res = client().Post("/shell/close", bearer(), "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "null");
    host->wait_for_close();  // returns only because close was asked
    host->stop();
}

TEST_F(HttpHostTest, PageFilesAreServedBrotliOrPlainWithStrictPolicy) {
    const auto script = find_embedded_asset("/src/main.js");
    ASSERT_TRUE(script);
    // Page files are embedded compressed; decompress_asset gives the plain bytes to compare with.
    const auto plain = decompress_asset(*script);
    ASSERT_TRUE(plain.ok());

    httplib::Headers with_br = bearer();
    with_br.emplace("Accept-Encoding", "gzip, deflate, br");
    auto br = client().Get("/src/main.js", with_br);
    ASSERT_TRUE(br);
    EXPECT_EQ(br->status, 200);
    EXPECT_EQ(br->get_header_value("Content-Encoding"), "br");
    EXPECT_EQ(br->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    // When br is accepted, the stored compressed bytes go out unchanged, labelled Content-Encoding
    // br.
    EXPECT_EQ(br->body, std::string(reinterpret_cast<const char*>(script->compressed.data()), script->compressed.size()));

    // Without br, or with br at q=0, the host sends the decompressed bytes with no
    // Content-Encoding.
    for (const char* accept : {"gzip, deflate", "br;q=0, gzip", "identity"}) {
        SCOPED_TRACE(accept);
        httplib::Headers headers = bearer();
        headers.emplace("Accept-Encoding", accept);
        auto res = client().Get("/src/main.js", headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_FALSE(res->has_header("Content-Encoding"));
        EXPECT_EQ(res->body, *plain);
    }

    auto page = client().Get("/", with_br);
    ASSERT_TRUE(page);
    const std::string csp = page->get_header_value("Content-Security-Policy");
    // Directives the policy must contain. No source containing "unsafe" may appear anywhere in it.
    for (const char* directive : {"default-src 'none'", "script-src 'self'", "connect-src 'self'", "frame-ancestors 'none'"}) {
        EXPECT_NE(csp.find(directive), std::string::npos) << directive << " in " << csp;
    }
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    // No CORS headers at all, so no other origin is granted access to the answer.
    for (const auto& [name, value] : page->headers) {
        EXPECT_FALSE(name.starts_with("Access-Control-")) << name;
    }
    // It would make Chromium start a second renderer for the tab after the document arrives.
    EXPECT_FALSE(page->has_header("Cross-Origin-Opener-Policy"));

    // A missing page file, asked for with valid credentials, is 404.
    auto missing = client().Get("/src/nothing.js", bearer());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpHostTest, DocumentLoadsTheHostScriptBeforeThePage) {
    const auto index = find_embedded_asset("/index.html");
    ASSERT_TRUE(index);
    const auto plain = decompress_asset(*index);
    ASSERT_TRUE(plain.ok());

    for (const char* path : {"/", "/index.html"}) {
        SCOPED_TRACE(path);
        httplib::Headers headers = bearer();
        headers.emplace("Accept-Encoding", "br");
        auto res = client().Get(path, headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
        // The document goes out uncompressed even to a client that accepts br, and its body is the
        // embedded document with additions.
        EXPECT_FALSE(res->has_header("Content-Encoding"));
        // The document as written, with the host script and the module preloads added.
        std::string without_preloads = res->body;
        // Removes each preload link, from its start through its closing "/>", so the rest can be
        // compared with the document plus the host script. Each search starts again from the
        // beginning after an erase.
        for (size_t at; (at = without_preloads.find("<link rel=\"modulepreload\"")) != std::string::npos;)
            without_preloads.erase(at, without_preloads.find("/>", at) + 2 - at);
        EXPECT_EQ(without_preloads, document_with_host_script(*plain));
        // Every module of the page's static import graph is named before the page's script asks
        // for it, and only those: what the first paint needs. Not the entry itself, not the sample
        // back end, and not the later areas, which the page imports once it has painted.
        std::set<std::string> preloaded;
        static constexpr std::string_view kLink = "<link rel=\"modulepreload\" crossorigin href=\"";
        // Collects the href of every preload link, each search starting one past the last match.
        for (size_t at = res->body.find(kLink); at != std::string::npos; at = res->body.find(kLink, at + 1)) {
            const size_t from = at + kLink.size();
            preloaded.insert(res->body.substr(from, res->body.find('"', from) - from));
        }
        EXPECT_EQ(preloaded, (std::set<std::string>{"/src/backend.js", "/src/bindings.js", "/src/bridge.js",
                                                    "/src/drives.js", "/src/events.js", "/src/format.js", "/src/frame.js",
                                                    "/src/icons.js", "/src/offthread.js", "/src/shell.js", "/src/state.js",
                                                    "/src/texts.js", "/src/theme.js", "/src/typecards.js",
                                                    "/src/volumes.js"}));
        // The preloads sit inside the head.
        EXPECT_LT(res->body.find("rel=\"modulepreload\""), res->body.find("</head>"));
        const size_t host = res->body.find("<script src=\"/host.js\"></script>");
        const size_t module = res->body.find("<script type=\"module\"");
        ASSERT_NE(host, std::string::npos);
        ASSERT_NE(module, std::string::npos);
        // The host script comes before the page's module script in the document.
        EXPECT_LT(host, module);
    }

    auto script = client().Get("/host.js", bearer());
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    // With default options the page is told kind http, no native dialogs, and an empty service
    // base.
    EXPECT_EQ(script->body,
              "window.__bcxHost = Object.freeze({\"kind\":\"http\",\"nativeDialogs\":false,\"serviceApiBase\":\"\"});\n");
    // host.js needs credentials like every other path.
    auto refused = client().Get("/host.js");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    // A browser tab asks for an icon the page does not have: no content rather than a logged 404.
    auto icon = client().Get("/favicon.ico", bearer());
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 204);
    EXPECT_TRUE(icon->body.empty());
}

TEST(HostScript, DocumentWithoutModuleScriptGetsItInTheHead) {
    // A document with no module script gets the host script just before </head>.
    EXPECT_EQ(document_with_host_script("<html><head><title>x</title></head></html>"),
              "<html><head><title>x</title><script src=\"/host.js\"></script></head></html>");
    // host_script writes its three arguments into a frozen object assigned to window.__bcxHost.
    EXPECT_EQ(host_script("window", true, "https://example.test/api"),
              "window.__bcxHost = Object.freeze({\"kind\":\"window\",\"nativeDialogs\":true,"
              "\"serviceApiBase\":\"https://example.test/api\"});\n");
}

TEST(ModulePreloads, TheStaticImportGraphOfTheModuleScriptsIsListedOnce) {
    // A small page graph. main.js has static imports in both quote styles, one spread over lines,
    // a side-effect import, a dynamic import, bare and remote names, and words that only look like
    // the keywords. a.js re-exports from the entry and imports itself. lib/b.js reaches a parent
    // folder and the root. other.js is reachable from nowhere.
    const std::map<std::string, std::string, std::less<>> files = {
        {"/src/main.js",
         "import { a } from \"./a.js\";\nimport {\n  b,\n  c\n} from './lib/b.js';\nimport \"./side.js\";\n"
         "const m = () => import(\"./lazy.js\");\nimport x from \"bare-name\";\nimport y from \"https://x.test/y.js\";\n"
         "import z from \"//x.test/z.js\";\n// not keywords: xfrom \"./no.js\" importy \"./no.js\"\n"},
        {"/src/a.js", "export * from \"./main.js\";\nexport { d } from \"./missing.js\";\nimport \"./a.js\";\n"},
        {"/src/lib/b.js", "import { up } from \"../up.js\";\nimport { root } from \"/root.js\";\n"},
        {"/src/up.js", "import { a } from \"./a.js\";\n"},
        {"/src/side.js", ""},
        {"/src/lazy.js", ""},
        {"/src/no.js", ""},
        {"/root.js", "import {} from \"../../../src/side.js\";"},
        {"/other.js", "import \"./src/never.js\";"},
    };
    // Lookup over the map; a path not in it counts as no file, so missing.js adds no link.
    const PageFileLookup find = [&](std::string_view path) -> std::optional<std::string_view> {
        const auto f = files.find(path);
        if (f == files.end()) return std::nullopt;
        return std::string_view(f->second);
    };
    auto link = [](const char* path) { return std::string("<link rel=\"modulepreload\" crossorigin href=\"") + path + "\" />"; };
    // The expected links: main.js's direct static imports in order, then those reached from them,
    // each once and all before </head>. Never listed are the entry itself, the dynamic lazy.js,
    // bare or remote names, missing.js, or anything reachable only from other.js.
    EXPECT_EQ(document_with_module_preloads(
                  "<head><script src=\"/host.js\"></script><script type=\"module\" crossorigin src=\"/src/main.js\">"
                  "</script><link rel=\"stylesheet\" href=\"/s.css\" /></head><body></body>",
                  find),
              "<head><script src=\"/host.js\"></script><script type=\"module\" crossorigin src=\"/src/main.js\">"
              "</script><link rel=\"stylesheet\" href=\"/s.css\" />" +
                  link("/src/a.js") + link("/src/lib/b.js") + link("/src/side.js") + link("/src/up.js") +
                  link("/root.js") + "</head><body></body>");
    // Nothing to add: no module script, or no head to add it to.
    EXPECT_EQ(document_with_module_preloads("<head><script src=\"/other.js\"></script></head>", find),
              "<head><script src=\"/other.js\"></script></head>");
    // A module script with no head around it gets nothing added.
    EXPECT_EQ(document_with_module_preloads("<script type=\"module\" src=\"/src/main.js\"></script>", find),
              "<script type=\"module\" src=\"/src/main.js\"></script>");
}

// With a service base the page is told it and may fetch from that origin (and no other); the
// default build names none, and then the policy allows the page's own origin only.
TEST(HttpHostService, BaseIsToldToThePageAndItsOriginAloneJoinsConnectSrc) {
    HttpHostOptions options;
    options.token = std::string(64, 'c');
    // A base with a path. The page is told the whole base, but only its origin joins connect-src.
    options.service_api_base = "http://127.0.0.1:9/api";
    HttpHost host([](std::string_view, const json&) { return Result<std::string, std::string>(std::string("null")); },
                  options);
    ASSERT_TRUE(host.start().ok());
    httplib::Client c("127.0.0.1", host.port());
    const httplib::Headers auth = {{"Authorization", "Bearer " + options.token}};
    auto script = c.Get("/host.js", auth);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->body,
              "window.__bcxHost = Object.freeze({\"kind\":\"http\",\"nativeDialogs\":false,"
              "\"serviceApiBase\":\"http://127.0.0.1:9/api\"});\n");
    auto page = c.Get("/", auth);
    ASSERT_TRUE(page);
    const std::string csp = page->get_header_value("Content-Security-Policy");
    // The origin is scheme, host and port, without the /api path.
    EXPECT_NE(csp.find("; connect-src 'self' http://127.0.0.1:9; "), std::string::npos) << csp;
    host.stop();
}

TEST(HostScript, ConnectSrcGainsOnlyTheServiceOrigin) {
    // origin_of keeps scheme, host and port and drops path, query and fragment. An empty or
    // relative address gives an empty origin.
    EXPECT_EQ(origin_of("https://service.example:8443/api"), "https://service.example:8443");
    EXPECT_EQ(origin_of("http://127.0.0.1:9/api?x#y"), "http://127.0.0.1:9");
    EXPECT_EQ(origin_of("https://service.example"), "https://service.example");
    EXPECT_EQ(origin_of(""), "");
    EXPECT_EQ(origin_of("/api"), "");
    // With no origin, connect-src is 'self' alone.
    const std::string none = content_security_policy("");
    EXPECT_NE(none.find("; connect-src 'self'; "), std::string::npos) << none;
    const std::string with = content_security_policy(origin_of("https://service.example/api"));
    EXPECT_NE(with.find("; connect-src 'self' https://service.example; "), std::string::npos) << with;
}

TEST_F(HttpHostTest, JsonRepliesAreNotRecompressed) {
    httplib::Headers headers = bearer();
    headers.emplace("Accept-Encoding", "br, gzip");
    auto res = client().Post("/invoke/list", headers, "{}", "application/json");
    ASSERT_TRUE(res);
    // A command's JSON is sent as it is, even when br and gzip are accepted.
    EXPECT_FALSE(res->has_header("Content-Encoding"));
    EXPECT_EQ(res->body, "[1,2,3]");
}

TEST_F(HttpHostTest, EventAfterReadyArrivesOverTheCookieAuthorisedStream) {
    // The stream is authorised by the session cookie, as a browser's EventSource would send it.
    EventStreamClient events(host->port(), {{"Cookie", cookie_name() + "=" + host->token()}});
    // The retry line is the first thing written on the stream, so seeing it shows the stream is
    // open.
    ASSERT_TRUE(events.wait_for("retry:"));
    // "ready" tells the host the page can take events; an event emitted after it goes straight to
    // the open stream.
    auto ready = client().Post("/shell/ready", bearer(), "{}", "application/json");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->body, "null");

    host->emit("disk-devices-changed", "null");
    EXPECT_TRUE(events.wait_for(event_line("disk-devices-changed", "null"))) << events.text();
    // Stopping the host ends the stream. The status was taken when the headers arrived, so it is
    // still 200 even if the cut ends the request with an error.
    host->stop();
    events.wait_until_ended();
    EXPECT_EQ(events.status(), 200);
}

TEST_F(HttpHostTest, EventsBeforeReadyAreHeldThenDeliveredInOrder) {
    // Emitted before any stream or "ready" exists; the host holds it until "ready".
    host->emit("early", R"({ "n": 1 })");
    EventStreamClient events(host->port(), {{"Cookie", cookie_name() + "=" + host->token()}});
    ASSERT_TRUE(events.wait_for("retry:"));
    host->emit("later", "2");
    // A payload that is not JSON is delivered with payload null, as the expected line below shows.
    host->emit("broken", "{not json");
    ASSERT_TRUE(client().Post("/shell/ready", bearer(), "{}", "application/json"));

    // Waits for the last event emitted, then checks the order of the two emitted before it.
    ASSERT_TRUE(events.wait_for(event_line("broken", "null"))) << events.text();
    const std::string text = events.text();
    // The held payload arrives in compact form: { "n": 1 } becomes {"n":1}.
    const size_t early = text.find(event_line("early", R"({"n":1})"));
    const size_t later = text.find(event_line("later", "2"));
    ASSERT_NE(early, std::string::npos) << text;
    ASSERT_NE(later, std::string::npos) << text;
    EXPECT_LT(early, later);
    host->stop();
}

TEST_F(HttpHostTest, EventStreamWithoutCookieIsRefused) {
    // A cookie under the right name with a wrong token is refused like no cookie at all.
    auto res = client().Get("/events", {{"Cookie", cookie_name() + "=" + std::string(64, 'a')}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
}

TEST_F(HttpHostTest, StopEndsOpenStreamsAndIdleConnections) {
    EventStreamClient events(host->port(), bearer());
    ASSERT_TRUE(events.wait_for("retry:"));
    auto idle = client();
    idle.set_keep_alive(true);
    // A keep-alive connection left idle after one page load.
    ASSERT_TRUE(idle.Get("/", bearer()));

    // stop runs on another thread so a hang can be seen. If it does not return within kPatience,
    // the process exits at once, because the stuck thread could never be joined.
    auto stopping = std::async(std::launch::async, [this] { host->stop(); });
    if (stopping.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "stop() hangs with an open event stream";
        std::_Exit(1);
    }
    events.wait_until_ended();
    // After stop no connection is accepted, so the request fails.
    auto after = client().Get("/", bearer());
    EXPECT_FALSE(after);
}


TEST_F(HttpHostTest, ArgumentsNestedTooDeepAnswerAnErrorAndTheHostStaysUp) {
    // 75000 nested arrays. The expected reply is an error naming 127 levels, and later commands on
    // the same host still answer.
    const std::string deep = "{\"path\":" + std::string(75000, '[') + std::string(75000, ']') + "}";
    auto res = invoke("echo", deep);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"error":"The arguments of command echo nest deeper than 127 levels"})");
    // As deep as a record may nest is still a command's business.
    const std::string fine = "{\"path\":" + std::string(127, '[') + std::string(127, ']') + "}";
    auto echoed = invoke("echo", fine);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->body, fine);
    // Another command still answers, so the host is still serving.
    auto after = invoke("list", "{}");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "[1,2,3]");
}

TEST_F(HttpHostTest, HugeArgumentsAreEchoedOnlyInPart) {
    // A one-mebibyte string followed by a syntax error. The error reply quotes only part of the
    // input and stays under 1 KiB.
    auto res = invoke("echo", "{\"a\": \"" + std::string(1 << 20, 'x') + "\" oops}");
    ASSERT_TRUE(res);
    EXPECT_LT(res->body.size(), 1024u) << res->body.substr(0, 300);
    EXPECT_TRUE(res->body.starts_with(R"({"error":"Invalid JSON in the arguments of command echo: )")) << res->body.substr(0, 300);
}

// The token is judged from the head: a body without it is never read, however it is framed.
TEST_F(HttpHostTest, AChunkedBodyWithoutTheTokenIsRefusedBeforeItIsRead) {
    // Peak resident memory before the flood. The check at the end allows less than 64 MiB more, so
    // the host cannot have held the gibibyte in memory.
    const uint64_t peak_before = status_kib("VmHWM:");
    RawClient raw(host->port());
    ASSERT_TRUE(raw.connected());
    // A chunked head with a loopback Host line but no token.
    ASSERT_TRUE(raw.send("POST /invoke/echo HTTP/1.1\r\n" + host_line() +
                         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // Up to a gibibyte in 64 KiB chunks, until the answer comes.
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    // send_until_answered stops at the first answer, so the bytes sent are what the host let
    // arrive before refusing.
    raw.send_until_answered(chunk, uint64_t{1} << 30);
    const std::string answer = raw.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer.substr(0, 200);
    // The refusal also closes the connection.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_EQ(dispatched, 0);
    // VmHWM is the high-water mark, so this bounds memory at any moment of the flood, not only at
    // the end.
    EXPECT_LT(status_kib("VmHWM:"), peak_before + (64u << 20));
}

TEST_F(HttpHostTest, BodiesAreHeldToTheLimitAsTheyArrive) {
    // Declared too long: refused from the head. The limit is what a recovery of every row of a
    // million-row scan sends, 48 MiB.
    for (const uint64_t length : {uint64_t{48} << 20 | 1, uint64_t{64} << 20}) {
        // One byte over 48 MiB, and 64 MiB, are both refused from the declared length alone; no
        // body is ever sent.
        RawClient declared(host->port());
        ASSERT_TRUE(declared.send("POST /invoke/echo HTTP/1.1\r\n" + host_line() + token_line() +
                                  fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n", length)));
        EXPECT_TRUE(declared.read_all().starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << length;
    }

    // Chunked with the token: read until it passes the limit, then refused.
    RawClient chunked(host->port());
    ASSERT_TRUE(chunked.send("POST /invoke/echo HTTP/1.1\r\n" + host_line() + token_line() +
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // Chunks of 1 MiB (0x100000), sent up to 80 MiB in all.
    const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
    // More than kMaxBodyBytes went out before the answer came, so the host read the chunked body
    // up to the limit and refused only then.
    EXPECT_GT(chunked.send_until_answered(chunk, 80u << 20), kMaxBodyBytes);
    const std::string answer = chunked.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 200);
    EXPECT_EQ(dispatched, 0);

    // Neither framing nor a missing length gets past the head.
    struct Case {
        const char* name;
        std::string framing;
        const char* status;
    };
    // Heads whose framing is missing, doubled, mixed, of another coding or not a number are
    // refused before any body is read.
    const Case cases[] = {
        {"no length", "", "HTTP/1.1 411 "},
        {"two lengths", "Content-Length: 2\r\nContent-Length: 3\r\n", "HTTP/1.1 400 "},
        {"length and chunked", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 "},
        {"other coding", "Transfer-Encoding: gzip\r\n", "HTTP/1.1 400 "},
        {"length not a number", "Content-Length: 2x\r\n", "HTTP/1.1 400 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient raw(host->port());
        // Each head is followed by "{}" as a body, which the host never reaches.
        ASSERT_TRUE(raw.send("POST /invoke/echo HTTP/1.1\r\n" + host_line() + token_line() +
                             "Content-Type: application/json\r\n" + c.framing + "\r\n{}"));
        EXPECT_TRUE(raw.read_all().starts_with(c.status));
    }
    EXPECT_EQ(dispatched, 0);
}

TEST_F(HttpHostTest, SlowClientsAndOpenStreamsStarveNoCommand) {
    // 64 connections without the token that drip their head, and 32 open event streams.
    std::vector<std::unique_ptr<RawClient>> slow;
    // Heads with a Host line but no empty line, so each one stays open waiting for its end.
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<RawClient>(host->port()));
        ASSERT_TRUE(slow.back()->send("POST /invoke/list HTTP/1.1\r\n" + host_line()));
    }
    std::vector<std::unique_ptr<EventStreamClient>> streams;
    // Each stream keeps a connection thread for as long as it is open.
    for (int i = 0; i < 32; ++i) {
        streams.push_back(std::make_unique<EventStreamClient>(host->port(), bearer()));
        ASSERT_TRUE(streams.back()->wait_for("retry:"));
    }
    // A command answers while all of them are still there (their heads have time left).
    auto c = client();
    // A one-second read timeout, so a command stuck behind the others fails instead of waiting.
    c.set_read_timeout(1);
    for (int i = 0; i < 5; ++i) {
        auto res = c.Post("/invoke/list", bearer(), "{}", "application/json");
        ASSERT_TRUE(res) << "a command waited behind slow clients or event streams";
        EXPECT_EQ(res->body, "[1,2,3]");
    }
    // Every 16th slow client is checked: none has had an answer yet, because its deadline for the
    // head has not passed.
    for (int i = 0; i < 64; i += 16) EXPECT_FALSE(slow[i]->readable(std::chrono::milliseconds(0)));
    host->stop();
    for (auto& stream : streams) stream->wait_until_ended();
}

// Clients without the token take no worker of the host's: however many drip their heads or sit on
// their refusal without reading it, the page's commands answer at once.
TEST(HttpHostFlood, ClientsWithoutTheTokenDelayNoCommand) {
    HttpHostOptions options;
    // Only four connections served at once, against 24 clients below.
    options.max_connections = 4;
    HttpHost host([](std::string_view, const json&) -> Result<std::string, std::string> { return std::string("[1,2,3]"); },
                  options);
    ASSERT_TRUE(host.start().ok());
    const std::string host_line = "Host: 127.0.0.1:" + std::to_string(host.port()) + "\r\n";
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 24; ++i) {
        flood.push_back(std::make_unique<RawClient>(host.port()));
        // Half never finish their head; half finish it without the token and never read the answer.
        ASSERT_TRUE(flood.back()->send("POST /invoke/list HTTP/1.1\r\n" + host_line + (i % 2 ? "\r\n" : "")));
    }
    httplib::Client c("127.0.0.1", host.port());
    // One second to connect and one to read, so a command queued behind the flood fails.
    c.set_connection_timeout(1);
    c.set_read_timeout(1);
    for (int i = 0; i < 8; ++i) {
        auto res = c.Post("/invoke/list", {{"Authorization", "Bearer " + host.token()}}, "{}", "application/json");
        ASSERT_TRUE(res) << "a command waited behind clients without the token";
        EXPECT_EQ(res->body, "[1,2,3]");
    }
    // The refused half got their answer all the same.
    for (int i = 1; i < 24; i += 2) {
        // Up to five seconds for each refused client's answer to become readable.
        ASSERT_TRUE(flood[i]->readable(std::chrono::milliseconds(5000)));
        EXPECT_TRUE(flood[i]->read_all().starts_with("HTTP/1.1 401 Unauthorized\r\n"));
    }
    host.stop();
}

TEST_F(HttpHostTest, AHeadThatDoesNotArriveInTimeEndsTheConnection) {
    RawClient dripping(host->port());
    // The request line alone; drip_head then adds one header a second.
    ASSERT_TRUE(dripping.send("GET / HTTP/1.1\r\n"));
    const std::string answer = drip_head(dripping);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
}

// The page's file requests share open connections; every request on one is judged on its own.
TEST_F(HttpHostTest, PageFilesKeepTheirConnectionOpenForTheNextRequest) {
    RawClient raw(host->port());
    ASSERT_TRUE(raw.connected());
    // One after the other, then two sent at once.
    ASSERT_TRUE(raw.send("GET /src/main.js HTTP/1.1\r\n" + head_end()));
    const std::string first = raw.read_response();
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first.substr(0, 200);
    // A page file's answer keeps the connection open and states the idle timeout and the request
    // count.
    EXPECT_NE(first.find("Keep-Alive: timeout=5, max=100"), std::string::npos) << first.substr(0, 400);
    // Two requests in one send. read_response returns the first answer and keeps the second
    // buffered for the next call.
    ASSERT_TRUE(raw.send("GET /style.css HTTP/1.1\r\n" + head_end() + "GET /src/nothing.js HTTP/1.1\r\n" + head_end()));
    const std::string second = raw.read_response();
    EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second.substr(0, 200);
    EXPECT_NE(second.find("Content-Type: text/css"), std::string::npos) << second.substr(0, 400);
    EXPECT_TRUE(raw.read_response().starts_with("HTTP/1.1 404 Not Found\r\n"));
    // A command on the same connection is answered, and is its last request.
    ASSERT_TRUE(raw.send("POST /invoke/list HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n" +
                         head_end() + "{}"));
    const std::string command = raw.read_response();
    EXPECT_TRUE(command.starts_with("HTTP/1.1 200 OK\r\n")) << command.substr(0, 200);
    EXPECT_TRUE(command.ends_with("[1,2,3]")) << command;
    // A command's answer closes the connection, even though page files on the same connection kept
    // it open.
    EXPECT_NE(command.find("Connection: close"), std::string::npos) << command;
    EXPECT_TRUE(raw.closed_by_server(std::chrono::milliseconds(10000)));
}

TEST_F(HttpHostTest, AKeptConnectionStillRefusesWhatEveryConnectionRefuses) {
    struct Case {
        const char* name;
        std::string next;      // sent after one answered request on the connection
        const char* answer;    // the start of the answer to it
    };
    // Each case follows a 200 answer on the same connection. The host judges the second request on
    // its own and closes the connection after refusing it.
    const Case cases[] = {
        {"no token", "GET /src/main.js HTTP/1.1\r\n" + host_line() + "\r\n", "HTTP/1.1 401 Unauthorized\r\n"},
        {"wrong token", "GET /src/main.js HTTP/1.1\r\n" + host_line() + "Authorization: Bearer " + std::string(64, 'a') + "\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\n"},
        {"foreign host", "GET /src/main.js HTTP/1.1\r\nHost: evil.example:" + port_text() + "\r\n" + token_line() + "\r\n",
         "HTTP/1.1 403 Forbidden\r\n"},
        {"foreign origin", "GET /src/main.js HTTP/1.1\r\n" + host_line() + token_line() + "Origin: http://evil.example\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\n"},
        {"oversized head", "GET /src/main.js HTTP/1.1\r\n" + host_line() + token_line() + "X-Pad: " + std::string(20000, 'x') + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"body too large", "POST /invoke/echo HTTP/1.1\r\n" + host_line() + token_line() +
                               "Content-Type: application/json\r\nContent-Length: 99999999999\r\n\r\n",
         "HTTP/1.1 413 "},
        {"malformed", "GET /src/main.js HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient raw(host->port());
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.send("GET /style.css HTTP/1.1\r\n" + host_line() + token_line() + "\r\n"));
        ASSERT_TRUE(raw.read_response().starts_with("HTTP/1.1 200 OK\r\n"));
        ASSERT_TRUE(raw.send(c.next));
        // read_all reads until the server closes, so both the close itself and its Connection:
        // close header can be seen.
        const std::string answer = raw.read_all();
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer.substr(0, 200);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 400);
    }
    EXPECT_EQ(dispatched, 0);
}

TEST_F(HttpHostTest, TheEventStreamAndAClosingClientKeepNoConnection) {
    RawClient closing(host->port());
    // The client asks to close, and the server answers with Connection: close and then closes.
    ASSERT_TRUE(closing.send("GET /style.css HTTP/1.1\r\nConnection: close\r\n" + head_end()));
    const std::string answer = closing.read_response();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(closing.closed_by_server(std::chrono::milliseconds(10000)));

    RawClient old(host->port());
    // An HTTP/1.0 request that does not ask for keep-alive: the server closes after one answer.
    ASSERT_TRUE(old.send("GET /style.css HTTP/1.0\r\n" + head_end()));
    EXPECT_NE(old.read_response().find("Connection: close"), std::string::npos);
    EXPECT_TRUE(old.closed_by_server(std::chrono::milliseconds(10000)));

    // The stream's request is answered as a stream, and what follows it on the connection is not
    // read as a request.
    RawClient events(host->port());
    // A second request sent right behind /events in the same bytes.
    ASSERT_TRUE(events.send("GET /events HTTP/1.1\r\n" + head_end() + "GET /style.css HTTP/1.1\r\n" + head_end()));
    // 1.5 seconds is enough to collect the stream's head and retry line; the stream itself does
    // not end.
    std::string text = events.read_all(std::chrono::milliseconds(1500));
    EXPECT_NE(text.find("Content-Type: text/event-stream"), std::string::npos) << text;
    EXPECT_NE(text.find("retry: 1000"), std::string::npos) << text;
    host->emit("disk-devices-changed", "{}");
    host->stop();
    text += events.read_all(std::chrono::milliseconds(3000));
    // The stylesheet request sent behind the stream was never answered.
    EXPECT_EQ(text.find("text/css"), std::string::npos) << text;
}

TEST_F(HttpHostTest, ASlowNextRequestOnAKeptConnectionTimesOut) {
    RawClient dripping(host->port());
    ASSERT_TRUE(dripping.send("GET /style.css HTTP/1.1\r\n" + head_end()));
    ASSERT_TRUE(dripping.read_response().starts_with("HTTP/1.1 200 OK\r\n"));
    // The next request line without its headers, which drip_head then trickles in.
    ASSERT_TRUE(dripping.send("GET /src/main.js HTTP/1.1\r\n"));
    // As on a new connection: the head is due within a few seconds of its first byte.
    const std::string answer = drip_head(dripping);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
}

// The connection-level bounds, with limits short enough to watch.
TEST(LoopbackKeepAlive, AnIdleOrLongUsedConnectionIsClosed) {
    LoopbackLimits limits;
    // Long enough that a loaded machine still checks the connection open before it is idle.
    limits.keep_alive_idle = std::chrono::milliseconds(1000);
    // Three requests per connection: the third answer says Connection: close and a fourth is not
    // served.
    limits.keep_alive_requests = 3;
    // The first callback returns no Refusal for any head, so every request is allowed through.
    LoopbackServer server([](const RequestHead&) { return std::optional<Refusal>(); }, limits, {},
                          [](const RequestHead& head) { return head.method == "GET"; });
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    // Port 0 binds any free loopback port, and the result carries the port chosen.
    const auto port = server.bind_loopback(0);
    ASSERT_TRUE(port.ok()) << port.error();
    server.serve_in_background();
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    RawClient idle(*port);
    // The server's idle time starts once it has answered, somewhere after the request was sent.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(idle.send(request));
    ASSERT_TRUE(idle.read_response().ends_with("ok"));
    // Still open after 100 ms, well inside the 1000 ms idle limit; closed within the next 10
    // seconds, and no earlier than 1000 ms after the request was sent.
    EXPECT_FALSE(idle.closed_by_server(std::chrono::milliseconds(100)));
    EXPECT_TRUE(idle.closed_by_server(std::chrono::milliseconds(10000)));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1000));

    RawClient busy(*port);
    // Four requests in one send; with keep_alive_requests at 3, only three are answered.
    ASSERT_TRUE(busy.send(request + request + request + request));
    for (int i = 0; i < 3; ++i) {
        const std::string answer = busy.read_response();
        EXPECT_TRUE(answer.ends_with("ok")) << i;
        // Only the third answer (i == 2) carries Connection: close.
        EXPECT_EQ(answer.find("Connection: close") != std::string::npos, i == 2) << i << answer;
    }
    EXPECT_EQ(busy.read_response(), "");  // the fourth is never read
    EXPECT_TRUE(busy.closed_by_server(std::chrono::milliseconds(10000)));
    server.shut();
}

// A preview asked for as raw bytes comes back as those bytes with `truncated` in a header; an error
// stays JSON, and a request without the Accept type gets the JSON of the ordinary command.
TEST(HttpHostPreview, RawBytesWhenAskedJsonOtherwise) {
    // All 256 byte values from 0 to 255, to check that the raw body passes each byte through
    // unchanged.
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    HttpHostOptions options;
    // "gone" answers an error, "big" marks the preview truncated, and any other id answers the
    // whole buffer untruncated.
    options.preview_bytes = [&](const json& args) -> Result<FilePreview, std::string> {
        if (args.value("fileId", "") == "gone") return err(std::string("Scan result not found: gone"));
        return FilePreview{args.value("fileId", ""), all, args.value("fileId", "") == "big"};
    };
    HttpHost host([](std::string_view, const json&) -> Result<std::string, std::string> { return std::string("\"json\""); },
                  options);
    ASSERT_TRUE(host.start().ok());
    httplib::Client c("127.0.0.1", host.port());
    c.set_decompress(false);
    const std::string token = "Bearer " + host.token();
    struct Case {
        const char* what;
        const char* file;
        const char* accept;
        std::string type;
        std::string truncated;
        std::string body;
    };
    const std::string raw(all.begin(), all.end());
    // Raw bytes come back only when application/octet-stream is among the Accept types, matched
    // without regard to case and with parameters allowed. Otherwise, and for an error, the reply
    // is JSON and the truncated header is absent.
    const Case cases[] = {
        {"raw, whole", "small", "application/octet-stream", "application/octet-stream", "false", raw},
        {"raw, among other types", "big", "application/json, Application/Octet-Stream;q=0.9", "application/octet-stream",
         "true", raw},
        {"an error stays JSON", "gone", "application/octet-stream", "application/json", "",
         R"({"error":"Scan result not found: gone"})"},
        {"no Accept: the command's JSON", "small", "", "application/json", "", "\"json\""},
        {"another type: the command's JSON", "small", "application/octet-streams", "application/json", "", "\"json\""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        httplib::Headers headers{{"Authorization", token}};
        // An empty accept means the header is left off entirely.
        if (*k.accept) headers.emplace("Accept", k.accept);
        auto res = c.Post("/invoke/preview_file_content", headers,
                          json({{"scanId", "s"}, {"fileId", k.file}, {"maxBytes", 256}}).dump(), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), k.type);
        // get_header_value returns "" for a missing header, which is what the JSON cases expect.
        EXPECT_EQ(res->get_header_value(kPreviewTruncatedHeader), k.truncated);
        EXPECT_EQ(res->body, k.body);
    }
    // Only the preview has a raw form.
    auto other = c.Post("/invoke/list", httplib::Headers{{"Authorization", token}, {"Accept", "application/octet-stream"}},
                        "{}", "application/json");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->get_header_value("Content-Type"), "application/json");
    host.stop();
}

}  // namespace
}  // namespace bcx
