#include "ui/http/http_host.h"

#include <httplib.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/user_folders.h"
#include "records/ascii_text.h"
#include "records/freed_memory.h"
#include "records/json_read.h"
#include "records/json_value.h"
#include "ui/assets/embedded_assets.h"
#include "ui/http/event_hub.h"
#include "ui/http/loopback_server.h"
#include "ui/shell/page_texts.h"
#include "ui/shell/shell_config.h"

#ifndef BCX_SERVICE_API_BASE
#define BCX_SERVICE_API_BASE ""
#endif

namespace bcx {

namespace {

using nlohmann::json;

constexpr auto kStreamPoll = std::chrono::milliseconds(1000);
constexpr auto kStreamHeartbeat = std::chrono::seconds(10);

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Error texts may carry file names from a damaged medium: never let bad UTF-8 throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Whether writing the full path the page's save prompt chose would replace something: any entry
// but a folder (a link counts, since the writers replace the link itself).
bool replaces_a_file(const json& args) {
    const auto path = args.find("path");
    if (path == args.end() || !path->is_string()) return false;
    const std::string text = path->get<std::string>();
    struct stat st;
    return text.starts_with('/') && ::lstat(text.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Bodies go out through a provider of known length: for text bodies httplib would otherwise
// compress on its own when the client accepts it, which is slow for large result pages and
// wrong for files that are already compressed.
void send_bytes(httplib::Response& res, const char* data, size_t size, const char* content_type,
                std::shared_ptr<const void> keep = nullptr) {
    if (size == 0) {
        res.set_content(std::string(), content_type);
        return;
    }
    res.set_content_provider(size, content_type,
                             [data, keep](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(data + offset, length);
                             });
}

void send_text(httplib::Response& res, std::string body, const char* content_type) {
    auto owned = std::make_shared<const std::string>(std::move(body));
    send_bytes(res, owned->data(), owned->size(), content_type, owned);
}

void send_json(httplib::Response& res, std::string json_text) {
    send_text(res, std::move(json_text), "application/json");
}

void refuse(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    send_text(res, std::string(text) + "\n", "text/plain; charset=utf-8");
}

// A token of Accept-Encoding names br with a non-zero quality.
bool accepts_brotli(std::string_view header) {
    while (!header.empty()) {
        const size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        const size_t semi = item.find(';');
        if (!ascii_iequals(trim(item.substr(0, semi)), "br")) continue;
        if (semi == std::string_view::npos) return true;
        std::string_view params = trim(item.substr(semi + 1));
        if (params.size() >= 2 && ascii_lower(params[0]) == 'q' && params[1] == '=') {
            const std::string_view q = trim(params.substr(2));
            return !q.empty() && q.find_first_not_of("0.") != std::string_view::npos;
        }
        return true;
    }
    return false;
}

bool is_json_content_type(std::string_view header) {
    return ascii_iequals(trim(header.substr(0, header.find(';'))), "application/json");
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const size_t semi = header.find(';');
        const std::string_view pair = trim(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name) return trim(pair.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace

std::string make_random_token() {
    unsigned char bytes[32];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No kernel randomness at all: no safe token can exist, so no server may start.
            std::abort();
        }
        filled += static_cast<size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

namespace {

// What admission looks at: the same fields whether they come from a head read by the gate or from a
// request that httplib parsed.
struct Credentials {
    std::string host;
    std::optional<std::string> origin;
    std::string authorization;
    std::vector<std::string> cookies;
    std::optional<std::string> query_token;
};

Credentials credentials_of(const httplib::Request& req) {
    Credentials c;
    c.host = req.get_header_value("Host");
    if (req.has_header("Origin")) c.origin = req.get_header_value("Origin");
    c.authorization = req.get_header_value("Authorization");
    const size_t cookies = req.get_header_value_count("Cookie");
    for (size_t i = 0; i < cookies; ++i) c.cookies.push_back(req.get_header_value("Cookie", i));
    if (req.has_param("token")) c.query_token = req.get_param_value("token");
    return c;
}

Credentials credentials_of(const RequestHead& head) {
    Credentials c;
    if (const auto* host = head.find("Host")) c.host = *host;
    if (const auto* origin = head.find("Origin")) c.origin = *origin;
    if (const auto* auth = head.find("Authorization")) c.authorization = *auth;
    c.cookies = head.all("Cookie");
    c.query_token = head.query_param("token");
    return c;
}

// Whether a GET may carry the token in its address (only the first load of the page).
bool query_token_allowed(std::string_view method, std::string_view path) {
    return (method == "GET" || method == "HEAD") && path != "/events";
}

}  // namespace

bool constant_time_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;  // the length is public: every token has 64 digits
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

struct HttpHost::Impl {
    Impl(CommandDispatch dispatch, HttpHostOptions host_options)
        : options(std::move(host_options)),
          protocol(std::move(dispatch), options.preview_bytes, build_application_config()) {}

    HttpHostOptions options;
    PageProtocol protocol;
    const ShellConfig& shell = protocol.shell();
    std::string token;
    uint16_t port = 0;
    std::string cookie_name;

    std::unique_ptr<LoopbackServer> server;
    EventHub hub;
    std::map<std::string_view, std::string> decompressed;  // for clients that do not take br
    std::string document;     // the page's document with the host script in it
    std::string host_js;      // what /host.js answers

    std::mutex close_mutex;
    std::condition_variable close_cv;
    bool close_requested = false;

    std::mutex stop_mutex;
    bool started = false;
    bool stopped = false;

    enum class Admission { Refused, Admitted, AdmittedByQuery };

    Admission judge(const Credentials& c, bool allow_query_token, Refusal& refusal) const;
    Admission admit(const httplib::Request& req, httplib::Response& res, bool allow_query_token) const;
    std::optional<Refusal> gate(const RequestHead& head) const;
    bool has_valid_credentials(const Credentials& c) const;
    void install_routes(HttpHost& owner);

    void serve_asset(const httplib::Request& req, httplib::Response& res) const;
    void serve_events(httplib::Response& res);
    void serve_invoke(const httplib::Request& req, std::string body, httplib::Response& res) const;
    void serve_shell(HttpHost& owner, const httplib::Request& req, std::string body, httplib::Response& res);
};

bool HttpHost::Impl::has_valid_credentials(const Credentials& c) const {
    const std::string_view auth = c.authorization;
    if (auth.size() > 7 && ascii_iequals(auth.substr(0, 7), "Bearer ")) {
        if (constant_time_equals(trim(auth.substr(7)), token)) return true;
    }
    for (const auto& header : c.cookies) {
        const auto value = cookie_value(header, cookie_name);
        if (value && constant_time_equals(*value, token)) return true;
    }
    return false;
}

HttpHost::Impl::Admission HttpHost::Impl::judge(const Credentials& c, bool allow_query_token,
                                                Refusal& refusal) const {
    // A page of another site can reach a loopback port through a name that resolves to
    // 127.0.0.1; only our own names in Host prove the browser meant this server.
    const std::string port_suffix = ":" + std::to_string(port);
    if (c.host != "127.0.0.1" + port_suffix && !ascii_iequals(c.host, "localhost" + port_suffix)) {
        refusal = Refusal{403, "Forbidden: unexpected Host header"};
        return Admission::Refused;
    }
    if (c.origin && *c.origin != "http://127.0.0.1" + port_suffix && !ascii_iequals(*c.origin, "http://localhost" + port_suffix)) {
        refusal = Refusal{403, "Forbidden: foreign origin"};
        return Admission::Refused;
    }
    if (has_valid_credentials(c)) return Admission::Admitted;
    if (allow_query_token && c.query_token && constant_time_equals(*c.query_token, token)) {
        return Admission::AdmittedByQuery;
    }
    refusal = Refusal{401, "Unauthorized: open the address that the program printed"};
    return Admission::Refused;
}

HttpHost::Impl::Admission HttpHost::Impl::admit(const httplib::Request& req, httplib::Response& res,
                                                bool allow_query_token) const {
    Refusal refusal;
    const Admission admission = judge(credentials_of(req), allow_query_token, refusal);
    if (admission == Admission::Refused) refuse(res, refusal.status, refusal.text);
    return admission;
}

// Every request is judged here from its head alone, before any of its body is read; the routes
// judge again from httplib's parse of the same head.
std::optional<Refusal> HttpHost::Impl::gate(const RequestHead& head) const {
    Refusal refusal;
    if (judge(credentials_of(head), query_token_allowed(head.method, head.path), refusal) == Admission::Refused)
        return refusal;
    if (head.method != "GET" && head.method != "HEAD" && head.method != "POST") return Refusal{404, "Not found"};
    return std::nullopt;
}

void HttpHost::Impl::serve_asset(const httplib::Request& req, httplib::Response& res) const {
    const std::string_view path = req.path == "/" ? std::string_view(shell.window.page) : std::string_view(req.path);
    // Both are a few hundred bytes made at start: served as they are.
    if (path == shell.window.page) {
        send_bytes(res, document.data(), document.size(), "text/html; charset=utf-8");
        return;
    }
    // The page has no icon file; a browser tab asks for one anyway, and a 404 would be logged on
    // the page's console as an error.
    if (path == "/favicon.ico") {
        res.status = 204;
        return;
    }
    if (path == "/host.js") {
        send_bytes(res, host_js.data(), host_js.size(), "text/javascript; charset=utf-8");
        return;
    }
    const auto asset = find_embedded_asset(path);
    if (!asset) {
        refuse(res, 404, "Not found");
        return;
    }
    const std::string content_type(asset->content_type);
    res.set_header("Vary", "Accept-Encoding");
    if (accepts_brotli(req.get_header_value("Accept-Encoding"))) {
        res.set_header("Content-Encoding", "br");
        send_bytes(res, reinterpret_cast<const char*>(asset->compressed.data()), asset->compressed.size(),
                   content_type.c_str());
        return;
    }
    const std::string& body = decompressed.at(asset->path);
    send_bytes(res, body.data(), body.size(), content_type.c_str());
}

void HttpHost::Impl::serve_events(httplib::Response& res) {
    auto stream = hub.open_stream();
    struct StreamState {
        bool greeted = false;
        std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
    };
    auto state = std::make_shared<StreamState>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream, state](size_t, httplib::DataSink& sink) {
            std::string out;
            if (!state->greeted) {
                state->greeted = true;
                out = "retry: 1000\n\n";
            } else {
                // Returning promptly matters: stop() waits for this provider, and the hub wakes
                // it the moment the host closes.
                EventHub::Batch batch = hub.wait(*stream, kStreamPoll);
                if (batch.closed) {
                    sink.done();
                    return true;
                }
                for (auto& event : batch.events) {
                    out += "data: " + dump(json{{"name", event.name}, {"payload", event_payload(event.payload_json)}}) +
                           "\n\n";
                }
                // Also how a vanished page is noticed: the write fails.
                if (out.empty() && std::chrono::steady_clock::now() - state->last_write >= kStreamHeartbeat) {
                    out = ": keep-alive\n\n";
                }
            }
            if (out.empty()) return true;
            state->last_write = std::chrono::steady_clock::now();
            return sink.write(out.data(), out.size());
        },
        [this, stream](bool) { hub.close_stream(stream); });
}

void HttpHost::Impl::serve_invoke(const httplib::Request& req, std::string body, httplib::Response& res) const {
    const std::string name = req.matches[1];
    auto answer = protocol.answer_invoke(name, std::move(body), accepts_raw_bytes(req.get_header_value("Accept")));
    if (!answer.preview) {
        send_json(res, std::move(answer.json));
        return;
    }
    auto owned = std::make_shared<const FilePreview>(std::move(*answer.preview));
    res.set_header(kPreviewTruncatedHeader, owned->truncated ? "true" : "false");
    send_bytes(res, reinterpret_cast<const char*>(owned->bytes.data()), owned->bytes.size(), kRawBytesType, owned);
}

void HttpHost::Impl::serve_shell(HttpHost& owner, const httplib::Request& req, std::string body,
                                 httplib::Response& res) {
    ShellStep step = protocol.answer_shell(req.matches[1].str(), body);
    if (step.kind == ShellStep::Kind::Ready) hub.mark_ready();
    if (step.kind != ShellStep::Kind::Perform) {
        send_json(res, std::move(step.json));
        return;
    }
    if (step.op == shell_op::kOpenDialog || step.op == shell_op::kSaveDialog) {
        // A browser has no native file dialog that yields a path: the page draws its own prompt.
        const char* kind = step.op == shell_op::kOpenDialog ? "open" : "save";
        json prompt = {{"kind", kind}, {"options", std::move(step.args)}};
        // The prompt takes full paths only: a file to save is offered in the user's home folder.
        if (step.op == shell_op::kSaveDialog) {
            if (auto home = user_home_folder()) prompt["home"] = std::move(*home);
        }
        send_json(res, dump(json{{"page_prompt", std::move(prompt)}}));
        return;
    }
    if (step.op == shell_op::kCheckSavePath) {
        const bool exists = replaces_a_file(step.args);
        const bool in_use = exists && options.save_path_in_use && options.save_path_in_use(step.args.at("path").get<std::string>());
        send_json(res, dump(json{{"exists", exists}, {"in_use", in_use}}));
        return;
    }
    if (step.op == shell_op::kClose) {
        // Not through a provider: httplib stops feeding providers once shutdown begins, and the
        // owner may begin it before this answer is written.
        res.set_content("null", "application/json");
        owner.request_close();
        return;
    }
    // A browser tab has no window of ours to minimise, maximise or drag.
    send_json(res, "null");
}

void HttpHost::Impl::install_routes(HttpHost& owner) {
    // Every route goes through `admit`, so nothing (not even a 404) answers a request that
    // lacks the token or comes through a foreign Host or Origin.
    // Bodies are read by the handler, after the checks, and held to the limit as they arrive
    // (a chunked body declares no length up front).
    auto post = [this](auto&& handler) {
        return [this, handler](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
            if (admit(req, res, false) == Admission::Refused) return;
            if (!is_json_content_type(req.get_header_value("Content-Type"))) {
                refuse(res, 415, "Unsupported media type: send application/json");
                return;
            }
            // A chunked body declares no length: it may take the whole limit.
            const uint64_t declared = req.has_header("Content-Length")
                                          ? req.get_header_value<uint64_t>("Content-Length")
                                          : uint64_t{kMaxBodyBytes};
            auto share = protocol.reserve_body(static_cast<size_t>(std::min<uint64_t>(declared, kMaxBodyBytes)));
            std::string body;
            // A declared length (already held to the limit) is taken at once: growing by doubling
            // would hold up to twice the body while it arrives.
            if (req.has_header("Content-Length")) body.reserve(static_cast<size_t>(declared));
            bool too_large = false;
            const bool complete = reader([&](const char* data, size_t size) {
                if (size > kMaxBodyBytes - body.size()) {
                    too_large = true;
                    return false;
                }
                body.append(data, size);
                return true;
            });
            if (too_large || res.status == 413) {
                std::string().swap(body);
                give_freed_memory_back();  // give the refused body's memory back to the system now
                refuse(res, 413, "Payload too large");
                return;
            }
            if (!complete) {
                refuse(res, 400, "Bad request: the body ended early");
                return;
            }
            handler(req, std::move(body), res);
        };
    };
    server->Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
        if (admit(req, res, false) == Admission::Refused) return;
        serve_events(res);
    });
    server->Post(R"(/invoke/([^/]+))",
                 post([this](const httplib::Request& req, std::string body, httplib::Response& res) {
                     serve_invoke(req, std::move(body), res);
                 }));
    server->Post(R"(/shell/([^/]+))",
                 post([this, &owner](const httplib::Request& req, std::string body, httplib::Response& res) {
                     serve_shell(owner, req, std::move(body), res);
                 }));
    server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        switch (admit(req, res, true)) {
            case Admission::Refused:
                return;
            case Admission::AdmittedByQuery:
                // Trade the address's token for a cookie, and drop it from the address bar.
                res.status = 303;
                res.set_header("Set-Cookie", cookie_name + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
                res.set_header("Location", "/");
                send_text(res, std::string(), "text/plain; charset=utf-8");
                return;
            case Admission::Admitted:
                serve_asset(req, res);
                return;
        }
    });
    // Never reads the body it refuses.
    server->Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
        if (admit(req, res, false) == Admission::Refused) return;
        refuse(res, 404, "Not found");
    });

    server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        refuse(res, 500, "Internal error");
    });
}

HttpHost::HttpHost(CommandDispatch dispatch, HttpHostOptions options)
    : m(std::make_unique<Impl>(std::move(dispatch), std::move(options))) {
    m->token = m->options.token.empty() ? make_random_token() : m->options.token;
}

HttpHost::~HttpHost() { stop(); }

Result<void, std::string> HttpHost::start() {
    std::lock_guard lock(m->stop_mutex);
    if (m->started || m->stopped) return err(std::string("The HTTP host was already started"));

    for (const auto& asset : embedded_assets()) {
        auto body = decompress_asset(asset);
        if (!body) return err(std::move(body).error());
        m->decompressed.emplace(asset.path, std::move(body).value());
    }
    const auto page = m->decompressed.find(m->shell.window.page);
    if (page == m->decompressed.end()) return err(std::string("The embedded page has no document"));
    m->document = document_with_module_preloads(
        document_with_host_script(page->second), [&](std::string_view path) -> std::optional<std::string_view> {
            const auto file = m->decompressed.find(path);
            if (file == m->decompressed.end()) return std::nullopt;
            return std::string_view(file->second);
        });
    const std::string api_base = m->options.service_api_base.value_or(BCX_SERVICE_API_BASE);
    m->host_js = host_script("http", false, api_base);

    // A page that goes away mid-answer must not take the process with it.
    ::signal(SIGPIPE, SIG_IGN);

    std::string connect_src = m->options.extra_connect_src;
    if (const std::string origin = origin_of(api_base); !origin.empty()) connect_src += " " + origin;
    const httplib::Headers default_headers = {
        {"Content-Security-Policy", content_security_policy(connect_src)},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        // No Cross-Origin-Opener-Policy: it makes Chromium put the page in a new browsing context
        // group, so the tab's renderer is thrown away and a new one started after the document has
        // arrived (about 80 ms before the page can ask for its modules). What it guards against
        // cannot happen here: the page opens outside pages with noopener, and a page that opened
        // ours holds no token (a refusal is all it gets).
        {"Cross-Origin-Resource-Policy", "same-origin"},
    };

    LoopbackLimits limits;
    limits.max_body_bytes = kMaxBodyBytes;
    limits.max_connections = std::max<size_t>(m->options.max_connections, 2);
    // The page asks for some thirty files at once and a browser opens six connections to a host:
    // its file requests stay on open connections. Commands and shell operations (with bodies) and
    // the event stream (which never ends) keep one connection each, as before.
    auto keep_open = [](const RequestHead& head) {
        return (head.method == "GET" || head.method == "HEAD") && head.path != "/events";
    };
    m->server = std::make_unique<LoopbackServer>(
        [impl = m.get()](const RequestHead& head) { return impl->gate(head); }, limits, default_headers, keep_open);
    auto& server = *m->server;
    server.set_default_headers(default_headers);

    auto bound = server.bind_loopback(m->options.port);
    if (!bound) return err(std::move(bound).error());
    m->port = *bound;
    // Port-specific: browsers share cookies across the ports of one host, and two instances
    // must not overwrite each other's session.
    m->cookie_name = "bcx_session_" + std::to_string(m->port);
    m->install_routes(*this);
    server.serve_in_background();
    m->started = true;
    return {};
}

uint16_t HttpHost::port() const { return m->port; }

const std::string& HttpHost::token() const { return m->token; }

std::string HttpHost::url() const { return fmt::format("http://127.0.0.1:{}/?token={}", m->port, m->token); }

void HttpHost::emit(const std::string& name, const std::string& payload_json) {
    m->hub.publish(HubEvent{name, payload_json});
}

void HttpHost::request_close() {
    {
        std::lock_guard lock(m->close_mutex);
        m->close_requested = true;
    }
    m->close_cv.notify_all();
}

void HttpHost::wait_for_close() {
    std::unique_lock lock(m->close_mutex);
    m->close_cv.wait(lock, [&] { return m->close_requested; });
}

namespace {

// A connection held in memory: the client's bytes come in pieces, the answer is collected.
class MemoryChannel final : public ByteChannel {
public:
    explicit MemoryChannel(std::string_view input) : m_input(input) {}
    ssize_t read_some(char* out, size_t size, std::chrono::milliseconds) override {
        if (m_input.empty()) return m_at_end++ == 0 ? -1 : 0;  // a wait that times out, then the end
        const size_t n = std::min(size, m_input.size());
        std::memcpy(out, m_input.data(), n);
        m_input.remove_prefix(n);
        return static_cast<ssize_t>(n);
    }
    bool write_all(const char* data, size_t size, std::chrono::milliseconds) override {
        if (m_output.size() + size > kMaxOutput) return false;
        m_output.append(data, size);
        return true;
    }
    // Once: enough for any answer of known length, while an event stream ends after its greeting
    // instead of waiting for events that will never come.
    bool wait_writable(std::chrono::milliseconds) override { return m_writable_checks++ == 0; }
    std::string take() { return std::move(m_output); }

private:
    static constexpr size_t kMaxOutput = 64u << 20;
    std::string_view m_input;
    std::string m_output;
    int m_at_end = 0;
    int m_writable_checks = 0;
};

}  // namespace

std::string HttpHost::serve_bytes(std::string_view request) {
    if (!m->server) return {};
    MemoryChannel channel(request);
    m->server->serve_connection(channel);
    return channel.take();
}

void HttpHost::stop() {
    std::lock_guard lock(m->stop_mutex);
    if (m->stopped) return;
    m->stopped = true;
    m->hub.close();
    if (m->started) m->server->shut();
    request_close();
}

}  // namespace bcx
