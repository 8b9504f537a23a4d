// The loopback host reads whatever a local process sends it: request lines, headers, bodies and
// paths. Every input must end in an answer or a closed connection, never a crash or a hang, and
// nothing without the token may reach a command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "ui/http/http_host.h"
#include "ui/http/loopback_server.h"

namespace {

size_t g_dispatched = 0;

constexpr std::string_view kToken = "00000000000000000000000000000000000000000000000000000000000000aa";

bcx::HttpHost& host() {
    static bcx::HttpHost* h = [] {
        bcx::HttpHostOptions options;
        options.token = std::string(kToken);
        auto* made = new bcx::HttpHost(
            [](std::string_view name, const nlohmann::json& args) -> bcx::Result<std::string, std::string> {
                ++g_dispatched;
                if (name == "fail") return bcx::err(std::string("failed"));
                return args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            },
            options);
        if (!made->start().ok()) std::abort();
        return made;
    }();
    return *h;
}

// True when `request`, with percent escapes decoded, holds the event stream's path anywhere.
bool names_event_stream(std::string_view request) {
    std::string decoded;
    decoded.reserve(request.size());
    for (size_t i = 0; i < request.size(); ++i) {
        if (request[i] == '%' && i + 2 < request.size()) {
            const std::string hex(request.substr(i + 1, 2));
            char* end = nullptr;
            const long value = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                decoded += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        decoded += request[i];
    }
    return decoded.find("/events") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    (void)bcx::parse_request_head(input);
    std::string request;
    if (data[0] % 2 == 0) {
        // Raw bytes, as any local process could send them.
        request = std::string(input);
    } else {
        // A request with valid credentials: the input gives the path, extra header lines and the
        // body, so the fuzzer reaches the routes and the argument handling.
        const size_t nl1 = input.find('\n');
        const std::string_view path = input.substr(0, nl1);
        std::string_view rest = nl1 == std::string_view::npos ? std::string_view() : input.substr(nl1 + 1);
        const size_t split = rest.find("\n\n");
        const std::string_view headers = rest.substr(0, split);
        const std::string_view body = split == std::string_view::npos ? std::string_view() : rest.substr(split + 2);
        const std::string port = std::to_string(host().port());
        request = std::string(data[0] % 4 == 1 ? "POST " : "GET ") + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                  port + "\r\nAuthorization: Bearer " + std::string(kToken) + "\r\nContent-Type: application/json\r\n";
        for (size_t at = 0; at < headers.size();) {
            const size_t end = headers.find('\n', at);
            const std::string_view line = headers.substr(at, end == std::string_view::npos ? end : end - at);
            request += std::string(line) + "\r\n";
            at = end == std::string_view::npos ? headers.size() : end + 1;
        }
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    }
    // An event stream is meant to stay open: served from memory it would never end, so the
    // fuzzer leaves that route alone (the host tests cover it over real sockets).
    if (names_event_stream(request)) return 0;
    const size_t dispatched_before = g_dispatched;
    const std::string answer = host().serve_bytes(request);
    if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) std::abort();
    // Without the token in what was sent, no command may have run.
    if (g_dispatched != dispatched_before && request.find(kToken) == std::string::npos) std::abort();
    return 0;
}
