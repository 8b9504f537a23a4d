/*
 * Checks the embedded page files against their sources under ui: each decodes to its file's bytes,
 * lookup matches exact paths only, the table is strictly sorted, and a damaged or mis-sized stream
 * gives one error text.
 */
#include "ui/assets/embedded_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace bcx {
namespace {

std::string read_source_file(std::string_view url_path) {
    // The path is appended to the ui directory, so "/index.html" reads BCX_SOURCE_DIR +
    // "/ui/index.html".
    std::ifstream in(std::string(BCX_SOURCE_DIR) + "/ui" + std::string(url_path), std::ios::binary);
    EXPECT_TRUE(in) << url_path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, EveryFileDecompressesToItsSource) {
    ASSERT_FALSE(embedded_assets().empty());
    for (const auto& asset : embedded_assets()) {
        SCOPED_TRACE(std::string(asset.path));
        const auto bytes = decompress_asset(asset);
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        EXPECT_EQ(*bytes, read_source_file(asset.path));
        EXPECT_EQ(bytes->size(), asset.uncompressed_size);
    }
}

TEST(EmbeddedAssets, LookupByExactPathWithContentType) {
    struct Case {
        const char* path;
        const char* content_type;  // nullptr: not embedded
    };
    // The nullptr cases are near misses: no leading slash, other case, a trailing slash, an
    // unnormalised ".." path and build files.
    const Case cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/src/bridge.js", "text/javascript; charset=utf-8"},
        {"/src/main.js", "text/javascript; charset=utf-8"},
        {"/style.css", "text/css; charset=utf-8"},
        {"/", nullptr},
        {"index.html", nullptr},
        {"/INDEX.HTML", nullptr},
        {"/index.html/", nullptr},
        {"/src/../index.html", nullptr},
        {"/CMakeLists.txt", nullptr},
        {"/tools/embed_assets.cpp", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto asset = find_embedded_asset(c.path);
        if (c.content_type == nullptr) {
            EXPECT_FALSE(asset.has_value());
        } else {
            ASSERT_TRUE(asset.has_value());
            EXPECT_EQ(asset->path, c.path);
            EXPECT_EQ(asset->content_type, c.content_type);
        }
    }
}

TEST(EmbeddedAssets, SortedWithoutDuplicates) {
    const auto all = embedded_assets();
    // Strict less-than fails on a duplicate as well as on a misordering, and the lookup's binary
    // search needs both to hold.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].path, all[i].path);
}

TEST(EmbeddedAssets, DamagedStreamOrWrongSizeIsRefused) {
    const auto index = find_embedded_asset("/index.html");
    ASSERT_TRUE(index.has_value());
    static const unsigned char kGarbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13};

    EmbeddedAsset garbage = *index;
    garbage.compressed = kGarbage;
    EmbeddedAsset truncated = *index;
    // Half a stream cannot finish decoding.
    truncated.compressed = index->compressed.first(index->compressed.size() / 2);
    EmbeddedAsset longer_than_recorded = *index;
    // One byte fewer recorded: the real output reaches the spare byte, so decoded exceeds the
    // size.
    longer_than_recorded.uncompressed_size -= 1;
    EmbeddedAsset shorter_than_recorded = *index;
    // One byte more recorded: decoding ends one short of it.
    shorter_than_recorded.uncompressed_size += 1;

    for (const auto* asset : {&garbage, &truncated, &longer_than_recorded, &shorter_than_recorded}) {
        const auto bytes = decompress_asset(*asset);
        ASSERT_FALSE(bytes.ok());
        EXPECT_EQ(bytes.error(), "Embedded page file /index.html is damaged");
    }
}

}  // namespace
}  // namespace bcx
