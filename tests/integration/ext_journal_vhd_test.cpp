// The kernel-filled ext4 of ext_journal_cut_test.cpp as a dynamic VHD written by qemu-img, whole and
// with the table entries of the blocks holding the journal's first 2 MiB pointed past the file's end
// (tests/fixtures/ext/make_journal_vhd.sh). Whole, the scan lists the 12 removed files and gives them
// back exact; damaged, the image still opens and the scan still ends, and it says once that the
// journal could not be read, in the image's own words for why.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "ext/journal_copies.h"
#include "images/image_file.h"
#include "recover/recover_files.h"
#include "recover/test_support.h"
#include "scanner/scan_driver.h"
#include "tests/support/fixture.h"
#include "tests/support/scan_fixture.h"

namespace bcx {
namespace {

const nlohmann::json& manifest() {
    static const nlohmann::json m = nlohmann::json::parse(testing::load_fixture_text("ext/ext4_journal_vhd.json"));
    return m;
}

const nlohmann::json& files() {
    static const nlohmann::json m =
        nlohmann::json::parse(testing::load_fixture_text("ext/" + manifest()["source_manifest"].get<std::string>()));
    return m;
}

// Opened as the user opens an image: its reader attached under its path until the test ends.
class AttachedImage {
public:
    explicit AttachedImage(const std::string& gz_name) : m_path(testing::fixture_to_temp_file("ext/" + gz_name)) {
        auto image = open_image_file(m_path);
        EXPECT_TRUE(image.ok()) << core_error_display(image.error());
        if (image.ok()) m_disk_bytes = image->size_bytes.value_or(0);
    }
    ~AttachedImage() { release_disk_image(m_path); }
    AttachedImage(const AttachedImage&) = delete;
    AttachedImage& operator=(const AttachedImage&) = delete;

    ScanReport scan(bool full) const { return testing::scan_volume_at(m_path, "ext4", 0, m_disk_bytes, full); }
    const std::string& path() const { return m_path; }
    uint64_t disk_bytes() const { return m_disk_bytes; }

private:
    std::string m_path;
    uint64_t m_disk_bytes = 0;
};

const RecoverableFile* row_at(const ScanReport& report, const std::string& path) {
    for (const RecoverableFile& r : report.results)
        if (r.path == path && r.source == DiscoverySource::ExtDirectory) return &r;
    return nullptr;
}

std::vector<std::string> journal_warnings(const ScanReport& report) {
    std::vector<std::string> out;
    for (const std::string& w : report.warnings)
        if (w.find("ext journal") != std::string::npos) out.push_back(w);
    return out;
}

// The reader's words for the first damaged block, where the journal's superblock lies.
std::string damaged_journal_warning(const std::string& image_path) {
    const nlohmann::json& first = manifest()["damaged"][0];
    const uint64_t journal_byte = manifest()["journal_first_block"].get<uint64_t>() *
                                  manifest()["block_size"].get<uint64_t>();
    EXPECT_EQ(journal_byte / manifest()["vhd_block_bytes"].get<uint64_t>(), first["vhd_block"].get<uint64_t>());
    const std::string reason = "The VHD image \"" + image_path + "\" is damaged: block " +
                               std::to_string(first["vhd_block"].get<uint64_t>()) + " (byte offset " +
                               std::to_string(first["now_byte_offset"].get<uint64_t>()) + ") lies outside the file";
    return fmt::format(fmt::runtime(kExtJournalUnreadableWarning), reason);
}

TEST(ExtJournalVhd, WholeTheScanListsEveryRemovedFileAndGivesThemBackExact) {
    AttachedImage image(manifest()["image"]);
    EXPECT_EQ(image.disk_bytes(), manifest()["disk_bytes"].get<uint64_t>());
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "quick");
        const ScanReport report = image.scan(full);
        EXPECT_TRUE(report.completed_ms.has_value());
        EXPECT_EQ(journal_warnings(report), std::vector<std::string>{});
        std::vector<std::string> ids;
        for (const auto& removed : files()["removed"]) {
            const std::string path = removed["path"];
            SCOPED_TRACE(path);
            const RecoverableFile* row = row_at(report, path);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->id, "ext-journal-" + std::to_string(removed["inode"].get<uint64_t>()) + "-" +
                                   std::to_string(removed["size"].get<uint64_t>()));
            ids.push_back(row->id);
        }
        if (full) continue;

        testing::TempDir out;
        auto batch = recover_files(report, ids, out / "out");
        ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
        EXPECT_TRUE(batch->failed.empty());
        ASSERT_EQ(batch->recovered.size(), files()["removed"].size());
        for (const auto& removed : files()["removed"]) {
            const std::string path = removed["path"];
            SCOPED_TRACE(path);
            const auto got = std::find_if(batch->recovered.begin(), batch->recovered.end(),
                                          [&](const RecoveredFile& f) { return f.source_path == path; });
            ASSERT_NE(got, batch->recovered.end());
            const auto bytes = testing::read_file(got->output_path);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(testing::sha256_hex(*bytes), removed["sha256"].get<std::string>());
        }
    }
}

TEST(ExtJournalVhd, DamagedTheScanEndsAndSaysOnceThatTheJournalCouldNotBeRead) {
    AttachedImage image(manifest()["damaged_image"]);
    EXPECT_EQ(image.disk_bytes(), manifest()["disk_bytes"].get<uint64_t>());
    const std::string want = damaged_journal_warning(image.path());
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "quick");
        const ScanReport report = image.scan(full);
        EXPECT_TRUE(report.completed_ms.has_value());
        EXPECT_EQ(journal_warnings(report), std::vector<std::string>{want});
        // Their maps were only in the journal.
        for (const auto& removed : files()["removed"])
            EXPECT_EQ(row_at(report, removed["path"]), nullptr) << removed["path"];
    }
}

}  // namespace
}  // namespace bcx
