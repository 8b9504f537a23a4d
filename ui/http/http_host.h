// The loopback HTTP host: serves the embedded page, the page's commands (POST /invoke/<name>),
// the shell operations (POST /shell/<operation>) and back-end events (GET /events, server-sent).
//
// It can read raw disks as root, so every request must prove it comes from the page that the
// user opened: 127.0.0.1 only, a per-launch 256-bit token (Bearer header or the session cookie
// set by the first load of /?token=...), a loopback Host header (against DNS rebinding), no
// foreign Origin, JSON bodies only, and a strict content security policy on what it serves.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/events.h"
#include "records/result.h"
#include "ui/bridge/page_protocol.h"
#include "ui/shell/page_texts.h"

namespace bcx {

struct HttpHostOptions {
    uint16_t port = 0;           // 0: any free port
    std::string token;           // empty: a fresh random token
    // Connections served at once, each on a thread of its own (slow commands and open event
    // streams hold theirs); beyond this they wait.
    size_t max_connections = 256;
    // Origins the page may fetch from besides its own (the maker's web service base, when set).
    std::string extra_connect_src;
    // The maker's web service base that the page is told in /host.js; unset: the build setting
    // (empty by default, and then the page calls no remote service).
    std::optional<std::string> service_api_base;
    // Unset: every preview is answered as JSON.
    PreviewBytesDispatch preview_bytes;
    // Whether a report saved at this full path would replace a disk image or volume in use (the
    // save prompt says so before it asks to replace a file); unset: never.
    std::function<bool(const std::string&)> save_path_in_use;
};

class HttpHost final : public EventSink {
public:
    explicit HttpHost(CommandDispatch dispatch, HttpHostOptions options = {});
    ~HttpHost() override;  // stops the server

    HttpHost(const HttpHost&) = delete;
    HttpHost& operator=(const HttpHost&) = delete;

    // Binds 127.0.0.1 and starts serving on a thread of its own. Fails with a message when the
    // port cannot be bound or the embedded page is damaged.
    Result<void, std::string> start();

    uint16_t port() const;
    const std::string& token() const;
    // The one line printed for the user: http://127.0.0.1:<port>/?token=<token>
    std::string url() const;

    // From any thread; see EventHub for when the page receives it.
    void emit(const std::string& name, const std::string& payload_json) override;

    // Asks the owner to shut down (the page's "close", or a signal). Returns at once.
    void request_close();
    // Blocks until request_close.
    void wait_for_close();
    // Stops serving and joins every thread; open event streams are ended. Idempotent.
    void stop();

    // Serves one connection whose client sends exactly `request` and then waits: what the host
    // answers, through the same judging and routes as a socket gets. After start(); for tests and
    // the fuzzer, which need no socket of their own.
    std::string serve_bytes(std::string_view request);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// 64 lower-case hex digits from the kernel's random source.
std::string make_random_token();

// Equal texts, in time that does not depend on where they differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace bcx
