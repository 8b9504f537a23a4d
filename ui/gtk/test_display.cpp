// main() of the window tests: a display of their own, so parallel tests never share a screen.
#include "ui/gtk/test_display.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

// Xlib last: its macros (None, Bool, Status) clash with other headers.
#include <X11/Xlib.h>

extern char** environ;

namespace bcx::test {

namespace {

// Empty when the display came up; otherwise the reason the window tests skip, returned by
// display_skip_reason.
std::string g_skip;
// The private home made in main and removed after the run.
std::string g_home;

// Starts a helper that dies with this process, even when a test aborts. `report_fd` stays open
// in the child; its other output goes to /dev/null.
pid_t spawn(std::vector<std::string> args, int report_fd = -1) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Read before fork, so the child can tell if the parent died before prctl took effect and exit
    // at once.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // Descriptors below 1024, apart from report_fd, are closed so the helper holds none of the
    // test process's other files.
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != report_fd) close(fd);
    }
    execvp(argv[0], argv.data());
    // 127 when exec fails, the shell's code for a missing command.
    _exit(127);
}

void stop(pid_t pid) {
    // Skips the -1 left by a failed or absent start; waitpid reaps the helper.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

bool on_path(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Empty PATH entries are skipped rather than read as the current directory.
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Xvfb writes its display number to the descriptor given with -displayfd once it accepts clients.
int start_xvfb(pid_t& pid) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                fds[1]);
    // The parent closes its write end so that a read sees end of file if Xvfb exits without
    // writing.
    close(fds[1]);
    if (pid <= 0) {
        close(fds[0]);
        pid = -1;
        return -1;
    }
    std::string text;
    pollfd p{fds[0], POLLIN, 0};
    // Reads until a newline, end of file, or 15 s with nothing to read.
    while (text.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0) {
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (text.empty()) return -1;
    // "99\n" gives display 99; text without a number gives 0.
    return std::atoi(text.c_str());
}

// openbox announces itself on the root window once it manages windows.
bool wait_for_window_manager() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    bool found = false;
    // At most 200 tries 50 ms apart, about 10 s in all.
    for (int i = 0; i < 200 && !found; ++i) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            count > 0) {
            found = true;
        }
        if (data != nullptr) XFree(data);
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    XCloseDisplay(d);
    return found;
}

}  // namespace

const std::string& display_skip_reason() { return g_skip; }
const std::string& test_home() { return g_home; }

}  // namespace bcx::test

int main(int argc, char** argv) {
    using namespace bcx::test;
    ::testing::InitGoogleTest(&argc, argv);
    char home_template[] = "/tmp/bcx-window-test-XXXXXX";
    // mkdtemp fills in the template in place; if it fails, /tmp is used as the home.
    g_home = mkdtemp(home_template) != nullptr ? home_template : "/tmp";
    setenv("HOME", g_home.c_str(), 1);
    setenv("XDG_DATA_HOME", (g_home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (g_home + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_home + "/config").c_str(), 1);
    for (const char* dir : {"/data", "/cache", "/config"}) std::filesystem::create_directories(g_home + dir);
    // Settings are kept in memory and the accessibility bridge is off. Without WAYLAND_DISPLAY or
    // a session bus, GTK and the tests touch only the new X display.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

    pid_t xvfb = -1, wm = -1;
    if (!on_path("Xvfb")) {
        g_skip = "Xvfb is not installed";
    } else if (!on_path("openbox")) {
        g_skip = "openbox is not installed";
    } else {
        const int display = start_xvfb(xvfb);
        if (display < 0) {
            g_skip = "Xvfb did not start";
        } else {
            // Set before openbox starts and before XOpenDisplay(nullptr) reads it.
            setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
            wm = spawn({"openbox", "--sm-disable"});
            if (wm <= 0 || !wait_for_window_manager()) {
                g_skip = "openbox did not start";
            } else if (!gtk_init_check(nullptr, nullptr)) {
                g_skip = "GTK cannot open the test display";
            }
        }
    }
    if (!g_skip.empty()) std::printf("window tests skipped: %s\n", g_skip.c_str());
    // Tests run even when skipping; each checks display_skip_reason itself.
    const int rc = RUN_ALL_TESTS();
    // The window manager is stopped before the server it runs on.
    stop(wm);
    stop(xvfb);
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
    return rc;
}
