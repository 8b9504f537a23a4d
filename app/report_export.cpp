#include "app/report_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "app/recovery_commands.h"
#include "app/result_paging.h"
#include "recover/output_guard.h"

namespace bcx {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr size_t kFlushBytes = 1 << 20;

template <class T>
void append_optional_number(std::string& out, const PackedOptional<T>& v) {
    if (!v) return;
    if constexpr (std::is_signed_v<T>) json_write_i64(out, *v);
    else json_write_u64(out, *v);
}

// The folder a file will be created in, for the same-volume test.
std::string parent_folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

CoreError io(int code) { return CoreError::from_errno(code); }

// Where a write to `path` lands. A link is followed to the file it names, also when that file does
// not exist yet, so that the folder judged below is the folder really written to.
Result<std::string, CoreError> export_destination(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        std::string out(resolved);
        ::free(resolved);
        return out;
    }
    if (errno != ENOENT) return err(io(errno));
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return err(io(errno));
    if (static_cast<size_t>(n) == link.size()) return err(io(ENAMETOOLONG));
    link.resize(static_cast<size_t>(n));
    if (!link.empty() && link.front() == '/') return link;
    return parent_folder(path) + "/" + link;
}

struct ExportTarget {
    int fd = -1;
    std::string path;  // where the file is, links followed
};

// Opens the export target without truncating it yet: it must be a regular file (never a device,
// which may be the very disk being scanned, nor a FIFO that would block) and off the scanned volume.
Result<ExportTarget, CoreError> open_export_target(const std::string& path, const VolumeInfo& volume) {
    BCX_TRY(const std::string target, export_destination(path));
    if (!target.empty()) BCX_TRY_VOID(check_output_folder(parent_folder(target), volume));
    struct stat existing;
    const bool exists = ::lstat(target.c_str(), &existing) == 0;
    if (exists && ::stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
        return err(CoreError::from_io(IoError::plain(path + " is not a regular file")));
    // A new file is made exactly where it was judged; a link put there meanwhile is not followed.
    const int create = exists ? 0 : O_CREAT | O_EXCL;
    int fd = ::open(target.c_str(), O_WRONLY | create | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) return err(io(errno));
    auto fail = [fd](CoreError e) -> Result<ExportTarget, CoreError> {
        ::close(fd);
        return err(std::move(e));
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(io(errno));
    if (!S_ISREG(st.st_mode)) return fail(CoreError::from_io(IoError::plain(path + " is not a regular file")));
    if (auto on_volume = check_open_output_folder(fd, volume); !on_volume) return fail(on_volume.error());
    if (::fcntl(fd, F_SETFL, 0) != 0 || ::ftruncate(fd, 0) != 0) return fail(io(errno));
    return ExportTarget{fd, target};
}

// A failed export leaves no file behind: an empty or half-written report is worse than none, and the
// old content of a replaced file is gone once it was truncated. Only the file opened is removed.
CommandError discard_export(const ExportTarget& target, CommandError e) {
    struct stat opened, named;
    if (::fstat(target.fd, &opened) == 0 && ::lstat(target.path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
        ::unlink(target.path.c_str());
    ::close(target.fd);
    return e;
}

}  // namespace

std::string csv_escape(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csv_line(const RecoverableFile& f) {
    std::string line;
    line += csv_escape(f.id);
    line += ',';
    line += csv_escape(f.path);
    line += ',';
    line += csv_escape(f.name);
    line += ',';
    if (f.extension) line += csv_escape(*f.extension);
    line += ',';
    if (f.content_kind) line += enum_name(*f.content_kind);
    line += ',';
    json_write_u64(line, f.size);
    line += ',';
    line += enum_name(f.state);
    line += ',';
    line += enum_name(f.quality);
    line += ',';
    line += enum_name(f.source);
    line += ',';
    append_optional_number(line, f.record_number);
    line += ',';
    append_optional_number(line, f.created_ms);
    line += ',';
    append_optional_number(line, f.modified_ms);
    line += ',';
    append_optional_number(line, f.accessed_ms);
    line += ',';
    std::string notes;
    for (size_t i = 0; i < f.notes.size(); ++i) {
        if (i) notes += "; ";
        notes += f.notes[i];
    }
    line += csv_escape(notes);
    line += '\n';
    return line;
}

namespace {

// The report's own fields in its own order, with the id the report is stored under.
struct ExportedReportWriter {
    detail::PrettyFieldWriter fields;
    std::string_view id;
    template <class F>
    void req(std::string_view n, const F& f) {
        if (n == "id")
            fields.member(n, std::string(id));
        else
            fields.member(n, f);
    }
    template <class F>
    void opt(std::string_view n, const F& f) { fields.member(n, f); }
    template <class F, class D>
    void def(std::string_view n, const F& f, const D&) { fields.member(n, f); }
};

}  // namespace

Result<void, JsonError> write_report_json(const ScanReport& report, std::string_view id, OutputStream& out) {
    PrettyOutput p(out);
    p.begin('{');
    ExportedReportWriter w{detail::PrettyFieldWriter{p}, id};
    ScanReport::visit(report, w);
    p.end('}');
    return p.finish();
}

Result<void, IoError> write_report_csv(const ScanReport& report, OutputStream& out) {
    std::string buf;
    buf.reserve(kFlushBytes + 4096);
    buf += kUtf8Bom;
    buf += kCsvHeader;
    for (const auto& file : report.results) {
        buf += csv_line(file);
        if (buf.size() >= kFlushBytes) {
            auto w = out.write_all(buf);
            if (!w) return w;
            buf.clear();
        }
    }
    return out.write_all(buf);
}

Result<void, CommandError> export_scan_report(AppState& state, const std::string& scan_id, const std::string& format,
                                              const std::string& output_path) {
    const std::string lowered = ascii_lower(format);
    if (lowered != "json" && lowered != "csv") return err(CommandError::unknown_report_format(lowered));
    BCX_TRY(StoredReportPtr stored, stored_report(state, scan_id));
    const ScanReport& report = stored->report();

    if (auto refused = refuse_parent_steps(output_path); !refused) return err(CommandError(refused.error()));
    auto opened = open_export_target(output_path, report.volume);
    if (!opened) return err(CommandError(opened.error()));
    const ExportTarget target = std::move(opened).value();
    FdOutputStream stream(target.fd);
    if (lowered == "json") {
        auto written = write_report_json(report, stored->id(), stream);
        if (!written) return err(discard_export(target, CommandError(CoreError::from_json(written.error()))));
    } else {
        auto written = write_report_csv(report, stream);
        if (!written) return err(discard_export(target, CommandError(CoreError::from_io(written.error()))));
    }
    // A delayed write failure shows at fsync; after close the file could no longer be judged.
    if (::fsync(target.fd) != 0) return err(discard_export(target, CommandError(io(errno))));
    if (::close(target.fd) != 0) return err(CommandError(io(errno)));
    return {};
}

}  // namespace bcx
