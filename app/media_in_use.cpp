#include "app/media_in_use.h"

#include <sys/stat.h>

#include "disk/device_overlap.h"

namespace bcx {

std::vector<FileKey> files_behind(const std::string& path, const SystemRoot& system) {
    std::vector<FileKey> keys;
    if (path.empty()) return keys;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) keys.push_back({st.st_dev, st.st_ino});
    if (::stat(path.c_str(), &st) != 0) return keys;
    if (S_ISREG(st.st_mode)) keys.push_back({st.st_dev, st.st_ino});
    if (S_ISBLK(st.st_mode))
        for (const struct stat& file : files_backing_device(st.st_rdev, system.path("/sys")))
            keys.push_back({file.st_dev, file.st_ino});
    return keys;
}

MediaInUse::Reading::~Reading() {
    if (m_owner) m_owner->end_reading(m_key);
}

void MediaInUse::note_opened(const std::string& path, const SystemRoot& system) {
    const auto keys = files_behind(path, system);
    std::lock_guard lk(m_mutex);
    m_files.insert(keys.begin(), keys.end());
}

MediaInUse::Reading MediaInUse::begin_reading(const VolumeInfo& volume, const SystemRoot& system) {
    note_opened(volume.id, system);
    ScannedMedium medium = scanned_medium(volume);
    std::lock_guard lk(m_mutex);
    const uint64_t key = m_next_key++;
    m_reading.emplace(key, std::move(medium));
    return Reading(this, key);
}

void MediaInUse::end_reading(uint64_t key) {
    std::lock_guard lk(m_mutex);
    m_reading.erase(key);
}

std::vector<FileKey> MediaInUse::files() const {
    std::lock_guard lk(m_mutex);
    return {m_files.begin(), m_files.end()};
}

std::vector<ScannedMedium> MediaInUse::being_read() const {
    std::lock_guard lk(m_mutex);
    std::vector<ScannedMedium> media;
    media.reserve(m_reading.size());
    for (const auto& [key, medium] : m_reading) media.push_back(medium);
    return media;
}

}  // namespace bcx
