// The real program's back end behind the real loopback host, driven over HTTP as the page drives it:
// open an NTFS image made by real tools, scan it, page, preview, recover every deleted file and
// compare each output with the image's manifest, export, and use the saved session; and ext images
// whose removed folder trees come back.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/test_support.h"
#include "tests/support/fixture.h"
#include "ui/http/http_host.h"

namespace bcx {
namespace {

using nlohmann::json;

// Reads the whole file into memory, digests it with OpenSSL's SHA-256 and spells the digest in
// lowercase hex, high nibble first, so a digest byte of 0x3f becomes "3f"; this is the form the
// manifests and the recovery replies use.
std::string sha256_of_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Loops to the length EVP_Digest reports, which is 32 for SHA-256, so the result is 64
    // characters.
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Each test gets its own session home, AppState and loopback host, so scans and saved sessions
// from one test never reach another.
class HostEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler captures `this` and dispatches every command against `state`; the host is
        // declared after `state`, so it is destroyed first and never calls into a dead state.
        host = std::make_unique<HttpHost>(
            [this](std::string_view name, const json& args) { return dispatch_command(state, name, args); });
        // An ASSERT in SetUp stops the test before its body runs if the host cannot start.
        ASSERT_TRUE(host->start().ok());
    }
    void TearDown() override { host->stop(); }

    // One command over HTTP; fails the test on an error reply.
    json call(const std::string& name, const json& args) {
        // A new client is made for every call; the 60-second read timeout leaves room for scans
        // and recoveries that answer slowly.
        httplib::Client c("127.0.0.1", host->port());
        c.set_read_timeout(60, 0);
        // Every request carries the host's own token as a bearer token, as the page sends it.
        httplib::Headers headers = {{"Authorization", "Bearer " + host->token()}};
        auto res = c.Post("/invoke/" + name, headers, args.dump(), "application/json");
        EXPECT_TRUE(res);
        // A null reply lets the caller's indexing go on and fail its own assertion, so one bad
        // call does not crash the test.
        if (!res) return nullptr;
        EXPECT_EQ(res->status, 200);
        json body = json::parse(res->body);
        // Only an object whose single key is "error" counts as an error reply; a result object
        // with more keys passes through.
        if (body.is_object() && body.size() == 1 && body.contains("error")) {
            ADD_FAILURE() << name << ": " << body["error"];
            return nullptr;
        }
        return body;
    }

    // Declared first, the session home is in place before AppState is built and outlasts it.
    testing::SessionHome home;
    AppState state;
    std::unique_ptr<HttpHost> host;
};

TEST_F(HostEndToEnd, NtfsImageFromScanToRecoveredFiles) {
    const std::string image = bcx::testing::fixture_to_temp_file("ntfs/ntfs-basic.img.gz");
    const json manifest = json::parse(bcx::testing::load_fixture_text("ntfs/ntfs-basic.manifest.json"));

    ASSERT_EQ(call("open_disk_image", {{"path", image}})["attachment"], "File");
    json partitions = call("list_image_partitions", {{"path", image}});
    ASSERT_EQ(partitions.size(), 1u);
    json volume = partitions[0];
    // Extra keys from the page must not stop the volume from being accepted.
    volume["origin"] = "image";  // the page's own keys ride along

    const json options = {{"metadata_scan", true}, {"raw_mft_scan", false}, {"signature_scan", false}};
    const std::string scan_id = call("start_scan_prepared", {{"volume", volume}, {"options", options}});
    json progress;
    // Polls up to 600 times every 50 ms, about 30 seconds, and stops at the first stage outside
    // the four working stages, so a failure also ends the loop and is caught by the Completed
    // assertion below.
    for (int i = 0; i < 600; ++i) {
        progress = call("get_scan_progress", {{"scanId", scan_id}});
        if (progress["stage"] != "Idle" && progress["stage"] != "ReadingBootSector" &&
            progress["stage"] != "ReadingMft" && progress["stage"] != "ParsingRecords")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(progress["stage"], "Completed") << progress.dump();

    // Every sort the page sends, both directions, and the directory view.
    json filter = {{"quality", "Recoverable"}, {"view_mode", "type"}, {"sort_by", "name"}, {"sort_dir", "asc"}};
    // Seven sort keys in both directions give 14 pages, and each page must hold more than ten
    // rows.
    for (const char* sort : {"name", "path", "size", "created", "modified", "quality", "source"}) {
        for (const char* dir : {"asc", "desc"}) {
            filter["sort_by"] = sort;
            filter["sort_dir"] = dir;
            json page = call("list_scan_results_page",
                             {{"scanId", scan_id}, {"filter", filter}, {"offset", 0}, {"limit", 1200}});
            ASSERT_TRUE(page.is_object()) << sort;
            EXPECT_GT(page["total"].get<uint64_t>(), 10u);
        }
    }
    // The query and the directory filter apply together, narrowing the listing to one folder's
    // matches.
    json all = call("list_scan_results_page",
                    {{"scanId", scan_id},
                     {"filter", {{"query", "2024"}, {"view_mode", "directory"}, {"directory", "\\Docs\\Reports\\2024"}}},
                     {"offset", 0},
                     {"limit", 100}});
    ASSERT_EQ(all["results"].size(), 3u);  // q1.txt, annual.bin, ledger.txt

    // Map the manifest's deleted files (and streams) to result ids by path.
    json everything = call("list_scan_results_page",
                           {{"scanId", scan_id}, {"filter", json::object()}, {"offset", 0}, {"limit", 1200}});
    std::map<std::string, json> by_path;
    // A later row with the same path replaces an earlier one, so this map holds one row per path.
    for (const auto& r : everything["results"]) by_path[r["path"]] = r;
    std::vector<std::string> ids;
    std::map<std::string, std::string> expected_sha;  // result id -> manifest digest
    for (const auto& f : manifest["files"]) {
        // Live files and fragmented deletions are skipped because neither is expected to be listed
        // by name.
        if (!f["deleted"].get<bool>() || f["kind"] == "fragmented") continue;  // its name is gone
        std::string path = f["path"];
        // A named stream is listed as "path:stream", so its manifest path is built the same way
        // before the lookup.
        if (f.contains("ads_name") && !f["ads_name"].is_null()) {
            if (f["ads_name"] == "Zone.Identifier") continue;  // never listed
            path += ":" + f["ads_name"].get<std::string>();
        }
        auto it = by_path.find(path);
        ASSERT_NE(it, by_path.end()) << path;
        ids.push_back(it->second["id"]);
        expected_sha[it->second["id"]] = f["sha256"];
    }

    // Asking for 16 bytes must give no more than 16; the first id stands for any deleted file.
    json preview = call("preview_file_content", {{"scanId", scan_id}, {"fileId", ids.front()}, {"maxBytes", 16}});
    EXPECT_EQ(preview["file_id"], ids.front());
    EXPECT_LE(preview["bytes"].size(), 16u);

    testing::TempDir out;
    json batch = call("recover_selected_files", {{"scanId", scan_id}, {"fileIds", ids}, {"outputDir", out.str()}});
    EXPECT_TRUE(batch["failed"].empty()) << batch["failed"].dump();
    // Each reply's digest is looked up by file id; an id missing from expected_sha gets an empty
    // string there and fails the comparison.
    ASSERT_EQ(batch["recovered"].size(), ids.size());
    for (const auto& r : batch["recovered"]) {
        SCOPED_TRACE(r["source_path"].get<std::string>());
        EXPECT_EQ(r["sha256"], expected_sha[r["file_id"]]);
        // Hashing the written file again checks that the digest in the reply matches the bytes on
        // disk.
        EXPECT_EQ(sha256_of_file(r["output_path"]), r["sha256"]);
    }

    // Exports, then the session the scan saved.
    EXPECT_TRUE(call("export_scan_report",
                     {{"scanId", scan_id}, {"format", "json"}, {"outputPath", out.str() + "/report.json"}})
                    .is_null());
    EXPECT_TRUE(
        call("export_scan_report", {{"scanId", scan_id}, {"format", "csv"}, {"outputPath", out.str() + "/report.csv"}})
            .is_null());
    std::ifstream csv(out.str() + "/report.csv", std::ios::binary);
    std::string first_line;
    std::getline(csv, first_line);
    // The CSV must start with the UTF-8 byte order mark.
    EXPECT_EQ(first_line.substr(0, 3), "\xEF\xBB\xBF");
    // The JSON export must hold as many rows as the unfiltered listing's total.
    EXPECT_EQ(json::parse(std::ifstream(out.str() + "/report.json"))["results"].size(), everything["total"]);

    // The finished scan saved exactly one session under its scan id; loading it returns that id,
    // and deleting it empties the list.
    json sessions = call("list_saved_sessions", json::object());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["id"], scan_id);
    EXPECT_EQ(call("load_session", {{"sessionId", scan_id}}), scan_id);
    EXPECT_TRUE(call("delete_session", {{"sessionId", scan_id}}).is_null());
    EXPECT_TRUE(call("list_saved_sessions", json::object()).empty());
}

// ext3 and ext4 images where a folder tree of three levels was removed with rm -r through the
// kernel: every file of the tree is listed under the path it had and recovers byte for byte.
TEST_F(HostEndToEnd, ExtRemovedFolderTreesComeBackWithTheirPaths) {
    // Both images run against the same host and state, so the second scan is made after the first
    // one's session still exists.
    for (const char* name : {"ext3_tree", "ext4_tree"}) {
        SCOPED_TRACE(name);
        const std::string image = bcx::testing::fixture_to_temp_file(std::string("ext/") + name + ".img.gz");
        const json manifest = json::parse(bcx::testing::load_fixture_text(std::string("ext/") + name + ".json"));
        ASSERT_EQ(call("open_disk_image", {{"path", image}})["attachment"], "File");
        json partitions = call("list_image_partitions", {{"path", image}});
        ASSERT_EQ(partitions.size(), 1u);
        const json options = {{"metadata_scan", true}, {"raw_mft_scan", false}, {"signature_scan", false}};
        const std::string scan_id = call("start_scan_prepared", {{"volume", partitions[0]}, {"options", options}});
        json progress;
        for (int i = 0; i < 600; ++i) {
            progress = call("get_scan_progress", {{"scanId", scan_id}});
            // Unlike the NTFS loop, this one waits for a final stage: Completed, Failed or
            // Cancelled.
            if (progress["stage"] == "Completed" || progress["stage"] == "Failed" || progress["stage"] == "Cancelled")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(progress["stage"], "Completed") << progress.dump();

        json everything = call("list_scan_results_page",
                               {{"scanId", scan_id}, {"filter", json::object()}, {"offset", 0}, {"limit", 1200}});
        // Counting rows per path catches a path listed twice; a path never listed reads as 0 at
        // the check below and fails there.
        std::map<std::string, int> listed;
        std::map<std::string, json> by_path;
        for (const auto& r : everything["results"]) {
            ++listed[r["path"]];
            by_path[r["path"]] = r;
        }
        std::vector<std::string> ids;
        std::map<std::string, std::string> expected_sha;
        for (const auto& e : manifest["entries"]) {
            const std::string path = e["path"];
            EXPECT_EQ(listed[path], 1) << path;
            // Folders and unlisted paths give no id; an unlisted path has already failed the count
            // check above.
            if (e["kind"] == "directory" || !by_path.count(path)) continue;
            ids.push_back(by_path[path]["id"]);
            expected_sha[by_path[path]["id"]] = e["sha256"];
        }
        // Each tree holds six removed files that must all be found.
        ASSERT_EQ(ids.size(), 6u);
        testing::TempDir out;
        json batch = call("recover_selected_files", {{"scanId", scan_id}, {"fileIds", ids}, {"outputDir", out.str()}});
        EXPECT_TRUE(batch["failed"].empty()) << batch["failed"].dump();
        ASSERT_EQ(batch["recovered"].size(), ids.size());
        for (const auto& r : batch["recovered"]) {
            SCOPED_TRACE(r["source_path"].get<std::string>());
            EXPECT_EQ(r["sha256"], expected_sha[r["file_id"]]);
            EXPECT_EQ(sha256_of_file(r["output_path"]), r["sha256"]);
        }
    }
}

}  // namespace
}  // namespace bcx
