// The whole scan engine with its built-in passes over the NTFS images made by mkntfs and ntfs-3g:
// every deleted file of each manifest is listed once with its full path and size, files in use are
// not, and the bytes an Excellent result points at are the bytes that were written.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "disk/attached_images.h"
#include "ntfs/boot_sector.h"
#include "ntfs/mft_access.h"
#include "records/scan_warnings.h"
#include "scanner/scan_driver.h"
#include "tests/support/fixture.h"
#include "tests/support/scan_attached.h"

namespace bcx {
namespace {

// Scans each NTFS fixture image through the metadata passes and checks the report against that
// image's JSON manifest. It then scans chosen images again through a FaultyDevice to check the
// warnings a failed read leaves. scan_fixture_images runs once per suite and keeps each image's
// ScanSource next to its report, so content_of can read back the bytes a row's runs address.
// sha256_hex turns those bytes into the lowercase hex digest that the manifests store. Tests match
// rows to manifest entries by path, MFT record number or id prefix. bitmap_ranges finds where
// $Bitmap lies so that a test can fail exactly those bytes.
std::string sha256_hex(std::span<const uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    // Each digest byte becomes two hex digits, high nibble first, so 0xa5 gives "a5" and a 32-byte
    // SHA-256 digest gives 64 characters.
    for (unsigned i = 0; i < length; ++i) out += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
    return out;
}

// What a result's runs address, holes as zeros, cut to its size; or its resident bytes.
std::vector<uint8_t> content_of(const ScanSource& source, const RecoverableFile& row) {
    // Resident bytes are returned as they are, without being cut to row.size.
    if (row.resident_data) return *row.resident_data;
    std::vector<uint8_t> out;
    for (const DataRun& run : row.data_runs) {
        // Once row.size bytes are gathered, any later runs are ignored.
        if (out.size() >= row.size) break;
        // The last run is cut to what is left of the size. For example, size 5000 over two
        // 4096-byte runs takes 4096 and then 904.
        const uint64_t take = std::min<uint64_t>(run.byte_len, row.size - out.size());
        const size_t at = out.size();
        // The new bytes start as zeros, so a run without a byte_offset (a hole) stays zero-filled.
        out.resize(at + take, 0);
        if (run.byte_offset) {
            // A failed read marks the test failed and leaves those bytes as zeros, so the digest
            // comparison fails as well.
            EXPECT_TRUE(read_at(source, *run.byte_offset, std::span<uint8_t>(out).subspan(at, take)).ok());
        }
    }
    // If the runs cover less than row.size, the result is shorter than the size and its digest
    // will not match.
    return out;
}

// Holds the ScanSource over the same device the scan read, so tests can read back the bytes a row
// points at.
struct ScannedImage {
    std::string name;
    nlohmann::json manifest;
    ScanSource source;
    ScanReport report;
};

std::vector<ScannedImage> scan_fixture_images() {
    std::vector<ScannedImage> out;
    std::error_code ec;
    // The error_code overload means a missing fixture directory yields no entries instead of
    // throwing; the empty list then makes SetUp skip every test.
    for (const auto& f : std::filesystem::directory_iterator(testing::fixture_path("ntfs"), ec)) {
        const std::string name = f.path().filename().string();
        // Only manifests drive the loop: an image without a manifest is never scanned.
        if (!name.ends_with(".manifest.json")) continue;
        auto manifest = nlohmann::json::parse(testing::load_fixture_text("ntfs/" + name));
        // The manifest's "image" field names the image, and ".gz" is appended to find the fixture
        // file.
        auto bytes = testing::load_fixture("ntfs/" + manifest.at("image").get<std::string>() + ".gz");
        VolumeInfo volume;
        volume.id = "fixture:" + name;
        volume.fs_type = "NTFS";
        volume.total_bytes = bytes.size();
        volume.is_read_only_scan_supported = true;
        auto device = std::make_shared<MemoryDevice>(std::move(bytes));
        ScanOptions options;
        // Only the metadata pass is requested; every other option keeps its default.
        options.metadata_scan = true;
        // The metadata rows as found: the snapshot cache would add its own notes and warnings.
        auto report = testing::scan_attached(volume, device, options);
        EXPECT_TRUE(report.ok()) << name << ": " << core_error_display(report.error());
        // A failed scan is reported and that image is dropped, so the remaining images are still
        // tested.
        if (!report.ok()) continue;
        // make_scan_source wraps the same shared device the scan used.
        out.push_back({name, std::move(manifest), make_scan_source(volume, device), std::move(report).value()});
    }
    return out;
}

class ScannedNtfsImages : public ::testing::Test {
protected:
    // All images are scanned once for the whole suite; the raw pointer is deleted in
    // TearDownTestSuite.
    static void SetUpTestSuite() { s_images = new std::vector<ScannedImage>(scan_fixture_images()); }
    static void TearDownTestSuite() {
        delete s_images;
        s_images = nullptr;
    }
    void SetUp() override {
        // With no manifests found, every test of the suite is skipped rather than passing
        // vacuously.
        if (s_images->empty()) GTEST_SKIP() << "no NTFS fixture manifests";
    }
    static std::vector<ScannedImage>* s_images;
};
std::vector<ScannedImage>* ScannedNtfsImages::s_images = nullptr;

// Returns pointers into report.results, valid only while the report lives. A single path may give
// several rows from different sources.
std::vector<const RecoverableFile*> rows_with_path(const ScanReport& report, const std::string& path) {
    std::vector<const RecoverableFile*> out;
    for (const auto& r : report.results)
        if (r.path == path) out.push_back(&r);
    return out;
}

// Rows rebuilt from the USN journal or from $LogFile.
bool from_a_journal(const RecoverableFile& r) {
    return r.source == DiscoverySource::NtfsUsn || r.source == DiscoverySource::NtfsLogFile;
}

// Directory index and record slack remnants, which may name a deleted file again.
bool from_a_remnant(const RecoverableFile& r) {
    return r.source == DiscoverySource::NtfsIndex || r.source == DiscoverySource::NtfsMftSlack;
}

// The rows of the current MFT: the journals and the remnants may name the same file again.
std::vector<const RecoverableFile*> current_rows_with_path(const ScanReport& report, const std::string& path) {
    std::vector<const RecoverableFile*> out = rows_with_path(report, path);
    // Only journal and remnant sources are removed, so rows from any other source, a Recycle Bin
    // row included, still count.
    std::erase_if(out, [](const RecoverableFile* r) { return from_a_journal(*r) || from_a_remnant(*r); });
    return out;
}

TEST_F(ScannedNtfsImages, EveryDeletedFileOnceWithItsPathAndSize) {
    for (const ScannedImage& image : *s_images) {
        SCOPED_TRACE(image.name);
        // A scan of an intact image must raise no warnings.
        EXPECT_TRUE(image.report.warnings.empty());
        std::set<std::string> ids;
        // Row ids must be unique across the whole report, whatever the source.
        for (const auto& r : image.report.results) EXPECT_TRUE(ids.insert(r.id).second) << r.id;
        for (const auto& f : image.manifest.at("files")) {
            // Files still in use are checked by FilesInUseAreNotListed.
            if (!f.at("deleted").get<bool>()) continue;
            const std::string kind = f.at("kind");
            std::string path = f.at("path");
            SCOPED_TRACE(path + " (" + kind + ")");
            // Records reused since the delete, and a file deleted from the Recycle Bin: only the journals
            // and the Recycle Bin row name them (see JournalRowsNameWhatTheCurrentMftLost).
            if (kind == "usn-reused" || kind == "usn-logfile" || kind == "usn-recycled") continue;
            // Records reused since: only a remnant names them. Files of a volume formatted again: only the
            // residual scan finds them.
            if (kind == "index-reused" || kind == "slack-reused" || kind == "pre-format") continue;
            // No row outside the remnants may carry this record number. Rows with no record number
            // pass the comparison.
            if (kind == "fragmented") {
                // Its $FILE_NAME went away with the delete: no name, no row from the metadata.
                for (const auto& r : image.report.results)
                    if (!from_a_remnant(r))
                        EXPECT_NE(r.record_number, f.at("mft_record").get<uint64_t>()) << r.id;
                continue;
            }
            if (kind == "ads") {
                const std::string stream = f.at("ads_name");
                // The Zone.Identifier stream must produce no row at all.
                if (stream == "Zone.Identifier") {
                    EXPECT_TRUE(rows_with_path(image.report, path + ":" + stream).empty());
                    continue;
                }
                // Other streams are expected as separate rows at "path:stream".
                path += ":" + stream;
            }
            const auto rows = current_rows_with_path(image.report, path);
            // ASSERT ends the whole test at the first miss, so later files and images are not
            // checked.
            ASSERT_EQ(rows.size(), 1u);
            const RecoverableFile& r = *rows[0];
            EXPECT_EQ(r.size, f.at("size").get<uint64_t>());
            EXPECT_EQ(r.state, FileState::Deleted);
            EXPECT_EQ(r.source, DiscoverySource::Mft);
            EXPECT_EQ(r.record_number, f.at("mft_record").get<uint64_t>());
            // The expected quality follows the kind: compressed gives Partial, sparse gives
            // OverwrittenRisk, and every other kind gives Excellent.
            const RecoveryQuality quality = kind == "compressed" ? RecoveryQuality::Partial
                                            : kind == "sparse"   ? RecoveryQuality::OverwrittenRisk
                                                                 : RecoveryQuality::Excellent;
            EXPECT_EQ(r.quality, quality);
            // The row's path must be whole, not a fragment left by a broken parent chain.
            EXPECT_EQ(std::count(r.notes.begin(), r.notes.end(),
                                 "Parent directory chain is incomplete; original path may be a fragment"),
                      0);
        }
    }
}

TEST_F(ScannedNtfsImages, ExcellentResultsReadBackTheWrittenBytes) {
    size_t checked = 0;
    for (const ScannedImage& image : *s_images) {
        SCOPED_TRACE(image.name);
        for (const auto& f : image.manifest.at("files")) {
            // Compressed entries are left out because content_of reads the runs' raw bytes and
            // does not decompress them.
            if (!f.at("deleted").get<bool>() || f.at("kind") == "compressed") continue;
            std::string path = f.at("path");
            // The stream name is appended for any ADS entry. A Zone.Identifier path has no rows,
            // so the loop below does nothing for it.
            if (f.contains("ads_name")) path += ":" + f.at("ads_name").get<std::string>();
            // Every Excellent row at the path is checked, including journal and remnant rows.
            for (const RecoverableFile* r : rows_with_path(image.report, path)) {
                if (r->quality != RecoveryQuality::Excellent) continue;
                SCOPED_TRACE(path);
                EXPECT_EQ(sha256_hex(content_of(image.source, *r)), f.at("sha256").get<std::string>());
                ++checked;
            }
        }
    }
    // A lower bound across all images, so the test cannot pass by checking nothing.
    EXPECT_GE(checked, 18u);
}

TEST_F(ScannedNtfsImages, FilesInUseAreNotListed) {
    for (const ScannedImage& image : *s_images) {
        SCOPED_TRACE(image.name);
        std::set<uint64_t> in_use;
        for (const auto& f : image.manifest.at("files"))
            if (!f.at("deleted").get<bool>() && f.at("kind") != "recycle-r") in_use.insert(f.at("mft_record").get<uint64_t>());
        for (const auto& r : image.report.results) {
            EXPECT_NE(r.state, FileState::InUse) << r.path;
            // Rows without a record number skip the record check.
            if (r.record_number) {
                EXPECT_FALSE(in_use.count(*r.record_number)) << r.path;
            }
        }
    }
}

TEST_F(ScannedNtfsImages, RecycleBinFileShowsItsOriginalPath) {
    size_t seen = 0;
    for (const ScannedImage& image : *s_images) {
        for (const auto& f : image.manifest.at("files")) {
            if (f.at("kind") != "recycle-r") continue;
            SCOPED_TRACE(image.name);
            std::vector<const RecoverableFile*> rows;
            for (const auto& r : image.report.results)
                if (r.record_number == f.at("mft_record").get<uint64_t>()) rows.push_back(&r);
            // Exactly one row across all sources may carry this record.
            ASSERT_EQ(rows.size(), 1u);
            const RecoverableFile& r = *rows[0];
            EXPECT_EQ(r.source, DiscoverySource::RecycleBin);
            EXPECT_EQ(r.id, "recycle-" + std::to_string(f.at("mft_record").get<uint64_t>()));
            EXPECT_EQ(r.path, "C:\\Users\\bob\\Documents\\notes.txt");
            EXPECT_EQ(r.name, "notes.txt");
            EXPECT_EQ(r.size, f.at("size").get<uint64_t>());
            EXPECT_EQ(r.quality, RecoveryQuality::Excellent);
            EXPECT_EQ(sha256_hex(content_of(image.source, r)), f.at("sha256").get<std::string>());
            // The first note explains why the Recycle Bin data file is used; the last note gives
            // the original path.
            EXPECT_EQ(r.notes.front(),
                      "File is still in the Recycle Bin after normal deletion; using the Recycle Bin data file as the "
                      "recovery candidate");
            EXPECT_EQ(r.notes.back(), "Recycle Bin original path: C:\\Users\\bob\\Documents\\notes.txt");
            ++seen;
        }
    }
    // Exactly one recycle-r entry is expected across all fixture images.
    EXPECT_EQ(seen, 1u);
}

TEST_F(ScannedNtfsImages, FilesOfDeletedFoldersKeepTheirFolders) {
    for (const ScannedImage& image : *s_images) {
        for (const auto& folder : image.manifest.at("deleted_folders")) {
            SCOPED_TRACE(folder.at("path").get<std::string>());
            // The trailing backslash keeps a folder "\A" from matching rows under "\AB".
            const std::string prefix = folder.at("path").get<std::string>() + "\\";
            size_t inside = 0;
            for (const auto& r : image.report.results)
                if (r.path.starts_with(prefix)) ++inside;
            EXPECT_GT(inside, 0u);
        }
    }
}

// Returns the first match in report order, or nullptr when no id starts with the prefix.
const RecoverableFile* row_with_id_prefix(const ScanReport& report, const std::string& prefix) {
    for (const auto& r : report.results)
        if (r.id.starts_with(prefix)) return &r;
    return nullptr;
}

// Throws when the path is missing. GoogleTest reports an exception escaping a test body as a
// failure.
const nlohmann::json& manifest_file(const nlohmann::json& manifest, const std::string& path) {
    for (const auto& f : manifest.at("files"))
        if (f.at("path") == path) return f;
    throw std::runtime_error("no " + path + " in the manifest");
}

TEST_F(ScannedNtfsImages, JournalRowsNameWhatTheCurrentMftLost) {
    size_t images = 0;
    for (const ScannedImage& image : *s_images) {
        // Only images whose manifest has a journal section are checked here.
        if (!image.manifest.contains("journal")) continue;
        ++images;
        const auto& journal = image.manifest.at("journal");
        const ScanReport& report = image.report;
        auto record_of = [&](const std::string& path) { return manifest_file(image.manifest, path).at("mft_record").get<uint64_t>(); };
        const std::string reports = std::to_string(journal.at("reports_record").get<uint64_t>());
        const std::string docs = std::to_string(journal.at("docs_record").get<uint64_t>());

        // q1.xlsx: its record is free; the journal's row carries its content.
        const RecoverableFile* q1 =
            row_with_id_prefix(report, "ntfs-usn-" + std::to_string(record_of("\\Reports\\q1.xlsx")) + "-" + reports + "-");
        ASSERT_TRUE(q1);
        EXPECT_EQ(q1->source, DiscoverySource::NtfsUsn);
        EXPECT_EQ(q1->path, "\\Reports\\q1.xlsx");
        EXPECT_EQ(sha256_hex(content_of(image.source, *q1)),
                  manifest_file(image.manifest, "\\Reports\\q1.xlsx").at("sha256").get<std::string>());

        // summary.pdf: its record holds a live file now; only the journal still names it.
        const RecoverableFile* summary = row_with_id_prefix(
            report, "ntfs-usn-meta-" + std::to_string(record_of("\\Reports\\summary.pdf")) + "-" + reports + "-");
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->path, "\\Reports\\summary.pdf");
        EXPECT_EQ(summary->size, 0u);
        EXPECT_EQ(summary->quality, RecoveryQuality::Unsupported);
        // The note may appear anywhere in the notes, not only last.
        EXPECT_NE(std::find(summary->notes.begin(), summary->notes.end(),
                            "USN journal metadata only; referenced MFT record has been reused or its sequence number "
                            "no longer matches"),
                  summary->notes.end());

        // plan.pdf, moved into the Recycle Bin and deleted there: its name and folder before the move.
        const uint64_t plan_record = record_of("\\Docs\\plan.pdf");
        const RecoverableFile* plan = row_with_id_prefix(report, "ntfs-usn-" + std::to_string(plan_record) + "-" + docs + "-");
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->name, "plan.pdf");
        EXPECT_EQ(plan->path, "\\Docs\\plan.pdf");
        EXPECT_EQ(plan->notes.back(),
                  "The name in the USN delete event was the Recycle Bin temp name $RAB12CD.pdf; restored to the name it "
                  "had before entering the Recycle Bin");
        const std::string plan_sha = manifest_file(image.manifest, "\\Docs\\plan.pdf").at("sha256");
        EXPECT_EQ(sha256_hex(content_of(image.source, *plan)), plan_sha);
        // The Recycle Bin row for the same record must agree with the USN row on name, path and
        // bytes.
        const RecoverableFile* recycled = row_with_id_prefix(report, "recycle-" + std::to_string(plan_record));
        ASSERT_TRUE(recycled);
        EXPECT_EQ(recycled->name, "plan.pdf");
        EXPECT_EQ(recycled->path, "\\Docs\\plan.pdf");
        EXPECT_EQ(sha256_hex(content_of(image.source, *recycled)), plan_sha);

        // memo.txt's record images in $LogFile: one row each, told apart by their stream offsets.
        for (const auto& logged : journal.at("logfile_images")) {
            const std::string id = "ntfs-logfile-" + std::to_string(logged.at("mft_record").get<uint64_t>()) + "-" +
                                   std::to_string(logged.at("stream_offset").get<uint64_t>());
            SCOPED_TRACE(id);
            const RecoverableFile* row = row_with_id_prefix(report, id);
            ASSERT_TRUE(row);
            // Checking the whole id ensures the prefix did not match a longer id.
            EXPECT_EQ(row->id, id);
            EXPECT_EQ(row->path, logged.at("path").get<std::string>());
            EXPECT_EQ(row->size, logged.at("size").get<uint64_t>());
            // These rows carry the logged bytes themselves as resident data, not runs.
            ASSERT_TRUE(row->resident_data);
            EXPECT_EQ(sha256_hex(*row->resident_data), logged.at("sha256").get<std::string>());
            EXPECT_EQ(row->notes.back(), "$LogFile in-page offset: 0x200");
        }
    }
    // The skip is decided after the loop, so an image set with no journal image is reported as
    // skipped.
    if (images == 0) GTEST_SKIP() << "no journal image";
}

// Loads the journal image directly, outside the shared suite, so that only the USN tail fails to
// read.
TEST(NtfsJournalImage, UnreadableJournalTailEndsWithAWarning) {
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("ntfs/ntfs-journal.manifest.json"));
    auto bytes = testing::load_fixture("ntfs/ntfs-journal.img.gz");
    const auto& tail = manifest.at("journal").at("usn_tail");
    const uint64_t tail_offset = tail.at("volume_offset");
    VolumeInfo volume;
    volume.id = "fixture:faulty-journal";
    volume.fs_type = "NTFS";
    volume.total_bytes = bytes.size();
    volume.is_read_only_scan_supported = true;
    auto device = std::make_shared<FaultyDevice>(
        std::move(bytes), std::vector<FaultyDevice::Range>{{tail_offset, tail.at("length").get<uint64_t>()}});
    ScanOptions options;
    options.metadata_scan = true;
    auto report = testing::scan_attached(volume, device, options, true);
    ASSERT_TRUE(report.ok()) << core_error_display(report.error());
    const std::string warning = "USN journal bytes at volume offset " + std::to_string(tail_offset) + " (1048576 bytes) "
                                "could not be read and were skipped: I/O error: Input/output error (os error 5)";
    // Exactly one warning with this exact text, including the byte count and the OS error, is
    // expected.
    EXPECT_EQ(std::count(report->warnings.begin(), report->warnings.end(), warning), 1);
    // With the tail unreadable, no USN row is listed at all, while rows from the MFT are still
    // found.
    EXPECT_FALSE(row_with_id_prefix(*report, "ntfs-usn-"));
    EXPECT_TRUE(row_with_id_prefix(*report, "mft-"));
}


// One scan of a fixture image through a device that fails reads of the given ranges.
struct FaultyScan {
    ScanSource source;
    ScanReport report;
};
// When the scan fails, an empty ScanReport is returned, so the caller's row checks fail instead of
// reading a missing value.
FaultyScan scan_faulty(const std::string& image, std::vector<FaultyDevice::Range> bad, const ScanOptions& options) {
    auto bytes = testing::load_fixture("ntfs/" + image + ".img.gz");
    VolumeInfo volume;
    volume.id = "fixture:faulty-" + image;
    volume.fs_type = "NTFS";
    volume.total_bytes = bytes.size();
    volume.is_read_only_scan_supported = true;
    auto device = std::make_shared<FaultyDevice>(std::move(bytes), std::move(bad));
    auto report = testing::scan_attached(volume, device, options);
    EXPECT_TRUE(report.ok()) << core_error_display(report.error());
    return {make_scan_source(volume, device), report.ok() ? std::move(report).value() : ScanReport{}};
}
// Turns the metadata pass on and lets the caller choose whether the residual record scan runs.
FaultyScan scan_faulty(const std::string& image, std::vector<FaultyDevice::Range> bad, bool raw_mft) {
    ScanOptions options;
    options.metadata_scan = true;
    options.raw_mft_scan = raw_mft;
    return scan_faulty(image, std::move(bad), options);
}

// The byte ranges of $Bitmap's data: failing them leaves the residual scan no bitmap, so it searches the
// whole volume.
std::vector<FaultyDevice::Range> bitmap_ranges(const std::string& image) {
    // Reads straight from an intact copy of the image, without the faulty device, to find where
    // $Bitmap lies.
    const ScanSource source =
        make_scan_source(VolumeInfo{}, std::make_shared<MemoryDevice>(testing::load_fixture("ntfs/" + image + ".img.gz")));
    std::vector<uint8_t> sector(512);
    EXPECT_TRUE(read_at(source, 0, sector).ok());
    auto boot = parse_ntfs_boot_sector(sector);
    EXPECT_TRUE(boot.ok());
    if (!boot.ok()) return {};
    auto runs = read_mft_data_runs(source, *boot);
    EXPECT_TRUE(runs.ok());
    if (!runs.ok()) return {};
    std::vector<uint8_t> buffer(1024);
    // MFT record 6 is $Bitmap in NTFS.
    auto entry = read_mft_record(source, *boot, *runs, 6, buffer);
    EXPECT_TRUE(entry.ok() && *entry);
    if (!entry.ok() || !*entry) return {};
    std::vector<FaultyDevice::Range> out;
    for (const DataRun& run : (*entry)->data_runs)
        if (run.byte_offset) out.push_back({*run.byte_offset, run.byte_len});
    EXPECT_FALSE(out.empty());
    return out;
}

// Used as a prefix, because the full warning continues with ": " and the cause.
const std::string kNoBitmap = "Failed to read NTFS $Bitmap; deep scan will fall back to sequential full-volume ranges";

bool has_warning_starting(const ScanReport& report, const std::string& start) {
    return std::any_of(report.warnings.begin(), report.warnings.end(),
                       [&](const std::string& w) { return w.starts_with(start); });
}

// A volume formatted again: its old deleted files come back at their old paths from the residual scan,
// through the free ranges and, without a bitmap, through the whole volume. Old files still marked in
// use are in-use results, which are never listed.
TEST(NtfsReformattedImage, ResidualScanFindsTheOldFilesInBothModes) {
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("ntfs/ntfs-reformatted.manifest.json"));
    struct Mode {
        const char* what;
        bool full_volume;
    };
    // "Free ranges" fails nothing. "Full volume" fails $Bitmap, so the residual scan has no bitmap
    // and falls back to the whole volume.
    for (const Mode mode : {Mode{"free ranges", false}, Mode{"full volume", true}}) {
        SCOPED_TRACE(mode.what);
        const FaultyScan scan =
            scan_faulty("ntfs-reformatted", mode.full_volume ? bitmap_ranges("ntfs-reformatted") : std::vector<FaultyDevice::Range>{}, true);
        // The fallback warning must appear only in the full-volume mode.
        EXPECT_EQ(has_warning_starting(scan.report, kNoBitmap), mode.full_volume);
        size_t deleted = 0;
        for (const auto& f : manifest.at("files")) {
            const std::string path = f.at("path");
            SCOPED_TRACE(path);
            const auto rows = rows_with_path(scan.report, path);
            // Old files still marked in use must give no row.
            if (!f.at("deleted").get<bool>()) {
                EXPECT_TRUE(rows.empty());
                continue;
            }
            ++deleted;
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0]->source, DiscoverySource::MftCarved);
            EXPECT_EQ(rows[0]->state, FileState::Deleted);
            EXPECT_EQ(rows[0]->quality, RecoveryQuality::OverwrittenRisk);
            // The id ends with the byte offset of the old record, which the manifest keys by path
            // under pre_format.record_offsets.
            EXPECT_EQ(rows[0]->id, "mft-carved-" + std::to_string(manifest.at("pre_format").at("record_offsets").at(path).get<uint64_t>()));
            EXPECT_EQ(sha256_hex(content_of(scan.source, *rows[0])), f.at("sha256").get<std::string>());
        }
        // The manifest holds exactly one deleted file, so this also checks that the loop found it.
        EXPECT_EQ(deleted, 1u);
    }
}

// Without $Bitmap only the residual record scan goes on, over the whole volume; the signature pass
// is skipped. The step 0 warning keeps the cause and promises that way on only when the residual
// step runs.
TEST(NtfsReformattedImage, AnUnreadableBitmapIsWarnedOfAsEachScanModeGoesOn) {
    const std::string kFailed = "Failed to read NTFS $Bitmap";
    const std::string kSignaturesSkipped =
        "Unable to read NTFS $Bitmap; file signature candidates skipped to avoid mixing in non-deleted files";
    struct Mode {
        const char* what;
        bool metadata;
        bool raw_mft;
        bool signatures;
    };
    // Each mode turns on a different mix of the three passes while $Bitmap stays unreadable.
    for (const Mode mode : {Mode{"residual records", true, true, false}, Mode{"signatures only", false, false, true},
                            Mode{"metadata and signatures", true, false, true}, Mode{"deep scan", true, true, true}}) {
        SCOPED_TRACE(mode.what);
        ScanOptions options;
        options.metadata_scan = mode.metadata;
        options.raw_mft_scan = mode.raw_mft;
        options.signature_scan = mode.signatures;
        const FaultyScan scan = scan_faulty("ntfs-reformatted", bitmap_ranges("ntfs-reformatted"), options);
        const auto& warnings = scan.report.warnings;
        const auto failed = std::find_if(warnings.begin(), warnings.end(),
                                         [&](const std::string& w) { return w.starts_with(kFailed); });
        ASSERT_NE(failed, warnings.end());
        // Only when the residual step runs does the warning carry the fallback promise; otherwise
        // it is the plain "Failed to read NTFS $Bitmap: " with the cause.
        EXPECT_EQ(failed->starts_with(kNoBitmap + ": "), mode.raw_mft) << *failed;
        if (!mode.raw_mft) EXPECT_TRUE(failed->starts_with(kFailed + ": ")) << *failed;
        EXPECT_NE(failed->find("Input/output error"), std::string::npos) << *failed;
        // The signature-skip warning appears exactly once when the signature pass is on, and not
        // at all otherwise.
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), kSignaturesSkipped), mode.signatures ? 1 : 0);
    }
}

// A read that fails in the middle of the volume loses its own bytes only: the record copy near the
// volume's end, in the same free range, is still found, and the scan says what it could not read.
TEST(NtfsSlackImage, UnreadableMegabyteMidVolumeEndsWithAWarning) {
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("ntfs/ntfs-slack.manifest.json"));
    const uint64_t copy_at = manifest.at("slack").at("gamma_record_copy_offset");
    // The range starts 12 MiB into the volume and is 1 MiB long.
    const FaultyDevice::Range bad{12 * 1024 * 1024, 1024 * 1024};
    // The failing range must end before the record copy, or the copy could not be read.
    ASSERT_LT(bad.offset + bad.length, copy_at);
    struct Mode {
        const char* what;
        bool full_volume;
    };
    for (const Mode mode : {Mode{"free ranges", false}, Mode{"full volume", true}}) {
        SCOPED_TRACE(mode.what);
        std::vector<FaultyDevice::Range> failing = {bad};
        // Adds up every failing byte, checked against the expected warnings below.
        uint64_t unreadable = bad.length;
        if (mode.full_volume) {
            // Without $Bitmap the whole volume is one span, and its clusters are unreadable too.
            for (const auto& r : bitmap_ranges("ntfs-slack")) {
                failing.push_back(r);
                unreadable += r.length;
            }
        }
        const FaultyScan scan = scan_faulty("ntfs-slack", failing, true);
        EXPECT_EQ(has_warning_starting(scan.report, kNoBitmap), mode.full_volume);
        const auto rows = rows_with_path(scan.report, "\\Small\\gamma.doc");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]->source, DiscoverySource::MftCarved);
        EXPECT_EQ(rows[0]->id, "mft-carved-" + std::to_string(copy_at));
        // One warning per unreadable area with its own figures: the failing ranges are apart, and the
        // whole volume is searched, so each is an area of its own.
        std::sort(failing.begin(), failing.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
        std::vector<std::string> expected;
        uint64_t total = 0;
        for (const auto& r : failing) {
            // For the mid-volume range this gives "... 1048576 bytes between offsets 12582912 and
            // 13631488; ...".
            expected.push_back(fmt::format("{}{} bytes between offsets {} and {}; the rest of the range was searched",
                                           kResidualUnreadablePrefix, r.length, r.offset, r.offset + r.length));
            total += r.length;
        }
        // Checks that the expected warnings cover exactly the bytes that were made to fail.
        EXPECT_EQ(total, unreadable);
        std::vector<std::string> residual;
        for (const auto& w : scan.report.warnings)
            if (w.starts_with(kResidualUnreadablePrefix)) residual.push_back(w);
        // The residual warnings must match in order and in number, with no extra ones.
        EXPECT_EQ(residual, expected);
    }
}

// An image cut short in the middle of the one-cluster free ranges the deleted fillers left: every free
// range past the cut is unreadable. The scan says so once, with the free bytes it could not read and
// where they lie, not once per free range nor with the bytes read around each range; the status line
// only counts the area.
TEST(NtfsBasicImage, TruncatedImageGivesOneUnreadableAreaWithItsRealFigures) {
    auto bytes = testing::load_fixture("ntfs/ntfs-basic.img.gz");
    const uint64_t volume_bytes = bytes.size();
    const ScanSource whole = make_scan_source(VolumeInfo{}, std::make_shared<MemoryDevice>(bytes));
    std::vector<uint8_t> sector(512);
    ASSERT_TRUE(read_at(whole, 0, sector).ok());
    auto boot = parse_ntfs_boot_sector(sector);
    ASSERT_TRUE(boot.ok());
    auto bitmap = read_ntfs_bitmap_file(whole, *boot);
    ASSERT_TRUE(bitmap.ok() && *bitmap);
    // Limits the free ranges to the volume size the boot sector gives; the multiplication
    // saturates instead of overflowing.
    const uint64_t limit = saturating_mul(boot->total_sectors, boot->bytes_per_sector);
    const std::vector<ByteRange> free = free_ranges_from_bitmap(**bitmap, limit);

    const uint64_t cut = 12 * 1024 * 1024;
    uint64_t lost = 0;
    std::optional<uint64_t> first;
    uint64_t last_end = 0;
    size_t ranges_past_cut = 0;
    // Counts the free bytes lost past the cut. For example, a range from 11 MiB to 13 MiB adds the
    // 1 MiB after 12 MiB, and a range ending at or before 12 MiB adds nothing.
    for (const ByteRange& r : free) {
        const uint64_t end = r.offset + r.length;
        if (end <= cut) continue;
        const uint64_t from = std::max(r.offset, cut);
        if (!first) first = from;
        lost += end - from;
        last_end = end;
        ++ranges_past_cut;
    }
    ASSERT_TRUE(first);
    // With only one range past the cut, the test could not tell one merged warning from one
    // warning per range.
    ASSERT_GT(ranges_past_cut, 1u) << "the cut must leave several free ranges unreadable";

    // The device loses everything past the cut, while total_bytes below keeps the full size, so
    // the scan expects bytes it cannot read.
    bytes.resize(cut);
    VolumeInfo volume;
    volume.id = "fixture:truncated-ntfs-basic";
    volume.fs_type = "NTFS";
    volume.total_bytes = volume_bytes;
    volume.is_read_only_scan_supported = true;
    ScanOptions options;
    options.metadata_scan = true;
    options.raw_mft_scan = true;
    auto report = testing::scan_attached(volume, std::make_shared<MemoryDevice>(std::move(bytes)), options);
    ASSERT_TRUE(report.ok()) << core_error_display(report.error());
    // $Bitmap lies before the cut and stays readable, so the residual scan still walks the free
    // ranges rather than the whole volume.
    EXPECT_FALSE(has_warning_starting(*report, kNoBitmap));

    std::vector<std::string> residual;
    for (const auto& w : report->warnings)
        if (w.starts_with(kResidualUnreadablePrefix)) residual.push_back(w);
    // All the ranges past the cut are reported as one unreadable area.
    ASSERT_EQ(residual.size(), 1u) << ::testing::PrintToString(report->warnings);
    // The figures are the free bytes lost, from the first lost offset to the end of the last free
    // range, not the bytes read around each range.
    EXPECT_EQ(residual[0], fmt::format("Residual MFT record scan could not read {} bytes between offsets {} and {}; "
                                       "the rest of the range was searched",
                                       lost, *first, last_end));
    // The status line counts the single area instead of repeating the figures.
    EXPECT_TRUE(warnings_status_line(report->warnings).ends_with("1 unreadable area skipped, see the warnings"))
        << warnings_status_line(report->warnings);
}

}  // namespace
}  // namespace bcx
