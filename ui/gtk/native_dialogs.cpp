/*
 * Shows a GTK native file chooser for an open, folder or save request described by JSON options,
 * and reports the outcome later through a callback. show_path_dialog builds the chooser and its
 * filters. It also builds a heap DialogJob that records the first usable extension of each filter
 * and passes it to on_dialog_response through the "response" signal. On accept in save mode, the
 * handler adds the chosen filter's extension to a name typed without one. If that longer name
 * exists, it asks about replacing it and may show the dialog again. Otherwise it sends a JSON
 * string or null to the answer callback and releases the dialog and the job.
 */
#include "ui/gtk/native_dialogs.h"

#include <gtk/gtk.h>

#include <map>
#include <utility>

#include "ui/gtk/save_names.h"

namespace bcx {

namespace {

using nlohmann::json;

// Lives from show_path_dialog until a response that answers; that response deletes it. A re-show
// after a refused replacement keeps it alive for the next response.
struct DialogJob {
    // Called only when a replacement question is needed; a null result skips the question and the
    // extended name is used.
    std::function<GtkWindow*()> parent;
    std::function<void(const std::string&)> answer;
    // The reference returned by gtk_file_chooser_native_new, dropped in on_dialog_response.
    GtkFileChooserNative* dialog = nullptr;
    bool save = false;
    // Keyed by the filter object itself, which gtk_file_chooser_get_filter hands back. The value
    // is empty when the filter listed no usable extension, which leaves typed names unchanged.
    std::map<GtkFileFilter*, std::string> first_extension;
};

// gtk_dialog_run spins a nested loop, so this blocks the response handler until the user picks.
// Only "_Replace" counts as yes; closing the question counts as cancel.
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

// Cancel, close or a chooser with no local filename all reply with the JSON literal null.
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
                // Example: typed "/home/u/report" with a filter whose first extension is "csv"
                // gives "/home/u/report.csv".
                const std::string named =
                    with_filter_extension(path, ext == job->first_extension.end() ? "" : ext->second);
                // The dialog asked about the name as typed; the name we add to must be asked about too.
                GtkWindow* parent = named != path && g_file_test(named.c_str(), G_FILE_TEST_EXISTS) ? job->parent() : nullptr;
                // On cancel the chooser is shown again with the extended name filled in. Returning
                // here skips the answer and the cleanup, so the next response runs this handler
                // again with the same job.
                if (parent != nullptr && !confirm_replace(parent, named)) {
                    gchar* base = g_path_get_basename(named.c_str());
                    gtk_file_chooser_set_current_name(chooser, base);
                    g_free(base);
                    gtk_native_dialog_show(native);
                    return;
                }
                path = named;
            }
            // The replace error handler substitutes invalid UTF-8 bytes instead of throwing, so
            // any filename still yields a JSON string.
            answer = json(path).dump(-1, ' ', false, json::error_handler_t::replace);
        }
    }
    // Answered before the job is deleted, since the job owns the callback.
    job->answer(answer);
    g_object_unref(job->dialog);
    delete job;
}

}  // namespace

void show_path_dialog(std::function<GtkWindow*()> parent, bool save, const json& args,
                      std::function<void(const std::string& reply)> answer) {
    auto text = [&](const char* key) -> std::string {
        const auto it = args.find(key);
        return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A folder request is honoured only when opening, and only when "directory" is a real boolean
    // true.
    const bool directory = !save && args.contains("directory") && args["directory"].is_boolean() &&
                           args["directory"].get<bool>();
    const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = text("title");
    // parent() is read once here for the transient parent and may be null.
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), parent(), action,
                                    save ? "_Save" : (directory ? "_Select" : "_Open"), "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);

    // Created before the filters so each one's extension can be recorded. From here the response
    // handler owns it.
    auto* job = new DialogJob{std::move(parent), std::move(answer), dialog, save, {}};
    if (!directory) {
        const auto filters = args.find("filters");
        if (filters != args.end() && filters->is_array()) {
            for (const auto& f : *filters) {
                // An entry without a string name is skipped whole, along with its extensions.
                if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
                std::string first;
                if (f.contains("extensions") && f["extensions"].is_array()) {
                    for (const auto& ext : f["extensions"]) {
                        // Empty and non-string extensions are skipped. For ["", "CSV", "txt"],
                        // first becomes "CSV" and the patterns are *.[cC][sS][vV] and
                        // *.[tT][xX][tT].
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
        // GTK's own question covers only the name as typed; the response handler asks about the
        // extended name.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (const std::string name = text("defaultName"); !name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
    }
    // Connected before showing, so the first response already reaches the job.
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), job);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace bcx
