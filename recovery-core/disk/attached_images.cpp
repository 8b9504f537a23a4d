/*
 * Keeps one process-wide map from image path to the reader registered for it, with the stat
 * identity of the file that reader was opened on and of its parent files. Registering either
 * replaces the entry or, in the once form, keeps the entry already there. Each lookup stats the
 * path again and drops an entry whose file no longer matches. The registry mutex is held only
 * around map access, and a dropped reader is destroyed after the lock is released.
 */
#include "disk/attached_images.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

namespace bcx {

namespace {

// One registration. Without an identity, which happens when stat failed, the entry never goes
// stale. Only attached_image_files reports the parents.
struct Attachment {
    std::shared_ptr<const ByteDevice> reader;
    std::optional<ImageFileIdentity> identity;
    std::vector<ImageFileIdentity> parents;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Attachment> readers;
};

Registry& registry() {
    // A function-local static, built on first use without a race and kept until exit.
    static Registry r;
    return r;
}

Attachment make_attachment(const std::string& path, std::shared_ptr<const ByteDevice> reader,
                           std::optional<ImageFileIdentity> identity, std::vector<ImageFileIdentity> parents) {
    // Without a caller-supplied identity, the file at the path now is taken. If stat fails here
    // too, the entry stays unbound.
    if (!identity) identity = image_file_identity(path);
    return Attachment{std::move(reader), identity, std::move(parents)};
}

}  // namespace

std::optional<ImageFileIdentity> image_file_identity(const std::string& path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Only these four fields take part in equality, so a read that updates only the access time
    // leaves the identity equal.
    return ImageFileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

void register_attached_image(const std::string& path, std::shared_ptr<const ByteDevice> reader,
                             std::optional<ImageFileIdentity> identity, std::vector<ImageFileIdentity> parents) {
    // A null reader means unregister, so the path ends with no entry.
    if (!reader) {
        release_disk_image(path);
        return;
    }
    Attachment attachment = make_attachment(path, std::move(reader), identity, std::move(parents));
    Registry& r = registry();
    // Declared before the lock, so it is destroyed after the lock_guard, and the old reader's last
    // reference is released without the mutex held.
    Attachment replaced;  // closed after the lock is released
    std::lock_guard lock(r.mutex);
    // operator[] creates an empty entry for a new path; exchange stores the new attachment and
    // returns whatever was there before.
    replaced = std::exchange(r.readers[path], std::move(attachment));
}

std::shared_ptr<const ByteDevice> register_attached_image_once(const std::string& path,
                                                               std::shared_ptr<const ByteDevice> reader,
                                                               std::optional<ImageFileIdentity> identity,
                                                               std::vector<ImageFileIdentity> parents) {
    if (!reader) return find_attached_image(path);
    // A registration of an older file at this path gives way first.
    (void)find_attached_image(path);
    Attachment attachment = make_attachment(path, std::move(reader), identity, std::move(parents));
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // try_emplace leaves an existing entry and `attachment` untouched; the losing reader is freed
    // once `attachment` is destroyed after the lock. Either way the caller gets the registered
    // reader.
    return r.readers.try_emplace(path, std::move(attachment)).first->second.reader;
}

std::shared_ptr<const ByteDevice> find_attached_image(const std::string& path) {
    Registry& r = registry();
    Attachment found;
    {
        std::lock_guard lock(r.mutex);
        auto it = r.readers.find(path);
        if (it == r.readers.end()) return nullptr;
        // The entry is copied out so that stat runs with the mutex released.
        found = it->second;
    }
    // An unbound entry is always served. A removed file yields no identity, which differs from any
    // bound one, so removal counts as a change.
    if (!found.identity || image_file_identity(path) == found.identity) return found.reader;
    // Another file is at the path now: its reader must not serve it. Only the registration that was
    // judged is dropped; one made meanwhile for the new file stays.
    Attachment stale;  // closed outside the lock
    {
        std::lock_guard lock(r.mutex);
        auto it = r.readers.find(path);
        if (it != r.readers.end() && it->second.reader == found.reader) {
            stale = std::move(it->second);
            r.readers.erase(it);
        }
    }
    return nullptr;
}

std::vector<AttachedImageFiles> attached_image_files() {
    Registry& r = registry();
    std::vector<AttachedImageFiles> out;
    std::lock_guard lock(r.mutex);
    // No staleness check is made; the lock is held for the whole copy, so the list reflects one
    // moment.
    for (const auto& [path, attachment] : r.readers) {
        AttachedImageFiles entry{path, {}};
        if (attachment.identity) entry.files.push_back(*attachment.identity);
        entry.files.insert(entry.files.end(), attachment.parents.begin(), attachment.parents.end());
        out.push_back(std::move(entry));
    }
    return out;
}

bool release_disk_image(const std::string& path) {
    Registry& r = registry();
    Attachment released;  // closed outside the lock
    {
        std::lock_guard lock(r.mutex);
        auto it = r.readers.find(path);
        if (it == r.readers.end()) return false;
        released = std::move(it->second);
        r.readers.erase(it);
    }
    return true;
}

}  // namespace bcx
