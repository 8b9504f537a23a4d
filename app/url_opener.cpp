/*
 * Finds xdg-open on PATH and starts it on a URL as a detached child. When running as root on
 * behalf of a user named by sudo or pkexec variables, it wraps the opener in setpriv to take that
 * user's uid and gid. It also swaps HOME, USER and LOGNAME for that account's values. The child
 * gets /dev/null for input and output, no descriptors above 2, an empty signal mask, default
 * handling for four signals, and its own session. A detached thread waits on the pid so it is
 * reaped. The argument and environment strings must outlive the spawn, because c_strings only
 * points into them.
 */
#include "app/url_opener.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace bcx {
namespace {

// Unset, empty, signed, trailing-text and out-of-range values give nothing: "1000" gives 1000,
// while "1000x" and "-1" give nothing.
std::optional<uint32_t> env_number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    uint32_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// The environment for the opener: ours, with the invoking user's home and name so that the
// browser uses that user's profile rather than root's.
std::vector<std::string> opener_environment(const std::optional<RunAs>& run_as) {
    std::vector<std::string> env;
    // When the uid has no account, the environment is copied unchanged.
    const passwd* pw = run_as ? getpwuid(run_as->uid) : nullptr;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // Entries are dropped only when replacements follow, so no variable appears twice.
        if (pw != nullptr && (entry.starts_with("HOME=") || entry.starts_with("USER=") ||
                              entry.starts_with("LOGNAME=")))
            continue;
        env.emplace_back(entry);
    }
    if (pw != nullptr) {
        env.push_back(std::string("HOME=") + pw->pw_dir);
        env.push_back(std::string("USER=") + pw->pw_name);
        env.push_back(std::string("LOGNAME=") + pw->pw_name);
    }
    return env;
}

// The pointers refer to the strings' own buffers, so items must stay unchanged and alive until the
// spawn returns. The trailing null ends the array for posix_spawn.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::optional<RunAs> invoking_user() {
    // When not root, the opener simply runs as the current user.
    if (geteuid() != 0) return std::nullopt;
    if (const auto uid = env_number("SUDO_UID")) {
        const auto gid = env_number("SUDO_GID");
        // A zero uid or a missing gid falls through to the pkexec check, which has only a uid and
        // so takes the group from the account entry.
        if (*uid != 0 && gid) return RunAs{*uid, *gid};
    }
    if (const auto uid = env_number("PKEXEC_UID"); uid && *uid != 0) {
        if (const passwd* pw = getpwuid(*uid)) return RunAs{*uid, pw->pw_gid};
    }
    return std::nullopt;
}

std::optional<std::string> find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty PATH element, whether leading, trailing or "::", means the current directory.
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        struct stat st {};
        // S_ISREG excludes directories, which can also pass the X_OK check.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

Result<std::vector<std::string>, std::string> url_opener_command(const std::string& url,
                                                                  const std::optional<RunAs>& run_as) {
    const auto opener = find_on_path("xdg-open");
    if (!opener) return err(std::string(std::strerror(ENOENT)));
    // The URL is its own argument, so no shell parses it.
    if (!run_as) return std::vector<std::string>{*opener, url};
    const auto setpriv = find_on_path("setpriv");
    if (!setpriv) return err(std::string(std::strerror(ENOENT)));
    // --init-groups needs an account name; an id without one gets no supplementary groups.
    const char* groups = getpwuid(run_as->uid) != nullptr ? "--init-groups" : "--clear-groups";
    // For uid 1000 and gid 1000 this gives setpriv --reuid=1000 --regid=1000 --init-groups --
    // /path/xdg-open url; the "--" ends setpriv's options.
    return std::vector<std::string>{*setpriv, "--reuid=" + std::to_string(run_as->uid),
                                    "--regid=" + std::to_string(run_as->gid), groups, "--", *opener, url};
}

Result<pid_t, std::string> spawn_url_opener(const std::string& url) {
    const auto run_as = invoking_user();
    BCX_TRY(std::vector<std::string> args, url_opener_command(url, run_as));
    std::vector<std::string> env = opener_environment(run_as);
    std::vector<char*> argv = c_strings(args);
    std::vector<char*> envp = c_strings(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Our standard output carries the host's address line; the opener's chatter goes nowhere.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours: above all not the listening socket.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The program blocks its stop signals for a signal thread and ignores SIGPIPE; the browser
    // must get neither, and must not leave with our process group.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    // The empty mask unblocks every signal in the child.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    pid_t pid = 0;
    // argv[0] is already a full path, so no PATH search is needed.
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) return err(std::string(std::strerror(rc)));
    std::thread([pid] {
        // Only EINTR retries; any other failure ends the wait.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

}  // namespace bcx
