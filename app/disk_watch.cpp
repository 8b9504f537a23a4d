/*
 * Watches the kernel for whole block disks that arrive or leave, and for loop disks that gain or
 * lose a backing file, and sends kDiskDevicesChanged to the page. KernelDiskEvents reads the udev
 * netlink socket limited to block disks. DiskChangeFilter decides which of those events alter the
 * disk list, and DiskDeviceWatch runs both on one detached thread. That thread and the watch share
 * a mutex-guarded block holding the sink pointer. The destructor clears that pointer, so a later
 * event is dropped rather than sent to a sink that has gone.
 */
#include "app/disk_watch.h"

#include <libudev.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <thread>

namespace bcx {
namespace {

class KernelDiskEvents final : public DeviceEventSource {
public:
    KernelDiskEvents(udev* u, udev_monitor* monitor) : m_udev(u), m_monitor(monitor) {}
    ~KernelDiskEvents() override {
        udev_monitor_unref(m_monitor);
        udev_unref(m_udev);
    }

    std::optional<DeviceEvent> next() override {
        // poll waits with no timeout (-1), so the thread sleeps until the kernel sends something;
        // an EINTR from a signal just restarts the wait.
        pollfd pfd{udev_monitor_get_fd(m_monitor), POLLIN, 0};
        while (true) {
            const int ready = poll(&pfd, 1, -1);
            if (ready < 0 && errno == EINTR) continue;
            // A poll error, or a socket reported as broken or closed, ends the stream, and the
            // watcher loop stops with it.
            if (ready < 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return std::nullopt;
            udev_device* dev = udev_monitor_receive_device(m_monitor);
            if (dev == nullptr) continue;  // a message that was not for us
            // The fields are copied into strings before the unref frees the device. A missing
            // field becomes empty and so fails every test in the filter.
            DeviceEvent event{text(udev_device_get_action(dev)), text(udev_device_get_subsystem(dev)),
                              text(udev_device_get_devtype(dev)), text(udev_device_get_sysname(dev))};
            udev_device_unref(dev);
            return event;
        }
    }

private:
    static std::string text(const char* s) { return s != nullptr ? s : ""; }
    udev* m_udev;
    udev_monitor* m_monitor;
};

bool is_loop_name(const std::string& name) { return name.starts_with("loop"); }

}  // namespace

std::unique_ptr<DeviceEventSource> open_kernel_disk_events() {
    udev* u = udev_new();
    if (u == nullptr) return nullptr;
    // Each step must succeed. On any failure, whatever was made so far is released and null is
    // returned, which start treats as running without a watcher.
    udev_monitor* monitor = udev_monitor_new_from_netlink(u, "kernel");
    if (monitor == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "disk") < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        if (monitor != nullptr) udev_monitor_unref(monitor);
        udev_unref(u);
        return nullptr;
    }
    return std::make_unique<KernelDiskEvents>(u, monitor);
}

DiskChangeFilter::DiskChangeFilter(BackingProbe has_backing_file, std::set<std::string> loops_with_backing)
    : m_has_backing_file(std::move(has_backing_file)), m_loops_with_backing(std::move(loops_with_backing)) {}

bool DiskChangeFilter::changes_disk_list(const DeviceEvent& event) {
    if (event.subsystem != "block" || event.devtype != "disk") return false;
    // Arrival and removal always change the list, for loop disks too. Removal also drops a loop
    // from the backed set, so a later disk with the same name starts out as unbacked.
    if (event.action == "add" || event.action == "remove") {
        if (is_loop_name(event.sysname) && event.action == "remove") m_loops_with_backing.erase(event.sysname);
        return true;
    }
    // Any other action on a non-loop disk, such as a change event, is ignored.
    if (event.action != "change" || !is_loop_name(event.sysname)) return false;
    const bool has_now = m_has_backing_file(event.sysname);
    const bool had = m_loops_with_backing.contains(event.sysname);
    // Only a flip of backing state counts. Take loop1 unbacked: a change with a file attached
    // gives has_now true and had false, so loop1 is inserted and reported. A second change with
    // the file still there gives true and true, and nothing is reported.
    if (has_now == had) return false;
    if (has_now) m_loops_with_backing.insert(event.sysname);
    else m_loops_with_backing.erase(event.sysname);
    return true;
}

bool loop_has_backing_file(const std::string& loop_name) {
    struct stat st {};
    // A stat failure for any reason reads as not backed.
    return stat(("/sys/block/" + loop_name + "/loop/backing_file").c_str(), &st) == 0;
}

std::set<std::string> loops_with_backing_files() {
    std::set<std::string> out;
    std::error_code ec;
    // Opening /sys/block with an error_code means a missing folder yields an empty set instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename().string();
        if (is_loop_name(name) && loop_has_backing_file(name)) out.insert(name);
    }
    return out;
}

// Held by shared_ptr in both the watch and its thread, so it lives as long as whichever of them is
// last.
struct DiskDeviceWatch::Shared {
    std::mutex mutex;
    bool started = false;
    EventSink* sink = nullptr;  // cleared when the watch goes away
};

DiskDeviceWatch::DiskDeviceWatch() : m_shared(std::make_shared<Shared>()) {}

DiskDeviceWatch::~DiskDeviceWatch() {
    // Clearing the pointer under the mutex waits for any emit in progress to finish, so once the
    // destructor returns the sink is never touched again.
    std::lock_guard lock(m_shared->mutex);
    m_shared->sink = nullptr;
}

bool DiskDeviceWatch::started() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->started;
}

void DiskDeviceWatch::start(EventSink& sink) {
    start(sink, open_kernel_disk_events, DiskChangeFilter(loop_has_backing_file, loops_with_backing_files()));
}

void DiskDeviceWatch::start(EventSink& sink, SourceFactory open_source, DiskChangeFilter filter) {
    {
        std::lock_guard lock(m_shared->mutex);
        // started is set before the source is opened, so a failed open still counts as started and
        // a later start does not retry.
        if (m_shared->started) return;
        m_shared->started = true;
        m_shared->sink = &sink;
    }
    // Listening before start returns: a disk that changes once the host is up is never missed
    // while the thread waits for its first turn.
    std::unique_ptr<DeviceEventSource> source = open_source();
    if (!source) return;
    try {
        // The thread owns the source and the filter, both moved in, so the filter's backed set is
        // touched by this thread alone.
        std::thread([shared = m_shared, source = std::move(source), filter = std::move(filter)]() mutable {
            pthread_setname_np(pthread_self(), "disk-device-wat");  // 15 bytes at most
            while (const auto event = source->next()) {
                if (!filter.changes_disk_list(*event)) continue;
                std::lock_guard lock(shared->mutex);
                // Once the watch is gone, the thread returns at its next event that passes the
                // filter; until then it stays blocked in next.
                if (shared->sink == nullptr) return;
                try {
                    // emit runs under the mutex, which is what lets the destructor wait for it.
                    shared->sink->emit(std::string(kDiskDevicesChanged), "null");
                } catch (...) {
                    // A failed emission is dropped; the next change tries again.
                }
            }
        }).detach();
    } catch (...) {
        // No thread: the program runs without the watcher.
    }
}

}  // namespace bcx
