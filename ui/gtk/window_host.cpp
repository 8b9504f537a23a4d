#include "ui/gtk/window_host.h"

#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "records/ascii_text.h"
#include "ui/assets/embedded_assets.h"
#include "ui/gtk/page_fonts.h"
#include "ui/gtk/save_names.h"
#include "ui/gtk/window_icon.h"
#include "ui/shell/page_texts.h"
#include "ui/shell/shell_config.h"

#ifndef BCX_SERVICE_API_BASE
#define BCX_SERVICE_API_BASE ""
#endif

namespace bcx {

namespace {

using nlohmann::json;

constexpr std::string_view kOrigin = "app://main";
constexpr size_t kMaxBodyBytes = 64u << 20;  // as the HTTP host: a recovery selection can list many ids
constexpr size_t kMaxHeldEvents = 256;       // a page that never says ready must not grow us forever
constexpr int kResizeBorder = 6;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string error_body(std::string_view text) { return dump(json{{"error", text}}); }

// Same rules and texts as the HTTP host: an empty body is no arguments.
Result<json, std::string> parse_arguments(const std::string& body, std::string_view command) {
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
    json args;
    try {
        args = json::parse(body);
    } catch (const json::exception& e) {
        return err(fmt::format("Invalid JSON in the arguments of command {}: {}", command, e.what()));
    }
    if (!args.is_object()) return err(fmt::format("The arguments of command {} must be a JSON object", command));
    return args;
}

std::string env_or_home(const char* name, const char* home_relative) {
    if (const char* v = std::getenv(name); v != nullptr && v[0] == '/') return v;
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/" + home_relative;
}

// Makes `dir` and its missing parents; the folders of ours (below `own_from`) are 0700.
bool make_private_folder(const std::string& dir, size_t own_from) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return false;
    for (size_t at = dir.find('/', own_from); ; at = dir.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? dir : dir.substr(0, at);
        if (part.size() > own_from && ::chmod(part.c_str(), 0700) != 0) return false;
        if (at == std::string::npos) break;
    }
    return true;
}

// --- The page's fonts -------------------------------------------------------------------------

// The families of a pattern for `family` once the configuration's rules have run on it.
std::vector<std::string> substituted_families(const char* family, FcPattern* pattern) {
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    std::vector<std::string> out;
    FcChar8* value = nullptr;
    for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &value) == FcResultMatch; ++i) {
        out.emplace_back(reinterpret_cast<const char*>(value));
    }
    return out;
}

// What the web process's fontconfig lookup of a family name gives, as WebKit judges it: the
// family itself, or a fallback that it rejects because no rule bound the name to it (the rules
// only appended weak defaults). A name bound to another family by a rule (an alias such as
// Helvetica to an installed look-alike) is left to the engine.
FontEntry family_entry(const std::string& family) {
    FcPattern* pattern = FcPatternCreate();
    const auto substituted = substituted_families(family.c_str(), pattern);
    bool bound_elsewhere = substituted.empty() || g_ascii_strcasecmp(substituted[0].c_str(), family.c_str()) != 0;
    FcValue value;
    FcValueBinding binding;
    for (int i = 1; !bound_elsewhere && FcPatternGetWithBinding(pattern, FC_FAMILY, i, &value, &binding) == FcResultMatch;
         ++i) {
        bound_elsewhere = binding != FcValueBindingWeak;
    }
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    FontEntry entry;
    if (match != nullptr) {
        FcChar8* name = nullptr;
        for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
            if (g_ascii_strcasecmp(reinterpret_cast<const char*>(name), family.c_str()) == 0) {
                entry = {FontEntry::Kind::Resolved, reinterpret_cast<const char*>(name)};
                break;
            }
        }
        FcPatternDestroy(match);
    }
    if (entry.kind == FontEntry::Kind::Resolved || bound_elsewhere) return entry;
    return {FontEntry::Kind::Missing, family};
}

// The installed family that fontconfig gives for a generic name (sans-serif, serif, monospace).
FontEntry generic_entry(const char* generic) {
    FcPattern* pattern = FcPatternCreate();
    substituted_families(generic, pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    FontEntry entry;
    FcChar8* value = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FAMILY, 0, &value) == FcResultMatch) {
        entry = {FontEntry::Kind::Resolved, reinterpret_cast<const char*>(value)};
    }
    if (match != nullptr) FcPatternDestroy(match);
    return entry;
}

// An entry of the style's family lists, with system-ui standing for the interface font `system_font`
// ("Cantarell 11").
FontEntry css_entry(const std::string& name, const std::string& system_font) {
    const std::string lower = ascii_lower(name);
    if (lower == "sans-serif" || lower == "serif" || lower == "monospace") return generic_entry(lower.c_str());
    if (lower == "system-ui") {
        const size_t space = system_font.rfind(' ');
        const std::string family = space == std::string::npos ? system_font : system_font.substr(0, space);
        if (family.empty() || family.find(',') != std::string::npos) return {};
        const std::string family_lower = ascii_lower(family);
        if (family_lower == "sans" || family_lower == "sans-serif") return generic_entry("sans-serif");
        if (family_lower == "serif" || family_lower == "monospace") return generic_entry(family_lower.c_str());
        return family_entry(family);
    }
    // Other keywords (inherit, cursive, ui-monospace, ...) the engine resolves in its own way.
    static constexpr std::string_view kKeywords[] = {"inherit", "initial", "unset", "revert", "revert-layer",
                                                     "default", "cursive", "fantasy", "emoji", "math", "fangsong"};
    if (std::find(std::begin(kKeywords), std::end(kKeywords), lower) != std::end(kKeywords) ||
        lower.starts_with("ui-") || lower.starts_with("-webkit-")) {
        return {};
    }
    return family_entry(name);
}

// The interface fonts that the engine may take system-ui from: GTK's setting, and the desktop's
// where its settings schema is installed.
std::vector<std::string> system_font_candidates() {
    std::vector<std::string> out;
    gchar* gtk_font = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &gtk_font, nullptr);
    out.emplace_back(gtk_font != nullptr ? gtk_font : "");
    g_free(gtk_font);
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source != nullptr ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
    if (schema != nullptr) {
        if (g_settings_schema_has_key(schema, "font-name")) {
            GSettings* settings = g_settings_new("org.gnome.desktop.interface");
            gchar* desktop_font = g_settings_get_string(settings, "font-name");
            out.emplace_back(desktop_font != nullptr ? desktop_font : "");
            g_free(desktop_font);
            g_object_unref(settings);
        }
        g_settings_schema_unref(schema);
    }
    return out;
}

// Writes a fontconfig file for the web process into `folder` naming, for each family of the
// page's style that is not installed, the family the page falls back to from it, whichever of
// `system_fonts` the engine takes for system-ui. Answers the file's path, or nothing when no
// family can be named or the file cannot be written (a slower first layout, nothing worse).
// Fontconfig only: it runs beside the GTK thread.
std::string write_page_font_configuration(std::string_view style, const std::vector<std::string>& system_fonts,
                                          const std::string& folder) {
    // The configuration in force before ours: later windows of this process include it too.
    static const std::string original = [] {
        FcChar8* file = FcConfigFilename(nullptr);
        std::string out = file != nullptr ? reinterpret_cast<const char*>(file) : "";
        FcStrFree(file);
        return out;
    }();
    if (original.empty()) return {};
    const auto lists = css_font_family_lists(style);
    std::vector<FontAlias> aliases;
    bool first = true;
    for (const auto& system_font : system_fonts) {
        auto these = font_aliases(lists, [&](const std::string& name) { return css_entry(name, system_font); });
        if (first) {
            aliases = std::move(these);
            first = false;
            continue;
        }
        std::erase_if(aliases, [&](const FontAlias& a) {
            return std::none_of(these.begin(), these.end(), [&](const FontAlias& b) {
                return a.family == b.family && a.target == b.target;
            });
        });
    }
    if (aliases.empty()) return {};
    const std::string path = folder + "/fonts.conf";
    const std::string tmp = path + ".tmp";
    const std::string text = fontconfig_with_aliases(aliases, original);
    if (!g_file_set_contents(tmp.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr) ||
        ::rename(tmp.c_str(), path.c_str()) != 0) {
        return {};
    }
    return path;
}

// A fixed pool: commands may block for a long time (a recovery), and polls must keep going.
class WorkerPool {
public:
    explicit WorkerPool(size_t threads) {
        for (size_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { loop(); });
    }
    ~WorkerPool() { stop(); }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) return;
            m_jobs.push_back(std::move(job));
        }
        m_cv.notify_one();
    }
    // Finishes the jobs already queued, then joins.
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_cv.notify_all();
        for (auto& t : m_threads) {
            if (t.joinable()) t.join();
        }
        m_threads.clear();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
                if (m_jobs.empty()) return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

struct Press {
    guint button = 0;
    gdouble x_root = 0, y_root = 0;
    guint32 time = 0;
};

}  // namespace

struct WindowHost::Impl : std::enable_shared_from_this<WindowHost::Impl> {
    WindowCommandDispatch dispatch;
    WindowHostOptions options;
    ShellConfig shell = build_application_config();

    std::map<std::string, std::pair<std::string, std::string>, std::less<>> files;  // path -> (bytes, type)
    std::string csp;

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitWebsiteDataManager* data_manager = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    guint portal_subscription = 0;
    bool handles_edges = false;  // no compositor: no client-side shadow to grab, so we do it
    bool alive = true;           // main thread only: false once the window is gone

    bool ready = false;
    std::vector<std::pair<std::string, std::string>> held_events;
    Press last_press;
    std::atomic<bool> close_requested{false};

    std::unique_ptr<WorkerPool> workers;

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
bool accepts_raw_bytes(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (headers == nullptr) return false;
    const char* accept = soup_message_headers_get_list(headers, "Accept");
    if (accept == nullptr) return false;
    std::string_view rest = accept;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        item = item.substr(0, item.find(';'));
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        constexpr std::string_view kType = "application/octet-stream";
        if (item.size() == kType.size() && g_ascii_strncasecmp(item.data(), kType.data(), kType.size()) == 0) return true;
    }
    return false;
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<WindowHost::Impl*>(data)->serve(request);
}

// --- Dialogs ---------------------------------------------------------------------------------------

struct DialogJob {
    std::shared_ptr<WindowHost::Impl> host;
    WebKitURISchemeRequest* request = nullptr;
    GtkFileChooserNative* dialog = nullptr;
    bool save = false;
    std::map<GtkFileFilter*, std::string> first_extension;
};

bool confirm_replace(GtkWindow* parent, const std::string& path) {
    gchar* base = g_path_get_basename(path.c_str());
    GtkWidget* ask = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                            "A file named \342\200\234%s\342\200\235 already exists. Do you want to "
                                            "replace it?",
                                            base);
    g_free(base);
    gtk_dialog_add_buttons(GTK_DIALOG(ask), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace", GTK_RESPONSE_ACCEPT, nullptr);
    const int answer = gtk_dialog_run(GTK_DIALOG(ask));
    gtk_widget_destroy(ask);
    return answer == GTK_RESPONSE_ACCEPT;
}

void on_dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
    auto* job = static_cast<DialogJob*>(data);
    std::string answer = "null";
    if (response == GTK_RESPONSE_ACCEPT) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        gchar* chosen = gtk_file_chooser_get_filename(chooser);
        if (chosen != nullptr) {
            std::string path = chosen;
            g_free(chosen);
            if (job->save) {
                GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
                const auto ext = job->first_extension.find(filter);
                const std::string named =
                    with_filter_extension(path, ext == job->first_extension.end() ? "" : ext->second);
                // The dialog asked about the name as typed; the name we add to must be asked about too.
                if (named != path && g_file_test(named.c_str(), G_FILE_TEST_EXISTS) && job->host->alive &&
                    !confirm_replace(GTK_WINDOW(job->host->window), named)) {
                    gchar* base = g_path_get_basename(named.c_str());
                    gtk_file_chooser_set_current_name(chooser, base);
                    g_free(base);
                    gtk_native_dialog_show(native);
                    return;
                }
                path = named;
            }
            answer = dump(json(path));
        }
    }
    if (job->host->alive) job->host->respond_json(job->request, answer);
    g_object_unref(job->request);
    g_object_unref(job->dialog);
    delete job;
}

// --- Window and view signals -----------------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WindowHost::Impl*>(data)->quit();
    return TRUE;
}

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
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    host->last_press = {event->button, event->x_root, event->y_root, event->time};
    if (host->handles_edges && !gtk_window_is_maximized(GTK_WINDOW(host->window))) {
        int wx = 0, wy = 0;
        gtk_widget_translate_coordinates(widget, host->window, static_cast<int>(event->x),
                                         static_cast<int>(event->y), &wx, &wy);
        if (const auto edge = edge_at(host->window, wx, wy)) {
            gtk_window_begin_resize_drag(GTK_WINDOW(host->window), *edge, static_cast<gint>(event->button),
                                         static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                         event->time);
            return TRUE;
        }
    }
    return FALSE;
}

// The page's zoom is fixed: Ctrl with + - 0 or the wheel does nothing.
gboolean on_view_key(GtkWidget*, GdkEventKey* event, gpointer) {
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

gboolean on_view_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
    return (event->state & GDK_CONTROL_MASK) != 0;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // the page draws its own menus
}

// Only our own page may be shown: a link, a script setting location or a dropped file would
// otherwise replace it with something that can call every command.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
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
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        const guint32 scheme = g_variant_get_uint32(inner);  // 0 no preference, 1 dark, 2 light
        if (scheme == 1 || scheme == 2) {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE,
                         nullptr);
        }
    }
    g_variant_unref(inner);
}

void on_portal_read(GObject* source, GAsyncResult* result, gpointer) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply == nullptr) return;  // no portal, or no such key: GTK's own setting stands
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    apply_color_scheme(value);
    g_variant_unref(value);
    g_variant_unref(reply);
}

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
    respond_bytes(request, status, g_bytes_new(body.data(), body.size()), type);
}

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
    g_bytes_unref(bytes);
}

void WindowHost::Impl::serve(WebKitURISchemeRequest* request) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* method_c = webkit_uri_scheme_request_get_http_method(request);
    const std::string_view method = method_c != nullptr ? method_c : "GET";
    const char* path_c = webkit_uri_scheme_request_get_path(request);
    std::string path = path_c != nullptr ? path_c : "/";
    if (!uri.starts_with(std::string(kOrigin) + "/")) {
        respond(request, 404, "Not found\n", "text/plain; charset=utf-8");
        return;
    }
    if (method == "POST" && path.starts_with("/invoke/") && path.size() > 8 && path.find('/', 8) == std::string::npos) {
        gchar* name = g_uri_unescape_string(path.c_str() + 8, nullptr);
        serve_invoke(request, name != nullptr ? name : "");
        g_free(name);
        return;
    }
    if (method == "POST" && path.starts_with("/shell/") && path.size() > 7 && path.find('/', 7) == std::string::npos) {
        gchar* op = g_uri_unescape_string(path.c_str() + 7, nullptr);
        serve_shell(request, op != nullptr ? op : "");
        g_free(op);
        return;
    }
    if (method != "GET") {
        respond(request, 404, "Not found\n", "text/plain; charset=utf-8");
        return;
    }
    if (path == "/") path = shell.window.page;
    const auto file = files.find(path);
    if (file == files.end()) {
        respond(request, 404, "Not found\n", "text/plain; charset=utf-8");
        return;
    }
    respond(request, 200, file->second.first, file->second.second.c_str());
}

void WindowHost::Impl::serve_invoke(WebKitURISchemeRequest* request, const std::string& name) {
    bool too_large = false;
    const std::string body = read_body(request, too_large);
    if (too_large) {
        respond(request, 413, "Payload too large\n", "text/plain; charset=utf-8");
        return;
    }
    auto args = parse_arguments(body, name);
    if (!args) {
        respond_json(request, error_body(args.error()));
        return;
    }
    const bool raw = name == "preview_file_content" && options.preview_bytes && accepts_raw_bytes(request);
    g_object_ref(request);
    workers->post([self = shared_from_this(), request, name, raw, args = std::move(*args)]() mutable {
        std::string answer;
        std::unique_ptr<FilePreview> preview;
        try {
            if (raw) {
                auto bytes = self->options.preview_bytes(args);
                if (bytes) preview = std::make_unique<FilePreview>(std::move(bytes).value());
                else answer = error_body(bytes.error());
            } else {
                auto result = self->dispatch(name, args);
                answer = result ? std::move(result).value() : error_body(result.error());
            }
        } catch (const std::exception& e) {
            answer = error_body(e.what());
        } catch (...) {
            answer = error_body(fmt::format("Command {} failed", name));
        }
        struct Done {
            std::shared_ptr<Impl> self;
            WebKitURISchemeRequest* request;
            std::string answer;
            std::unique_ptr<FilePreview> preview;
        };
        // The request belongs to the GTK thread: answer it there.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* done = static_cast<Done*>(data);
                if (done->self->alive && done->preview) {
                    // The body is the preview's own buffer, released with the response.
                    FilePreview* owned = done->preview.release();
                    GBytes* bytes = g_bytes_new_with_free_func(
                        owned->bytes.data(), owned->bytes.size(),
                        [](gpointer p) { delete static_cast<FilePreview*>(p); }, owned);
                    done->self->respond_bytes(done->request, 200, bytes, "application/octet-stream",
                                              owned->truncated ? "true" : "false");
                } else if (done->self->alive) {
                    done->self->respond_json(done->request, done->answer);
                }
                g_object_unref(done->request);
                delete done;
                return G_SOURCE_REMOVE;
            },
            new Done{std::move(self), request, std::move(answer), std::move(preview)}, nullptr);
    });
}

void WindowHost::Impl::serve_shell(WebKitURISchemeRequest* request, const std::string& op) {
    // "ready" belongs to the bridge itself, not to the window: always allowed.
    if (op == "ready") {
        respond_json(request, "null");
        mark_ready();
        return;
    }
    if (!is_shell_operation_granted(shell, op)) {
        respond_json(request, error_body(acl_refusal_text(op)));
        return;
    }
    bool too_large = false;
    const std::string body = read_body(request, too_large);
    auto args = too_large ? Result<json, std::string>(err(std::string("Payload too large"))) : parse_arguments(body, op);
    if (!args) {
        respond_json(request, error_body(args.error()));
        return;
    }
    GtkWindow* win = GTK_WINDOW(window);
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
            gtk_window_begin_move_drag(win, static_cast<gint>(last_press.button), static_cast<gint>(last_press.x_root),
                                       static_cast<gint>(last_press.y_root), last_press.time);
        }
    } else if (op == shell_op::kClose) {
        respond_json(request, "null");
        quit();
        return;
    } else if (op == shell_op::kOpenDialog || op == shell_op::kSaveDialog) {
        open_path_dialog(request, op == shell_op::kSaveDialog, *args);
        return;
    }
    respond_json(request, "null");
}

void WindowHost::Impl::open_path_dialog(WebKitURISchemeRequest* request, bool save, const json& args) {
    auto text = [&](const char* key) -> std::string {
        const auto it = args.find(key);
        return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const bool directory = !save && args.contains("directory") && args["directory"].is_boolean() &&
                           args["directory"].get<bool>();
    const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = text("title");
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window), action,
                                    save ? "_Save" : (directory ? "_Select" : "_Open"), "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);

    auto* job = new DialogJob{shared_from_this(), request, dialog, save, {}};
    g_object_ref(request);
    if (!directory) {
        const auto filters = args.find("filters");
        if (filters != args.end() && filters->is_array()) {
            for (const auto& f : *filters) {
                if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
                std::string first;
                if (f.contains("extensions") && f["extensions"].is_array()) {
                    for (const auto& ext : f["extensions"]) {
                        if (!ext.is_string() || ext.get<std::string>().empty()) continue;
                        if (first.empty()) first = ext.get<std::string>();
                        gtk_file_filter_add_pattern(filter, any_case_pattern(ext.get<std::string>()).c_str());
                    }
                }
                job->first_extension.emplace(filter, first);
                gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the filter
            }
        }
    }
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (const std::string name = text("defaultName"); !name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), job);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void WindowHost::Impl::deliver(const std::string& name, const std::string& payload_json) {
    if (!alive || view == nullptr) return;
    json payload = json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) payload = nullptr;
    const std::string script = "window.__bcxEvent && window.__bcxEvent(" + dump(json(name)) + ", " + dump(payload) + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void WindowHost::Impl::mark_ready() {
    ready = true;
    auto held = std::move(held_events);
    held_events.clear();
    for (const auto& [name, payload] : held) deliver(name, payload);
}

void WindowHost::Impl::quit() {
    close_requested = true;
    if (loop != nullptr) g_main_loop_quit(loop);
}

void WindowHost::Impl::follow_portal_color_scheme() {
    // Only an existing session bus: looking one up otherwise may launch a bus for us.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return;
    static constexpr const char* kName = "org.freedesktop.portal.Desktop";
    static constexpr const char* kPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* kInterface = "org.freedesktop.portal.Settings";
    portal_subscription = g_dbus_connection_signal_subscribe(bus, kName, kInterface, "SettingChanged", kPath,
                                                             "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
                                                             on_portal_changed, nullptr, nullptr);
    g_dbus_connection_call(bus, kName, kPath, kInterface, "Read",
                           g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, on_portal_read, nullptr);
}

// --- WindowHost ---------------------------------------------------------------------------------------

WindowHost::WindowHost(WindowCommandDispatch dispatch, WindowHostOptions options) : m(std::make_shared<Impl>()) {
    m->dispatch = std::move(dispatch);
    m->options = std::move(options);
}

WindowHost::~WindowHost() {
    // Commands in flight finish first; their answers then find the window gone.
    if (m->workers) m->workers->stop();
    m->alive = false;
    if (m->bus != nullptr) {
        if (m->portal_subscription != 0) g_dbus_connection_signal_unsubscribe(m->bus, m->portal_subscription);
        g_object_unref(m->bus);
    }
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

Result<void, std::string> WindowHost::start() {
    Impl& h = *m;
    if (h.window != nullptr) return err(std::string("The window was already started"));
    for (const auto& asset : embedded_assets()) {
        auto body = decompress_asset(asset);
        if (!body) return err(std::move(body).error());
        h.files.emplace(std::string(asset.path), std::make_pair(std::move(body).value(), std::string(asset.content_type)));
    }
    const auto page = h.files.find(h.shell.window.page);
    if (page == h.files.end()) return err(std::string("The embedded page has no document"));
    page->second.first = document_with_module_preloads(
        document_with_host_script(page->second.first), [&](std::string_view path) -> std::optional<std::string_view> {
            const auto file = h.files.find(std::string(path));
            if (file == h.files.end()) return std::nullopt;
            return std::string_view(file->second.first);
        });
    const std::string api_base = h.options.service_api_base.value_or(BCX_SERVICE_API_BASE);
    h.files["/host.js"] = {host_script("window", true, api_base), "text/javascript; charset=utf-8"};
    h.csp = content_security_policy(origin_of(api_base));

    std::string profile = h.options.profile_dir;
    std::string cache;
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
        const size_t parent = profile.rfind('/');
        if (!make_private_folder(profile, parent == std::string::npos ? 0 : parent)) {
            return err(fmt::format("Unable to create the folder {}", profile));
        }
        cache = profile + "/cache";
        if (!make_private_folder(cache, profile.size())) return err(fmt::format("Unable to create the folder {}", cache));
    }

    // The page's font file is made beside the set-up below and in force before the view exists:
    // a web process reads its fontconfig file when it starts.
    std::string font_file;
    std::thread fonts;
    struct Joined {
        std::thread& thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    } joined{fonts};
    if (const auto style = h.files.find("/style.css"); style != h.files.end()) {
        auto make = [&font_file, style = std::string_view(style->second.first), system_fonts = system_font_candidates(),
                     cache]() noexcept {
            try {
                font_file = write_page_font_configuration(style, system_fonts, cache);
            } catch (...) {
                font_file.clear();  // the engine's own lookups, as without the file
            }
        };
        try {
            fonts = std::thread(make);
        } catch (const std::system_error&) {
            make();
        }
    }

    h.workers = std::make_unique<WorkerPool>(std::max<size_t>(h.options.worker_threads, 2));
    h.loop = g_main_loop_new(nullptr, FALSE);

    h.data_manager = webkit_website_data_manager_new("base-data-directory", profile.c_str(), "base-cache-directory",
                                                     cache.c_str(), nullptr);
    h.context = webkit_web_context_new_with_website_data_manager(h.data_manager);
    webkit_web_context_set_cache_model(h.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(h.context, "app", on_app_request, m.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(h.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    if (fonts.joinable()) fonts.join();
    // In our environment only while the view starts its web process, which takes the environment
    // as it is then: programs that we start later (the browser that opens a link) keep the user's.
    std::optional<std::string> previous_font_file;
    if (!font_file.empty()) {
        if (const char* current = std::getenv("FONTCONFIG_FILE")) previous_font_file = current;
        ::setenv("FONTCONFIG_FILE", font_file.c_str(), 1);
    }
    h.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", h.context, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(h.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(h.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(h.view, "load-changed", G_CALLBACK(on_load_changed), m.get());
    g_signal_connect(h.view, "button-press-event", G_CALLBACK(on_view_press), m.get());
    g_signal_connect(h.view, "key-press-event", G_CALLBACK(on_view_key), nullptr);
    g_signal_connect(h.view, "scroll-event", G_CALLBACK(on_view_scroll), nullptr);

    // The load starts before the window is built: WebKit launches its web and network processes
    // for it, which takes longer than anything below, and the page's requests wait for the loop.
    h.follow_portal_color_scheme();
    if (h.options.on_view_created) h.options.on_view_created(h.view);
    webkit_web_view_load_uri(h.view, (std::string(kOrigin) + "/").c_str());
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
        gtk_window_set_titlebar(win, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    } else {
        gtk_window_set_decorated(win, FALSE);
        h.handles_edges = true;
    }
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(kWindowIcon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                               kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
    g_signal_connect(h.window, "delete-event", G_CALLBACK(on_delete), m.get());
    gtk_container_add(GTK_CONTAINER(h.window), GTK_WIDGET(h.view));

    gtk_widget_show_all(h.window);
    gtk_widget_grab_focus(GTK_WIDGET(h.view));
    return {};
}

void WindowHost::run() {
    if (m->loop == nullptr || m->close_requested) return;
    g_main_loop_run(m->loop);
}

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
                if (h.held_events.size() >= kMaxHeldEvents) h.held_events.erase(h.held_events.begin());
                h.held_events.emplace_back(std::move(e->name), std::move(e->payload));
            }
            delete e;
            return G_SOURCE_REMOVE;
        },
        new Event{m, name, payload_json}, nullptr);
}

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

GtkWindow* WindowHost::window() const { return m->window != nullptr ? GTK_WINDOW(m->window) : nullptr; }

WebKitWebView* WindowHost::view() const { return m->view; }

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
