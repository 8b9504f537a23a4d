/*
 * Keeps, under one mutex, the device-and-inode keys of every file the program opens, lists or
 * scans in a run, so that code about to write can check them. files_behind turns a path into keys:
 * a link's own entry, the regular file it leads to, or the files backing a block device.
 * note_opened and note_image_chain both add to one std::set, which drops duplicates. begin_reading
 * notes a volume's keys both ways before asking the guard for a read hold, and files() copies the
 * set out under the lock.
 */
#include "app/media_in_use.h"

#include <sys/stat.h>

#include "disk/attached_images.h"
#include "disk/device_overlap.h"
#include "images/image_file.h"

namespace bcx {

std::vector<FileKey> files_behind(const std::string& path, const SystemRoot& system) {
    std::vector<FileKey> keys;
    if (path.empty()) return keys;
    struct stat st;
    // lstat comes first because stat follows links; without it a link's own entry would never be
    // kept.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) keys.push_back({st.st_dev, st.st_ino});
    if (::stat(path.c_str(), &st) != 0) return keys;
    if (S_ISREG(st.st_mode)) keys.push_back({st.st_dev, st.st_ino});
    if (S_ISBLK(st.st_mode))
        for (const struct stat& file : files_backing_device(st.st_rdev, system.path("/sys")))
            keys.push_back({file.st_dev, file.st_ino});
    return keys;
}

void MediaInUse::note_opened(const std::string& path, const SystemRoot& system) {
    // Keys are gathered before the lock is taken, so file system calls never run while the mutex
    // is held.
    const auto keys = files_behind(path, system);
    std::lock_guard lk(m_mutex);
    m_files.insert(keys.begin(), keys.end());
}

void MediaInUse::note_image_chain(const std::string& path) {
    std::vector<FileKey> keys;
    bool attached_here = false;
    for (const AttachedImageFiles& attached : attached_image_files())
        if (attached.path == path) {
            attached_here = true;
            for (const ImageFileIdentity& file : attached.files) keys.push_back({file.device, file.inode});
        }
    // An image not attached in this run (the source of a report from Scan History) names its parents
    // itself.
    if (!attached_here)
        for (const std::string& parent : image_parent_files(path))
            if (const auto file = image_file_identity(parent)) keys.push_back({file->device, file->inode});
    std::lock_guard lk(m_mutex);
    m_files.insert(keys.begin(), keys.end());
}

Result<MediaGuard::Hold, CoreError> MediaInUse::begin_reading(const VolumeInfo& volume, const SystemRoot& system) {
    // The keys are noted before the guard is asked, so they stay recorded even when the guard
    // refuses the read.
    note_opened(volume.id, system);
    note_image_chain(volume.id);
    return m_guard.begin_reading(scanned_medium(volume, system), system);
}

std::vector<FileKey> MediaInUse::files() const {
    std::lock_guard lk(m_mutex);
    return {m_files.begin(), m_files.end()};
}

}  // namespace bcx
