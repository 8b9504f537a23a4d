// The application's identity, its one window and the shell operations the page may call.
// Fixed at build time; both page hosts read it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace bcx {

struct WindowConfig {
    std::string_view label = "main";
    std::string_view title = "Brindlecrest";
    std::string_view page = "/index.html";
    int width = 1030;
    int height = 680;
    int min_width = 900;
    int min_height = 620;
    bool decorations = false;  // the page draws its own title bar and drag regions
    bool shadow = true;
    bool resizable = true;
    bool centered = true;
};

struct ShellConfig {
    std::string_view product_name = "Brindlecrest";
    std::string_view version = "0.1.12";
    std::string_view identifier = "com.qorvi.brindlecrest";
    WindowConfig window;
    // Names of the shell operations the page may call (POST /shell/<name> in the HTTP host).
    std::span<const std::string_view> granted_operations;
};

// Shell operation names, as the page's bridge sends them.
namespace shell_op {
inline constexpr std::string_view kMinimize = "minimize";
inline constexpr std::string_view kToggleMaximize = "toggle_maximize";  // button and double-click on a drag region
inline constexpr std::string_view kClose = "close";
inline constexpr std::string_view kStartDragging = "start_dragging";
inline constexpr std::string_view kOpenDialog = "open_dialog";
inline constexpr std::string_view kSaveDialog = "save_dialog";
// After the page's own save prompt: whether a file is at the chosen path, so the page asks before
// it is replaced, as a native save dialog does. Answered by hosts without native dialogs.
inline constexpr std::string_view kCheckSavePath = "check_save_path";
inline constexpr std::string_view kListen = "listen";
inline constexpr std::string_view kUnlisten = "unlisten";
}  // namespace shell_op

ShellConfig build_application_config();

bool is_shell_operation_granted(const ShellConfig& config, std::string_view operation);

// The refusal text for an operation outside the grant.
std::string acl_refusal_text(std::string_view operation);

}  // namespace bcx
