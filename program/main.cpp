// brindlecrest: finds deleted files on a disk, partition or disk image and copies them out,
// never writing to the scanned medium. This file only assembles the program: it builds the
// shell configuration, the back end's state and a page host, and runs until asked to stop.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "app/disk_watch.h"
#include "app/dispatcher.h"
#include "app/report_export.h"
#include "program/command_line.h"
#include "program/stop_signals.h"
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

bcx::CommandDispatch command_dispatch(bcx::AppState& state) {
    return [&state](std::string_view name, const nlohmann::json& args) { return bcx::dispatch_command(state, name, args); };
}

bcx::PreviewBytesDispatch preview_dispatch(bcx::AppState& state) {
    return [&state](const nlohmann::json& args) { return bcx::dispatch_preview_bytes(state, args); };
}

// Ends the process at once, but never inside a recovered file's naming: no naming begins after
// this, and the one under way (at most one per recovery) finishes first, however long the share
// takes. On a share that never answers, only a kill ends the process then, and it leaves what a
// kill leaves.
[[noreturn]] void end_now(bcx::AppState& state, int code) {
    state.naming->shut();
    std::_Exit(code);
}

// How every run ends, whichever host served it: long device work is told to end; the host gets a
// short grace to finish the commands it is answering, after which the process ends without them;
// scan threads still running end with the process, since they must not outlive the state they use.
int finish_run(bcx::AppState& state, const std::function<void()>& stop_host, bcx::StopSignalThread& signals) {
    state.begin_closing();
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool host_stopped = false;
    std::thread stopper([&] {
        stop_host();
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
    if (!in_time) end_now(state, 0);
    stopper.join();
    signals.stop();
    if (state.scan_threads->running() > 0) std::_Exit(0);
    return 0;
}

// Starts `host`, serves until `until_closed` returns, and ends the run.
template <class Host>
int serve(Host& host, bcx::AppState& state, const bcx::ShellConfig& config, sigset_t stop_signals,
          const std::function<void()>& until_closed) {
    if (auto started = host.start(); !started) {
        std::cerr << "failed to run " << config.product_name << ": " << started.error() << "\n";
        return kStartupFailure;
    }
    // Declared after the host, so it lets go of the host first.
    bcx::DiskDeviceWatch disk_watch;
    disk_watch.start(host);
    bcx::StopSignalThread signals(stop_signals, [&host] { host.request_close(); },
                                  [&state](int code) { end_now(state, code); });
    until_closed();
    return finish_run(state, [&host] { host.stop(); }, signals);
}

int run_window(const bcx::ShellConfig& config, sigset_t stop_signals) {
    bcx::AppState state;
    bcx::WindowHostOptions options;
    options.preview_bytes = preview_dispatch(state);
    bcx::WindowHost host(command_dispatch(state), std::move(options));
    return serve(host, state, config, stop_signals, [&host] { host.run(); });
}

int run_http(const bcx::ShellConfig& config, const bcx::CommandLine& cl, sigset_t stop_signals) {
    bcx::AppState state;
    bcx::HttpHostOptions options;
    options.port = cl.port;
    options.preview_bytes = preview_dispatch(state);
    options.save_path_in_use = [&state](const std::string& path) { return bcx::replaces_file_in_use(state, path); };
    bcx::HttpHost host(command_dispatch(state), options);
    return serve(host, state, config, stop_signals, [&host] {
        std::cout << host.url() << std::endl;
        host.wait_for_close();
    });
}

}  // namespace

int main(int argc, char** argv) {
    bcx::CommandLine cl;
    std::string error;
    if (!bcx::parse_command_line(argc, argv, cl, error)) {
        std::cerr << "brindlecrest: " << error << "\n\n" << bcx::kUsage;
        return kStartupFailure;
    }
    if (cl.help) {
        std::cout << bcx::kUsage;
        return 0;
    }

    const sigset_t stop_signals = bcx::block_stop_signals();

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
    return run_http(*config, cl, stop_signals);
}
