// Tests only: temporary folders, environment overrides, result rows built in code, and command calls.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "records/json_write.h"
#include "records/records.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

namespace bcx::testing {

class TempDir : public TempFolder {
public:
    TempDir() : TempFolder("bcx-app") {}
};

// Sessions go to a fresh folder: XDG_DATA_HOME points into it.
class SessionHome {
public:
    SessionHome() : m_env("XDG_DATA_HOME", m_dir.str()) {}
    std::filesystem::path sessions() const { return m_dir.path() / "brindlecrest" / "sessions"; }
    const TempDir& dir() const { return m_dir; }

private:
    TempDir m_dir;
    ScopedEnv m_env;
};

// The page's rank of a quality: its default "quality"/"desc" view opens on the best files.
inline int quality_rank(RecoveryQuality q) {
    switch (q) {
        case RecoveryQuality::Unsupported: return 0;
        case RecoveryQuality::OverwrittenRisk: return 1;
        case RecoveryQuality::Partial: return 2;
        case RecoveryQuality::Excellent: return 3;
    }
    return -1;
}

inline RecoverableFile make_file(std::string id, std::string path, uint64_t size = 100,
                                 RecoveryQuality quality = RecoveryQuality::Excellent,
                                 DiscoverySource source = DiscoverySource::FatDirectory) {
    RecoverableFile f;
    f.id = std::move(id);
    f.path = std::move(path);
    const size_t slash = f.path.find_last_of("\\/");
    f.name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
    const size_t dot = f.name.rfind('.');
    if (dot != std::string::npos && dot + 1 < f.name.size()) f.extension = f.name.substr(dot + 1);
    f.size = size;
    f.state = FileState::Deleted;
    f.quality = quality;
    f.source = source;
    return f;
}

inline ScanReport make_report(std::string id, std::vector<RecoverableFile> results) {
    ScanReport r;
    r.id = std::move(id);
    r.volume.id = "/nonexistent/image.img";
    r.volume.mount_point = "image.img @ 0x100000";
    r.volume.fs_type = "FAT32";
    r.volume.is_read_only_scan_supported = true;
    r.started_ms = 1000;
    r.completed_ms = 2000;
    r.results = std::move(results);
    return r;
}

inline void store(AppState& state, const std::string& id, ScanReport report) {
    ASSERT_TRUE(store_report(*state.reports, id, std::make_shared<ReadyReport>(std::move(report))));
}

// The reply of a command that must succeed, parsed.
inline nlohmann::json call_ok(AppState& state, std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = dispatch_command(state, name, args);
    if (!r.ok()) {
        ADD_FAILURE() << name << " failed: " << r.error();
        return nullptr;
    }
    return nlohmann::json::parse(r.value());
}

// The error text of a command that must fail.
inline std::string call_err(AppState& state, std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = dispatch_command(state, name, args);
    if (r.ok()) {
        ADD_FAILURE() << name << " succeeded: " << r.value();
        return {};
    }
    return r.error();
}

inline bool is_final_stage(const std::string& stage) {
    return stage == "Completed" || stage == "Cancelled" || stage == "Failed";
}

// Polls until the scan has ended and its thread is gone; a bound guards against a hang, not time.
inline nlohmann::json wait_for_scan_end(AppState& state, const std::string& scan_id) {
    nlohmann::json progress;
    for (int i = 0; i < 60000; ++i) {
        progress = call_ok(state, "get_scan_progress", {{"scanId", scan_id}});
        if (progress.is_object() && is_final_stage(progress.value("stage", "")) && state.scan_threads->running() == 0)
            return progress;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "scan " << scan_id << " did not end";
    return progress;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(text.data(), std::streamsize(text.size()));
}

// The compact report with the result count the session writer stores ahead of the results.
inline std::string with_stored_count(const ScanReport& report) {
    std::string text = serialize_report_compact(report);
    const size_t at = text.find(",\"results\":[");
    EXPECT_NE(at, std::string::npos);
    text.insert(at, ",\"result_count\":" + std::to_string(report.results.size()));
    return text;
}

}  // namespace bcx::testing
