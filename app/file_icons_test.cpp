/*
 * Checks the icon path layer by layer: base64_encode against standard vectors, then
 * file_icon_data_url against a CountingSource that records what reaches it. It then tests the real
 * GTK theme with no display, the case of no theme folders in a child process, and the
 * get_default_file_icon command through the dispatcher.
 */
#include "app/file_icons.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "app/test_support.h"

namespace bcx {
namespace {

// Counts lookups and answers a fixed text, so tests see what reaches the theme.
class CountingSource final : public FileIconSource {
public:
    explicit CountingSource(std::optional<std::string> answer) : m_answer(std::move(answer)) {}
    std::optional<std::string> png_for_extension(const std::string& extension) override {
        asked.push_back(extension);
        return m_answer;
    }
    std::vector<std::string> asked;

private:
    std::optional<std::string> m_answer;
};

// A decoder for the tests only. Each character adds 6 bits to acc, and once 8 or more bits are
// held the top 8 are output as a byte. It stops at the first "=" or other character outside the
// alphabet, so padding needs no case of its own.
std::vector<uint8_t> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) break;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

// Reads a big-endian 32-bit value, the byte order PNG uses for its header fields.
uint32_t be32_at(const std::vector<uint8_t>& b, size_t off) {
    return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) | b[off + 3];
}

TEST(Base64, EncodesTheStandardVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(base64_encode({reinterpret_cast<const uint8_t*>(in.data()), in.size()}), out);
    }
}

// None of the four refused spellings reaches the source, while " ..PDF" reaches it once, as "pdf".
TEST(FileIconDataUrl, RefusedExtensionsNeverReachTheSource) {
    CountingSource source(std::string(64, 'x'));
    for (const char* ext : {"abcdefghijklmnopqrstuvwxy", "tar-gz", "", "..."}) {
        SCOPED_TRACE(ext);
        EXPECT_EQ(file_icon_data_url(source, ext), std::nullopt);
    }
    EXPECT_TRUE(source.asked.empty());
    ASSERT_TRUE(file_icon_data_url(source, " ..PDF").has_value());
    EXPECT_EQ(source.asked, std::vector<std::string>{"pdf"});
}

// Three answer bytes encode to four characters, under the 16-character minimum, so even a
// non-empty answer counts as none.
TEST(FileIconDataUrl, TooShortOrMissingAnswersAreNull) {
    CountingSource tiny(std::string("abc"));  // 4 Base64 characters
    EXPECT_EQ(file_icon_data_url(tiny, "pdf"), std::nullopt);
    CountingSource none(std::nullopt);
    EXPECT_EQ(file_icon_data_url(none, "pdf"), std::nullopt);
}

// The real theme, without a display.
TEST(ThemeIcons, SpellingsOfOneExtensionGiveOne16PixelPng) {
    // Both display variables are unset for the length of the test, so the lookup has to work with
    // no display.
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    auto source = make_theme_icon_source();
    const auto first = file_icon_data_url(*source, ".PDF");
    if (!first) GTEST_SKIP() << "no icon theme is installed here";
    for (const char* ext : {"pdf", "..pdf", " .pdf"}) EXPECT_EQ(file_icon_data_url(*source, ext), first) << ext;
    constexpr std::string_view kPrefix = "data:image/png;base64,";
    ASSERT_TRUE(first->starts_with(kPrefix));
    const auto png = base64_decode(std::string_view(*first).substr(kPrefix.size()));
    ASSERT_GE(png.size(), 24u);
    // Bytes 1 to 3 of the PNG signature spell "PNG". The IHDR chunk follows the 8-byte signature,
    // so its width and height sit at offsets 16 and 20.
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    EXPECT_EQ(be32_at(png, 16), 16u);  // IHDR width
    EXPECT_EQ(be32_at(png, 20), 16u);  // IHDR height
    for (const char* ext : {"docx", "jpg", "mp3", "exe", "zzzqqq"})
        EXPECT_TRUE(file_icon_data_url(*source, ext).has_value()) << ext;
}

// Run only by the test below, in a fresh process: GLib reads the data folders once per process.
TEST(ThemeIcons, DISABLED_LookupWithTheEnvironmentAsGiven) {
    auto source = make_theme_icon_source();
    EXPECT_EQ(file_icon_data_url(*source, "pdf"), std::nullopt);
}

TEST(ThemeIcons, NoThemeFoldersGiveNull) {
    testing::TempDir empty;
    // Runs this same test binary through /proc/<pid>/exe, with the XDG data folders and HOME
    // pointed at an empty folder, and selects only the disabled test. An exit status of 0 means
    // that test passed, so no icon was found.
    const std::string command = "XDG_DATA_DIRS='" + empty.str() + "' XDG_DATA_HOME='" + empty.str() + "' HOME='" +
                                empty.str() +
                                "' /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_also_run_disabled_tests "
                                "--gtest_filter=ThemeIcons.DISABLED_LookupWithTheEnvironmentAsGiven >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "an icon was found without any theme folder";
}

// A CountingSource replaces the theme in the state, so the reply can be compared exactly. ".Jpg"
// reaches it as "jpg" and comes back as a quoted data URL, while "tar-gz" replies "null" without
// any lookup.
TEST(ThemeIcons, TheCommandAnswersADataUrlOrNull) {
    AppState state;
    auto counting = std::make_shared<CountingSource>(std::string(32, 'p'));
    state.file_icons = counting;
    const auto reply = dispatch_command(state, "get_default_file_icon", {{"extension", ".Jpg"}});
    ASSERT_TRUE(reply.ok());
    const std::string payload(32, 'p');
    EXPECT_EQ(*reply, "\"data:image/png;base64," +
                          base64_encode({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}) + "\"");
    const auto refused = dispatch_command(state, "get_default_file_icon", {{"extension", "tar-gz"}});
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(*refused, "null");
    EXPECT_EQ(counting->asked, std::vector<std::string>{"jpg"});
}

}  // namespace
}  // namespace bcx
