// The window host with the real page, under a private Xvfb display with openbox.
#include "ui/gtk/window_host.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ui/gtk/test_display.h"

// Xlib last: its macros (None, Bool, Status) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// Declared for Program, which copies the whole parent environment into the child's environment and
// replaces only the entries whose names match an override.
extern char** environ;

namespace bcx {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Iterates the GTK loop until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    // The deadline is fixed once, and the condition is tested before the clock, so a condition
    // that already holds returns true even with a zero limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // The iteration is non-blocking (FALSE), so it returns at once when nothing is pending;
        // the 1 ms sleep keeps the wait from spinning a core while the web process works.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The condition never holds, so pump_until runs for the whole time and its false result is
// dropped; tests use it to let the window manager, the page or a teardown settle.
void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

// Runs `body` as an async function in the page; its value comes back as JSON.
json page_eval(WebKitWebView* view, const std::string& body) {
    // The completion callback writes into this frame through the user-data pointer, and this
    // function pumps the loop until `done` is set, so the result is read only after the callback
    // has run.
    struct Call {
        bool done = false;
        std::string json_text;
        std::string error;
    } call;
    // The body is wrapped as an async function with no arguments, so scripts may `await` and
    // `return`; the result is delivered to the callback on the GTK loop.
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* c = static_cast<Call*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // A null value means the call failed or the script threw; the message is copied into
            // the Call before the GError is freed.
            if (value == nullptr) {
                c->error = error != nullptr ? error->message : "no value";
                if (error != nullptr) g_error_free(error);
            } else {
                // A body with no `return` yields undefined, which is mapped to JSON null here so
                // the caller always gets parseable text.
                if (jsc_value_is_undefined(value)) {
                    c->json_text = "null";
                } else {
                    // An indent of 0 gives compact JSON; a null conversion also falls back to
                    // "null".
                    gchar* text = jsc_value_to_json(value, 0);
                    c->json_text = text != nullptr ? text : "null";
                    g_free(text);
                }
                g_object_unref(value);
            }
            c->done = true;
        },
        &call);
    // On a timeout or an error the caller gets the string "<failed>", which equals no expected
    // value, so predicates built on page_eval keep polling instead of passing.
    EXPECT_TRUE(pump_until([&] { return call.done; })) << "page script did not finish: " << body;
    EXPECT_EQ(call.error, "") << body;
    if (!call.done || !call.error.empty()) return json("<failed>");
    // Parsing with exceptions off turns malformed text into a discarded value rather than throwing
    // inside a test.
    return json::parse(call.json_text, nullptr, false);
}

// Records console output, page errors, the order of "ready" and event deliveries, and the first
// contentful paint, from the very start of each document.
constexpr const char* kProbe = R"JS(
(() => {
  const probe = { console: [], order: [] };
  window.__probe = probe;
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level].bind(console);
    console[level] = (...args) => { probe.console.push(level + ": " + args.map(String).join(" ")); original(...args); };
  }
  addEventListener("error", (e) => probe.console.push("error event: " + e.message));
  addEventListener("unhandledrejection", (e) => probe.console.push("rejection: " + e.reason));
  document.addEventListener("securitypolicyviolation", (e) => probe.console.push("csp: " + e.violatedDirective));
  const realFetch = window.fetch;
  window.fetch = function (input, init) {
    if (String(input).includes("/shell/ready")) probe.order.push("ready");
    return realFetch.apply(this, arguments);
  };
  let handler = null;
  Object.defineProperty(window, "__bcxEvent", {
    configurable: true,
    get() { return (name, payload) => { probe.order.push("event:" + name); if (handler) handler(name, payload); }; },
    set(value) { handler = value; },
  });
})();
)JS";

// Stands in for the back end's command dispatch and is called on the host's worker threads, so the
// call log and the release flag share one mutex.
class RecordingDispatch {
public:
    // Each call is logged before it is answered, so names() also lists commands that failed or are
    // unknown. For "echo", the arguments {"path": "/media/ü/ä b", "n": 3} come back as the same
    // object.
    Result<std::string, std::string> operator()(std::string_view name, const json& args) {
        {
            std::lock_guard lock(m_mutex);
            m_calls.emplace_back(name, args);
        }
        if (name == "echo") return args.dump();
        // The error text is what the page's promise rejects with, verbatim.
        if (name == "fail") return err(std::string("Scan result not found: scan-9"));
        if (name == "hold") {
            // Answers only once "release" has run: proves commands do not wait for each other.
            std::unique_lock lock(m_mutex);
            // The wait releases m_mutex while blocked, so "release" can take it on another worker.
            // The 10 s bound keeps a host that runs commands one at a time from hanging the suite;
            // it then answers "timed out", and the expectation fails.
            const bool released = m_cv.wait_for(lock, 10s, [&] { return m_released; });
            return json(released ? "released" : "timed out").dump();
        }
        if (name == "release") {
            {
                std::lock_guard lock(m_mutex);
                m_released = true;
            }
            m_cv.notify_all();
            return std::string("null");
        }
        // Any other name fails the way an unknown command does, e.g. "Command foo not found".
        return err(fmt::format("Command {} not found", name));
    }
    // Copied under the lock, since worker threads may still be appending calls.
    std::vector<std::string> names() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (auto& [n, a] : m_calls) out.push_back(n);
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Kept in arrival order with their arguments, though only the names are read.
    std::vector<std::pair<std::string, json>> m_calls;
    bool m_released = false;
};

class WindowHostTest : public ::testing::Test {
protected:
    // Every test is skipped when the shared display helper reports a reason. The profile path
    // carries the test name, so tests do not share local storage unless one test opens two windows
    // on the same profile.
    void SetUp() override {
        if (!test::display_skip_reason().empty()) GTEST_SKIP() << test::display_skip_reason();
        m_profile = test::test_home() + "/profile-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    std::unique_ptr<WindowHost> open_window(const std::string& profile) {
        WindowHostOptions options;
        options.profile_dir = profile;
        // Copied at this call, so a test must set m_preview_bytes before opening its window.
        options.preview_bytes = m_preview_bytes;
        // The hook runs before the page loads, so the probe is registered for the first document
        // and sees its console output, its ready fetch and its events from the start. The test's
        // own hook runs after the probe.
        options.on_view_created = [this](WebKitWebView* view) {
            WebKitUserScript* script = webkit_user_script_new(kProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                              nullptr);
            webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
            webkit_user_script_unref(script);
            if (m_on_view) m_on_view(view);
        };
        // Forwards through a lambda because RecordingDispatch holds a mutex and cannot be copied
        // into a std::function.
        auto host = std::make_unique<WindowHost>(
            [this](std::string_view name, const json& args) { return m_dispatch(name, args); }, options);
        auto started = host->start();
        // A failed start is recorded, but the host is still returned; the later waits then fail by
        // timing out.
        EXPECT_TRUE(started) << (started ? "" : started.error());
        return host;
    }

    // The page has built its frame and told the host it is ready.
    void wait_for_page(WindowHost& host) {
        WebKitWebView* view = host.view();
        // Waits first for the load to end, then polls until the probe saw the ready fetch and the
        // frame's maximise button exists. While the page cannot run scripts, page_eval answers
        // "<failed>" and the poll goes on.
        ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
        ASSERT_TRUE(pump_until([&] {
            return page_eval(view, "return window.__probe.order.includes('ready') && "
                                   "document.getElementById('win-max') !== null;") == json(true);
        }));
    }

    RecordingDispatch m_dispatch;
    WindowPreviewBytesDispatch m_preview_bytes;
    std::string m_profile;
    std::function<void(WebKitWebView*)> m_on_view;
};

TEST_F(WindowHostTest, WindowIsFramelessCentredAndHeldToItsMinimumSize) {
    auto host = open_window(m_profile);
    wait_for_page(*host);
    GtkWindow* win = host->window();
    EXPECT_STREQ(gtk_window_get_title(win), "Brindlecrest");
    EXPECT_FALSE(gtk_window_get_decorated(win));
    EXPECT_TRUE(gtk_window_get_resizable(win));
    EXPECT_FALSE(gtk_window_is_maximized(win));
    EXPECT_NE(gtk_window_get_icon(win), nullptr);
    int w = 0, h = 0;
    gtk_window_get_size(win, &w, &h);
    // The window opens at 1030 x 680.
    EXPECT_EQ(w, 1030);
    EXPECT_EQ(h, 680);

    // No frame from the window manager: its extents are the window itself.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
    GdkRectangle frame;
    // Frame extents include any window-manager decoration, so extents equal to the window size
    // show that none was added.
    gdk_window_get_frame_extents(gdk, &frame);
    EXPECT_EQ(frame.width, 1030);
    EXPECT_EQ(frame.height, 680);
    // Centred on the 1600 x 1000 screen.
    EXPECT_NEAR(frame.x, (1600 - 1030) / 2, 2);
    EXPECT_NEAR(frame.y, (1000 - 680) / 2, 2);

    // Asks for less than the minimum; the size is expected to settle at 900 x 620.
    gtk_window_resize(win, 500, 400);
    EXPECT_TRUE(pump_until([&] {
        gtk_window_get_size(win, &w, &h);
        return w == 900 && h == 620;
    })) << w << " x " << h;
    // Re-read after a further pause, so the check shows the size stays at the minimum rather than
    // only passing through it.
    pump_for(200ms);
    gtk_window_get_size(win, &w, &h);
    EXPECT_EQ(w, 900);
    EXPECT_EQ(h, 620);
}

TEST_F(WindowHostTest, PageCommandsReachTheBackEndAndAnswersComeBack) {
    auto host = open_window(m_profile);
    wait_for_page(*host);
    WebKitWebView* view = host->view();
    EXPECT_STREQ(webkit_web_view_get_uri(view), "app://main/");
    // The page sees the window kind of host, with native dialogs available.
    EXPECT_EQ(page_eval(view, "return [window.__bcxHost.kind, window.__bcxHost.nativeDialogs];"),
              json::parse(R"(["window", true])"));

    // Non-ASCII characters and spaces in a path survive the round trip through the page and the
    // dispatch unchanged.
    EXPECT_EQ(page_eval(view, R"(const b = await import("/src/bridge.js");
        return await b.invokeCommand("echo", {path: "/media/ü/ä b", n: 3});)"),
              json::parse(R"({"path": "/media/ü/ä b", "n": 3})"));
    EXPECT_EQ(page_eval(view, R"(const b = await import("/src/bridge.js");
        try { await b.invokeCommand("fail", {}); return "resolved"; } catch (e) { return e; })"),
              json("Scan result not found: scan-9"));
    // Arguments nested deeper than a record may nest are refused before any command sees them.
    EXPECT_EQ(page_eval(view, R"(const b = await import("/src/bridge.js");
        let deep = []; for (let i = 0; i < 200; i++) deep = [deep];
        try { await b.invokeCommand("echo", {path: deep}); return "resolved"; } catch (e) { return e; })"),
              json("The arguments of command echo nest deeper than 127 levels"));
    // A slow command does not hold up the next one.
    EXPECT_EQ(page_eval(view, R"(const b = await import("/src/bridge.js");
        const held = b.invokeCommand("hold", {});
        await b.invokeCommand("release", {});
        return await held;)"),
              json("released"));
    // The names show that these commands went through the dispatch and were not answered inside
    // the page.
    const auto names = m_dispatch.names();
    EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "fail"), names.end());
}

// The document names the modules of the first paint for preloading and no others; the later areas
// load once the page has painted (or at once where the engine reports no paint), and then draw.
TEST_F(WindowHostTest, FirstPaintModulesArePreloadedAndTheLaterAreasFollow) {
    auto host = open_window(m_profile);
    wait_for_page(*host);
    WebKitWebView* view = host->view();
    // Sorted so the comparison does not depend on document order; the 15 listed modules must match
    // exactly, so an extra preload fails the test as much as a missing one.
    EXPECT_EQ(page_eval(view, R"(return [...document.querySelectorAll('link[rel="modulepreload"]')]
        .map((link) => link.getAttribute("href")).sort();)"),
              json::parse(R"(["/src/backend.js", "/src/bindings.js", "/src/bridge.js", "/src/drives.js",
                              "/src/events.js", "/src/format.js", "/src/frame.js", "/src/icons.js", "/src/offthread.js",
                              "/src/shell.js", "/src/state.js", "/src/texts.js", "/src/theme.js", "/src/typecards.js",
                              "/src/volumes.js"])"));
    // The scan view's ring is drawn by a later area.
    EXPECT_TRUE(pump_until([&] {
        // Polled, since the ring's lines exist only after a later area has loaded and drawn.
        return page_eval(view, "return document.querySelectorAll('#scan-ticks line').length > 0;") == json(true);
    }));
}

// A preview travels as its bytes: the bridge asks for them raw and hands the page a Uint8Array with
// `truncated` from the header; a failure still arrives as the error text. The page's worker reaches
// the app scheme too: the bytes come with its file object.
TEST_F(WindowHostTest, PreviewBytesArriveRaw) {
    // A missing fileId defaults to "" and so takes the success path; only "gone" fails. Any other
    // file gets the same six bytes, marked truncated.
    m_preview_bytes = [](const json& args) -> Result<FilePreview, std::string> {
        if (args.value("fileId", "") == "gone") return err(std::string("Scan result not found: gone"));
        return FilePreview{"f", {0x89, 0x50, 0x4e, 0x47, 0x00, 0xff}, true};
    };
    auto host = open_window(m_profile);
    wait_for_page(*host);
    WebKitWebView* view = host->view();
    // The page gets the bytes as unsigned numbers (0xff arrives as 255), `truncated` true from the
    // response header, and a Blob as well.
    EXPECT_EQ(page_eval(view, R"(const b = await import("/src/bridge.js");
        const p = await b.invokeCommand("preview_file_content", {scanId: "s", fileId: "f", maxBytes: 6});
        return [p.bytes instanceof Uint8Array, Array.from(p.bytes), p.truncated, p.blob instanceof Blob];)"),
              json::parse("[true, [137, 80, 78, 71, 0, 255], true, true]"));
    // With the bytes dispatch failing, the page's promise rejects with the error text as its
    // value, the same as a JSON command.
    EXPECT_EQ(page_eval(view, R"(const b = await import("/src/bridge.js");
        try { await b.invokeCommand("preview_file_content", {scanId: "s", fileId: "gone", maxBytes: 6}); return "resolved"; }
        catch (e) { return e; })"),
              json("Scan result not found: gone"));
    // The worker is a module worker: the decode check it imports answers there too.
    EXPECT_EQ(page_eval(view, R"(const o = await import("/src/offthread.js");
        const png = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP438AAAAQBAYDFKhhdAAAAAElFTkSuQmCC"), (c) => c.charCodeAt(0));
        const whole = await o.askWorker({op: "decode", blob: new Blob([png], {type: "image/png"})});
        const broken = await o.askWorker({op: "decode", blob: new Blob([png.subarray(0, 8)], {type: "image/png"})});
        return [whole.decoded, broken.decoded];)"),
              json::parse("[true, false]"));
    // Other commands still go to the JSON dispatch.
    const auto names = m_dispatch.names();
    // The byte dispatch answered the preview on its own; the JSON dispatch never saw
    // preview_file_content.
    EXPECT_EQ(std::find(names.begin(), names.end(), "preview_file_content"), names.end());
}

TEST_F(WindowHostTest, EventsWaitForTheReadyPage) {
    auto host = open_window(m_profile);
    // Emitted before the page exists: held until it says ready, then delivered once.
    host->emit("disk-devices-changed", "null");
    wait_for_page(*host);
    WebKitWebView* view = host->view();
    // Exactly two entries, with "ready" first: the event emitted before the page existed was held
    // until the ready fetch, then delivered once.
    EXPECT_TRUE(pump_until([&] { return page_eval(view, "return window.__probe.order.length;") == json(2); }));
    EXPECT_EQ(page_eval(view, "return window.__probe.order;"),
              json::parse(R"(["ready", "event:disk-devices-changed"])"));

    // The listener is registered through the bridge, which sets the page's event handler; the
    // probe's setter forwards deliveries to it.
    page_eval(view, R"(const b = await import("/src/bridge.js");
        window.__heard = [];
        b.listen("disk-devices-changed", (payload) => window.__heard.push(payload));)");
    // The page is ready now, so this event goes in without waiting, and its payload arrives as a
    // parsed object.
    host->emit("disk-devices-changed", R"({"device": "/dev/sdb"})");
    EXPECT_TRUE(pump_until([&] { return page_eval(view, "return window.__heard.length;") == json(1); }));
    EXPECT_EQ(page_eval(view, "return window.__heard[0];"), json::parse(R"({"device": "/dev/sdb"})"));
}

TEST_F(WindowHostTest, TitleBarButtonsMaximiseRestoreAndClose) {
    auto host = open_window(m_profile);
    wait_for_page(*host);
    WebKitWebView* view = host->view();
    GtkWindow* win = host->window();
    // page_eval returns right after the click, so the window's state is polled on the GTK side.
    page_eval(view, "document.getElementById('win-max').click();");
    EXPECT_TRUE(pump_until([&] { return gtk_window_is_maximized(win) == TRUE; }));
    page_eval(view, "document.getElementById('win-max').click();");
    EXPECT_TRUE(pump_until([&] { return gtk_window_is_maximized(win) == FALSE; }));

    // Close ends the loop; a watchdog ends it too, but then the test fails.
    std::atomic<bool> loop_ended{false};
    std::atomic<bool> watchdog_closed{false};
    // 150 checks at 100 ms give the close about 15 s before the watchdog ends the loop itself.
    std::thread watchdog([&] {
        for (int i = 0; i < 150 && !loop_ended; ++i) std::this_thread::sleep_for(100ms);
        if (!loop_ended) {
            watchdog_closed = true;
            host->request_close();
        }
    });
    // No callback, so nothing in the test waits on this script; the click is handled once run()
    // iterates the loop, and the close must end that loop.
    webkit_web_view_evaluate_javascript(view, "document.getElementById('win-close').click();", -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    host->run();
    loop_ended = true;
    watchdog.join();
    // Passing needs the page's close button, not the watchdog, to have ended the loop.
    EXPECT_FALSE(watchdog_closed);
}

TEST_F(WindowHostTest, PageStaysInsideItsGrantAndItsOrigin) {
    auto host = open_window(m_profile);
    wait_for_page(*host);
    WebKitWebView* view = host->view();
    // set_size is outside the page's grant, so the shell operation rejects with the ACL text.
    EXPECT_EQ(page_eval(view, R"(const b = await import("/src/bridge.js");
        try { await b.shellOperation("set_size", {width: 10, height: 10}); return "allowed"; }
        catch (e) { return e; })"),
              json("Command set_size not allowed by ACL"));
    for (const char* away : {"https://example.com/", "file:///etc/passwd", "app://other/"}) {
        page_eval(view, fmt::format("location.href = {};", json(away).dump()));
        pump_for(400ms);
        EXPECT_STREQ(webkit_web_view_get_uri(view), "app://main/") << away;
        EXPECT_EQ(page_eval(view, "return document.getElementById('win-max') !== null;"), json(true)) << away;
    }
    // Opening a new window returns null, even for the page's own origin.
    EXPECT_EQ(page_eval(view, "return window.open('app://main/') === null;"), json(true));
    // Inline script is refused by the policy the host serves with the page.
    page_eval(view, R"(const s = document.createElement("script"); s.textContent = "window.__inline = 1";
        document.body.append(s);)");
    EXPECT_EQ(page_eval(view, "return window.__inline === undefined;"), json(true));
    // The only console entry since the last check is the policy's script-src report; the log is
    // cleared here so the next line can show nothing else was logged afterwards.
    EXPECT_EQ(page_eval(view, "const c = window.__probe.console; window.__probe.console = []; "
                              "return c.length === 1 && c[0].startsWith('csp: script-src');"),
              json(true));
    EXPECT_EQ(page_eval(view, "return window.__probe.console;"), json::array());
}

// The file chooser that a native dialog shows (GTK's own when no portal runs), once it is up.
GtkFileChooser* shown_chooser(const char* title) {
    // Each poll lists every toplevel and keeps a visible file chooser whose title matches; if
    // several match, the last one listed wins. g_list_free frees only the list, not the windows.
    // Null comes back after 10 s without a match.
    GtkFileChooser* found = nullptr;
    pump_until([&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l != nullptr; l = l->next) {
            if (GTK_IS_FILE_CHOOSER(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
                g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0) {
                found = GTK_FILE_CHOOSER(l->data);
            }
        }
        g_list_free(all);
        return found != nullptr;
    }, 10s);
    return found;
}

TEST_F(WindowHostTest, NativeDialogsAnswerThePathOrNull) {
    auto host = open_window(m_profile);
    wait_for_page(*host);
    WebKitWebView* view = host->view();
    // The promise is not awaited, so page_eval returns while the dialog is still open; the answer
    // lands in window.__answer once it resolves.
    page_eval(view, R"(const b = await import("/src/bridge.js");
        window.__answer = "pending";
        b.shellOperation("save_dialog", {title: "Export scan report", defaultName: "brindlecrest-report.json",
            filters: [{name: "JSON report", extensions: ["json"]}, {name: "CSV report", extensions: ["csv"]}]})
          .then((v) => { window.__answer = v; });)");
    GtkFileChooser* chooser = shown_chooser("Export scan report");
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    // Saving over an existing file asks for confirmation first.
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(name, "brindlecrest-report.json");
    g_free(name);
    // The filters appear in the order the page gave them, named as given.
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    std::vector<std::string> filter_names;
    for (GSList* f = filters; f != nullptr; f = f->next) filter_names.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    g_slist_free(filters);
    EXPECT_EQ(filter_names, (std::vector<std::string>{"JSON report", "CSV report"}));

    // Typed without an extension under the CSV filter: the answer carries ".csv".
    const std::string folder = test::test_home();
    // The chooser is pointed at the test home so the expected path is known.
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    GSList* again = gtk_file_chooser_list_filters(chooser);
    // The second filter listed is the CSV one.
    gtk_file_chooser_set_filter(chooser, GTK_FILE_FILTER(g_slist_nth_data(again, 1)));
    g_slist_free(again);
    gtk_file_chooser_set_current_name(chooser, "scan-report");
    // Gives the chooser time to take in the folder, filter and name before the answer.
    pump_for(200ms);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    EXPECT_TRUE(pump_until([&] { return page_eval(view, "return window.__answer;") != json("pending"); }));
    // The name was typed with no extension, and the extension of the chosen CSV filter was added,
    // giving folder + "/scan-report.csv".
    EXPECT_EQ(page_eval(view, "return window.__answer;"), json(folder + "/scan-report.csv"));

    page_eval(view, R"(const b = await import("/src/bridge.js");
        window.__answer = "pending";
        b.shellOperation("open_dialog", {title: "Select a disk image file",
            filters: [{name: "Disk image", extensions: ["img", "dd", "bin", "raw", "vhd", "vhdx"]}]})
          .then((v) => { window.__answer = v; });)");
    chooser = shown_chooser("Select a disk image file");
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    // A cancelled dialog resolves the promise with null, not a rejection.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(pump_until([&] { return page_eval(view, "return window.__answer;") != json("pending"); }));
    EXPECT_EQ(page_eval(view, "return window.__answer;"), json(nullptr));
}

TEST_F(WindowHostTest, PageFontFileReachesTheWebProcessOnly) {
    // Recorded as optional so that "unset" and "set" stay distinct when compared after the window
    // opens.
    const char* before_c = std::getenv("FONTCONFIG_FILE");
    const std::optional<std::string> before = before_c != nullptr ? std::optional<std::string>(before_c) : std::nullopt;
    auto host = open_window(m_profile);
    wait_for_page(*host);
    // Programs started later (the browser for a link) get the user's configuration.
    const char* after = std::getenv("FONTCONFIG_FILE");
    // The host's process environment must end as it began, so only the web process sees the page's
    // font file.
    EXPECT_EQ(after != nullptr ? std::optional<std::string>(after) : std::nullopt, before);
    // The page names families that no Debian package installs: the file names them and then takes
    // in the configuration that was in force.
    gchar* text = nullptr;
    // The font file lives in the profile's cache folder.
    ASSERT_TRUE(g_file_get_contents((m_profile + "/cache/fonts.conf").c_str(), &text, nullptr, nullptr));
    const std::string conf(text);
    g_free(text);
    EXPECT_NE(conf.find("<test name=\"family\"><string>Segoe UI</string></test>"), std::string::npos) << conf;
    // When FONTCONFIG_FILE was unset, the file is expected to include the system's default
    // configuration path instead.
    EXPECT_NE(conf.find("<include ignore_missing=\"yes\">" + before.value_or("/etc/fonts/fonts.conf") + "</include>"),
              std::string::npos)
        << conf;
}

TEST_F(WindowHostTest, LocalStorageSurvivesANewWindowOnTheSameProfile) {
    {
        // The first host is destroyed at the end of this block, before the second opens the same
        // profile.
        auto first = open_window(m_profile);
        wait_for_page(*first);
        page_eval(first->view(), "localStorage.setItem('bcx.probe', 'kept');");
    }
    // Lets the first view's teardown run on the loop before the second window starts.
    pump_for(300ms);
    auto second = open_window(m_profile);
    wait_for_page(*second);
    EXPECT_EQ(page_eval(second->view(), "return localStorage.getItem('bcx.probe');"), json("kept"));
}

// Where the time between the scripts and the paint goes: whether the page was visible, the first
// style and layout, and the first frames after the scripts ran.
constexpr const char* kPaintSteps = R"JS(
(() => {
  const steps = (window.__paintSteps = []);
  const mark = (what) => steps.push(what + " " + Math.round(performance.now()));
  mark("start " + document.visibilityState);
  document.addEventListener("visibilitychange", () => mark("visibility " + document.visibilityState));
  document.addEventListener("DOMContentLoaded", () => {
    mark("scripts run");
    // Style and layout now rather than at the next frame: the same work, timed on its own.
    document.body.getBoundingClientRect();
    mark("layout");
    requestAnimationFrame(() => { mark("frame 1"); requestAnimationFrame(() => mark("frame 2")); });
  });
})();
)JS";

TEST_F(WindowHostTest, FirstContentfulPaintAfterWindowCreation) {
    // The first window on a new profile, then warm starts: more windows on the same profile, as the
    // program's next runs find WebKit's caches and the system's file cache warm. Printed, not held
    // to a time: the machine running the tests may be busy.
    m_on_view = [](WebKitWebView* view) {
        // Paint timing is off by default in this engine; the test turns it on to read it.
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        // Every engine feature whose identifier contains "PaintTiming" is enabled, so the
        // first-contentful-paint entry gets reported.
        WebKitFeatureList* features = webkit_settings_get_all_features();
        for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
            WebKitFeature* f = webkit_feature_list_get(features, i);
            if (std::string_view(webkit_feature_get_identifier(f)).find("PaintTiming") != std::string_view::npos) {
                webkit_settings_set_feature_enabled(settings, f, TRUE);
            }
        }
        webkit_feature_list_unref(features);
        WebKitUserScript* steps = webkit_user_script_new(kPaintSteps, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), steps);
        webkit_user_script_unref(steps);
    };
    // BCX_FIRST_PAINT_WINDOWS sets how many windows the figures take (4 when unset), for a
    // benchmark run of the check on its own.
    int windows = 4;
    // Values below 2, and unparsable ones (atoi gives 0), keep the default of 4; larger values are
    // capped at 100.
    if (const char* v = std::getenv("BCX_FIRST_PAINT_WINDOWS"); v != nullptr && std::atoi(v) >= 2) {
        windows = std::min(std::atoi(v), 100);
    }
    std::vector<double> warm;
    for (int i = 0; i < windows; ++i) {
        // Wall-clock microseconds, the same epoch as performance.timeOrigin in milliseconds, so
        // the two can be subtracted.
        const gint64 created_us = g_get_real_time();
        json fcp;
        double started_ms = 0;
        {
            auto host = open_window(m_profile);
            started_ms = static_cast<double>(g_get_real_time() - created_us) / 1000.0;
            wait_for_page(*host);
            // Polls up to 5 s; the script answers null until the paint entry exists.
            pump_until([&] {
                fcp = page_eval(host->view(), R"(
                    const e = performance.getEntriesByName("first-contentful-paint")[0];
                    const nav = performance.getEntriesByType("navigation")[0];
                    return e ? [performance.timeOrigin, e.startTime, nav ? nav.responseEnd : 0,
                                nav ? nav.domContentLoadedEventStart : 0, window.__paintSteps.join(", ")] : null;)");
                return !fcp.is_null();
            }, 5s);
        }
        // Lets the destroyed host's teardown finish before the next window on the same profile.
        pump_for(300ms);
        const char* which = i == 0 ? "new profile" : "warm start";
        // Not an array means either null (no paint entry within 5 s) or "<failed>"; the window is
        // skipped and counted nowhere.
        if (!fcp.is_array()) {
            std::printf("%s: first contentful paint not reported by this engine\n", which);
            continue;
        }
        // E.g. creation at 1 000 000 000 µs and timeOrigin 1 000 250.0 ms put navigation start at
        // 250 ms; a paint startTime of 120 then gives 370 ms from creation.
        const double origin_ms = fcp[0].get<double>() - static_cast<double>(created_us) / 1000.0;
        const double ms = origin_ms + fcp[1].get<double>();
        // The engine times no app:// resource: the document's arrival and the end of the module
        // scripts (DOMContentLoaded waits for them) are what it tells.
        std::printf("%s: window creation to first contentful paint %.0f ms (start() %.0f ms; navigation start %.0f, "
                    "document %.0f, scripts run %.0f ms after creation; after navigation start: %s, paint %.0f)\n",
                    which, ms, started_ms, origin_ms, origin_ms + fcp[2].get<double>(), origin_ms + fcp[3].get<double>(),
                    fcp[4].get<std::string>().c_str(), fcp[1].get<double>());
        EXPECT_GT(ms, 0);
        // The first window runs on a new profile and is left out of the warm figures.
        if (i > 0) warm.push_back(ms);
    }
    if (!warm.empty()) {
        // The median is the element at size/2 after sorting; with 3 values that is the middle one,
        // and with an even count it is the upper of the two middle values.
        std::sort(warm.begin(), warm.end());
        std::printf("warm start, window creation to first contentful paint: median %.0f ms over %zu windows "
                    "(min %.0f, max %.0f; target 300 ms)\n",
                    warm[warm.size() / 2], warm.size(), warm.front(), warm.back());
    }
    // The engine's own share: a bare view in a window on its own profile, one line of text loaded
    // as a string (no scheme handler, no modules, no style sheet), shown the same way.
    std::vector<double> bare;
    for (int i = 0; i < windows; ++i) {
        const gint64 created_us = g_get_real_time();
        const std::string dir = m_profile + "-bare";
        // Each bare window gets a fresh data manager on its own folder beside the profile, so the
        // host's caches do not count toward it.
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", dir.c_str(), "base-cache-directory", (dir + "/cache").c_str(), nullptr);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
        WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
        // The same hook as the host windows, so paint timing is enabled in the same way.
        m_on_view(view);
        webkit_web_view_load_html(view, "<!DOCTYPE html><title>Brindlecrest</title><p>Brindlecrest</p>", "about:blank");
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 1030, 680);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        json fcp;
        pump_until([&] {
            if (webkit_web_view_is_loading(view)) return false;
            fcp = page_eval(view, R"(
                const e = performance.getEntriesByName("first-contentful-paint")[0];
                return e ? [performance.timeOrigin, e.startTime] : null;)");
            return !fcp.is_null();
        }, 10s);
        // Destroying the window also destroys the view it holds; the context and data manager are
        // released after it.
        gtk_widget_destroy(window);
        g_object_unref(context);
        g_object_unref(data);
        pump_for(300ms);
        if (!fcp.is_array()) continue;
        const double origin_ms = fcp[0].get<double>() - static_cast<double>(created_us) / 1000.0;
        std::printf("bare view: creation to first contentful paint %.0f ms (navigation start %.0f ms)\n",
                    origin_ms + fcp[1].get<double>(), origin_ms);
        // As above, the first bare window is left out of the warm median.
        if (i > 0) bare.push_back(origin_ms + fcp[1].get<double>());
    }
    if (!bare.empty()) {
        std::sort(bare.begin(), bare.end());
        std::printf("bare view, warm: median %.0f ms over %zu windows\n", bare[bare.size() / 2], bare.size());
    }
}

// --- The program itself ---------------------------------------------------------------------------

#ifdef BCX_PROGRAM
class Program {
public:
    // Two pipes capture the child's output and errors; in the child their write ends become
    // descriptors 1 and 2.
    explicit Program(std::vector<std::string> args, std::vector<std::string> env_overrides = {}) {
        pipe(m_out);
        pipe(m_err);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, m_out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, m_err[1], 2);
        // argv[0] is the program path, followed by the test's arguments.
        args.insert(args.begin(), BCX_PROGRAM);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            // An override replaces a parent entry with the same name before '='; e.g.
            // "DISPLAY=:4093" drops the inherited DISPLAY. Overrides are then appended.
            for (const auto& o : env_overrides) replaced |= entry.substr(0, entry.find('=')) == o.substr(0, o.find('='));
            if (!replaced) env.push_back(entry);
        }
        for (const auto& o : env_overrides) env.push_back(o);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn(&m_pid, BCX_PROGRAM, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its copies of the write ends, so reads see end-of-file once the
        // child's copies close.
        close(m_out[1]);
        close(m_err[1]);
    }
    ~Program() {
        // Still running (pid not cleared by terminate_and_wait): killed outright and reaped so no
        // zombie is left.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_out[0]);
        close(m_err[0]);
    }
    // Reads one byte at a time up to a newline or end-of-file, blocking until the child writes;
    // the newline is not kept.
    std::string first_line() {
        std::string text;
        char c;
        while (read(m_out[0], &c, 1) == 1 && c != '\n') text += c;
        return text;
    }
    // Returns the exit code, or -1 when the child ended by a signal. The pid is cleared so the
    // destructor does not signal it again.
    int terminate_and_wait() {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Reads until end-of-file, so it returns only once the child's error stream has closed; the
    // tests call it after the child has been waited for.
    std::string error_text() {
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(m_err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        return text;
    }

private:
    pid_t m_pid = -1;
    int m_out[2]{-1, -1};
    int m_err[2]{-1, -1};
};

// Titles of the windows that the window manager lists.
std::vector<std::string> managed_window_titles() {
    std::vector<std::string> titles;
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return titles;
    const Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    // The root window's client list is read (up to 1024 entries); format-32 data arrive as an
    // array of long-sized window ids.
    if (XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 1024, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        auto* windows = reinterpret_cast<Window*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            unsigned char* title = nullptr;
            unsigned long n = 0;
            // Each title is read as UTF-8, up to 256 units of 32 bits, and kept with the byte
            // count returned.
            if (XGetWindowProperty(d, windows[i], name, 0, 256, False, utf8, &type, &format, &n, &after, &title) ==
                    Success &&
                title != nullptr) {
                titles.emplace_back(reinterpret_cast<char*>(title), n);
                XFree(title);
            }
        }
        XFree(data);
    }
    XCloseDisplay(d);
    return titles;
}

TEST_F(WindowHostTest, ProgramOpensItsWindowAndEndsCleanlyOnSigterm) {
    Program program({});
    bool shown = false;
    // Polls up to 300 times at 100 ms, about 30 s, for a managed window with the program's title.
    for (int i = 0; i < 300 && !shown; ++i) {
        for (const auto& t : managed_window_titles()) shown |= t == "Brindlecrest";
        if (!shown) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(shown);
    // The program must exit with 0 on SIGTERM; its error output is shown only if it does not.
    EXPECT_EQ(program.terminate_and_wait(), 0) << program.error_text();
}

TEST_F(WindowHostTest, ProgramServesOverHttpWhenAskedOrWhenTheDisplayFails) {
    {
        // With --serve, the first line of output is the local HTTP address.
        Program program({"--serve"});
        EXPECT_TRUE(program.first_line().starts_with("http://127.0.0.1:"));
        EXPECT_EQ(program.terminate_and_wait(), 0);
    }
    {
        // A display that cannot be opened makes the program fall back to serving over HTTP; read
        // after it ends, its error output names the fallback.
        Program program({}, {"DISPLAY=:4093"});
        EXPECT_TRUE(program.first_line().starts_with("http://127.0.0.1:"));
        EXPECT_EQ(program.terminate_and_wait(), 0);
        EXPECT_NE(program.error_text().find("serving the interface over HTTP instead"), std::string::npos);
    }
}
#endif

}  // namespace
}  // namespace bcx
