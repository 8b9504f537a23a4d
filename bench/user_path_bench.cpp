// The user's path on a big NTFS volume, measured through dispatch_command as the hosts call it:
// open the image, list its partitions, start a quick scan, poll until Completed, then pages; and on
// the same image in the same run `ntfsundelete --scan` (ntfs-3g), `fls -r -d` and `icat`
// (sleuthkit). Figures:
//   - start to Completed (median of three scans), and when the session file was written;
//   - a page (800 rows, default filter) after every partial report during a scan;
//   - the first and a later page after Completed for each sort, each direction, a text query and
//     the directory view;
//   - peak resident memory of a scan, beside the results' resident bytes;
//   - recovery of the deleted 1 GiB file to /dev/shm with its SHA-256, beside icat;
//   - loading a saved scan from Scan History: a quick rescan to Completed saves a session, then a
//     fresh back end loads it (`load_session`, until the report is usable) and asks for the first
//     page; the rescan, the load and the page are timed in each round, and the peaks of both.
//   - recovery of many chosen rows: after a quick scan, 4,000 ids spread over the report (every 75th
//     row) recovered to /dev/shm in one `recover_selected_files`, timed to the answer; then the same
//     ids from the saved scan loaded in a fresh back end.
// BCX_BENCH_OUTPUT names the folder the recoveries write into instead of /dev/shm (a mounted USB
// stick, an ext4 volume on a loop device); each recovery then also reports how long a sync of that
// file system takes after the answer and how many bytes it writes to its device, which is what the
// answer left unwritten.
// BCX_BENCH_REPEATS sets the number of scans, recoveries and loads (3); BCX_BENCH_NO_FLS=1 leaves fls
// out; BCX_BENCH_PARTS names the parts to run, of "scan,pages,recovery,load,many" (all).
// Every measurement of the program runs in a child process of its own, so peaks are its own.
//
// The image is made once by bench/user_path_bench.sh (root, ntfs-3g, about five minutes) and kept
// in /var/tmp/bcx-user-path; BCX_USER_PATH_IMAGE names another one. BCX_USER_PATH_VOLUME=slack-names
// measures the second volume instead, made by bench/slack_names_volume.sh (600,000 small files in
// 2,000 folders, half of each folder's deleted in random order; about ten minutes) and kept in
// /var/tmp/bcx-slack-names. It holds no big file, so its runs have no recovery part (but "many").
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "bench/host_calls.h"

namespace {

using nlohmann::json;
using bcx::bench::call;
using bcx::bench::quick_options;
using Clock = std::chrono::steady_clock;

constexpr int kFlsLimitSeconds = 900;

// A benchmark volume: where its image is kept, and the script that makes it.
struct Volume {
    const char* image;
    const char* script;
};

Volume chosen_volume() {
    const char* env = std::getenv("BCX_USER_PATH_VOLUME");
    if (env && std::string_view(env) == "slack-names")
        return {"/var/tmp/bcx-slack-names/slack-names.img", "slack_names_volume.sh"};
    return {"/var/tmp/bcx-user-path/userpath.img", "user_path_bench.sh"};
}

std::string image_path() {
    const char* env = std::getenv("BCX_USER_PATH_IMAGE");
    return env && *env ? env : chosen_volume().image;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string output_base() {
    const char* env = std::getenv("BCX_BENCH_OUTPUT");
    return env && *env ? env : "/dev/shm";
}

// The bytes written so far to the block device that holds `path`, from sysfs.
std::optional<double> device_written_bytes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    std::ifstream stat_file("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + "/stat");
    double field[7] = {};
    for (double& f : field)
        if (!(stat_file >> f)) return std::nullopt;
    return field[6] * 512;
}

// Outside /dev/shm: how long a sync of the output's file system takes right after the answer, and
// the bytes it writes to the device.
void add_sync_after_answer(json& out, const std::string& dir) {
    if (output_base() == "/dev/shm") return;
    const auto before = device_written_bytes(dir);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto t = Clock::now();
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
    out["sync_after_ms"] = ms_since(t);
    const auto after = device_written_bytes(dir);
    if (before && after) out["sync_after_bytes"] = *after - *before;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

json filter(const json& sort_by, const json& sort_dir, const json& query = nullptr, const char* view = "type") {
    return {{"query", query},      {"quality", nullptr}, {"source", nullptr},    {"category", nullptr},
            {"directory", nullptr}, {"view_mode", view},  {"sort_by", sort_by}, {"sort_dir", sort_dir}};
}
json default_filter() { return filter("quality", "desc"); }

// A fresh sessions folder and scan-time copy cache for the child, so the run leaves the user's alone.
// It goes before the child exits: a session of the benchmark image is about 500 MB, and every run
// saves one.
std::string g_sessions_folder;
void remove_sessions_folder() {
    std::error_code ec;
    std::filesystem::remove_all(g_sessions_folder, ec);
}
void private_sessions_folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bcx-user-path-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::exit(2);
    ::setenv("XDG_DATA_HOME", tmpl.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", tmpl.c_str(), 1);
    g_sessions_folder = tmpl;
}

std::string start_scan(bcx::AppState& state, const std::string& image) {
    call(state, "open_disk_image", {{"path", image}});
    json volumes = call(state, "list_image_partitions", {{"path", image}});
    if (!volumes.is_array() || volumes.empty()) std::exit(2);
    return call(state, "start_scan_prepared", {{"volume", volumes[0]}, {"options", quick_options()}});
}

bool is_final(const json& progress) {
    const std::string stage = progress.value("stage", "");
    return stage == "Completed" || stage == "Cancelled" || stage == "Failed";
}

double page_ms(bcx::AppState& state, const std::string& id, const json& f, uint64_t offset, uint64_t* total = nullptr) {
    const auto t = Clock::now();
    json page = call(state, "list_scan_results_page", {{"scanId", id}, {"filter", f}, {"offset", offset}, {"limit", 800}});
    const double ms = ms_since(t);
    if (total) *total = page.value("total", uint64_t{0});
    return ms;
}

// CPU time (user and system, every thread) of this process, or of its waited-for children.
double cpu_ms(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

uint64_t peak_rss_bytes() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<uint64_t>(u.ru_maxrss) * 1024;
}

// ---- the measurements, each in a child ----

json measure_scan(const std::string& image) {
    private_sessions_folder();
    bcx::AppState state;
    json out;
    const auto t0 = Clock::now();
    const double cpu0 = cpu_ms(RUSAGE_SELF);
    const std::string id = start_scan(state, image);
    json progress;
    for (;;) {
        progress = call(state, "get_scan_progress", {{"scanId", id}});
        if (is_final(progress)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    out["completed_ms"] = ms_since(t0);
    // The machine is shared: CPU time says what the scan costs whatever else runs beside it.
    out["completed_cpu_ms"] = cpu_ms(RUSAGE_SELF) - cpu0;
    out["stage"] = progress["stage"];
    out["first_completed_message"] = progress["message"];
    const auto completed_at = Clock::now();
    uint64_t total = 0;
    out["page_first_default_ms"] = page_ms(state, id, default_filter(), 0, &total);
    out["results"] = total;
    while (state.scan_threads->running() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    out["thread_end_after_completed_ms"] = ms_since(completed_at);
    out["final_message"] = call(state, "get_scan_progress", {{"scanId", id}})["message"];

    json pages = json::object();
    const uint64_t later = total / 2;
    for (const char* sort : {"name", "path", "size", "created", "modified", "quality", "source"}) {
        for (const char* dir : {"asc", "desc"}) {
            const std::string key = std::string(sort) + "_" + dir;
            pages[key]["first"] = page_ms(state, id, filter(sort, dir), 0);
            pages[key]["later"] = page_ms(state, id, filter(sort, dir), later);
        }
    }
    uint64_t query_total = 0;
    pages["query"]["first"] = page_ms(state, id, filter("quality", "desc", "note 01"), 0, &query_total);
    pages["query"]["later"] = page_ms(state, id, filter("quality", "desc", "note 01"), query_total / 2);
    pages["directory_view"]["first"] = page_ms(state, id, filter(nullptr, nullptr, nullptr, "directory"), 0);
    pages["directory_view"]["later"] = page_ms(state, id, filter(nullptr, nullptr, nullptr, "directory"), later);
    pages["default_later"]["first"] = page_ms(state, id, default_filter(), later);
    out["pages"] = pages;

    uint64_t resident = 0;
    if (auto stored = state.reports->get(id); stored.ok() && *stored) {
        for (const auto& f : (**stored)->report().results)
            if (f.resident_data) resident += f.resident_data->size();
    }
    out["resident_bytes"] = resident;
    out["peak_rss_bytes"] = peak_rss_bytes();
    return out;
}

// The rescan of a load round: its session is left in `folder` for the loading back end.
json measure_rescan_for_load(const std::string& image, const std::string& folder) {
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", folder.c_str(), 1);
    bcx::AppState state;
    const auto t0 = Clock::now();
    const double cpu0 = cpu_ms(RUSAGE_SELF);
    const std::string id = start_scan(state, image);
    json progress;
    for (;;) {
        progress = call(state, "get_scan_progress", {{"scanId", id}});
        if (is_final(progress)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    json out;
    out["completed_ms"] = ms_since(t0);
    out["completed_cpu_ms"] = cpu_ms(RUSAGE_SELF) - cpu0;
    out["stage"] = progress["stage"];
    while (state.scan_threads->running() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    out["session_id"] = id;
    out["peak_rss_bytes"] = peak_rss_bytes();
    return out;
}

// A fresh back end on the sessions of `folder`, as after a restart: Scan History, the load, the first page.
json measure_load(const std::string& folder, const std::string& session_id) {
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", folder.c_str(), 1);
    bcx::AppState state;
    json out;
    const json listed = call(state, "list_saved_sessions", json::object());
    out["sessions_listed"] = listed.size();
    const auto t0 = Clock::now();
    const double cpu0 = cpu_ms(RUSAGE_SELF);
    const std::string id = call(state, "load_session", {{"sessionId", session_id}});
    out["load_ms"] = ms_since(t0);
    out["load_cpu_ms"] = cpu_ms(RUSAGE_SELF) - cpu0;
    uint64_t total = 0;
    out["page_first_ms"] = page_ms(state, id, default_filter(), 0, &total);
    out["results"] = total;
    out["peak_rss_bytes"] = peak_rss_bytes();
    return out;
}

json measure_pages_during_scan(const std::string& image) {
    private_sessions_folder();
    bcx::AppState state;
    json out = json::array();
    const std::string id = start_scan(state, image);
    uint64_t seen = 0;
    for (;;) {
        json progress = call(state, "get_scan_progress", {{"scanId", id}});
        if (is_final(progress)) break;
        const uint64_t found = progress.value("discovered_files", uint64_t{0});
        if (found != seen) {
            seen = found;
            uint64_t total = 0;
            const double ms = page_ms(state, id, default_filter(), 0, &total);
            out.push_back({{"rows", total}, {"ms", ms}});
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return out;
}

json measure_recovery(const std::string& image) {
    private_sessions_folder();
    bcx::AppState state;
    const std::string id = start_scan(state, image);
    while (!is_final(call(state, "get_scan_progress", {{"scanId", id}})))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    json page = call(state, "list_scan_results_page",
                     {{"scanId", id}, {"filter", filter("size", "desc", "disk-backup.bin")}, {"offset", 0}, {"limit", 100}});
    if (page["results"].empty()) return {{"error", "the big file was not found"}};
    const json file = page["results"][0];
    std::string dir = output_base() + "/bcx-user-path-XXXXXX";
    if (!::mkdtemp(dir.data())) std::exit(2);
    const auto t = Clock::now();
    json batch = call(state, "recover_selected_files",
                      {{"scanId", id}, {"fileIds", json::array({file["id"]})}, {"outputDir", dir}});
    const double ms = ms_since(t);
    json out;
    add_sync_after_answer(out, dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (batch["recovered"].empty()) return {{"error", batch.dump()}};
    const double bytes = batch["recovered"][0]["bytes_written"].get<double>();
    out.update({{"ms", ms}, {"bytes", bytes}, {"gb_per_s", bytes / ms / 1e6}});
    return out;
}

constexpr size_t kManyIds = 4000;
constexpr size_t kManyIdStep = 75;

// Recovers `ids` of scan `id` into a fresh folder on another volume than the image's, timed to the answer.
json recover_ids_ms(bcx::AppState& state, const std::string& id, const json& ids) {
    std::string dir = output_base() + "/bcx-user-path-many-XXXXXX";
    if (!::mkdtemp(dir.data())) std::exit(2);
    const auto t = Clock::now();
    const double cpu0 = cpu_ms(RUSAGE_SELF);
    json batch = call(state, "recover_selected_files", {{"scanId", id}, {"fileIds", ids}, {"outputDir", dir + "/out"}});
    json out = {{"ms", ms_since(t)}, {"cpu_ms", cpu_ms(RUSAGE_SELF) - cpu0}};
    add_sync_after_answer(out, dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    out["recovered"] = batch["recovered"].size();
    out["failed"] = batch["failed"].size();
    return out;
}

// Every 75th row of the scan's report, at most 4,000, and how many rows it has.
json spread_ids(bcx::AppState& state, const std::string& id, size_t& rows) {
    json ids = json::array();
    rows = 0;
    if (auto stored = state.reports->get(id); stored.ok() && *stored) {
        const auto& results = (**stored)->report().results;
        rows = results.size();
        for (size_t i = 0; i < results.size() && ids.size() < kManyIds; i += kManyIdStep) ids.push_back(results[i].id);
    }
    return ids;
}

// A quick scan, then every 75th row of its report (at most 4,000) recovered at once. The scan's
// session stays in `folder` for measure_many_loaded.
json measure_many(const std::string& image, const std::string& folder) {
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", folder.c_str(), 1);
    bcx::AppState state;
    const std::string id = start_scan(state, image);
    while (!is_final(call(state, "get_scan_progress", {{"scanId", id}})))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (state.scan_threads->running() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    size_t rows = 0;
    const json ids = spread_ids(state, id, rows);
    json out = recover_ids_ms(state, id, ids);
    out["rows"] = rows;
    out["ids"] = ids.size();
    out["session_id"] = id;
    return out;
}

// The same rows of the saved scan, loaded in a fresh back end as after a restart.
json measure_many_loaded(const std::string& folder, const std::string& session_id) {
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", folder.c_str(), 1);
    bcx::AppState state;
    const std::string id = call(state, "load_session", {{"sessionId", session_id}});
    size_t rows = 0;
    const json ids = spread_ids(state, id, rows);
    json out = recover_ids_ms(state, id, ids);
    out["rows"] = rows;
    out["ids"] = ids.size();
    return out;
}

// Runs `body` in a child and gives what it printed as JSON; each result also goes to stderr at once,
// since a whole run takes long on a busy machine.
json in_child(const std::function<json()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(2);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const std::string text = body().dump();
        if (!g_sessions_folder.empty()) remove_sessions_folder();
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) _exit(3);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return {{"error", "child failed"}};
    std::fprintf(stderr, "%s\n", text.c_str());
    return json::parse(text);
}

bool part_wanted(const char* part) {
    const char* env = std::getenv("BCX_BENCH_PARTS");
    if (!env || !*env) return true;
    const std::string parts = std::string(",") + env + ",";
    return parts.find(std::string(",") + part + ",") != std::string::npos;
}

double last_peer_cpu_ms = 0;

double run_ms(const std::string& command) {
    const auto t = Clock::now();
    const double cpu0 = cpu_ms(RUSAGE_CHILDREN);
    if (std::system(command.c_str()) != 0) return -1;
    const double ms = ms_since(t);
    last_peer_cpu_ms = cpu_ms(RUSAGE_CHILDREN) - cpu0;
    std::fprintf(stderr, "%.0f ms (%.0f ms CPU): %s\n", ms, last_peer_cpu_ms, command.c_str());
    return ms;
}

std::string big_file_record(const std::string& image) {
    std::ifstream in(image + ".manifest");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("big_file_record=")) return line.substr(16);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string image = argc > 1 ? argv[1] : image_path();
    if (::access(image.c_str(), R_OK) != 0) {
        const std::string make =
            std::string("'") + BCX_SOURCE_DIR + "/bench/" + chosen_volume().script + "' '" + image + "'";
        std::fprintf(stderr, "making %s (five to ten minutes)\n", image.c_str());
        if (std::system(("mkdir -p \"$(dirname '" + image + "')\" && " + make).c_str()) != 0) {
            std::fprintf(stderr, "could not make the benchmark image; run %s as root\n", make.c_str());
            return 1;
        }
    }
    const int repeats = std::getenv("BCX_BENCH_REPEATS") ? std::atoi(std::getenv("BCX_BENCH_REPEATS")) : 3;
    std::system(("cat '" + image + "' > /dev/null").c_str());  // warm page cache, as the issue measured

    json report;
    std::vector<double> completed, completed_cpu, peers_undelete, peers_undelete_cpu, peers_fls, recover_gbps, icat_gbps;
    std::vector<json> scans;
    for (int i = 0; i < repeats && part_wanted("scan"); ++i) {
        json s = in_child([&] { return measure_scan(image); });
        completed.push_back(s.value("completed_ms", 0.0));
        completed_cpu.push_back(s.value("completed_cpu_ms", 0.0));
        scans.push_back(s);
        peers_undelete.push_back(run_ms("ntfsundelete --scan --force '" + image + "' > /dev/null 2>&1"));
        peers_undelete_cpu.push_back(last_peer_cpu_ms);
    }
    if (std::getenv("BCX_BENCH_NO_FLS") == nullptr && part_wanted("scan")) {
        // fls walks every directory's index for deleted names and takes minutes here: once, bounded.
        const double fls_ms = run_ms("timeout " + std::to_string(kFlsLimitSeconds) + " fls -r -d -f ntfs '" + image +
                                     "' > /dev/null 2>&1");
        peers_fls.push_back(fls_ms < 0 ? kFlsLimitSeconds * 1000.0 : fls_ms);
        report["fls_finished"] = fls_ms >= 0;
    }
    report["scan_runs"] = scans;
    report["completed_ms_median"] = median(completed);
    report["ntfsundelete_scan_ms_median"] = median(peers_undelete);
    report["fls_rd_ms_median"] = median(peers_fls);
    report["speed_vs_ntfsundelete"] = median(peers_undelete) / median(completed);
    report["completed_cpu_ms_median"] = median(completed_cpu);
    report["ntfsundelete_scan_cpu_ms_median"] = median(peers_undelete_cpu);

    if (part_wanted("pages")) report["pages_during_scan"] = in_child([&] { return measure_pages_during_scan(image); });

    const std::string record = big_file_record(image);
    const bool recovery = part_wanted("recovery") && !record.empty();
    std::string icat_dir = "/dev/shm/bcx-user-path-icat-XXXXXX";
    if (!::mkdtemp(icat_dir.data())) return 1;
    const std::string icat_out = icat_dir + "/out.bin";
    for (int i = 0; i < repeats && recovery; ++i) {
        json r = in_child([&] { return measure_recovery(image); });
        report["recovery_runs"].push_back(r);
        recover_gbps.push_back(r.value("gb_per_s", 0.0));
        if (!record.empty()) {
            const double ms = run_ms("icat -f ntfs '" + image + "' " + record + " > '" + icat_out + "'");
            struct stat st {};
            const double bytes = ::stat(icat_out.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
            ::unlink(icat_out.c_str());
            icat_gbps.push_back(ms > 0 ? bytes / ms / 1e6 : 0);
        }
    }
    ::rmdir(icat_dir.c_str());
    std::vector<double> rescan_ms, load_ms, load_page_ms, rescan_peak, load_peak;
    for (int i = 0; i < repeats && part_wanted("load"); ++i) {
        std::string folder = (std::filesystem::temp_directory_path() / "bcx-user-path-load-XXXXXX").string();
        if (!::mkdtemp(folder.data())) return 1;
        json round;
        round["rescan"] = in_child([&] { return measure_rescan_for_load(image, folder); });
        const std::string session = round["rescan"].value("session_id", "");
        round["load"] = in_child([&] { return measure_load(folder, session); });
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        rescan_ms.push_back(round["rescan"].value("completed_ms", 0.0));
        rescan_peak.push_back(round["rescan"].value("peak_rss_bytes", 0.0));
        load_ms.push_back(round["load"].value("load_ms", 0.0));
        load_page_ms.push_back(round["load"].value("page_first_ms", 0.0));
        load_peak.push_back(round["load"].value("peak_rss_bytes", 0.0));
        report["load_runs"].push_back(round);
    }
    if (!load_ms.empty()) {
        report["load"] = {{"rescan_completed_ms_median", median(rescan_ms)},
                          {"load_ms_median", median(load_ms)},
                          {"load_speed_vs_rescan", median(rescan_ms) / median(load_ms)},
                          {"page_first_after_load_ms_median", median(load_page_ms)},
                          {"rescan_peak_rss_bytes_median", median(rescan_peak)},
                          {"load_peak_rss_bytes_median", median(load_peak)}};
    }
    std::vector<double> many_ms, many_loaded_ms;
    for (int i = 0; i < repeats && part_wanted("many"); ++i) {
        std::string folder = (std::filesystem::temp_directory_path() / "bcx-user-path-many-XXXXXX").string();
        if (!::mkdtemp(folder.data())) return 1;
        json round;
        round["scanned"] = in_child([&] { return measure_many(image, folder); });
        const std::string session = round["scanned"].value("session_id", "");
        round["loaded"] = in_child([&] { return measure_many_loaded(folder, session); });
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        many_ms.push_back(round["scanned"].value("ms", 0.0));
        many_loaded_ms.push_back(round["loaded"].value("ms", 0.0));
        report["many_runs"].push_back(round);
    }
    if (!many_ms.empty())
        report["many"] = {{"recover_ms_median", median(many_ms)}, {"loaded_recover_ms_median", median(many_loaded_ms)}};
    report["recovery_gb_per_s_median"] = median(recover_gbps);
    report["icat_gb_per_s_median"] = median(icat_gbps);
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) > 0) report["load_average_1m"] = load[0];
    std::printf("%s\n", report.dump(2).c_str());
    return 0;
}
