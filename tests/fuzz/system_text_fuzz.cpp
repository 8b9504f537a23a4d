// The texts and pages the platform layer reads from the running system: the mount table, udev's
// escaped property values and a disk's VPD page. A mounted file system's path is chosen by whoever
// mounts it, so the mount table is as hostile as any medium.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/block_devices.h"
#include "platform/mountinfo.h"
#include "platform/system_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& m : bcx::parse_mountinfo(text)) {
        if (m.mount_point.size() > size || m.source.size() > size) __builtin_trap();  // unescaping only shrinks
    }
    if (bcx::decode_udev_escapes(text).size() > size) __builtin_trap();
    (void)bcx::unescape_mount_field(text);
    (void)bcx::media_kind_from_vpd_b1(std::span<const uint8_t>(data, size));
    (void)bcx::storage_model(text.substr(0, size / 2), text.substr(size / 2));
    return 0;
}
