// ATTACHED_IMAGES: the process-wide registry of disk images whose content is read through our own
// virtual-disk reader. Keyed by the image path exactly as given (never lower-cased), and bound to
// the file that was at that path when it was attached: a file replaced or changed since is another
// image, which is opened afresh instead of being read through the old file's reader.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/byte_device.h"

namespace bcx {

// Which file a path named: device, inode, size and modification time.
struct ImageFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};

    bool operator==(const ImageFileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

// The identity of the file at `path` now; nothing when it cannot be asked (a path that is not a
// file of this machine, as in tests, is bound to nothing and never goes stale).
std::optional<ImageFileIdentity> image_file_identity(const std::string& path);

// Registers (or replaces) the reader for an image path, bound to `identity` (taken before the
// reader opened the file) or, without one, to the file there now. `parents`: the other files the
// reader reads (a differencing image's parent chain).
void register_attached_image(const std::string& path, std::shared_ptr<const ByteDevice> reader,
                             std::optional<ImageFileIdentity> identity = std::nullopt,
                             std::vector<ImageFileIdentity> parents = {});
// Registers the reader unless the path has one already, and gives the one that is registered: of two
// racing opens of one image, the first to register wins and both read through its reader.
std::shared_ptr<const ByteDevice> register_attached_image_once(const std::string& path,
                                                               std::shared_ptr<const ByteDevice> reader,
                                                               std::optional<ImageFileIdentity> identity = std::nullopt,
                                                               std::vector<ImageFileIdentity> parents = {});
// The reader registered for the path, if any, while the file at the path is still the one it was
// registered for; a stale registration is dropped.
std::shared_ptr<const ByteDevice> find_attached_image(const std::string& path);
// A registered image as writers must see it, so that none of them replaces a file it reads.
struct AttachedImageFiles {
    std::string path;                      // as registered
    std::vector<ImageFileIdentity> files;  // the image file as attached, then its parents
};
// Every registration, stale ones included (their files may still be open).
std::vector<AttachedImageFiles> attached_image_files();
// Removes the registration; true when there was one.
bool release_disk_image(const std::string& path);

}  // namespace bcx
