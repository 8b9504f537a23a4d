#include "ui/gtk/window_host.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "records/ascii_text.h"
#include "ui/assets/embedded_assets.h"
#include "ui/bridge/command_workers.h"
#include "ui/bridge/page_protocol.h"
#include "ui/gtk/native_dialogs.h"
#include "ui/gtk/page_fonts.h"
#include "ui/gtk/window_icon.h"
#include "ui/shell/page_texts.h"
#include "ui/shell/shell_config.h"

#ifndef BCX_SERVICE_API_BASE
// Fallback service API base for builds that define none; start() uses it only when the options
// carry no service_api_base.
#define BCX_SERVICE_API_BASE ""
#endif

namespace bcx {

namespace {

using nlohmann::json;

constexpr std::string_view kOrigin = "app://main";
// Width in pixels of the band along each window edge where, without a compositor, a primary press
// starts a resize (see edge_at).
constexpr int kResizeBorder = 6;

// Compact output with no indentation. Invalid UTF-8 is replaced instead of throwing, because
// deliver builds script text from arbitrary names and payloads.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The variable is used only when it holds an absolute path. Otherwise the result is $HOME + "/" +
// the fallback: with XDG_DATA_HOME unset or relative and HOME=/home/u, ("XDG_DATA_HOME",
// ".local/share") gives "/home/u/.local/share". With HOME also unset it gives "/.local/share".
std::string env_or_home(const char* name, const char* home_relative) {
    if (const char* v = std::getenv(name); v != nullptr && v[0] == '/') return v;
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/" + home_relative;
}

// Makes `dir` and its missing parents; the folders of ours (below `own_from`) are 0700.
bool make_private_folder(const std::string& dir, size_t own_from) {
    // Missing folders are created with mode 0700, but folders that already exist keep their mode,
    // so the loop below sets it again.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return false;
    // Each '/' at or after own_from ends one prefix, and the last round takes the whole path.
    // Example: dir "/h/.local/share/brindlecrest/webview" with own_from 15 (the length of
    // "/h/.local/share"). The first prefix is "/h/.local/share", which is skipped because it is
    // not longer than own_from. Then "/h/.local/share/brindlecrest" and the full path are each set
    // to 0700.
    for (size_t at = dir.find('/', own_from); ; at = dir.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? dir : dir.substr(0, at);
        // Any failed chmod fails the whole call, and start() then reports the folder.
        if (part.size() > own_from && ::chmod(part.c_str(), 0700) != 0) return false;
        if (at == std::string::npos) break;
    }
    return true;
}

// The last primary press on the view. A later start-dragging shell operation hands it to the
// window manager; button 0 means no press has been seen.
struct Press {
    guint button = 0;
    gdouble x_root = 0, y_root = 0;
    guint32 time = 0;
};

}  // namespace

// Shared state of one window. It derives from enable_shared_from_this so that worker tasks, idle
// sources and dialog callbacks can hold it after WindowHost has gone.
struct WindowHost::Impl : std::enable_shared_from_this<WindowHost::Impl> {
    // options is declared before protocol, so it is initialised first; protocol's initialiser can
    // therefore read options.preview_bytes after host_options has been moved into options.
    Impl(WindowCommandDispatch dispatch, WindowHostOptions host_options)
        : options(std::move(host_options)),
          protocol(std::move(dispatch), options.preview_bytes, build_application_config()) {}

    WindowHostOptions options;
    PageProtocol protocol;
    // Refers into protocol, which is declared above it and so outlives every use through this
    // member.
    const ShellConfig& shell = protocol.shell();

    // Filled by start() from the embedded assets plus the generated /host.js. The key is the
    // request path; the value is the body bytes and the content type. serve() answers GET requests
    // only from here.
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> files;  // path -> (bytes, type)
    // Built in start() from the API base's origin. respond_bytes sends it with every response,
    // 404s included.
    std::string csp;

    // window and view are created in start(). The destructor destroys the window and only forgets
    // the view, which sits inside the window.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitWebsiteDataManager* data_manager = nullptr;
    // Created in start(), run by run() and stopped by quit(). The destructor sets it to null so
    // that a later quit() only sets the flag.
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    // Signal id from follow_portal_color_scheme; 0 when not subscribed. The destructor
    // unsubscribes it before releasing bus.
    guint portal_subscription = 0;
    bool handles_edges = false;  // no compositor: no client-side shadow to grab, so we do it
    bool alive = true;           // main thread only: false once the window is gone

    // Set by the page's "ready" shell operation and cleared when a new load starts. While it is
    // false, emit() puts events into held_events.
    bool ready = false;
    HeldEvents held_events;
    // Written by on_view_press and read by the start-dragging shell operation.
    Press last_press;
    // Atomic because request_close() may set it from another thread. run() checks it so that a
    // close asked for before the loop starts returns at once.
    std::atomic<bool> close_requested{false};

    // Created in start() with at least two threads. Invoke requests are answered on these threads,
    // off the GTK thread.
    std::unique_ptr<CommandWorkers> workers;

    void respond(WebKitURISchemeRequest* request, int status, const std::string& body, const char* type);
    // Takes `bytes`. `truncated`, when given, goes out as the preview's header.
    void respond_bytes(WebKitURISchemeRequest* request, int status, GBytes* bytes, const char* type,
                       const char* truncated = nullptr);
    void respond_json(WebKitURISchemeRequest* request, const std::string& body) {
        respond(request, 200, body, "application/json");
    }
    void serve(WebKitURISchemeRequest* request);
    void serve_invoke(WebKitURISchemeRequest* request, const std::string& name);
    void serve_shell(WebKitURISchemeRequest* request, const std::string& op);
    void open_path_dialog(WebKitURISchemeRequest* request, bool save, const json& args);
    void deliver(const std::string& name, const std::string& payload_json);
    void mark_ready();
    void quit();
    void follow_portal_color_scheme();
};

namespace {

// --- Page requests -------------------------------------------------------------------------------

std::string read_body(WebKitURISchemeRequest* request, bool& too_large) {
    // Reads 64 KiB at a time until end of stream or an error (n <= 0). When the total would pass
    // kMaxBodyBytes it sets too_large and stops, leaving a partial body that callers must discard.
    // A request with no body stream gives an empty body and too_large false.
    std::string body;
    too_large = false;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return body;
    char buffer[64 * 1024];
    for (;;) {
        const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) break;
        if (body.size() + static_cast<size_t>(n) > kMaxBodyBytes) {
            too_large = true;
            break;
        }
        body.append(buffer, static_cast<size_t>(n));
    }
    g_object_unref(stream);
    return body;
}

// The request's Accept names the raw bytes type among its items.
bool request_accepts_raw_bytes(WebKitURISchemeRequest* request) {
    // The headers may be null. soup_message_headers_get_list joins repeated Accept headers with
    // commas, so every item is checked.
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* accept = headers != nullptr ? soup_message_headers_get_list(headers, "Accept") : nullptr;
    return accept != nullptr && accepts_raw_bytes(std::string_view(accept));
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<WindowHost::Impl*>(data)->serve(request);
}

// --- Window and view signals -----------------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // Returning TRUE keeps GTK from destroying the window here; quit() only stops the loop, and
    // the destructor destroys the window later.
    static_cast<WindowHost::Impl*>(data)->quit();
    return TRUE;
}

// Takes window coordinates. A point within kResizeBorder of two edges gives a corner: in an
// 800x600 window, (3, 598) is left (3 < 6) and bottom (598 >= 594), so SOUTH_WEST. (400, 300)
// gives nullopt.
std::optional<GdkWindowEdge> edge_at(GtkWidget* window, double x, double y) {
    const int w = gtk_widget_get_allocated_width(window);
    const int h = gtk_widget_get_allocated_height(window);
    const bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
    const bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

gboolean on_view_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto* host = static_cast<WindowHost::Impl*>(data);
    // Only single presses of the primary button are considered; double presses and other buttons
    // go straight to the page.
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    // Stored before the edge check, so a press that the page later turns into a window drag is
    // available to serve_shell.
    host->last_press = {event->button, event->x_root, event->y_root, event->time};
    // Edge resizing applies only when this host draws no decoration, and never to a maximised
    // window.
    if (host->handles_edges && !gtk_window_is_maximized(GTK_WINDOW(host->window))) {
        int wx = 0, wy = 0;
        // edge_at measures the toplevel, so the press is translated from view coordinates into
        // window coordinates first.
        gtk_widget_translate_coordinates(widget, host->window, static_cast<int>(event->x),
                                         static_cast<int>(event->y), &wx, &wy);
        if (const auto edge = edge_at(host->window, wx, wy)) {
            gtk_window_begin_resize_drag(GTK_WINDOW(host->window), *edge, static_cast<gint>(event->button),
                                         static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                         event->time);
            // Consuming the press keeps the page from seeing a press that became a resize.
            return TRUE;
        }
    }
    return FALSE;
}

// The page's zoom is fixed: Ctrl with + - 0 or the wheel does nothing.
gboolean on_view_key(GtkWidget*, GdkEventKey* event, gpointer) {
    // Keys without Ctrl always reach the page; with Ctrl, only the zoom keys below are swallowed.
    if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
    switch (event->keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_minus:
        case GDK_KEY_0:
        case GDK_KEY_KP_Add:
        case GDK_KEY_KP_Subtract:
        case GDK_KEY_KP_0:
            return TRUE;
        default:
            return FALSE;
    }
}

// Every scroll with Ctrl held is consumed, so the view never zooms; plain scrolling reaches the
// page.
gboolean on_view_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
    return (event->state & GDK_CONTROL_MASK) != 0;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // the page draws its own menus
}

// Only our own page may be shown: a link, a script setting location or a dropped file would
// otherwise replace it with something that can call every command.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Requests for new windows are always refused.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Response and other decisions keep WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri != nullptr ? uri : "";
    if (!target.starts_with(std::string(kOrigin) + "/")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has no listeners yet: hold events until it says ready again.
    if (event == WEBKIT_LOAD_STARTED) static_cast<WindowHost::Impl*>(data)->ready = false;
}

// --- Colour scheme from the settings portal -----------------------------------------------------

void apply_color_scheme(GVariant* value) {
    // ReadOne answers v, Read answers v inside v.
    GVariant* inner = g_variant_ref(value);
    // Strips any depth of variant nesting. Each step takes the inner value before releasing the
    // outer reference, so inner always holds exactly one reference.
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    // Values of any other type are ignored.
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        const guint32 scheme = g_variant_get_uint32(inner);  // 0 no preference, 1 dark, 2 light
        // 0 (no preference) and unknown values leave GTK's current setting as it is.
        if (scheme == 1 || scheme == 2) {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE,
                         nullptr);
        }
    }
    g_variant_unref(inner);
}

void on_portal_read(GObject* source, GAsyncResult* result, gpointer) {
    // The error is not collected: any failure simply leaves the theme unchanged.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply == nullptr) return;  // no portal, or no such key: GTK's own setting stands
    GVariant* value = nullptr;
    // "(v)" hands out a new reference to the inner variant, which is released after it has been
    // applied.
    g_variant_get(reply, "(v)", &value);
    apply_color_scheme(value);
    g_variant_unref(value);
    g_variant_unref(reply);
}

// The subscription already filters on the appearance namespace through arg0; the key check narrows
// it to color-scheme. The value taken with "v" is owned and released on every path.
void on_portal_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) {
        apply_color_scheme(value);
    }
    g_variant_unref(value);
}

}  // namespace

// --- Impl -------------------------------------------------------------------------------------------

void WindowHost::Impl::respond(WebKitURISchemeRequest* request, int status, const std::string& body,
                               const char* type) {
    // Copies the body into new bytes, whose reference respond_bytes takes over.
    respond_bytes(request, status, g_bytes_new(body.data(), body.size()), type);
}

// Every response carries the CSP, nosniff, no-referrer and no-store headers. The content type is
// set on the response and in the header map alike. The truncation header is added only for
// previews.
void WindowHost::Impl::respond_bytes(WebKitURISchemeRequest* request, int status, GBytes* bytes, const char* type,
                                     const char* truncated) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (truncated != nullptr) soup_message_headers_append(headers, "X-Preview-Truncated", truncated);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    // The caller's reference to the bytes is released last, after WebKit has the response and its
    // stream.
    g_bytes_unref(bytes);
}

void WindowHost::Impl::serve(WebKitURISchemeRequest* request) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* method_c = webkit_uri_scheme_request_get_http_method(request);
    const std::string_view method = method_c != nullptr ? method_c : "GET";
    const char* path_c = webkit_uri_scheme_request_get_path(request);
    std::string path = path_c != nullptr ? path_c : "/";
    // Requests for any other scheme host are answered with 404 before the method or path is looked
    // at.
    if (!uri.starts_with(std::string(kOrigin) + "/")) {
        respond(request, 404, "Not found\n", "text/plain; charset=utf-8");
        return;
    }
    // Only a single segment after "/invoke/" qualifies: size > 8 rules out an empty name and
    // find('/', 8) rules out deeper paths. "/invoke/list%20items" becomes name "list items";
    // "/invoke/a/b" falls through to the 404 below. A name that cannot be unescaped reaches
    // serve_invoke as an empty string.
    if (method == "POST" && path.starts_with("/invoke/") && path.size() > 8 && path.find('/', 8) == std::string::npos) {
        gchar* name = g_uri_unescape_string(path.c_str() + 8, nullptr);
        serve_invoke(request, name != nullptr ? name : "");
        g_free(name);
        return;
    }
    // The same single-segment rule applies to "/shell/<op>", with the prefix 7 characters long.
    if (method == "POST" && path.starts_with("/shell/") && path.size() > 7 && path.find('/', 7) == std::string::npos) {
        gchar* op = g_uri_unescape_string(path.c_str() + 7, nullptr);
        serve_shell(request, op != nullptr ? op : "");
        g_free(op);
        return;
    }
    // Any other POST, and any method other than GET, gets 404.
    if (method != "GET") {
        respond(request, 404, "Not found\n", "text/plain; charset=utf-8");
        return;
    }
    // The bare origin maps to the configured page document that start() rewrote.
    if (path == "/") path = shell.window.page;
    const auto file = files.find(path);
    if (file == files.end()) {
        respond(request, 404, "Not found\n", "text/plain; charset=utf-8");
        return;
    }
    respond(request, 200, file->second.first, file->second.second.c_str());
}

// The body is read on the GTK thread before the work is posted. An oversized body is answered 413
// without reaching the protocol.
void WindowHost::Impl::serve_invoke(WebKitURISchemeRequest* request, const std::string& name) {
    bool too_large = false;
    std::string body = read_body(request, too_large);
    if (too_large) {
        respond(request, 413, "Payload too large\n", "text/plain; charset=utf-8");
        return;
    }
    const bool wants_bytes = request_accepts_raw_bytes(request);
    // The request is answered on a later round of the loop, so a reference is held; the idle
    // callback releases it whether or not it answers.
    g_object_ref(request);
    // The task keeps Impl alive through self. The reservation for the body's size is held only
    // while answer_invoke runs.
    workers->post([self = shared_from_this(), request, name, wants_bytes, body = std::move(body)]() mutable {
        auto share = self->protocol.reserve_body(body.size());
        InvokeAnswer answer = self->protocol.answer_invoke(name, std::move(body), wants_bytes);
        share.release();
        struct Done {
            std::shared_ptr<Impl> self;
            WebKitURISchemeRequest* request;
            InvokeAnswer answer;
        };
        // The request belongs to the GTK thread: answer it there.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* done = static_cast<Done*>(data);
                // Once the window is gone nothing is sent; the request is only released.
                if (done->self->alive && done->answer.preview) {
                    // The body is the preview's own buffer, released with the response.
                    auto* owned = new FilePreview(std::move(*done->answer.preview));
                    GBytes* bytes = g_bytes_new_with_free_func(
                        owned->bytes.data(), owned->bytes.size(),
                        [](gpointer p) { delete static_cast<FilePreview*>(p); }, owned);
                    done->self->respond_bytes(done->request, 200, bytes, kRawBytesType,
                                              owned->truncated ? "true" : "false");
                } else if (done->self->alive) {
                    done->self->respond_json(done->request, done->answer.json);
                }
                g_object_unref(done->request);
                delete done;
                return G_SOURCE_REMOVE;
            },
            new Done{std::move(self), request, std::move(answer)}, nullptr);
    });
}

// "ready" skips both the grant check and the body read, so the page can always report it.
void WindowHost::Impl::serve_shell(WebKitURISchemeRequest* request, const std::string& op) {
    // The grant is judged before the body is read.
    if (op != "ready" && !is_shell_operation_granted(shell, op)) {
        // A refused operation is answered through answer_shell with an empty body, without reading
        // the request.
        respond_json(request, protocol.answer_shell(op, "").json);
        return;
    }
    bool too_large = false;
    const std::string body = op == "ready" ? std::string() : read_body(request, too_large);
    // An oversized body becomes an Answer step carrying an error body, so the page gets a JSON
    // error here rather than a 413.
    ShellStep step = too_large ? ShellStep{ShellStep::Kind::Answer, error_body("Payload too large"), {}, {}}
                               : protocol.answer_shell(op, body);
    // Answer and Ready steps reply at once. Ready then calls mark_ready, so held events are sent
    // after the page has its reply.
    if (step.kind != ShellStep::Kind::Perform) {
        respond_json(request, step.json);
        if (step.kind == ShellStep::Kind::Ready) mark_ready();
        return;
    }
    GtkWindow* win = GTK_WINDOW(window);
    // Performed operations act on the GTK window directly; this code runs on the GTK thread.
    if (op == shell_op::kMinimize) {
        gtk_window_iconify(win);
    } else if (op == shell_op::kToggleMaximize) {
        if (gtk_window_is_maximized(win)) {
            gtk_window_unmaximize(win);
        } else {
            gtk_window_maximize(win);
        }
    } else if (op == shell_op::kStartDragging) {
        // The press that started the drag is still held: the window manager takes it from here.
        if (last_press.button != 0) {
            // Without a recorded press, nothing happens, and the page still gets null.
            gtk_window_begin_move_drag(win, static_cast<gint>(last_press.button), static_cast<gint>(last_press.x_root),
                                       static_cast<gint>(last_press.y_root), last_press.time);
        }
    } else if (op == shell_op::kClose) {
        // The reply goes out before quit(), which only stops the loop, so the page's request is
        // not left open.
        respond_json(request, "null");
        quit();
        return;
    } else if (op == shell_op::kOpenDialog || op == shell_op::kSaveDialog) {
        // The dialog answers later through its own callback, so no reply is sent here.
        open_path_dialog(request, op == shell_op::kSaveDialog, step.args);
        return;
    }
    // Minimise, maximise toggle, drag and any other performed operation answer null.
    respond_json(request, "null");
}

void WindowHost::Impl::open_path_dialog(WebKitURISchemeRequest* request, bool save, const json& args) {
    // Released by the reply callback once the dialog answers.
    g_object_ref(request);
    std::weak_ptr<Impl> weak = weak_from_this();
    show_path_dialog(
        [weak]() -> GtkWindow* {
            const auto self = weak.lock();
            return self && self->alive && self->window != nullptr ? GTK_WINDOW(self->window) : nullptr;
        },
        save, args,
        [self = shared_from_this(), request](const std::string& reply) {
            if (self->alive) self->respond_json(request, reply);
            g_object_unref(request);
        });
}

// Builds `window.__bcxEvent && window.__bcxEvent("<name>", <payload>);`. The existence guard lets
// a page without the listener ignore it. The name is JSON-encoded into a string literal, and the
// payload goes through event_payload first. Nothing is sent once the window is gone.
void WindowHost::Impl::deliver(const std::string& name, const std::string& payload_json) {
    if (!alive || view == nullptr) return;
    const std::string script = "window.__bcxEvent && window.__bcxEvent(" + dump(json(name)) + ", " +
                               dump(event_payload(payload_json)) + ");";
    // Fire and forget: no cancellable or callback, so the script's result and errors are dropped.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// ready is set before the flush, so events that emit() handles afterwards go straight to deliver.
void WindowHost::Impl::mark_ready() {
    ready = true;
    for (const auto& event : held_events.take()) deliver(event.name, event.payload_json);
}

// Sets the flag so run() will not start the loop afterwards, and stops the loop if one exists.
void WindowHost::Impl::quit() {
    close_requested = true;
    if (loop != nullptr) g_main_loop_quit(loop);
}

// Subscribes before reading the current value, so a change made after the read is still caught by
// the signal.
void WindowHost::Impl::follow_portal_color_scheme() {
    // Only an existing session bus: looking one up otherwise may launch a bus for us.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
    // Failure is ignored; without a bus the theme simply follows GTK's own setting.
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return;
    static constexpr const char* kName = "org.freedesktop.portal.Desktop";
    static constexpr const char* kPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* kInterface = "org.freedesktop.portal.Settings";
    // Matches on sender, interface, member and path, with arg0 limited to the appearance
    // namespace.
    portal_subscription = g_dbus_connection_signal_subscribe(bus, kName, kInterface, "SettingChanged", kPath,
                                                             "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
                                                             on_portal_changed, nullptr, nullptr);
    // NO_AUTO_START keeps this call from starting a portal, and the reply is awaited for at most
    // 2000 ms in on_portal_read.
    g_dbus_connection_call(bus, kName, kPath, kInterface, "Read",
                           g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, on_portal_read, nullptr);
}

// --- WindowHost ---------------------------------------------------------------------------------------

WindowHost::WindowHost(WindowCommandDispatch dispatch, WindowHostOptions options)
    : m(std::make_shared<Impl>(std::move(dispatch), std::move(options))) {}

// Order matters: the workers stop first, then alive goes false so queued answers drop, then the
// portal, window, context, data manager and loop are released. The final loop iterations drain
// pending idle sources against the host marked gone.
WindowHost::~WindowHost() {
    // Commands in flight finish first; their answers then find the window gone.
    if (m->workers) m->workers->stop();
    // Set after the workers stop, so every answer they queued finds it false.
    m->alive = false;
    if (m->bus != nullptr) {
        if (m->portal_subscription != 0) g_dbus_connection_signal_unsubscribe(m->bus, m->portal_subscription);
        g_object_unref(m->bus);
    }
    // Destroying the window also takes the view inside it, which is why the view is only set to
    // null.
    if (m->window != nullptr) gtk_widget_destroy(m->window);
    m->window = nullptr;
    m->view = nullptr;
    if (m->context != nullptr) g_object_unref(m->context);
    if (m->data_manager != nullptr) g_object_unref(m->data_manager);
    if (m->loop != nullptr) g_main_loop_unref(m->loop);
    m->loop = nullptr;  // a close asked for from another thread may still be on its way
    // Let the view's last callbacks (and the answers above) run against a host marked gone.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Fails if called a second time. On success the load has begun and the window is shown; run() must
// follow.
Result<void, std::string> WindowHost::start() {
    Impl& h = *m;
    if (h.window != nullptr) return err(std::string("The window was already started"));
    for (const auto& asset : embedded_assets()) {
        // Any asset that fails to unpack aborts start with that error.
        auto body = decompress_asset(asset);
        if (!body) return err(std::move(body).error());
        h.files.emplace(std::string(asset.path), std::make_pair(std::move(body).value(), std::string(asset.content_type)));
    }
    // The configured page must be one of the assets.
    const auto page = h.files.find(h.shell.window.page);
    if (page == h.files.end()) return err(std::string("The embedded page has no document"));
    // The page document is rewritten to include the host script and module preloads. The lookup
    // returns a view of an asset's bytes, or nullopt for a path not in files.
    page->second.first = document_with_module_preloads(
        document_with_host_script(page->second.first), [&](std::string_view path) -> std::optional<std::string_view> {
            const auto file = h.files.find(std::string(path));
            if (file == h.files.end()) return std::nullopt;
            return std::string_view(file->second.first);
        });
    const std::string api_base = h.options.service_api_base.value_or(BCX_SERVICE_API_BASE);
    // /host.js is generated after the rewrite and is assigned with operator[], so it replaces any
    // embedded file of the same path.
    h.files["/host.js"] = {host_script("window", true, api_base), "text/javascript; charset=utf-8"};
    // The policy is derived from the API base's origin.
    h.csp = content_security_policy(origin_of(api_base));

    std::string profile = h.options.profile_dir;
    std::string cache;
    // Without a given profile, the profile goes under the XDG data folder and the cache under the
    // XDG cache folder. Only the folders below those bases are made 0700.
    if (profile.empty()) {
        const std::string data_home = env_or_home("XDG_DATA_HOME", ".local/share");
        profile = data_home + "/brindlecrest/webview";
        if (!make_private_folder(profile, data_home.size())) {
            return err(fmt::format("Unable to create the folder {}", profile));
        }
        const std::string cache_home = env_or_home("XDG_CACHE_HOME", ".cache");
        cache = cache_home + "/brindlecrest/webview";
        if (!make_private_folder(cache, cache_home.size())) return err(fmt::format("Unable to create the folder {}", cache));
    } else {
        // For a given profile, own_from is its last '/', so only the profile folder itself becomes
        // 0700. For "/tmp/p/prof", rfind gives 6, "/tmp/p" is skipped and "/tmp/p/prof" is set.
        const size_t parent = profile.rfind('/');
        if (!make_private_folder(profile, parent == std::string::npos ? 0 : parent)) {
            return err(fmt::format("Unable to create the folder {}", profile));
        }
        // The cache goes inside the given profile and is made private as well.
        cache = profile + "/cache";
        if (!make_private_folder(cache, profile.size())) return err(fmt::format("Unable to create the folder {}", cache));
    }

    // The page's font file is made beside the set-up below and in force before the view exists:
    // a web process reads its fontconfig file when it starts.
    std::string font_file;
    // If anything below throws, Joined still joins the thread, because destroying a joinable
    // std::thread ends the program.
    std::thread fonts;
    struct Joined {
        std::thread& thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    } joined{fonts};
    // The font file is made only when a stylesheet asset exists.
    if (const auto style = h.files.find("/style.css"); style != h.files.end()) {
        // The lambda copies the stylesheet view, the system font candidates (gathered on this
        // thread) and the cache path, and writes only font_file. Any failure leaves font_file
        // empty.
        auto make = [&font_file, style = std::string_view(style->second.first), system_fonts = system_font_candidates(),
                     cache]() noexcept {
            try {
                font_file = write_page_font_configuration(style, system_fonts, cache);
            } catch (...) {
                font_file.clear();  // the engine's own lookups, as without the file
            }
        };
        // If no thread can be started, the work runs inline instead.
        try {
            fonts = std::thread(make);
        } catch (const std::system_error&) {
            make();
        }
    }

    // Never fewer than two workers: an option of 0 or 1 gives 2.
    h.workers = std::make_unique<CommandWorkers>(std::max<size_t>(h.options.worker_threads, 2));
    h.loop = g_main_loop_new(nullptr, FALSE);

    // WebKit keeps its data under the profile folder and its cache under the cache folder prepared
    // above.
    h.data_manager = webkit_website_data_manager_new("base-data-directory", profile.c_str(), "base-cache-directory",
                                                     cache.c_str(), nullptr);
    h.context = webkit_web_context_new_with_website_data_manager(h.data_manager);
    webkit_web_context_set_cache_model(h.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The raw Impl pointer is passed with no destroy notify; the destructor later lets pending
    // callbacks see alive false.
    webkit_web_context_register_uri_scheme(h.context, "app", on_app_request, m.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(h.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    WebKitSettings* settings = webkit_settings_new();
    // No inspector, no script-opened windows and no swipe navigation.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    // The join must come before font_file is read.
    if (fonts.joinable()) fonts.join();
    // In our environment only while the view starts its web process, which takes the environment
    // as it is then: programs that we start later (the browser that opens a link) keep the user's.
    std::optional<std::string> previous_font_file;
    // The previous FONTCONFIG_FILE is saved so it can be restored once the web process has
    // started.
    if (!font_file.empty()) {
        if (const char* current = std::getenv("FONTCONFIG_FILE")) previous_font_file = current;
        ::setenv("FONTCONFIG_FILE", font_file.c_str(), 1);
    }
    // The view is created while the page's font file is in the environment.
    h.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", h.context, "settings", settings, nullptr));
    g_object_unref(settings);
    // Handlers given m.get() receive the raw Impl; the others need no host state.
    g_signal_connect(h.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(h.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(h.view, "load-changed", G_CALLBACK(on_load_changed), m.get());
    g_signal_connect(h.view, "button-press-event", G_CALLBACK(on_view_press), m.get());
    g_signal_connect(h.view, "key-press-event", G_CALLBACK(on_view_key), nullptr);
    g_signal_connect(h.view, "scroll-event", G_CALLBACK(on_view_scroll), nullptr);

    // The load starts before the window is built: WebKit launches its web and network processes
    // for it, which takes longer than anything below, and the page's requests wait for the loop.
    h.follow_portal_color_scheme();
    // The caller's hook sees the view before the page starts to load.
    if (h.options.on_view_created) h.options.on_view_created(h.view);
    webkit_web_view_load_uri(h.view, (std::string(kOrigin) + "/").c_str());
    // Restored only after load_uri, which is what launches the web process.
    if (!font_file.empty()) {
        if (previous_font_file) ::setenv("FONTCONFIG_FILE", previous_font_file->c_str(), 1);
        else ::unsetenv("FONTCONFIG_FILE");
    }

    const WindowConfig& wc = h.shell.window;
    h.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(h.window);
    const std::string title(wc.title);
    gtk_window_set_title(win, title.c_str());
    gtk_window_set_role(win, std::string(wc.label).c_str());
    // The default size is only the first size; the geometry hints make the minimum size binding.
    gtk_window_set_default_size(win, wc.width, wc.height);
    GdkGeometry geometry{};
    geometry.min_width = wc.min_width;
    geometry.min_height = wc.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(win, wc.resizable ? TRUE : FALSE);
    // With a compositor, client-side decoration with an empty title bar keeps the desktop's shadow
    // and its resize edges; without one there is nothing to draw them on, so the window has no
    // decoration at all and we take presses near the edges ourselves.
    if (gdk_screen_is_composited(gtk_widget_get_screen(h.window))) {
        // An empty box as the title bar keeps client-side decoration with no visible title.
        gtk_window_set_titlebar(win, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    } else {
        gtk_window_set_decorated(win, FALSE);
        h.handles_edges = true;
    }
    // RGBA pixels, 8 bits each, with rows of kWindowIconSize * 4 bytes. No free function is given,
    // so the pixels are used in place and kWindowIcon must outlive the pixbuf.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(kWindowIcon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                               kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
    // Closing the window from the desktop only stops the loop.
    g_signal_connect(h.window, "delete-event", G_CALLBACK(on_delete), m.get());
    gtk_container_add(GTK_CONTAINER(h.window), GTK_WIDGET(h.view));

    gtk_widget_show_all(h.window);
    // Focusing the view sends keys to the page immediately.
    gtk_widget_grab_focus(GTK_WIDGET(h.view));
    return {};
}

// Returns at once if start() never built the loop or a close was already asked for; otherwise it
// blocks until quit().
void WindowHost::run() {
    if (m->loop == nullptr || m->close_requested) return;
    g_main_loop_run(m->loop);
}

// May be called from any thread. The idle source holds a shared_ptr and, on the GTK thread,
// delivers when ready, holds while the window is alive, and drops the event otherwise.
void WindowHost::emit(const std::string& name, const std::string& payload_json) {
    struct Event {
        std::shared_ptr<Impl> self;
        std::string name, payload;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* e = static_cast<Event*>(data);
            Impl& h = *e->self;
            if (h.ready) {
                h.deliver(e->name, e->payload);
            } else if (h.alive) {
                h.held_events.hold({std::move(e->name), std::move(e->payload)});
            }
            delete e;
            return G_SOURCE_REMOVE;
        },
        new Event{m, name, payload_json}, nullptr);
}

// The flag is set immediately so that a run() not yet begun returns. The high-priority idle source
// stops a loop that is already running.
void WindowHost::request_close() {
    m->close_requested = true;
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<std::shared_ptr<Impl>*>(data);
            (*self)->quit();
            delete self;
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Impl>(m), nullptr);
}

// Only the workers stop here; the window, view and loop remain until the destructor.
void WindowHost::stop() {
    if (m->workers) m->workers->stop();
}

GtkWindow* WindowHost::window() const { return m->window != nullptr ? GTK_WINDOW(m->window) : nullptr; }

WebKitWebView* WindowHost::view() const { return m->view; }

// On failure, reason names WAYLAND_DISPLAY when it is set and non-empty, otherwise DISPLAY,
// otherwise nothing. With only DISPLAY=":99" set, the result reads "cannot open the display :99".
bool open_window_display(std::string& reason) {
    if (gtk_init_check(nullptr, nullptr)) return true;
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* x_display = std::getenv("DISPLAY");
    reason = fmt::format("cannot open the display {}", display != nullptr && *display != '\0' ? display
                                                        : x_display != nullptr                ? x_display
                                                                                              : "");
    return false;
}

}  // namespace bcx
