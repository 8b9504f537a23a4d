// What a report that left memory costs when the page comes back to it, driven through dispatch_command
// as the page drives it: a finished report of BCX_SAVED_ROWS (300,000) synthetic rows is saved as a
// session (a private folder, removed at the end), leaves memory as after a rescan, and then:
//   - the first list_scan_results_page (the report read back from its file, then its page);
//   - the median of 50 further pages at spread offsets;
//   - the median of 1,000 get_scan_progress polls before the first page and after it;
// each over BCX_SAVED_ROUNDS (3) rounds of leaving memory and coming back.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/saved_reports.h"
#include "bench/host_calls.h"
#include "bench/synthetic_rows.h"

namespace {

using nlohmann::json;
using bcx::bench::call;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

json page(bcx::AppState& state, uint64_t offset) {
    const json filter = {{"query", nullptr},     {"quality", nullptr},   {"source", nullptr},
                         {"category", nullptr},  {"directory", nullptr}, {"view_mode", "type"},
                         {"sort_by", "quality"}, {"sort_dir", "desc"}};
    return call(state, "list_scan_results_page",
                {{"scanId", "scan-1"}, {"filter", filter}, {"offset", offset}, {"limit", 800}});
}

// The private folder of the sessions, removed with what it holds on every way out.
class SessionsFolder {
public:
    SessionsFolder() {
        std::string path = (std::filesystem::temp_directory_path() / "bcx-saved-report-XXXXXX").string();
        if (::mkdtemp(path.data())) m_path = path;
    }
    ~SessionsFolder() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    SessionsFolder(const SessionsFolder&) = delete;
    SessionsFolder& operator=(const SessionsFolder&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

double median_progress(bcx::AppState& state) {
    std::vector<double> polls;
    for (int i = 0; i < 1000; ++i) {
        const auto t = Clock::now();
        (void)call(state, "get_scan_progress", {{"scanId", "scan-1"}});
        polls.push_back(ms_since(t));
    }
    return median(polls);
}

}  // namespace

int main() {
    const size_t rows = std::getenv("BCX_SAVED_ROWS") ? std::strtoull(std::getenv("BCX_SAVED_ROWS"), nullptr, 10) : 300000;
    const int rounds = std::getenv("BCX_SAVED_ROUNDS") ? std::atoi(std::getenv("BCX_SAVED_ROUNDS")) : 3;
    const SessionsFolder folder;
    const std::string& home = folder.path();
    if (home.empty()) return 2;
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    // Every page, the last one short, is a place to jump to; below 800 rows there is one.
    const uint64_t page_count = std::max<uint64_t>(1, (rows + 799) / 800);
    {
        bcx::AppState state;
        bcx::ScanReport report;
        report.id = "scan-1";
        report.volume.id = "/nonexistent/disk.img";
        report.volume.mount_point = "disk.img @ 0x0";
        report.volume.fs_type = "NTFS";
        report.volume.total_bytes = uint64_t{1} << 42;
        report.volume.is_read_only_scan_supported = true;
        report.started_ms = 1000;
        report.completed_ms = 2000;
        uint64_t x = bcx::kSyntheticRowSeed;
        for (size_t i = 0; i < rows; ++i) report.results.push_back(bcx::synthetic_row(i, x));
        bcx::store_report(*state.reports, "scan-1", std::make_shared<bcx::ReadyReport>(std::move(report)));
        bcx::ScanProgress completed;
        completed.scan_id = "scan-1";
        completed.stage = bcx::ScanStage::Completed;
        (void)state.progress->put("scan-1", completed);
        const auto saved = Clock::now();
        (void)call(state, "save_session", {{"scanId", "scan-1"}});
        const double save_ms = ms_since(saved);
        const auto bytes = std::filesystem::file_size(home + "/brindlecrest/sessions/scan-1.json");
        std::printf("%zu rows, session file %.1f MB, save_session %.0f ms\n", rows, bytes / 1e6, save_ms);
        const json total = page(state, 0)["total"];
        for (int r = 0; r < rounds; ++r) {
            if (bcx::drop_saved_reports(*state.reports, "") != 1) return 3;
            const double progress_cold = median_progress(state);
            const auto first = Clock::now();
            const json p = page(state, 0);
            const double first_ms = ms_since(first);
            if (p["total"] != total) return 4;
            std::vector<double> pages;
            for (uint64_t i = 0; i < 50; ++i) {
                const auto t = Clock::now();
                (void)page(state, (i * 7919 % page_count) * 800);
                pages.push_back(ms_since(t));
            }
            std::printf("round %d: first page (read back) %.0f ms, further pages median %.2f ms, progress poll "
                        "median %.4f ms before / %.4f ms after\n",
                        r + 1, first_ms, median(pages), progress_cold, median_progress(state));
        }
    }
    return 0;
}
