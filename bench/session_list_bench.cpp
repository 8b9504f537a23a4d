// Listing saved sessions as the page does (list_saved_sessions through dispatch_command) over four
// sessions of 300,000 results each, written by the program's own session writer. "First" lists
// with a fresh back end (nothing cached, files in the page cache); "Again" lists with the same one,
// as a page that reopens its history dialog does. Sessions written by this writer store their result
// count ahead of the results, so a listing reads only the head of each file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/sessions.h"

namespace {

using namespace bcx;

constexpr size_t kSessions = 4;
constexpr size_t kResults = 300'000;

ScanReport make_report(size_t n) {
    static const char* kExtensions[] = {"jpg", "png", "docx", "pdf", "txt", "mp4", "zip", "cpp", "xlsx", "dat"};
    ScanReport r;
    r.id = "scan-17000000000" + std::to_string(n);
    r.volume.id = "/dev/sdb1";
    r.volume.mount_point = "/media/usb";
    r.volume.fs_type = "NTFS";
    r.completed_ms = 1700000000000 + static_cast<int64_t>(n);
    r.results.reserve(kResults);
    uint64_t x = 88172645463325252ull + n;
    for (size_t i = 0; i < kResults; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        RecoverableFile f;
        const char* ext = kExtensions[x % 10];
        f.id = "mft-" + std::to_string(i);
        f.name = "File_" + std::to_string(x % 500000) + "." + ext;
        f.path = "\\Users\\user" + std::to_string(i % 7) + "\\Documents\\Folder" + std::to_string((x >> 8) % 2000) +
                 "\\" + f.name;
        f.extension = ext;
        f.size = (x >> 16) % (64 << 20);
        f.state = FileState::Deleted;
        f.quality = static_cast<RecoveryQuality>((x >> 20) % 4);
        f.source = DiscoverySource::Mft;
        f.record_number = i + 16;
        f.created_ms = 1500000000000 + static_cast<int64_t>((x >> 4) % 100000000000);
        f.modified_ms = 1500000000000 + static_cast<int64_t>((x >> 5) % 100000000000);
        f.data_runs.push_back(DataRun{0, (x >> 3) % 1000000, 4, ((x >> 3) % 1000000) * 4096, 16384});
        if ((x >> 30) % 10 == 0) f.notes.push_back("Original data clusters are now reallocated");
        r.results.push_back(std::move(f));
    }
    return r;
}

struct Sessions {
    std::string home;
    std::string dir;
    uint64_t bytes = 0;

    Sessions() {
        char tmpl[] = "/var/tmp/bcx-session-bench-XXXXXX";
        home = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        for (size_t i = 0; i < kSessions; ++i) {
            const ScanReport r = make_report(i);
            if (!write_session_file(r, r.id)) std::abort();
        }
        dir = *sessions_dir();
        for (const auto& e : std::filesystem::directory_iterator(dir)) bytes += e.file_size();
        std::printf("%zu sessions of %zu results, %.0f MB in all\n", kSessions, kResults, bytes / 1e6);
    }
    ~Sessions() { std::filesystem::remove_all(home); }
};

Sessions& sessions() {
    static Sessions s;
    return s;
}

void check(const Result<std::string, std::string>& reply) {
    if (!reply || reply->find("\"result_count\":300000") == std::string::npos) std::abort();
}

void BM_ListSavedSessions_First(benchmark::State& st) {
    sessions();
    for (auto _ : st) {
        AppState state;
        check(dispatch_command(state, "list_saved_sessions", nlohmann::json::object()));
    }
}
BENCHMARK(BM_ListSavedSessions_First)->Unit(benchmark::kMillisecond)->Iterations(5);

// As First, with the session files out of the page cache, as after a reboot: only the heads are
// read from the disk.
void BM_ListSavedSessions_FirstFromDisk(benchmark::State& st) {
    sessions();
    for (auto _ : st) {
        st.PauseTiming();
        for (const auto& e : std::filesystem::directory_iterator(sessions().dir)) {
            const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) std::abort();
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
        AppState state;
        st.ResumeTiming();
        check(dispatch_command(state, "list_saved_sessions", nlohmann::json::object()));
    }
}
BENCHMARK(BM_ListSavedSessions_FirstFromDisk)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListSavedSessions_Again(benchmark::State& st) {
    sessions();
    AppState state;
    check(dispatch_command(state, "list_saved_sessions", nlohmann::json::object()));
    for (auto _ : st) check(dispatch_command(state, "list_saved_sessions", nlohmann::json::object()));
}
BENCHMARK(BM_ListSavedSessions_Again)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
