#include "app/sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/result_paging.h"
#include "app/saved_reports.h"
#include "app/session_file.h"
#include "app/session_summaries.h"
#include "platform/user_folders.h"
#include "recover/output_guard.h"
#include "recover/path_resolution.h"
#include "recover/unique_fd.h"

namespace bcx {
namespace {

CommandError io_error(int code) { return CommandError::from_io(IoError::from_errno(code)); }

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
Result<std::string, CommandError> data_home() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::string(xdg);
    auto home = user_home_folder();
    if (!home) return err(CommandError::from_io(IoError::plain("the home folder is unknown")));
    return *home + "/.local/share";
}

// Creates every missing folder of an absolute path, each private to the user.
Result<void, CommandError> make_private_dirs(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return err(io_error(errno));
        struct stat st;
        if (::stat(prefix.c_str(), &st) != 0) return err(io_error(errno));
        if (!S_ISDIR(st.st_mode)) return err(io_error(ENOTDIR));
    }
    return {};
}

std::string file_name_part(std::string_view session_id) {
    std::string out;
    for (char c : session_id)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            out += c;
    return out;
}

// "scan-" and the decimal digits of a time, as the back end names its scans.
bool is_scan_id_form(std::string_view id) {
    constexpr std::string_view kPrefix = "scan-";
    if (!id.starts_with(kPrefix)) return false;
    const std::string_view digits = id.substr(kPrefix.size());
    return !digits.empty() && digits.size() <= 20 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A scan of this process that has not ended: its report must not be replaced by a loaded one.
bool is_live_scan(AppState& state, const std::string& id) {
    auto flag = state.stop_flags->get(id);
    if (!flag || flag->has_value()) return true;  // a poisoned map proves nothing: assume live
    auto progress = state.progress->get(id);
    if (!progress) return true;
    if (!progress->has_value()) return false;
    const ScanStage stage = (*progress)->stage;
    return stage != ScanStage::Completed && stage != ScanStage::Cancelled && stage != ScanStage::Failed;
}

}  // namespace

Result<std::string, CommandError> sessions_dir() {
    BCX_TRY(std::string base, data_home());
    return base + "/brindlecrest/sessions";
}

Result<std::string, CommandError> session_file_path(std::string_view session_id) {
    const std::string name = file_name_part(session_id);
    if (name.empty()) return err(CommandError::session_storage());
    BCX_TRY(std::string dir, sessions_dir());
    return dir + "/" + name + ".json";
}

Result<std::string, CommandError> checked_session_file_path(std::string_view id, const VolumeInfo& volume,
                                                             const SystemRoot& system, WriterPlaces* places) {
    BCX_TRY(std::string path, session_file_path(id));
    const std::string dir = path.substr(0, path.rfind('/'));
    // Judged by the nearest folder that exists, before any is made: a folder made on the scanned
    // volume already changes it.
    auto checked = check_output_folder(dir, volume, system);
    if (!checked) return err(CommandError(checked.error()));
    if (places) {
        if (const auto ancestor = place_of_path(nearest_existing_ancestor(*checked)))
            if (auto held = places->hold(*ancestor); !held) return err(CommandError(held.error()));
    }
    BCX_TRY_VOID(make_private_dirs(dir));
    return path;
}

WriterPlaces session_writer_places(MediaGuard& guard, const SystemRoot& system) {
    auto dir = sessions_dir();
    return WriterPlaces(&guard, "a scan's session file to " + (dir ? *dir : std::string("the sessions folder")), system);
}

Result<void, CommandError> write_session_file(const ScanReport& report, std::string_view id) {
    BCX_TRY(std::string path, checked_session_file_path(id, report.volume));
    return write_session_file_at(path, report, id);
}

namespace {

struct SessionWrites {
    std::mutex mutex;
    std::condition_variable idle;
    uint64_t in_flight = 0;
};

SessionWrites& session_writes() {
    static SessionWrites writes;
    return writes;
}

}  // namespace

PendingSessionWrite::PendingSessionWrite() {
    SessionWrites& w = session_writes();
    std::lock_guard lock(w.mutex);
    ++w.in_flight;
}

PendingSessionWrite::~PendingSessionWrite() {
    SessionWrites& w = session_writes();
    std::lock_guard lock(w.mutex);
    if (--w.in_flight == 0) w.idle.notify_all();
}

void wait_for_session_writes() {
    SessionWrites& w = session_writes();
    std::unique_lock lock(w.mutex);
    w.idle.wait(lock, [&] { return w.in_flight == 0; });
}

Result<void, CommandError> save_session(AppState& state, const std::string& scan_id) {
    BCX_TRY(std::optional<StoredReportPtr> stored, state.reports->get(scan_id));
    if (!stored) return err(CommandError::scan_incomplete(scan_id));
    const StoredReport& r = **stored;
    BCX_TRY_VOID(r.check_served(true));
    wait_for_session_writes();
    WriterPlaces places = session_writer_places(state.media_in_use->guard(), state.system_root);
    BCX_TRY(std::string path, checked_session_file_path(r.id(), r.report().volume, state.system_root, &places));
    // A finished report may now leave memory; a partial one is replaced by the scan anyway.
    if (!r.report().completed_ms) return write_session_file_at(path, r.report(), r.id(), &places);
    BCX_TRY(std::shared_ptr<const SessionFileCopy> copy,
            write_session_file_held(path, r.report(), r.id(), state.held_session_files, &places));
    if (copy) {
        r.attach_session_file(std::move(copy));
        let_go_if_unlinked(*state.reports, r);
    }
    return {};
}

Result<std::string, CommandError> load_session(AppState& state, const std::string& session_id) {
    BCX_TRY(std::string path, session_file_path(session_id));
    wait_for_session_writes();
    // Held open, the file is what the report is read back from once it has left memory.
    auto copy = SessionFileCopy::open(path, state.held_session_files);
    auto read = copy ? copy->read_report(SessionText::FromScanHistory)
                     : read_session_file_report(path, SessionText::FromScanHistory);
    // A text that does not read as a report answers its error; a file that cannot be opened or read
    // is not found.
    if (!read && read.error().kind == CommandErrorKind::Serialization) return err(std::move(read).error());
    if (!read) return err(CommandError::session_not_found(session_id));
    ScanReport parsed = std::move(read).value();
    // The report's source is kept from exports like every medium the program read.
    state.media_in_use->note_opened(parsed.volume.id, state.system_root);
    state.media_in_use->note_image_chain(parsed.volume.id);
    // The session is named by its file, not by the id written inside: that name is kept when it has
    // the form of our own ids and names no running scan, else the report gets a fresh id.
    std::string id = file_name_part(session_id);
    if (!is_scan_id_form(id) || is_live_scan(state, id)) id = state.next_scan_id();
    parsed.id = id;
    auto stored = std::make_shared<const StoredReport>(id, std::make_shared<ReadyReport>(std::move(parsed)), nullptr,
                                                       ReportOrigin::LoadedSession);
    if (copy) stored->attach_session_file(std::move(copy));
    // The page asks for a page at once; the index is built here, with no lock held.
    warm_result_index(*stored);
    if (!state.reports->put(id, stored)) return err(CommandError::state_lock());
    let_go_if_unlinked(*state.reports, *stored);
    // The page now works on this report: the others it left may leave memory.
    drop_saved_reports(*state.reports, id);
    return id;
}

Result<void, CommandError> delete_session(AppState& state, const std::string& session_id) {
    BCX_TRY(std::string path, session_file_path(session_id));
    wait_for_session_writes();
    const size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    // Judged and removed through the folder opened once: the volume held is the one written to.
    const UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return {};
    struct stat st;
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    WriterPlaces places(&state.media_in_use->guard(), "the removal of a session file from " + dir, state.system_root);
    if (auto held = hold_folder(places, folder.get()); !held) {
        if (held.error().kind == CoreErrorKind::OutputOnVolumeBeingRead)
            return err(CommandError(CoreError::message(std::string(kSessionDeleteUnderScan))));
        return err(CommandError(held.error()));
    }
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) return err(io_error(errno));
    // A deleted session no longer takes disk space through a report that holds it open.
    let_go_of_session_file(*state.reports, st.st_dev, st.st_ino);
    return {};
}

Result<std::vector<SessionSummary>, CommandError> list_saved_sessions(AppState& state) {
    BCX_TRY(std::string dir, sessions_dir());
    wait_for_session_writes();
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    // No folder yet is no session yet: listing never makes one, since it may lie on a scanned volume.
    if (!d && errno == ENOENT) return std::vector<SessionSummary>{};
    if (!d) return err(io_error(errno));
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d.get());
        if (!e) {
            if (errno != 0) return err(io_error(errno));
            break;
        }
        std::string_view name(e->d_name);
        const size_t dot = name.rfind('.');
        // Exactly "json" after the last dot; a name that is only ".json" has no extension.
        if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
        // A session is named by its file: only a name that load and delete lead back to is offered.
        const std::string_view stem = name.substr(0, dot);
        if (file_name_part(stem) != stem) continue;
        names.emplace_back(stem);
    }
    std::vector<SessionSummary> out;
    for (const auto& stem : names) {
        // Only the fields around the results are read; the results are counted, not loaded.
        if (auto summary = read_session_summary(dir + "/" + stem + ".json", state.session_summaries.get())) {
            // The id written inside is only data: two files may hold the same one.
            summary->id = stem;
            out.push_back(std::move(*summary));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const SessionSummary& a, const SessionSummary& b) {
        if (a.completed_ms && b.completed_ms) return *a.completed_ms > *b.completed_ms;
        return a.completed_ms.has_value() && !b.completed_ms.has_value();
    });
    return out;
}

}  // namespace bcx
