// The window host: one frameless GTK window holding a WebKitGTK view on the embedded page,
// served over app://main/. Commands (/invoke/<name>) run on worker threads and answer when done;
// shell operations (/shell/<op>) run on the GTK thread; back-end events go in through
// window.__bcxEvent once the page has said it is ready.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/events.h"
#include "records/result.h"
#include "ui/bridge/page_protocol.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace bcx {

using WindowCommandDispatch = CommandDispatch;
// preview_file_content answered with its bytes as bytes: a request whose Accept names
// "application/octet-stream" gets them as the body, with "X-Preview-Truncated: true|false".
using WindowPreviewBytesDispatch = PreviewBytesDispatch;

struct WindowHostOptions {
    // Where the view keeps its profile (local storage included); empty:
    // $XDG_DATA_HOME/brindlecrest/webview.
    std::string profile_dir;
    // The maker's web service base told to the page; unset: the build setting.
    std::optional<std::string> service_api_base;
    size_t worker_threads = 8;  // slow commands each hold one; polls keep going on the others
    // Called once the view exists, before the page loads (tests add their probes here).
    std::function<void(WebKitWebView*)> on_view_created;
    // Unset: every preview is answered as JSON.
    WindowPreviewBytesDispatch preview_bytes;
};

class WindowHost final : public EventSink {
public:
    // GTK must have been initialised (gtk_init_check) on the calling thread.
    explicit WindowHost(WindowCommandDispatch dispatch, WindowHostOptions options = {});
    ~WindowHost() override;

    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    // Creates the window and starts loading the page. Fails when the embedded page is damaged or
    // the profile folder cannot be made.
    Result<void, std::string> start();

    // Runs the GTK loop until the window closes or request_close is called.
    void run();

    // From any thread.
    void emit(const std::string& name, const std::string& payload_json) override;
    void request_close();
    // Finishes the commands in flight and takes no more; from any thread, once the loop has
    // ended. Their answers find the window gone; the window itself goes with the host.
    void stop();

    GtkWindow* window() const;
    WebKitWebView* view() const;

    struct Impl;  // shared with the GTK callbacks of window_host.cpp

private:
    std::shared_ptr<Impl> m;
};

// Opens the display for the window; false (with the reason) when there is none usable.
bool open_window_display(std::string& reason);

}  // namespace bcx
