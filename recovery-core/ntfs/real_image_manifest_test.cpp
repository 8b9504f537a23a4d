// What the NTFS decoders read from images made by mkntfs and ntfs-3g, checked against the manifest
// written by the same script: names, in-use state, sizes, stream content, flags, and the reassembly
// of a deleted file whose runs were split across extension records.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ntfs/attribute_list_reassembly.h"
#include "ntfs/boot_sector.h"
#include "ntfs/mft_access.h"
#include "records/recycle_bin_info.h"
#include "ntfs/test_builders.h"
#include "tests/support/fixture.h"

namespace bcx {
namespace {

// EVP_Digest hashes the whole span in one call. The digest is written as lower-case hex to compare
// with the manifest's strings.
std::string sha256_hex(std::span<const uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    // Each byte becomes two characters, high nibble first.
    for (unsigned i = 0; i < length; ++i) out += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
    return out;
}

// The stream's bytes through its runs, holes read as zeros, cut to `size`.
std::vector<uint8_t> read_runs(const ScanSource& source, const std::vector<DataRun>& runs, uint64_t size) {
    std::vector<uint8_t> out;
    for (const auto& run : runs) {
        // Runs past `size` are ignored.
        if (out.size() >= size) break;
        // The last run read may be cut short.
        const uint64_t take = std::min<uint64_t>(run.byte_len, size - out.size());
        const size_t at = out.size();
        // Zero-fills before reading, so a run with no byte_offset (a hole) stays zeros, and so
        // does a run whose read fails. The output is shorter than `size` when the runs cover less.
        out.resize(at + take, 0);
        // A failed read marks the test failed but leaves the zeros in place.
        if (run.byte_offset) EXPECT_TRUE(read_at(source, *run.byte_offset, std::span<uint8_t>(out).subspan(at, take)).ok());
    }
    return out;
}

// A sparse file too large to read whole (a hole of a terabyte) is checked a part at a time: one run
// per part, a hole where the manifest has one, and the data parts' bytes.
void expect_sparse_parts(const ScanSource& source, const std::vector<DataRun>& runs, const nlohmann::json& parts) {
    // A count mismatch returns from this helper only; the caller goes on.
    ASSERT_EQ(runs.size(), parts.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("part " + std::to_string(i));
        const auto& part = parts[i];
        // Holes are checked by length only; nothing is read for them.
        if (part.contains("sparse_bytes")) {
            EXPECT_TRUE(runs[i].is_sparse());
            EXPECT_EQ(runs[i].byte_len, part.at("sparse_bytes").get<uint64_t>());
            continue;
        }
        const uint64_t bytes = part.at("bytes");
        EXPECT_FALSE(runs[i].is_sparse());
        // Each data part is read as its own run, cut to the part's byte count.
        EXPECT_EQ(sha256_hex(read_runs(source, {runs[i]}, bytes)), part.at("sha256").get<std::string>());
    }
}

// manifest_name labels failures. bytes holds the image named by the manifest's "image" entry,
// loaded from its ".gz" fixture.
struct Image {
    std::string manifest_name;
    nlohmann::json manifest;
    std::vector<uint8_t> bytes;
};

// The error_code overload makes a missing fixture directory yield no images instead of throwing.
// Unlike ntfs_images, the result is not sorted.
std::vector<Image> manifest_images() {
    std::vector<Image> out;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(testing::fixture_path("ntfs"), ec)) {
        const std::string name = f.path().filename().string();
        if (!name.ends_with(".manifest.json")) continue;
        Image image;
        image.manifest_name = name;
        image.manifest = nlohmann::json::parse(testing::load_fixture_text("ntfs/" + name));
        image.bytes = testing::load_fixture("ntfs/" + image.manifest.at("image").get<std::string>() + ".gz");
        out.push_back(std::move(image));
    }
    return out;
}

class RealNtfsManifest : public ::testing::Test {
protected:
    void SetUp() override {
        m_images = manifest_images();
        // Skipping rather than failing lets the suite run without the fixtures.
        if (m_images.empty()) GTEST_SKIP() << "no NTFS fixture manifests";
    }
    std::vector<Image> m_images;
};

TEST_F(RealNtfsManifest, FilesReadAsTheyWereWritten) {
    for (const Image& image : m_images) {
        SCOPED_TRACE(image.manifest_name);
        const auto boot = parse_ntfs_boot_sector(image.bytes);
        ASSERT_TRUE(boot.ok());
        EXPECT_EQ(cluster_size_of(*boot), image.manifest.at("cluster_size").get<uint64_t>());
        EXPECT_EQ(record_size_of(*boot), image.manifest.at("record_size").get<uint64_t>());
        const ScanSource source = ntfs_test::memory_source(image.bytes);
        // Every file in the image is read through the $MFT runs fetched once here.
        const auto runs = read_mft_data_runs(source, *boot).value();
        // One record-sized buffer is reused for every read.
        std::vector<uint8_t> buffer(record_size_of(*boot));

        for (const auto& f : image.manifest.at("files")) {
            const std::string kind = f.at("kind");
            const uint64_t number = f.at("mft_record");
            const uint64_t size = f.at("size");
            SCOPED_TRACE(f.at("path").get<std::string>() + " (" + kind + ")");
            if (f.value("record_reused", false)) continue;  // another file holds the record now
            if (kind == "pre-format") continue;               // a record of the volume before its format
            auto read = read_mft_record(source, *boot, runs, number, buffer);
            ASSERT_TRUE(read.ok()) << core_error_display(read.error());
            // The read may succeed yet yield no entry; these files must decode to one.
            ASSERT_TRUE(read.value());
            MftEntry e = std::move(*read.value());
            EXPECT_EQ(e.in_use, !f.at("deleted").get<bool>());
            EXPECT_FALSE(e.is_directory);
            // Fragmented files are only checked for in-use state and kind here. Their runs need
            // the reassembly done in the next test.
            if (kind == "fragmented") continue;  // checked below
            ASSERT_TRUE(e.file_name);
            // A file renamed before its delete keeps its last name in the record.
            EXPECT_EQ(e.file_name->name, f.value("name_in_record", f.at("name").get<std::string>()));

            // Alternate-data-stream files are checked on the named stream only: exactly one match,
            // its size, and its content. The content is taken inline when resident, else from its
            // runs.
            if (kind == "ads") {
                const auto streams = find_named_stream(e.streams, f.at("ads_name").get<std::string>());
                ASSERT_EQ(streams.size(), 1u);
                const NamedStream& s = streams[0];
                EXPECT_EQ(s.size, size);
                const auto data = s.resident_data ? *s.resident_data : read_runs(source, s.data_runs, size);
                EXPECT_EQ(sha256_hex(data), f.at("sha256").get<std::string>());
                continue;
            }
            // For the remaining kinds, the unnamed data stream's size must match.
            EXPECT_EQ(e.data_size, size);
            if (kind == "compressed") {
                EXPECT_TRUE(e.compressed);
                EXPECT_EQ(e.compression_unit_exponent, 4);
                continue;  // the content needs decompression
            }
            if (kind == "sparse") {
                EXPECT_TRUE(e.sparse);
                EXPECT_TRUE(std::any_of(e.data_runs.begin(), e.data_runs.end(), [](const DataRun& r) { return r.is_sparse(); }));
                // A sparse file described part by part in the image's manifest is compared per
                // part instead of being read whole.
                if (image.manifest.contains("sparse_file")) {
                    expect_sparse_parts(source, e.data_runs, image.manifest.at("sparse_file").at("parts"));
                    continue;
                }
                EXPECT_EQ(sha256_hex(read_runs(source, e.data_runs, size)), f.at("sha256").get<std::string>());
                continue;
            }
            // Other kinds are read through read_metadata_stream up to the manifest size and
            // compared by hash.
            auto data = read_metadata_stream(source, e, size);
            ASSERT_TRUE(data.ok()) << core_error_display(data.error());
            EXPECT_EQ(sha256_hex(data.value()), f.at("sha256").get<std::string>());

            if (kind == "recycle-i") {
                auto info = parse_recycle_bin_info(data.value());
                ASSERT_TRUE(info);
                EXPECT_FALSE(info->file_name.empty());
                EXPECT_TRUE(info->original_path.ends_with(info->file_name));
                EXPECT_GT(info->deleted_ms, 0);
            }
        }
    }
}

TEST_F(RealNtfsManifest, DeletedFragmentedFileGetsItsExtensionRunsBack) {
    for (const Image& image : m_images) {
        if (!image.manifest.contains("fragmented")) continue;
        SCOPED_TRACE(image.manifest_name);
        const auto& frag = image.manifest.at("fragmented");
        const uint64_t number = frag.at("mft_record");
        // The matching "files" entry supplies the size and hash; the "fragmented" entry supplies
        // the record number and expected run count.
        const auto file = std::find_if(image.manifest.at("files").begin(), image.manifest.at("files").end(),
                                       [&](const auto& f) { return f.at("mft_record") == number; });
        ASSERT_NE(file, image.manifest.at("files").end());
        const uint64_t size = file->at("size");

        const auto boot = parse_ntfs_boot_sector(image.bytes).value();
        const ScanSource source = ntfs_test::memory_source(image.bytes);
        const auto runs = read_mft_data_runs(source, boot).value();
        std::vector<uint8_t> buffer(record_size_of(boot));
        // Any failure here throws from value() or dereferences an empty result, ending the test
        // for this image.
        MftEntry e = *read_mft_record(source, boot, runs, number, buffer).value();
        ASSERT_FALSE(e.in_use);
        EXPECT_FALSE(e.attribute_list_runs.empty());  // the list itself is non-resident
        // Remembers the runs held in the base record, to show that reassembly added some.
        const size_t base_runs = e.data_runs.size();

        // Reassembly modifies e in place, reading extension records into the shared buffer.
        ASSERT_TRUE(reassemble_extension_runs(source, boot, runs, e, buffer));
        EXPECT_GT(e.data_runs.size(), base_runs);
        EXPECT_EQ(e.data_runs.size(), frag.at("data_runs").get<size_t>());
        EXPECT_EQ(e.notes.back(), "data runs reassembled from attribute list extension records");
        // Sorted runs must tile the file from VCN 0 with no gaps or overlaps. With runs of 8 and 4
        // clusters, they start at VCN 0 and 8, and the next expected start is 12.
        uint64_t vcn = 0;
        for (const auto& r : e.data_runs) {
            EXPECT_EQ(r.vcn, vcn);  // contiguous after sorting
            vcn = r.vcn + r.clusters;
        }
        EXPECT_EQ(e.data_size, size);
        // The reassembled runs must reproduce the whole file's content.
        EXPECT_EQ(sha256_hex(read_runs(source, e.data_runs, size)), file->at("sha256").get<std::string>());
    }
}

}  // namespace
}  // namespace bcx
