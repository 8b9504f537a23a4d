// Opens a web address in the user's browser through xdg-open: no shell, the address passed as one
// argument, nothing of this program inherited, and never as root on behalf of a user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "records/result.h"

namespace bcx {

// The account the opener runs as when this program runs as root for a user (sudo's SUDO_UID and
// SUDO_GID, or pkexec's PKEXEC_UID); nothing when it runs as itself.
struct RunAs {
    uid_t uid = 0;
    gid_t gid = 0;
};
std::optional<RunAs> invoking_user();

// The full path of `program` on PATH (an executable regular file); nothing when absent.
std::optional<std::string> find_on_path(const std::string& program);

// The argument vector that opens `url`: {"xdg-open", url}, or setpriv dropping to `run_as` first.
// Fails with the system's text when a program is not on PATH.
Result<std::vector<std::string>, std::string> url_opener_command(const std::string& url,
                                                                  const std::optional<RunAs>& run_as);

// Starts the opener without waiting for it; a helper thread reaps it, so no zombie stays.
// Returns its process id, or the system's error text.
Result<pid_t, std::string> spawn_url_opener(const std::string& url);

}  // namespace bcx
