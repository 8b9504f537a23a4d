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
#include "bench/synthetic_rows.h"

namespace {

using namespace bcx;

constexpr size_t kSessions = 4;
constexpr size_t kResults = 300'000;

ScanReport make_report(size_t n) {
    ScanReport r;
    r.id = "scan-17000000000" + std::to_string(n);
    r.volume.id = "/dev/sdb1";
    r.volume.mount_point = "/media/usb";
    r.volume.fs_type = "NTFS";
    r.completed_ms = 1700000000000 + static_cast<int64_t>(n);
    r.results.reserve(kResults);
    uint64_t x = kSyntheticRowSeed + n;
    for (size_t i = 0; i < kResults; ++i) {
        RecoverableFile f = synthetic_row(i, x);
        f.state = FileState::Deleted;
        f.source = DiscoverySource::Mft;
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
