// The ext pass on images made through kernel mounts and debugfs (tests/fixtures/ext/
// make_ext_images.sh): every manifest entry is listed once with its id, name, path, size, quality
// and kind, the runs of each file hash to the manifest's SHA-256 (and are the blocks the file had,
// where the manifest knows them), nothing else is listed, every id is one row's, and the block map
// agrees with debugfs outside groups whose bitmap was never initialised.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>
#include <nlohmann/json.hpp>

#include "ext/block_bitmap.h"
#include "ext/ext_scan.h"
#include "records/row_marks.h"
#include "tests/support/fixture.h"

namespace bcx {
namespace {

std::string sha256_hex(const std::vector<uint8_t>& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

// The row's bytes as recovery gives them: a sparse run is zeros.
std::vector<uint8_t> read_runs(const ScanSource& source, const RecoverableFile& row) {
    std::vector<uint8_t> data;
    for (const DataRun& run : row.data_runs) {
        std::vector<uint8_t> part(static_cast<size_t>(run.byte_len));
        if (run.byte_offset && !read_at(source, *run.byte_offset, part).ok()) return {};
        data.insert(data.end(), part.begin(), part.end());
    }
    return data;
}

class ExtFixture : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const std::string name = GetParam();
        VolumeInfo v;
        v.id = name + ".img";
        v.fs_type = "ext4";
        source = make_scan_source(v, std::make_shared<MemoryDevice>(testing::load_fixture("ext/" + name + ".img.gz")));
        manifest = nlohmann::json::parse(testing::load_fixture_text("ext/" + name + ".json"));
    }

    ScanSource source;
    nlohmann::json manifest;
};

TEST_P(ExtFixture, ListsEveryManifestEntryOnceAndNothingElse) {
    auto out = ext_scan_volume(source, std::nullopt);
    ASSERT_TRUE(out.ok()) << core_error_display(out.error());
    EXPECT_TRUE(out->warnings.empty());
    size_t listed = 0;
    for (const auto& entry : manifest["entries"]) listed += entry["kind"] != "live";
    EXPECT_EQ(out->rows.size(), listed);

    for (const auto& entry : manifest["entries"]) {
        const std::string path = entry["path"];
        SCOPED_TRACE(path);
        const std::string kind = entry["kind"];
        if (kind == "live") continue;  // see RowsHoldOnlyTheirOwnFilesBytes
        const uint64_t inode = entry["inode"];
        const uint64_t size = entry["size"];
        int found = 0;
        const RecoverableFile* row = nullptr;
        for (const auto& r : out->rows)
            if (r.path == path) row = &r, ++found;
        ASSERT_EQ(found, 1);
        EXPECT_EQ(row->name, entry["name"].get<std::string>());
        EXPECT_EQ(row->state, FileState::Deleted);
        EXPECT_EQ(row->source, DiscoverySource::ExtDirectory);
        EXPECT_EQ(row->record_number, inode);
        // A file whose folder's name is in no block left is listed under its bare name, marked.
        const bool fragment = entry.value("fragment", false);
        EXPECT_EQ(has_incomplete_path_note(*row), fragment);
        if (kind == "directory") {
            // Several lives of one folder inode each take a number after the first.
            const std::string id = "ext-dir-" + std::to_string(inode);
            EXPECT_TRUE(row->id == id || row->id.starts_with(id + "-")) << row->id;
            EXPECT_EQ(row->quality, RecoveryQuality::Unsupported);
            continue;
        }
        EXPECT_EQ(row->size, size);
        if (kind == "unsupported") {
            EXPECT_EQ(row->id, "ext-unsupported-" + std::to_string(inode));
            EXPECT_EQ(row->quality, RecoveryQuality::Unsupported);
            EXPECT_TRUE(row->data_runs.empty());
            continue;
        }
        const std::string plain_id =
            (kind == "journal" ? "ext-journal-" : "ext-") + std::to_string(inode) + "-" + std::to_string(size);
        EXPECT_EQ(row->id, entry.value("id", plain_id));
        EXPECT_EQ(row->quality, RecoveryQuality::Partial);
        EXPECT_EQ(row->notes.size(), fragment ? 2u : 1u);
        if (entry.contains("runs")) {
            std::vector<std::pair<uint64_t, uint64_t>> runs;
            for (const DataRun& run : row->data_runs)
                if (run.lcn) runs.emplace_back(*run.lcn, run.clusters);
            EXPECT_EQ(runs, (entry["runs"].get<std::vector<std::pair<uint64_t, uint64_t>>>()));
        }
        if (entry["intact"].get<bool>()) EXPECT_EQ(sha256_hex(read_runs(source, *row)), entry["sha256"].get<std::string>());
    }
}

TEST_P(ExtFixture, EveryIdNamesOneRowAndScansAgree) {
    auto first = ext_scan_volume(source, std::nullopt);
    auto second = ext_scan_volume(source, std::nullopt);
    ASSERT_TRUE(first.ok() && second.ok());
    std::set<std::string> ids;
    for (const auto& r : first->rows) EXPECT_TRUE(ids.insert(r.id).second) << r.id << " " << r.path;
    ASSERT_EQ(first->rows.size(), second->rows.size());
    for (size_t i = 0; i < first->rows.size(); ++i) EXPECT_EQ(first->rows[i].id, second->rows[i].id);
}

TEST_P(ExtFixture, BlockMapAgreesWithDebugfs) {
    auto bitmap = ext_read_block_bitmaps(source, false, 0);
    ASSERT_TRUE(bitmap.ok());
    ASSERT_TRUE(bitmap->has_value());
    const AllocationBitmap& map = **bitmap;
    const auto& b = manifest["bitmap"];
    const uint64_t first = b["first_block"], count = b["blocks"];
    std::vector<bool> uninit(static_cast<size_t>(count), false);
    for (const auto& g : b["uninit_blocks"])
        for (uint64_t k = g[0]; k <= g[1].get<uint64_t>() && k < count; ++k) uninit[k] = true;
    std::vector<bool> free(static_cast<size_t>(count), false);
    for (const auto& r : b["free"])
        for (uint64_t k = r[0]; k <= r[1].get<uint64_t>() && k < count; ++k) free[k] = true;
    uint64_t compared = 0, mismatches = 0;
    for (uint64_t k = first; k < count; ++k) {
        if (uninit[k]) continue;
        ++compared;
        if (map.is_allocated(k) == free[k]) ++mismatches;
    }
    EXPECT_GT(compared, 0u);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_TRUE(map.is_allocated(0));
    // The blocks of every deleted file still whole are free, so carving may take them; a later file
    // may have taken some of another's.
    std::set<std::string> taken;
    for (const auto& entry : manifest["entries"])
        if (!entry["intact"].get<bool>()) taken.insert(entry["path"].get<std::string>());
    auto out = ext_scan_volume(source, std::nullopt);
    ASSERT_TRUE(out.ok());
    for (const auto& r : out->rows) {
        SCOPED_TRACE(r.path);
        if (taken.count(r.path)) continue;
        for (const DataRun& run : r.data_runs)
            for (uint64_t k = 0; run.lcn && k < run.clusters; ++k) EXPECT_FALSE(map.is_allocated(*run.lcn + k));
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ExtFixture,
                         ::testing::Values("ext2_1k", "ext3_4k", "ext4_4k", "ext4_1k", "ext4_1k_nocsum", "ext4_nocopy",
                                           "ext3_kernel", "ext4_kernel", "ext4_wrapped", "ext3_tree", "ext4_tree",
                                           "ext4_tree_reused", "ext4_reused", "ext3_reused", "ext4_reused_wrapped",
                                           "ext4_names_reused", "ext3_names_taken", "ext4_htree", "ext4_meta_bg",
                                           "ext4_mixed_names", "ext4_owner_fresh", "ext4_owner_blocks",
                                           "ext4_sparse", "ext3_sparse", "ext4_taken_by_folder", "ext4_lives_again",
                                           "ext4_lives_again_4k", "ext4_lives_file", "ext4_lives_file_4k",
                                           "ext4_lives_file_kept", "ext4_lives_window", "ext4_lives_turns",
                                           "ext4_lives_entry", "ext4_lives_moved", "ext4_lives_slack",
                                           "ext4_lives_twice", "ext4_lives_renamed"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

ScanSource source_of(const std::string& name, std::vector<uint8_t> bytes) {
    VolumeInfo v;
    v.id = name + ".img";
    v.fs_type = "ext4";
    return make_scan_source(v, std::make_shared<MemoryDevice>(std::move(bytes)));
}

ScanSource fixture_source(const std::string& name) {
    return source_of(name, testing::load_fixture("ext/" + name + ".img.gz"));
}

// Names that held one inode in turn, in three folders and in one with a live file holding the
// inode now: every file ever made there is in the manifest's "created" list. A row's blocks hold
// its own file's bytes or were taken since, never another made file's, and never a live file's
// blocks; the live file itself is no row.
TEST(ExtReusedNames, RowsHoldOnlyTheirOwnFilesBytes) {
    for (const char* name : {"ext4_names_reused", "ext3_names_taken"}) {
        SCOPED_TRACE(name);
        const ScanSource source = fixture_source(name);
        const auto manifest = nlohmann::json::parse(testing::load_fixture_text(std::string("ext/") + name + ".json"));
        ASSERT_TRUE(manifest.contains("created"));
        auto out = ext_scan_volume(source, std::nullopt);
        ASSERT_TRUE(out.ok()) << core_error_display(out.error());
        for (const auto& r : out->rows) {
            SCOPED_TRACE(r.path);
            const std::string bytes = sha256_hex(read_runs(source, r));
            for (const auto& made : manifest["created"])
                if (made["sha256"] == bytes)
                    EXPECT_TRUE(made["path"] == r.path && made["size"] == r.size) << "holds " << made["path"];
            for (const auto& entry : manifest["entries"]) {
                if (entry["kind"] != "live") continue;
                EXPECT_NE(r.path, entry["path"].get<std::string>());
                for (const DataRun& run : r.data_runs)
                    for (const auto& live : entry["runs"]) {
                        if (!run.lcn) continue;
                        const uint64_t first = live[0], count = live[1];
                        EXPECT_FALSE(*run.lcn < first + count && first < *run.lcn + run.clusters)
                            << "shares blocks with " << entry["path"];
                    }
            }
        }
    }
}

// One file given thousands of names in one folder, all removed in synced steps: each name is listed
// in the folder's copies of several transactions, all of one file's time. Every name is one row with
// an id of its own, holding that file's bytes.
TEST(ExtManyLinks, EveryNameIsOneRowOfTheOneFile) {
    const ScanSource source = fixture_source("ext4_many_links");
    const auto links = nlohmann::json::parse(testing::load_fixture_text("ext/ext4_many_links.json"))["links"];
    auto out = ext_scan_volume(source, std::nullopt);
    ASSERT_TRUE(out.ok()) << core_error_display(out.error());
    EXPECT_TRUE(out->warnings.empty());
    const uint64_t inode = links["inode"], size = links["size"];
    const std::string id = "ext-journal-" + std::to_string(inode) + "-" + std::to_string(size);
    std::set<std::string> want;
    for (int i = 0; i < links["count"].get<int>(); ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "n%05d", i);
        want.insert(links["folder"].get<std::string>() + "\\" + name);
    }
    std::set<std::string> paths, ids;
    for (const auto& r : out->rows) {
        SCOPED_TRACE(r.path);
        paths.insert(r.path);
        EXPECT_TRUE(ids.insert(r.id).second);
        EXPECT_TRUE(r.id == id || r.id.starts_with(id + "-")) << r.id;
        EXPECT_EQ(r.record_number, inode);
        EXPECT_EQ(r.size, size);
        EXPECT_EQ(r.quality, RecoveryQuality::Partial);
        EXPECT_EQ(sha256_hex(read_runs(source, r)), links["sha256"].get<std::string>());
    }
    EXPECT_EQ(out->rows.size(), want.size());
    EXPECT_EQ(paths, want);
}

// Removed before any sync: the journal may never have held the tree's entries. Whatever is
// listed lies on a path the tree had, once.
TEST(ExtRemovedTree, RemovedBeforeAnySyncListsOnlyPathsTheTreeHad) {
    const ScanSource source = fixture_source("ext4_tree_unsynced");
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("ext/ext4_tree_unsynced.json"));
    std::set<std::string> known;
    for (const auto& entry : manifest["entries"]) {
        std::string path = entry["path"];
        for (size_t cut = path.rfind('\\'); cut != std::string::npos && cut > 0; cut = path.rfind('\\', cut - 1))
            known.insert(path.substr(0, cut));
        known.insert(std::move(path));
    }
    auto out = ext_scan_volume(source, std::nullopt);
    ASSERT_TRUE(out.ok()) << core_error_display(out.error());
    std::set<std::string> listed;
    for (const auto& r : out->rows) {
        EXPECT_TRUE(known.count(r.path)) << r.path;
        EXPECT_TRUE(listed.insert(r.path).second) << r.path;
    }
}

// Projects was removed and its inode given to Other\NewFolder, one of whose files was removed
// in turn: that file keeps its own folder's path, and nothing of the new folder is listed below the
// old name, which lists the tree's own files.
TEST(ExtRemovedTree, AFolderInodeTakenByANewFolderKeepsEachFoldersFilesApart) {
    auto out = ext_scan_volume(fixture_source("ext4_tree_reused"), std::nullopt);
    ASSERT_TRUE(out.ok()) << core_error_display(out.error());
    std::set<std::string> paths;
    for (const auto& r : out->rows) paths.insert(r.path);
    EXPECT_TRUE(paths.count("\\Other\\NewFolder\\draft.txt"));
    EXPECT_TRUE(paths.count("\\Projects\\notes.txt"));
    EXPECT_FALSE(paths.count("\\Projects\\draft.txt"));
    EXPECT_FALSE(paths.count("\\Projects\\kept.txt"));
}

// Folders moved with mv and then emptied (box, still there) or removed with rm -r (crate): each
// removed file is listed once, under its folder's new path, with its own bytes; nothing but the
// folders' old names is listed under the old parent.
TEST(ExtJournalOwner, AMovedFolderListsItsRemovedFilesUnderItsNewPath) {
    const ScanSource source = fixture_source("ext4_owner_moved");
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("ext/ext4_owner_moved.json"));
    auto out = ext_scan_volume(source, std::nullopt);
    ASSERT_TRUE(out.ok()) << core_error_display(out.error());
    for (const auto& entry : manifest["entries"]) {
        SCOPED_TRACE(entry["path"].get<std::string>());
        int found = 0;
        for (const auto& r : out->rows) {
            if (r.path != entry["path"]) continue;
            ++found;
            if (entry["kind"] == "journal") EXPECT_EQ(sha256_hex(read_runs(source, r)), entry["sha256"]);
        }
        EXPECT_EQ(found, 1);
    }
    for (const auto& r : out->rows)
        if (r.path.starts_with("\\first\\")) EXPECT_EQ(r.quality, RecoveryQuality::Unsupported) << r.path;
}

// s_first_data_block forged on a copy of each volume: past the medium, or 1 where the block size
// puts group 0 at block 0. The groups are still found where the block size puts them: the rows are
// those of the volume as made, each removed file with its own bytes, the block map is the same,
// and the field is warned of once.
TEST(ExtForgedFirstDataBlock, KeepsEveryRowAndWarnsOnce) {
    struct Case {
        const char* image;
        uint32_t forged;
        uint32_t sound;
    };
    const Case cases[] = {
        {"ext4_meta_bg", 0x7FFFFFFF, 1},
        {"ext4_meta_bg", 0, 1},
        {"ext4_1k", 0x7FFFFFFF, 1},
        {"ext4_4k", 1, 0},
        {"ext4_bigalloc_1k", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " forged to " + std::to_string(c.forged));
        const auto manifest = nlohmann::json::parse(testing::load_fixture_text(std::string("ext/") + c.image + ".json"));
        const ScanSource made = fixture_source(c.image);
        std::vector<uint8_t> bytes = testing::load_fixture(std::string("ext/") + c.image + ".img.gz");
        for (int i = 0; i < 4; ++i) bytes.at(1024 + 0x14 + i) = static_cast<uint8_t>(c.forged >> (8 * i));
        const ScanSource forged = source_of(c.image, std::move(bytes));
        auto want = ext_scan_volume(made, std::nullopt);
        auto out = ext_scan_volume(forged, std::nullopt);
        ASSERT_TRUE(want.ok());
        ASSERT_TRUE(out.ok()) << core_error_display(out.error());
        const std::string warning = "ext superblock gives " + std::to_string(c.forged) +
                                    " as its first data block where its block size allows only " +
                                    std::to_string(c.sound) + "; the groups were placed from block " +
                                    std::to_string(c.sound);
        EXPECT_EQ(out->warnings, std::vector<std::string>{warning});
        ASSERT_EQ(out->rows.size(), want->rows.size());
        for (size_t i = 0; i < out->rows.size(); ++i) {
            SCOPED_TRACE(out->rows[i].path);
            EXPECT_EQ(out->rows[i].id, want->rows[i].id);
            EXPECT_TRUE(out->rows[i] == want->rows[i]);
        }
        for (const auto& entry : manifest["entries"]) {
            if (entry["kind"] == "live") continue;
            const std::string path = entry["path"];
            SCOPED_TRACE(path);
            const auto row = std::find_if(out->rows.begin(), out->rows.end(),
                                          [&](const RecoverableFile& r) { return r.path == path; });
            ASSERT_NE(row, out->rows.end());
            if (entry["kind"] != "directory" && entry["intact"].get<bool>())
                EXPECT_EQ(sha256_hex(read_runs(forged, *row)), entry["sha256"].get<std::string>());
        }

        auto made_map = ext_read_block_bitmaps(made, false, 0);
        auto read_map = ext_read_block_bitmaps(forged, false, 0);
        ASSERT_TRUE(made_map.ok() && read_map.ok());
        ASSERT_TRUE(made_map->has_value() && read_map->has_value());
        EXPECT_EQ((*read_map)->bits, (*made_map)->bits);
        EXPECT_EQ((*read_map)->base_offset, (*made_map)->base_offset);
    }
}

}  // namespace
}  // namespace bcx
