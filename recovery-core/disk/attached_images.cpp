#include "disk/attached_images.h"

#include <map>
#include <mutex>
#include <utility>

namespace bcx {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const ByteDevice>> readers;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void register_attached_image(const std::string& path, std::shared_ptr<const ByteDevice> reader) {
    if (!reader) {
        release_disk_image(path);
        return;
    }
    Registry& r = registry();
    std::shared_ptr<const ByteDevice> replaced;  // closed after the lock is released
    std::lock_guard lock(r.mutex);
    replaced = std::exchange(r.readers[path], std::move(reader));
}

std::shared_ptr<const ByteDevice> register_attached_image_once(const std::string& path,
                                                               std::shared_ptr<const ByteDevice> reader) {
    if (!reader) return find_attached_image(path);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.readers.try_emplace(path, std::move(reader)).first->second;
}

std::shared_ptr<const ByteDevice> find_attached_image(const std::string& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.readers.find(path);
    return it == r.readers.end() ? nullptr : it->second;
}

bool release_disk_image(const std::string& path) {
    Registry& r = registry();
    std::shared_ptr<const ByteDevice> released;  // closed outside the lock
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
