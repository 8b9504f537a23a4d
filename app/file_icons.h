// Small file-type icons for result rows, from the desktop's icon theme: the extension's content
// type (GIO) looked up in the GTK icon theme, as a PNG. No display is needed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bcx {

class FileIconSource {
public:
    virtual ~FileIconSource() = default;
    // The PNG bytes of a 16 px icon for files ending in "." + `extension` (already normalised);
    // nothing when no icon or theme is found.
    virtual std::optional<std::string> png_for_extension(const std::string& extension) = 0;
};

// The theme "Adwaita", falling back to "hicolor". One theme behind a mutex: GTK objects are not
// thread-safe and commands run on several threads.
std::shared_ptr<FileIconSource> make_theme_icon_source();

std::string base64_encode(std::span<const uint8_t> bytes);

// "data:image/png;base64,..." for the extension, or nothing: a refused extension asks the source
// nothing, and an answer whose Base64 text is shorter than 16 characters counts as none.
std::optional<std::string> file_icon_data_url(FileIconSource& source, std::string_view extension);

}  // namespace bcx
