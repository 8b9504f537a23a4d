// Tells the page when a disk arrives or leaves, so it can refresh its lists: kernel device events
// of whole block disks become "disk-devices-changed" with a null payload.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/events.h"

namespace bcx {

inline constexpr std::string_view kDiskDevicesChanged = "disk-devices-changed";

struct DeviceEvent {
    std::string action;     // "add", "remove", "change", ...
    std::string subsystem;  // "block"
    std::string devtype;    // "disk" or "partition"
    std::string sysname;    // "sdb", "loop3"
};

class DeviceEventSource {
public:
    virtual ~DeviceEventSource() = default;
    // Blocks until the next event; nothing when the source has ended.
    virtual std::optional<DeviceEvent> next() = 0;
};

// The kernel's own uevent stream (no udevd runs in containers, so its stream may stay silent),
// limited to block disks; nothing when it cannot be opened.
std::unique_ptr<DeviceEventSource> open_kernel_disk_events();

// Decides which events change the disk list. A loop disk counts only while it has a backing
// file, and the kernel reports attaching and detaching one as "change".
class DiskChangeFilter {
public:
    using BackingProbe = std::function<bool(const std::string& loop_name)>;
    DiskChangeFilter(BackingProbe has_backing_file, std::set<std::string> loops_with_backing);

    bool changes_disk_list(const DeviceEvent& event);

private:
    BackingProbe m_has_backing_file;
    std::set<std::string> m_loops_with_backing;
};

// Whether /sys/block/<name>/loop/backing_file exists, and every loop disk that has one now.
bool loop_has_backing_file(const std::string& loop_name);
std::set<std::string> loops_with_backing_files();

class DiskDeviceWatch {
public:
    using SourceFactory = std::function<std::unique_ptr<DeviceEventSource>()>;

    DiskDeviceWatch();
    // Events already read when the watch goes away are dropped, never sent to a dead sink.
    ~DiskDeviceWatch();

    // Opens the event source and starts the watcher thread "disk-device-wat" once; later calls do
    // nothing. Every failure is silent: the page then gets no events.
    void start(EventSink& sink);
    void start(EventSink& sink, SourceFactory open_source, DiskChangeFilter filter);
    bool started() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace bcx
