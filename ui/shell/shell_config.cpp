#include "ui/shell/shell_config.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace bcx {

namespace {

// Only what the page uses: the title-bar buttons, the drag regions, the path dialogs (with the
// page prompt's look at an existing file) and the device event. Anything else (resizing or moving
// the window from script, tray, menus) is refused.
constexpr std::array kGrantedOperations = {
    shell_op::kMinimize,   shell_op::kToggleMaximize, shell_op::kClose,  shell_op::kStartDragging,
    shell_op::kOpenDialog, shell_op::kSaveDialog,     shell_op::kListen, shell_op::kUnlisten,
    shell_op::kCheckSavePath,
};

}  // namespace

ShellConfig build_application_config() {
    ShellConfig config;
    config.granted_operations = kGrantedOperations;
    return config;
}

bool is_shell_operation_granted(const ShellConfig& config, std::string_view operation) {
    return std::find(config.granted_operations.begin(), config.granted_operations.end(), operation) !=
           config.granted_operations.end();
}

std::string acl_refusal_text(std::string_view operation) {
    return fmt::format(fmt::runtime("Command {} not allowed by ACL"), operation);
}

}  // namespace bcx
