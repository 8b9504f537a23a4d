// brindlecrest: finds deleted files on a disk, partition or disk image and copies them out,
// never writing to the scanned medium. This file only assembles the program: it builds the
// shell configuration, the back end's state and a page host, and runs until asked to stop.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/app_state.h"
#include "app/disk_watch.h"
#include "app/dispatcher.h"
#include "records/unix_time.h"
#include "scanner/snapshot_cache.h"
#include "scanner/snapshot_lifecycle.h"
#include "ui/gtk/window_host.h"
#include "ui/http/http_host.h"
#include "ui/shell/shell_config.h"

namespace {

// Every start-up failure ends the process with this code.
constexpr int kStartupFailure = 101;
constexpr size_t kConfigStackBytes = 8u << 20;
// How long a closing program waits for commands still running.
constexpr auto kStopGrace = std::chrono::milliseconds(800);

constexpr char kUsage[] =
    "Usage: brindlecrest [--serve] [--port N]\n"
    "\n"
    "Finds deleted files on a disk, partition or disk image and copies them out.\n"
    "\n"
    "  --serve     serve the interface on http://127.0.0.1 and print its address (the default\n"
    "              when there is no display)\n"
    "  --port N    the port to serve on (default 0: any free port)\n"
    "  --help      show this text\n";

struct CommandLine {
    bool serve = false;
    bool help = false;
    uint16_t port = 0;
};

std::optional<uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

bool parse_command_line(int argc, char** argv, CommandLine& out, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--serve") {
            out.serve = true;
        } else if (arg == "--help" || arg == "-h") {
            out.help = true;
        } else if (arg == "--port" || arg.starts_with("--port=")) {
            std::string_view value;
            if (arg == "--port") {
                if (i + 1 >= argc) {
                    error = "--port needs a number";
                    return false;
                }
                value = argv[++i];
            } else {
                value = arg.substr(7);
            }
            const auto port = parse_port(value);
            if (!port) {
                error = "invalid port: " + std::string(value);
                return false;
            }
            out.port = *port;
        } else {
            error = "unknown option: " + std::string(arg);
            return false;
        }
    }
    return true;
}

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

struct ConfigJob {
    bcx::ShellConfig config;
    bool failed = false;
};

void* build_config_thread(void* arg) {
    auto* job = static_cast<ConfigJob*>(arg);
    try {
        job->config = bcx::build_application_config();
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

// The configuration is built on a thread of its own with an 8 MiB stack, whatever the main
// thread's limit is; the main thread waits for it.
std::optional<bcx::ShellConfig> build_config_on_large_stack() {
    ConfigJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConfigStackBytes);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, build_config_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << "\n";
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    if (job.failed) {
        std::cerr << "brindlecrest: the generated application context failed during its creation\n";
        return std::nullopt;
    }
    return job.config;
}

// Libraries that the window host links may start a thread before main() blocks the stop signals;
// a signal that lands on such a thread is sent on to the thread that waits for it.
std::atomic<pthread_t> g_signal_thread{};

void forward_stop_signal(int sig) {
    const pthread_t target = g_signal_thread.load();
    if (target == pthread_t{}) std::_Exit(128 + sig);
    pthread_kill(target, sig);
}

// The one thread that takes SIGINT and SIGTERM: the first asks the host to close, a second means the
// user will not wait for a slow command to finish.
class StopSignalThread {
public:
    StopSignalThread(sigset_t stop_signals, std::function<void()> request_close)
        : m_thread([this, stop_signals, request_close = std::move(request_close)] {
              bool asked = false;
              for (;;) {
                  int sig = 0;
                  if (sigwait(&stop_signals, &sig) != 0 || m_shutting_down) return;
                  if (asked) std::_Exit(128 + sig);
                  asked = true;
                  request_close();
              }
          }) {
        g_signal_thread = m_thread.native_handle();
    }
    StopSignalThread(const StopSignalThread&) = delete;
    StopSignalThread& operator=(const StopSignalThread&) = delete;

    void stop() {
        m_shutting_down = true;
        pthread_kill(m_thread.native_handle(), SIGTERM);
        m_thread.join();
    }

private:
    std::atomic<bool> m_shutting_down{false};
    std::thread m_thread;
};

// The window's loop in place of the HTTP host's: same signals, same ending.
int run_window(const bcx::ShellConfig& config, sigset_t stop_signals) {
    bcx::AppState state;
    {
        bcx::WindowHostOptions options;
        options.preview_bytes = [&state](const nlohmann::json& args) { return bcx::dispatch_preview_bytes(state, args); };
        bcx::WindowHost host([&state](std::string_view name,
                                      const nlohmann::json& args) { return bcx::dispatch_command(state, name, args); },
                             std::move(options));
        if (auto started = host.start(); !started) {
            std::cerr << "failed to run " << config.product_name << ": " << started.error() << "\n";
            return kStartupFailure;
        }
        // Declared after the host, so it lets go of the host first.
        bcx::DiskDeviceWatch disk_watch;
        disk_watch.start(host);
        StopSignalThread signals(stop_signals, [&host] { host.request_close(); });
        host.run();
        // Long device work sees this and ends instead of holding the process open.
        state.begin_closing();
        signals.stop();
    }
    bcx::remove_own_snapshots(bcx::snapshot_root_dir());
    if (state.scan_threads->running() > 0) std::_Exit(0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine cl;
    std::string error;
    if (!parse_command_line(argc, argv, cl, error)) {
        std::cerr << "brindlecrest: " << error << "\n\n" << kUsage;
        return kStartupFailure;
    }
    if (cl.help) {
        std::cout << kUsage;
        return 0;
    }

    // Signals are taken by one thread with sigwait, so they are blocked before any thread exists
    // and every later thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    struct sigaction forward {};
    forward.sa_handler = forward_stop_signal;
    sigemptyset(&forward.sa_mask);
    sigaction(SIGINT, &forward, nullptr);
    sigaction(SIGTERM, &forward, nullptr);

    const auto config = build_config_on_large_stack();
    if (!config) return kStartupFailure;

    // Copies left by runs that ended without cleaning up serve no one.
    const std::string snapshots = bcx::snapshot_root_dir();
    bcx::remove_orphaned_snapshots(snapshots, bcx::now_unix_ms());
    bcx::cap_snapshot_cache(snapshots, bcx::kSnapshotCacheCapBytes, std::nullopt);

    if (!cl.serve && has_display()) {
        std::string reason;
        if (bcx::open_window_display(reason)) return run_window(*config, stop_signals);
        std::cerr << "brindlecrest: " << reason << "; serving the interface over HTTP instead\n";
    }

    bcx::AppState state;
    bcx::HttpHostOptions options;
    options.port = cl.port;
    options.preview_bytes = [&state](const nlohmann::json& args) { return bcx::dispatch_preview_bytes(state, args); };
    bcx::HttpHost host(
        [&state](std::string_view name, const nlohmann::json& args) { return bcx::dispatch_command(state, name, args); },
        options);
    if (auto started = host.start(); !started) {
        std::cerr << "failed to run " << config->product_name << ": " << started.error() << "\n";
        return kStartupFailure;
    }

    // Declared after the host, so it lets go of the host first.
    bcx::DiskDeviceWatch disk_watch;
    disk_watch.start(host);

    StopSignalThread signals(stop_signals, [&host] { host.request_close(); });
    std::cout << host.url() << std::endl;

    host.wait_for_close();
    // Long device work sees this and ends; the host's stop waits for its connections, so it gets a
    // second at most before the process ends without it.
    state.begin_closing();
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool host_stopped = false;
    std::thread stopper([&] {
        host.stop();
        std::lock_guard lock(stop_mutex);
        host_stopped = true;
        stop_cv.notify_all();
    });
    bool in_time = false;
    {
        std::unique_lock lock(stop_mutex);
        in_time = stop_cv.wait_for(lock, kStopGrace, [&] { return host_stopped; });
    }
    std::cout.flush();
    // The copies served this process's reports only; no later run can tell them apart.
    bcx::remove_own_snapshots(bcx::snapshot_root_dir());
    if (!in_time) std::_Exit(0);
    stopper.join();
    signals.stop();

    // Scan threads still running end with the process; they must not outlive the state they use.
    if (state.scan_threads->running() > 0) std::_Exit(0);
    return 0;
}
