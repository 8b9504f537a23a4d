// What the program reads, kept as it was when it was opened, so that nothing it writes lands on it:
// an export never replaces an image or a volume's backing file that was opened, listed or scanned
// in this run (also after a rename), and recovery and export stay off every volume a running scan
// reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/scanned_volume.h"
#include "platform/system_root.h"
#include "records/records.h"

namespace bcx {

// A file by device and inode: what a path led to when it was taken.
struct FileKey {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FileKey&) const = default;
};

// The files `path` stands for now: the file it leads to and the link itself when it is one; for a
// block device, the files it reads its bytes from (a loop device's backing file). Nothing for a path
// that names nothing here.
std::vector<FileKey> files_behind(const std::string& path, const SystemRoot& system);

class MediaInUse {
public:
    // A scan's medium, read until this is dropped.
    class Reading {
    public:
        Reading() = default;
        Reading(Reading&& o) noexcept : m_owner(std::exchange(o.m_owner, nullptr)), m_key(o.m_key) {}
        Reading& operator=(Reading&&) = delete;
        ~Reading();

    private:
        friend class MediaInUse;
        Reading(MediaInUse* owner, uint64_t key) : m_owner(owner), m_key(key) {}
        MediaInUse* m_owner = nullptr;
        uint64_t m_key = 0;
    };

    // `path` was opened or listed (an image, a disk, a volume, the source of a loaded report).
    void note_opened(const std::string& path, const SystemRoot& system);
    // A scan starts reading `volume`; its medium is taken now, before any rename can move it.
    [[nodiscard]] Reading begin_reading(const VolumeInfo& volume, const SystemRoot& system);

    // Every file noted in this run.
    std::vector<FileKey> files() const;
    // The media running scans read now.
    std::vector<ScannedMedium> being_read() const;

private:
    void end_reading(uint64_t key);

    mutable std::mutex m_mutex;
    std::set<FileKey> m_files;
    std::map<uint64_t, ScannedMedium> m_reading;
    uint64_t m_next_key = 0;
};

}  // namespace bcx
