// Peak resident memory of loading a damaged session file through dispatch_command, as the page loads
// one from Scan History. The session (BCX_LOAD_ROWS rows, 20,000 by default, written by the program's
// own writer) is made in a private folder and then damaged as the first argument says:
//   hole <GiB>    its head and first row, a hole of that many GiB (a sparse file), then its other rows;
//   spaces <GiB>  the whole session followed by that many GiB of spaces (written out for real);
//   intact        as written.
// Prints whether Scan History lists it, the load's answer, the time it took and the peak resident
// memory (VmHWM); run it under `/usr/bin/time -v` for the same figure from outside. The folder is
// removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/session_file.h"
#include "app/sessions.h"
#include "bench/synthetic_rows.h"
#include "bench/scan_measure.h"

namespace {

using namespace bcx;

using bcx::bench::status_mb;

std::string session_text(size_t rows) {
    ScanReport r;
    r.id = "scan-1700000000000";
    r.volume.id = "/dev/sdb1";
    r.volume.mount_point = "/media/usb";
    r.volume.fs_type = "NTFS";
    r.completed_ms = 1700000000000;
    uint64_t x = kSyntheticRowSeed;
    for (size_t i = 0; i < rows; ++i) r.results.push_back(synthetic_row(i, x));
    return session_json(r, r.id);
}

bool write_at(int fd, const std::string& bytes, off_t at) {
    return ::pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
}

bool make_file(const std::string& path, const std::string& how, double gib, size_t rows) {
    const std::string text = session_text(rows);
    const off_t extra = static_cast<off_t>(gib * double(uint64_t{1} << 30));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    if (how == "hole") {
        const size_t cut = text.find("},{\"id\":\"") + 1;  // after the first row's '}'
        ok = write_at(fd, text.substr(0, cut), 0) && write_at(fd, text.substr(cut), static_cast<off_t>(cut) + extra);
    } else if (how == "spaces") {
        ok = write_at(fd, text, 0);
        // In small pieces, so that making the file adds little to the peak measured.
        const std::string spaces(1u << 20, ' ');
        for (off_t at = 0; ok && at < extra; at += static_cast<off_t>(spaces.size())) {
            const size_t n = static_cast<size_t>(std::min<off_t>(extra - at, static_cast<off_t>(spaces.size())));
            ok = ::pwrite(fd, spaces.data(), n, static_cast<off_t>(text.size()) + at) == static_cast<ssize_t>(n);
        }
    } else {
        ok = write_at(fd, text, 0);
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string how = argc > 1 ? argv[1] : "intact";
    const double gib = argc > 2 ? std::strtod(argv[2], nullptr) : 0;
    const size_t rows = std::getenv("BCX_LOAD_ROWS") ? std::strtoull(std::getenv("BCX_LOAD_ROWS"), nullptr, 10) : 20000;
    std::string home = "/var/tmp/bcx-session-load-XXXXXX";
    if (!::mkdtemp(home.data())) return 2;
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    int status = 0;
    {
        const std::string dir = *sessions_dir();
        std::filesystem::create_directories(dir);
        if (!make_file(dir + "/scan-1700000000000.json", how, gib, rows)) status = 2;
        AppState state;
        const double before_mb = status_mb("VmHWM");
        const auto listed = dispatch_command(state, "list_saved_sessions", nlohmann::json::object());
        const auto t = std::chrono::steady_clock::now();
        const auto loaded = dispatch_command(state, "load_session", {{"sessionId", "scan-1700000000000"}});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        nlohmann::json out;
        out["file"] = how;
        out["gib"] = gib;
        out["listed"] = listed.ok() ? nlohmann::json::parse(listed.value()).size() : 0;
        out["answer"] = loaded.ok() ? loaded.value() : loaded.error();
        out["load_seconds"] = seconds;
        out["peak_before_load_mb"] = before_mb;
        out["peak_mb"] = status_mb("VmHWM");
        std::printf("%s\n", out.dump(2).c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return status;
}
