// Resident memory of quick rescans of one big NTFS volume, driven through dispatch_command as the page
// drives them: open the image, list its partitions, then BCX_RESCANS (8) times start a quick scan,
// poll until Completed, wait for the scan's thread and read the first page. Each completed scan is
// saved as a session (about 500 MB each here, in a private folder removed at the end). Figures:
//   - the first scan's peak resident memory (VmHWM once it has ended);
//   - the resident memory (VmRSS) after each scan, and the peak over all of them;
//   - the first scan's first page read again at the end, with the resident memory after it;
//   - whether the memory after the last rescan stays within the first scan's peak + 10 %.
// Everything runs in a child process, so the peaks are its own.
//
// The image is the one of user_path_bench (bench/user_path_bench.sh: root, ntfs-3g, about five
// minutes), kept in /var/tmp/bcx-user-path; BCX_USER_PATH_IMAGE or the first argument names another.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "bench/host_calls.h"
#include "bench/scan_measure.h"

namespace {

using nlohmann::json;
using bcx::bench::call;
using bcx::bench::quick_options;

constexpr char kDefaultImage[] = "/var/tmp/bcx-user-path/userpath.img";

using bcx::bench::status_mb;

json first_page(bcx::AppState& state, const std::string& id) {
    const json filter = {{"query", nullptr},     {"quality", nullptr},   {"source", nullptr},
                         {"category", nullptr},  {"directory", nullptr}, {"view_mode", "type"},
                         {"sort_by", "quality"}, {"sort_dir", "desc"}};
    return call(state, "list_scan_results_page", {{"scanId", id}, {"filter", filter}, {"offset", 0}, {"limit", 800}});
}

json measure(const std::string& image, int rescans) {
    std::string home = (std::filesystem::temp_directory_path() / "bcx-rescan-XXXXXX").string();
    if (!::mkdtemp(home.data())) std::exit(2);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", home.c_str(), 1);
    json out;
    {
        bcx::AppState state;
        call(state, "open_disk_image", {{"path", image}});
        const json volumes = call(state, "list_image_partitions", {{"path", image}});
        if (!volumes.is_array() || volumes.empty()) std::exit(2);
        out["idle_rss_mb"] = status_mb("VmRSS");
        std::string first_id;
        json first_rows;
        for (int i = 0; i < rescans; ++i) {
            const auto t = std::chrono::steady_clock::now();
            const std::string id =
                call(state, "start_scan_prepared", {{"volume", volumes[0]}, {"options", quick_options()}});
            for (;;) {
                const std::string stage = call(state, "get_scan_progress", {{"scanId", id}}).value("stage", "");
                if (stage == "Completed") break;
                if (stage == "Cancelled" || stage == "Failed") std::exit(2);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const json page = first_page(state, id);
            while (state.scan_threads->running() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
            if (i == 0) {
                first_id = id;
                first_rows = page["results"];
                out["results"] = page["total"];
                out["first_scan_peak_mb"] = status_mb("VmHWM");
            }
            const double rss = status_mb("VmRSS");
            out["rss_after_scan_mb"].push_back(rss);
            out["scan_seconds"].push_back(seconds);
            std::fprintf(stderr, "scan %d: %.1f s, %.0f MB resident, peak %.0f MB\n", i + 1, seconds, rss,
                         status_mb("VmHWM"));
        }
        out["peak_mb"] = status_mb("VmHWM");
        out["rss_after_rescans_mb"] = status_mb("VmRSS");
        // The first scan's rows, asked for again after the rescans.
        const auto t = std::chrono::steady_clock::now();
        const json again = first_page(state, first_id);
        out["first_page_again_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
        out["first_page_again_same"] = again["results"] == first_rows;
        out["rss_after_first_page_again_mb"] = status_mb("VmRSS");
        const double limit = out["first_scan_peak_mb"].get<double>() * 1.1;
        out["within_first_peak_plus_10_percent"] = out["rss_after_rescans_mb"].get<double>() <= limit;
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* env = std::getenv("BCX_USER_PATH_IMAGE");
    const std::string image = argc > 1 ? argv[1] : env && *env ? env : kDefaultImage;
    if (::access(image.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "no image at %s: make it with bench/user_path_bench.sh (root)\n", image.c_str());
        return 1;
    }
    const int rescans = std::getenv("BCX_RESCANS") ? std::atoi(std::getenv("BCX_RESCANS")) : 8;
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const std::string text = measure(image, rescans).dump(2);
        if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
        _exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    std::printf("%s\n", text.c_str());
    return 0;
}
