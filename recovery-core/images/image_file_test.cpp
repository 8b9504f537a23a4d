/*
 * Checks the opening of disk images against committed fixtures and against images built in
 * temporary folders. Fixtures are inflated once into a folder kept for the whole run. manifest.txt
 * gives each one's file size, content size and content hash, and raw.img is the byte reference
 * every format must read back. Each test that registers a reader releases it before the test ends,
 * so the registry checks of later tests start clean.
 */
#include "images/image_file.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "images/image_test_support.h"
#include "images/test_images.h"
#include "images/vhd_reader.h"
#include "tests/support/fixture.h"
#include "tests/support/temp_folder.h"

namespace bcx {
namespace {

using testing::error_text;
using testing::expect_reads_match;

constexpr uint64_t kMiB = 1024 * 1024;

// Hashes size_bytes() bytes in 1 MiB reads with the last one shortened, so 12.5 MiB make 12 full
// reads and one half read. A failed read returns a message instead of the digest, so the manifest
// comparison fails and shows the offset; a device without a size hashes as empty.
std::string sha256_of_device(const ByteDevice& dev) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<uint8_t> buf(kMiB);
    const uint64_t size = dev.size_bytes().value_or(0);
    for (uint64_t off = 0; off < size; off += buf.size()) {
        std::span<uint8_t> chunk(buf.data(), std::min<uint64_t>(buf.size(), size - off));
        if (!dev.read_exact(off, chunk).ok()) {
            EVP_MD_CTX_free(ctx);
            return "read failed at " + std::to_string(off);
        }
        EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

// manifest.txt: "<file> key=value ..." per image.
std::map<std::string, std::string> manifest_entry(const std::string& file) {
    std::istringstream in(bcx::testing::load_fixture_text("images/manifest.txt"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (name != file) continue;
        std::map<std::string, std::string> out;
        for (std::string kv; words >> kv;) out[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
        return out;
    }
    return {};
}

struct TempDir {
    bcx::testing::TempFolder folder{"bcx-images"};
    std::string path = folder.str();
    // Creates missing folders on the way, so "base/parent.vhd" lands in its own subfolder, and
    // returns the full path.
    std::string write(const std::string& rel, const std::vector<uint8_t>& bytes) const {
        const auto p = std::filesystem::path(path) / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }
};

// A committed image inflated under its own name into a folder that lives as long as the test
// binary: images/<name>.gz -> <folder>/<name>.
std::string fixture_file(const std::string& name) {
    // Static, so the folder outlives every test; a file already there is reused, and each fixture
    // is inflated at most once.
    static const TempDir dir;
    const std::string path = dir.path + "/" + name;
    if (!std::filesystem::exists(path)) dir.write(name, bcx::testing::load_fixture("images/" + name + ".gz"));
    return path;
}

const std::vector<uint8_t>& raw_disk() {
    static const auto bytes = bcx::testing::load_fixture("images/raw.img.gz");
    return bytes;
}


TEST(ImageFile, FixturesOpenAsDiskImagesWithTheRawContent) {
    struct Case {
        const char* file;
        const char* format;
        ImageAttachment attachment;
    };
    const Case cases[] = {
        {"raw.img", "Disk image", ImageAttachment::File},
        {"fixed.vhd", "Fixed-size VHD", ImageAttachment::File},
        {"dynamic.vhd", "Dynamic VHD", ImageAttachment::AttachedByUs},
        {"disk.vhdx", "VHDX", ImageAttachment::AttachedByUs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto manifest = manifest_entry(c.file);
        ASSERT_FALSE(manifest.empty());
        const std::string path = fixture_file(c.file);
        // The inflated file must match its manifest size before anything is opened, so a bad
        // fixture fails here and not in a later comparison.
        ASSERT_EQ(std::to_string(std::filesystem::file_size(path)), manifest.at("file_size"));

        auto image = open_image_file(path);
        ASSERT_TRUE(image.ok()) << error_text(image.error());
        EXPECT_EQ(image->path, path);
        EXPECT_EQ(image->name, c.file);
        EXPECT_EQ(image->format, c.format);
        EXPECT_EQ(image->disk_id, path);
        EXPECT_EQ(image->size_bytes, std::stoull(manifest.at("content_size")));
        EXPECT_EQ(image->attachment, c.attachment);
        // Only the kinds read through a registered reader leave the path registered.
        EXPECT_EQ(is_attached_by_us(path), c.attachment == ImageAttachment::AttachedByUs);

        auto device = open_image_device(path);
        ASSERT_TRUE(device.ok()) << error_text(device.error());
        EXPECT_EQ(sha256_of_device(**device), manifest.at("content_sha256"));
        expect_reads_match(**device, raw_disk(), 11);

        // release returns true only while a registration exists, so the second release is false
        // for every kind.
        EXPECT_EQ(release_disk_image(path), c.attachment == ImageAttachment::AttachedByUs);
        EXPECT_FALSE(release_disk_image(path));
        EXPECT_FALSE(is_attached_by_us(path));
    }
}

TEST(ImageFile, DynamicFixtureHasUnallocatedBlocksThatReadAsZeros) {
    const auto manifest = manifest_entry("dynamic.vhd");
    // A file smaller than its content shows that some blocks are not stored in it.
    ASSERT_LT(std::stoull(manifest.at("file_size")), std::stoull(manifest.at("content_size")));
    const std::string path = fixture_file("dynamic.vhd");
    auto device = open_image_device(path);
    ASSERT_TRUE(device.ok()) << error_text(device.error());
    // Prefilled with 0xAA, so a read that wrote nothing cannot pass as zeros.
    std::vector<uint8_t> zeros(3 * kMiB, 0xAA);  // 5-8 MiB is all zero in the raw disk
    ASSERT_TRUE((*device)->read_exact(5 * kMiB, zeros).ok());
    EXPECT_EQ(std::count(zeros.begin(), zeros.end(), 0), static_cast<long>(zeros.size()));
}

TEST(ImageFile, OpeningAgainReusesTheRegisteredReader) {
    const std::string path = fixture_file("disk.vhdx");
    ASSERT_TRUE(open_image_file(path).ok());
    const auto first = find_attached_image(path);
    ASSERT_NE(first, nullptr);
    auto again = open_image_file(path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->attachment, ImageAttachment::AttachedByUs);
    // The very same reader is still registered, checked by pointer equality and not by content.
    EXPECT_EQ(find_attached_image(path), first);
    EXPECT_EQ(find_attached_disk_path(path), path);
    auto device = open_image_device(path);
    ASSERT_TRUE(device.ok());
    // open_image_device hands out the registered reader itself while one exists.
    EXPECT_EQ(device->get(), first.get());
    EXPECT_TRUE(release_disk_image(path));
    // Released: a device asked for now is a fresh reader, and nothing is registered by asking.
    auto fresh = open_image_device(path);
    ASSERT_TRUE(fresh.ok());
    EXPECT_NE(fresh->get(), first.get());
    EXPECT_FALSE(is_attached_by_us(path));
    EXPECT_EQ(find_attached_disk_path(path), std::nullopt);
}

TEST(ImageFile, FixedVhdContentStopsBeforeTheFooter) {
    const std::string path = fixture_file("fixed.vhd");
    auto device = open_image_device(path);
    ASSERT_TRUE(device.ok());
    const uint64_t size = 12 * kMiB;
    EXPECT_EQ((*device)->size_bytes(), size);
    std::vector<uint8_t> two(2);
    // A read that starts one byte before the end runs past it and fails whole as a short read; a
    // read starting at the end, where the file holds the footer, fails too.
    auto past = (*device)->read_exact(size - 1, two);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error(), short_read_error());
    std::vector<uint8_t> footer(8);
    EXPECT_FALSE((*device)->read_exact(size, footer).ok());
}

TEST(ImageFile, SeveralThreadsReadOneRegisteredReader) {
    const std::string path = fixture_file("disk.vhdx");
    ASSERT_TRUE(open_image_file(path).ok());
    auto device = find_attached_image(path);
    ASSERT_NE(device, nullptr);
    const auto& raw = raw_disk();
    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            // Seeded with the thread's index, so offsets repeat from run to run but differ between
            // threads.
            std::mt19937_64 rng(static_cast<uint64_t>(t));
            std::vector<uint8_t> buf;
            for (int i = 0; i < 100; ++i) {
                const uint64_t off = rng() % raw.size();
                // Lengths run from 1 byte to 3 MiB and are cut at the disk's end: at raw.size() -
                // 10, at most 10 bytes are read.
                buf.resize(std::min<uint64_t>(rng() % (3 * kMiB) + 1, raw.size() - off));
                // A failed read and wrong bytes both count as mismatches, and the atomic lets all
                // four threads add without a lock.
                if (!device->read_exact(off, buf).ok() ||
                    !std::equal(buf.begin(), buf.end(), raw.begin() + static_cast<std::ptrdiff_t>(off)))
                    ++mismatches;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_TRUE(release_disk_image(path));
}

TEST(ImageFile, DifferencingVhdFindsItsParentOnDisk) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    testing::VhdBuild parent;
    parent.content = testing::tagged_content(256 * 1024, "parent");
    parent.unique_id.fill(0x51);
    testing::VhdBuild child;
    child.content = testing::tagged_content(256 * 1024, "child");
    child.differencing = true;
    // The child stores only its odd 512-byte sectors; the even ones must come from the parent.
    child.present = [](uint64_t s) { return s % 2 == 1; };
    // Matches the parent's own unique id, so a parent found through a locator is accepted.
    child.parent_unique_id.fill(0x51);
    child.parent_name = "parent.vhd";
    // The relative locator, read from the child's folder diffs, leads to base/parent.vhd, where
    // the parent is written below.
    child.locators = {{"W2ku", "C:\\vms\\base\\parent.vhd"}, {"W2ru", "..\\base\\parent.vhd"}};
    auto expected = parent.content;
    // The expected content is the parent's bytes with every odd sector taken from the child;
    // sector 1 is bytes 512 to 1023.
    for (uint64_t s = 1; s < expected.size() / 512; s += 2)
        std::copy_n(child.content.begin() + s * 512, 512, expected.begin() + s * 512);

    const std::string parent_path = dir.write("base/parent.vhd", testing::build_vhd(parent));
    const std::string child_path = dir.write("diffs/child.vhd", testing::build_vhd(child));
    auto image = open_image_file(child_path);
    ASSERT_TRUE(image.ok()) << error_text(image.error());
    EXPECT_EQ(image->format, "Differencing VHD");
    EXPECT_EQ(image->name, "child.vhd");
    EXPECT_EQ(image->attachment, ImageAttachment::AttachedByUs);
    EXPECT_EQ(image->size_bytes, 256u * 1024);
    expect_reads_match(*find_attached_image(child_path), expected);
    // Writers learn of both files the attached image reads, so none of them replaces the parent.
    const auto attached = attached_image_files();
    const auto entry = std::find_if(attached.begin(), attached.end(), [&](const auto& a) { return a.path == child_path; });
    ASSERT_NE(entry, attached.end());
    // The registry lists the child's identity first and its parent's after it.
    EXPECT_EQ(entry->files, (std::vector{*image_file_identity(child_path), *image_file_identity(parent_path)}));
    EXPECT_TRUE(release_disk_image(child_path));

    // The same child copied where its parent cannot be found.
    TempDir other;
    // Uses the same child bytes, but the other folder has no base/parent.vhd, so the open fails
    // and nothing stays registered.
    const std::string lonely = other.write("diffs/child.vhd", testing::build_vhd(child));
    auto missing = open_image_file(lonely);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(error_text(missing.error()),
              "The differencing image \"" + lonely + "\" needs its parent disk file parent.vhd, which was not found");
    EXPECT_FALSE(is_attached_by_us(lonely));
}

// The parents an image names are found as an open finds them, without attaching anything: also a
// parent candidate passed over for its identity, which was read all the same.
TEST(ImageFile, ParentFilesAreNamedByTheImageWithoutAttachingIt) {
    TempDir dir;
    testing::VhdBuild parent;
    parent.content = testing::tagged_content(64 * 1024, "parent");
    parent.unique_id.fill(0x61);
    // A copy of the parent under another unique id, so the child's parent id does not match it.
    testing::VhdBuild stranger = parent;
    stranger.unique_id.fill(0x62);
    testing::VhdBuild child;
    child.content = testing::tagged_content(64 * 1024, "child");
    child.differencing = true;
    child.parent_unique_id.fill(0x61);
    child.parent_name = "parent.vhd";
    child.locators = {{"W2ru", "..\\base\\parent.vhd"}};
    const std::string found = dir.write("found/base/parent.vhd", testing::build_vhd(parent));
    const std::string found_child = dir.write("found/diffs/child.vhd", testing::build_vhd(child));
    const std::string other = dir.write("other/base/parent.vhd", testing::build_vhd(stranger));
    const std::string other_child = dir.write("other/diffs/child.vhd", testing::build_vhd(child));
    const std::string lonely_child = dir.write("lonely/diffs/child.vhd", testing::build_vhd(child));
    struct Case {
        std::string path;
        std::vector<std::string> parents;
    };
    // The child under other still names the stranger it read and rejected. The lonely child, the
    // images without parents, a folder and a missing path name none.
    const Case cases[] = {
        {found_child, {found}},
        {other_child, {other}},
        {lonely_child, {}},
        {fixture_file("dynamic.vhd"), {}},
        {fixture_file("disk.vhdx"), {}},
        {dir.path, {}},
        {dir.path + "/none.vhd", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto parents = image_parent_files(c.path);
        ASSERT_EQ(parents.size(), c.parents.size());
        for (size_t i = 0; i < parents.size(); ++i)
            EXPECT_EQ(std::filesystem::canonical(parents[i]), std::filesystem::canonical(c.parents[i]));
        EXPECT_FALSE(is_attached_by_us(c.path));
    }
}

TEST(ImageFile, FilesThatCannotBeOpened) {
    TempDir dir;
    struct Case {
        std::string path, expected;
    };
    // These messages come from the file system, because the sniff fails before any format is
    // known.
    const Case cases[] = {
        {dir.path + "/none.vhd", "I/O error: No such file or directory (os error 2)"},
        {dir.path, "I/O error: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto image = open_image_file(c.path);
        ASSERT_FALSE(image.ok());
        EXPECT_EQ(error_text(image.error()), c.expected);
    }
}

TEST(ImageFile, DiskWithoutBytesIsReleasedAndRefused) {
    TempDir dir;
    testing::VhdBuild vhd;
    vhd.content = testing::tagged_content(256 * 1024, "v");
    auto empty_vhd = testing::build_vhd(vhd);
    testing::put_be64(empty_vhd, 48, 0);                           // current size, footer copy
    testing::put_be64(empty_vhd, empty_vhd.size() - 512 + 48, 0);  // current size, footer
    // Only the size is zero, and the footer and its copy keep valid checksums, so the open gets as
    // far as the attach.
    testing::refresh_vhd_checksums(empty_vhd);
    testing::VhdxBuild vhdx;
    vhdx.content = testing::tagged_content(kMiB, "x");
    auto empty_vhdx = testing::build_vhdx(vhdx);
    testing::put_le64(empty_vhdx, testing::kTestVhdxFileParametersOffset + 8, 0);  // virtual disk size
    struct Case {
        const char* file;
        std::vector<uint8_t> bytes;
        const char* format;
    };
    // Each case fails with the attach message and leaves the path unregistered, which shows that
    // the reader this open registered was released again.
    const Case cases[] = {{"empty.vhd", empty_vhd, "Dynamic VHD"}, {"empty.vhdx", empty_vhdx, "VHDX"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.write(c.file, c.bytes);
        auto image = open_image_file(path);
        ASSERT_FALSE(image.ok());
        EXPECT_EQ(error_text(image.error()), std::string("The ") + c.format + " image \"" + c.file +
                                                 "\" was attached as " + path + ", but that disk can't be read.");
        EXPECT_FALSE(is_attached_by_us(path));
    }
}

TEST(ImageFile, DamagedVhdxIsNotRegistered) {
    TempDir dir;
    testing::VhdxBuild build;
    build.content = testing::tagged_content(kMiB, "x");
    auto bytes = testing::build_vhdx(build);
    // Flips one bit at byte 100 of both headers, so neither header is valid and the open fails
    // before any registration.
    for (size_t h : testing::kTestVhdxHeaderOffsets) bytes[h + 100] ^= 1;
    const std::string path = dir.write("bad.vhdx", bytes);
    auto image = open_image_file(path);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(error_text(image.error()), "The VHDX image \"" + path + "\" is damaged: neither of its two headers is valid");
    EXPECT_FALSE(is_attached_by_us(path));
}

}  // namespace
}  // namespace bcx
