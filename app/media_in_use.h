// What the program reads, kept as it was when it was opened, so that nothing it writes lands on it:
// an export never replaces an image or a volume's backing file that was opened, listed or scanned
// in this run (also after a rename), and no write and scan meet on one medium (MediaGuard).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/media_guard.h"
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
    // `path` was opened or listed (an image, a disk, a volume, the source of a loaded report).
    void note_opened(const std::string& path, const SystemRoot& system);
    // The files of the image attached at `path` (a differencing image's parents with it), kept for
    // the whole run: the registry forgets them once the image is released. An image not attached
    // now is asked for its parents itself.
    void note_image_chain(const std::string& path);
    // A scan starts reading `volume`; its medium is taken now, before any rename can move it.
    // Refused while the program writes onto that medium.
    [[nodiscard]] Result<MediaGuard::Hold, CoreError> begin_reading(const VolumeInfo& volume, const SystemRoot& system);

    // Every file noted in this run.
    std::vector<FileKey> files() const;
    // What scans read now and where the program writes now.
    MediaGuard& guard() { return m_guard; }

private:
    mutable std::mutex m_mutex;
    std::set<FileKey> m_files;
    MediaGuard m_guard;
};

}  // namespace bcx
