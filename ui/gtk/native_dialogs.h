// The native open and save dialogs the page asks for (shell operations open_dialog and
// save_dialog), shown over the window without blocking its loop.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace bcx {

// Shows the dialog with the page's options (title, directory, filters, defaultName). `parent`
// gives the window while it is there and null once it is gone; `answer` gets the JSON reply (the
// chosen path, or null) on the GTK thread when the user is done.
void show_path_dialog(std::function<GtkWindow*()> parent, bool save, const nlohmann::json& options,
                      std::function<void(const std::string& reply)> answer);

}  // namespace bcx
