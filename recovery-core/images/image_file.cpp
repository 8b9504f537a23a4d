/*
 * Turns an image path into a described disk and into a device for its content. open_image_file
 * sniffs the format first: raw files and fixed VHDs need no reader, while the other kinds go
 * through attach_virtual_disk. attach_virtual_disk reuses the reader registered for the path, or
 * opens one with ImageOpener and registers it together with the identities of the image and its
 * parents. open_image_device and image_parent_files open through ImageOpener too, but register
 * nothing.
 */
#include "images/image_file.h"

#include <sys/stat.h>

#include <string_view>

#include <fmt/format.h>

#include "images/image_opener.h"
#include "images/image_util.h"

namespace bcx {

std::string image_name_from_path(const std::string& path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const size_t slash = p.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name == "/") return utf8_lossy(path);
    return utf8_lossy(name);
}

Result<std::shared_ptr<const ByteDevice>, CoreError> attach_virtual_disk(const std::string& path) {
    if (auto existing = find_attached_image(path)) return existing;
    // Taken before the open: a file replaced while it is read is judged stale at the next look.
    const auto identity = image_file_identity(path);
    ImageOpener opener;
    BCX_TRY(auto opened, opener.open(path));
    std::vector<ImageFileIdentity> parents;
    for (const auto& parent : opener.opened_parents())
        if (auto id = image_file_identity(parent)) parents.push_back(*id);
    return register_attached_image_once(path, std::move(opened.device), identity, std::move(parents));
}

bool is_attached_by_us(const std::string& path) { return find_attached_image(path) != nullptr; }

std::optional<std::string> find_attached_disk_path(const std::string& path) {
    if (!is_attached_by_us(path)) return std::nullopt;
    return path;
}

Result<DiskImage, CoreError> open_image_file(const std::string& path) {
    BCX_TRY(auto sniffed, sniff_image_format(path));
    DiskImage image;
    image.path = path;
    image.name = image_name_from_path(path);
    image.format = std::string(image_format_display_name(sniffed.format));
    image.disk_id = path;
    switch (sniffed.format) {
        case ImageFormat::RawImage:
            image.size_bytes = sniffed.file_size;
            image.attachment = ImageAttachment::File;
            break;
        case ImageFormat::FixedVhd:
            // The smaller of the file size and the data size the sniff read is used, so the footer
            // is not counted; the file size stands when the sniff gave no data size.
            image.size_bytes = std::min(sniffed.file_size, sniffed.vhd_data_size.value_or(sniffed.file_size));
            image.attachment = ImageAttachment::File;
            break;
        case ImageFormat::DynamicVhd:
        case ImageFormat::DifferencingVhd:
        case ImageFormat::Vhdx: {
            // Asked before attaching, because the attach registers the path and would make every
            // call look like a reuse.
            const bool reused = is_attached_by_us(path);
            BCX_TRY(auto reader, attach_virtual_disk(path));
            image.attachment = ImageAttachment::AttachedByUs;
            if (const auto size = reader->size_bytes(); size && *size > 0) {
                image.size_bytes = size;
            } else if (!reused) {
                // A disk of no bytes is no disk: what this call attached is let go again.
                release_disk_image(path);
                return err(CoreError::message(
                    fmt::format("The {} image \"{}\" was attached as {}, but that disk can't be read.", image.format,
                                image.name, image.disk_id)));
            }
            break;
        }
    }
    return image;
}

std::vector<std::string> image_parent_files(const std::string& path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    ImageOpener opener;
    // A chain that fails part way still names the files it reached.
    (void)opener.open(path);
    return opener.opened_parents();
}

Result<std::shared_ptr<const ByteDevice>, CoreError> open_image_device(const std::string& path) {
    if (auto existing = find_attached_image(path)) return existing;
    ImageOpener opener;
    BCX_TRY(auto opened, opener.open(path));
    return std::move(opened.device);
}

}  // namespace bcx
