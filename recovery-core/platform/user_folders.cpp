/*
 * Finds the user's home folder from $HOME, falling back to the password database entry of the real
 * user id.
 */
#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace bcx {

std::optional<std::string> user_home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return std::string(home);
    // sysconf gives -1 when it sets no limit, so 16384 bytes are used as the buffer size instead.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::string(found->pw_dir);
    return std::nullopt;
}

}  // namespace bcx
