/*
 * Turns a file extension into a small PNG icon and a data URL for the page. ThemeIconSource
 * guesses a content type for a made-up name "x.<ext>" with GIO, looks up its icon at 16 px in a
 * private GTK icon theme and saves that icon as PNG bytes. base64_encode and file_icon_data_url
 * then wrap the bytes as text. The theme is created on first use, under a mutex that also
 * serialises every lookup, and is released with the source.
 */
#include "app/file_icons.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <mutex>

#include "app/shell_commands.h"

namespace bcx {
namespace {

// Lookups force this size, so the PNG is 16 by 16 pixels.
constexpr int kIconPixels = 16;
// A Base64 text under 16 characters comes from at most 9 bytes of input and is treated as no icon.
constexpr size_t kMinBase64Chars = 16;

class ThemeIconSource final : public FileIconSource {
public:
    ~ThemeIconSource() override {
        if (m_theme != nullptr) g_object_unref(m_theme);
    }

    std::optional<std::string> png_for_extension(const std::string& extension) override {
        std::lock_guard lock(m_mutex);
        if (m_theme == nullptr) {
            // A theme of our own, not the default one: the default needs a display (gtk_init).
            m_theme = gtk_icon_theme_new();
            gtk_icon_theme_set_custom_theme(m_theme, "Adwaita");
        }
        // The type is guessed from the name alone, with no data, so "pdf" is looked up as "x.pdf".
        const std::string file_name = "x." + extension;
        gchar* type = g_content_type_guess(file_name.c_str(), nullptr, 0, nullptr);
        GIcon* icon = type != nullptr ? g_content_type_get_icon(type) : nullptr;
        g_free(type);
        if (icon == nullptr) return std::nullopt;
        // The themed icon already lists its generic names, so no generic fallback flag is needed
        // (GTK refuses that flag for a GIcon).
        GtkIconInfo* info = gtk_icon_theme_lookup_by_gicon(m_theme, icon, kIconPixels, GTK_ICON_LOOKUP_FORCE_SIZE);
        // Each GLib object is released as soon as the next step holds what it needs, so every
        // early return leaves nothing behind.
        g_object_unref(icon);
        if (info == nullptr) return std::nullopt;
        GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, nullptr);
        g_object_unref(info);
        if (pixbuf == nullptr) return std::nullopt;
        gchar* buffer = nullptr;
        gsize length = 0;
        const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr);
        g_object_unref(pixbuf);
        if (!saved || buffer == nullptr) return std::nullopt;
        std::string png(buffer, length);
        g_free(buffer);
        return png;
    }

private:
    std::mutex m_mutex;
    GtkIconTheme* m_theme = nullptr;
};

}  // namespace

std::shared_ptr<FileIconSource> make_theme_icon_source() { return std::make_shared<ThemeIconSource>(); }

// Encodes three bytes at a time as four 6-bit indices taken from a 24-bit value, and pads a last
// one or two bytes with "=". Example: "f" (0x66) gives v = 0x660000 and indices 25 and 32, so the
// output is "Zg==". The output length is 4 times n/3 rounded up.
std::string base64_encode(std::span<const uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
    }
    if (const size_t rest = bytes.size() - i; rest > 0) {
        const uint32_t v = (uint32_t{bytes[i]} << 16) | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 0x3F]);
        out.push_back(kAlphabet[(v >> 12) & 0x3F]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

// icon_extension normalises the extension or refuses it before the source is asked, so a refused
// one costs no theme lookup; " ..PDF" reaches the source as "pdf".
std::optional<std::string> file_icon_data_url(FileIconSource& source, std::string_view extension) {
    const auto normalised = icon_extension(extension);
    if (!normalised) return std::nullopt;
    const auto png = source.png_for_extension(*normalised);
    if (!png) return std::nullopt;
    std::string text = base64_encode({reinterpret_cast<const uint8_t*>(png->data()), png->size()});
    if (text.size() < kMinBase64Chars) return std::nullopt;
    return "data:image/png;base64," + text;
}

}  // namespace bcx
