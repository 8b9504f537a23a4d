#include "app/report_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/recovery_commands.h"
#include "app/result_paging.h"
#include "disk/attached_images.h"
#include "platform/media_guard.h"
#include "recover/output_guard.h"
#include "recover/unique_fd.h"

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

std::string final_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

CoreError io(int code) { return CoreError::from_errno(code); }

CoreError not_regular(const std::string& path) { return CoreError::from_io(IoError::plain(path + " is not a regular file")); }

// A name for the report while it is written, unique in the target's folder: hidden, and kept apart
// from the user's own files by its suffix.
std::string temporary_name(const std::string& name, unsigned attempt) {
    // Cut so that the added dot and suffix keep within a folder entry's 255 bytes.
    return "." + name.substr(0, 200) + fmt::format(".{}-{}.partial", ::getpid(), attempt);
}

// The files a report must never replace: every image and volume the program opened, listed or
// scanned in this run (as they were then: a rename since changes nothing), the medium the report
// was read from, and every disk image it reads (with a differencing image's parents). A block
// device is kept safe already, as nothing but a regular file or a link is ever replaced; a loop
// device's backing file counts as its medium.
std::vector<FileKey> files_in_use(const std::string& source, const AppState& state) {
    std::vector<FileKey> keys = state.media_in_use->files();
    const auto add = [&](const std::string& path) {
        for (const FileKey& key : files_behind(path, state.system_root)) keys.push_back(key);
    };
    add(source);
    for (const auto& image : attached_image_files()) {
        add(image.path);
        for (const auto& file : image.files) keys.push_back({file.device, file.inode});
    }
    return keys;
}

// Whatever is at `name` now, by the entry itself (a hard link is the image) and by where a link
// there leads: renaming over a link to the image would keep the image's bytes, but the path it was
// opened by, and recorded in sessions, would then name the report.
Result<void, CoreError> refuse_file_in_use(int dir_fd, const std::string& name, const std::string& path,
                                           const std::vector<FileKey>& in_use) {
    for (const int flags : {AT_SYMLINK_NOFOLLOW, 0}) {
        struct stat st;
        if (::fstatat(dir_fd, name.c_str(), &st, flags) != 0) continue;
        if (std::find(in_use.begin(), in_use.end(), FileKey{st.st_dev, st.st_ino}) != in_use.end())
            return err(CoreError::message(std::string(kReportOverImage) + path));
    }
    return {};
}

// The guard's refusal names recovery output; an export says it of the report.
Result<void, CoreError> hold_report_folder(WriterPlaces& places, int fd) {
    auto held = hold_folder(places, fd);
    if (!held && held.error().kind == CoreErrorKind::OutputOnVolumeBeingRead)
        return err(CoreError::message(std::string(kReportOnVolumeBeingRead)));
    return held;
}

struct ExportTarget {
    UniqueFd folder;        // the chosen folder, as it was when judged
    UniqueFd fd;            // the report being written
    std::string path;       // the name the user chose
    std::string name;       // its last component, in `folder`
    std::string temporary;  // where the report is written until it is complete, in `folder`
    std::vector<FileKey> in_use;
    std::optional<WriterPlaces> places;  // held until the report is in place
};

// The report is written to a new file beside the chosen name and renamed over it when complete: a
// link at that name is replaced, never written through, and a half-written report never replaces a
// good one. Whatever is there may be replaced only when it is a regular file (the page asked first)
// or a link, and neither an image being read nor one leading to it; never a device, which may be
// the very disk being scanned, nor a folder. Names are resolved in the folder opened once, so the
// checks and the rename look at the same entry.
Result<ExportTarget, CoreError> open_export_target(const std::string& path, const VolumeInfo& volume,
                                                   const AppState& state) {
    if (path.empty() || path.back() == '/') return err(not_regular(path));
    BCX_TRY_VOID(check_output_folder(parent_folder(path), volume, state.system_root));
    ExportTarget target;
    target.path = path;
    target.name = final_name(path);
    // The folder must exist; its absence reads as the user's path being wrong, not ours.
    target.folder = UniqueFd(::open(parent_folder(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!target.folder.valid()) return err(io(errno));
    // Another scan reading the folder's volume would find the report written over its free space;
    // one started while the report is written is refused.
    target.places.emplace(&state.media_in_use->guard(), "a report to " + path, state.system_root);
    BCX_TRY_VOID(hold_report_folder(*target.places, target.folder.get()));
    BCX_TRY_VOID(refuse_snapshot_cache(target.folder.get(), target.name, kReportIntoSnapshotCache, path));
    struct stat existing;
    if (::fstatat(target.folder.get(), target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode))
        return err(not_regular(path));
    target.in_use = files_in_use(volume.id, state);
    BCX_TRY_VOID(refuse_file_in_use(target.folder.get(), target.name, path, target.in_use));

    for (unsigned attempt = 0; !target.fd.valid(); ++attempt) {
        target.temporary = temporary_name(target.name, attempt);
        target.fd = UniqueFd(::openat(target.folder.get(), target.temporary.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666));
        if (!target.fd.valid() && (errno != EEXIST || attempt >= 100)) return err(io(errno));
    }
    Result<void, CoreError> on_volume = check_open_output_folder(target.fd.get(), volume, state.system_root);
    if (on_volume) on_volume = hold_report_folder(*target.places, target.fd.get());
    if (!on_volume) {
        ::unlinkat(target.folder.get(), target.temporary.c_str(), 0);
        return err(on_volume.error());
    }
    return target;
}

// A failed export leaves no new file behind and whatever was at the chosen name untouched.
CommandError discard_export(ExportTarget& target, CommandError e) {
    target.fd.reset();
    ::unlinkat(target.folder.get(), target.temporary.c_str(), 0);
    return e;
}

// The complete report takes the chosen name; the rename is atomic, so the name always holds either
// what was there or the whole report. The name is judged again right before it: it may have been
// made a link to an image, or the image itself, while the report was written.
Result<void, CommandError> finish_export(ExportTarget& target) {
    // A delayed write failure shows at fsync.
    if (::fsync(target.fd.get()) != 0) return err(discard_export(target, CommandError(io(errno))));
    if (target.fd.close_checked() != 0) return err(discard_export(target, CommandError(io(errno))));
    if (auto refused = refuse_file_in_use(target.folder.get(), target.name, target.path, target.in_use); !refused)
        return err(discard_export(target, CommandError(refused.error())));
    if (::renameat(target.folder.get(), target.temporary.c_str(), target.folder.get(), target.name.c_str()) != 0)
        return err(discard_export(target, CommandError(io(errno))));
    return {};
}

// The code point of the UTF-8 sequence at `i` when it is one that must not reach a spreadsheet raw:
// C0 controls but CR and LF (kept for the quoting rule), DEL, C1 controls, and the direction marks
// and overrides that make a name read backwards ("gpj.exe").
std::optional<char32_t> hidden_character_at(std::string_view s, size_t i, size_t& length) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    length = 1;
    if (b(0) < 0x20) {
        if (b(0) == '\r' || b(0) == '\n') return std::nullopt;
        return b(0);
    }
    if (b(0) == 0x7F) return 0x7F;
    if (i + 1 < s.size() && b(0) == 0xC2 && b(1) >= 0x80 && b(1) <= 0x9F) {
        length = 2;
        return b(1);
    }
    if (i + 1 < s.size() && b(0) == 0xD8 && b(1) == 0x9C) {  // U+061C, the Arabic letter mark
        length = 2;
        return 0x061C;
    }
    if (i + 2 < s.size() && b(0) == 0xE2 && (b(1) == 0x80 || b(1) == 0x81)) {
        const char32_t cp = 0x2000 + ((b(1) & 0x3Fu) << 6) + (b(2) & 0x3Fu);
        if (cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
            length = 3;
            return cp;
        }
    }
    return std::nullopt;
}

// Hidden characters as "<U+001B>", so that a reader sees them instead of having them act.
std::string show_hidden_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        if (const auto cp = hidden_character_at(text, i, length)) {
            out += fmt::format("<U+{:04X}>", static_cast<uint32_t>(*cp));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

// Spreadsheets run a cell that starts like a formula (also behind a line break they skip); a
// leading apostrophe makes it text. A tab was written visibly already.
bool reads_as_formula(std::string_view text) {
    return !text.empty() && std::string_view("=+-@\r").find(text.front()) != std::string_view::npos;
}

}  // namespace

std::string csv_escape(std::string_view raw) {
    std::string text = show_hidden_characters(raw);
    if (reads_as_formula(text)) text.insert(0, 1, '\'');
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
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

bool replaces_file_in_use(const AppState& state, const std::string& path) {
    if (path.empty() || path.back() == '/') return false;
    const UniqueFd folder(::open(parent_folder(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return false;
    return !refuse_file_in_use(folder.get(), final_name(path), path, files_in_use(std::string(), state));
}

Result<void, CommandError> export_scan_report(AppState& state, const std::string& scan_id, const std::string& format,
                                              const std::string& output_path) {
    const std::string lowered = ascii_lower(format);
    if (lowered != "json" && lowered != "csv") return err(CommandError::unknown_report_format(lowered));
    BCX_TRY(StoredReportPtr stored, stored_report(state, scan_id));
    const ScanReport& report = stored->report();

    if (auto refused = refuse_parent_steps(output_path); !refused) return err(CommandError(refused.error()));
    auto opened = open_export_target(output_path, report.volume, state);
    if (!opened) return err(CommandError(opened.error()));
    ExportTarget target = std::move(opened).value();
    FdOutputStream stream(target.fd.get());
    if (lowered == "json") {
        auto written = write_report_json(report, stored->id(), stream);
        if (!written) return err(discard_export(target, CommandError(CoreError::from_json(written.error()))));
    } else {
        auto written = write_report_csv(report, stream);
        if (!written) return err(discard_export(target, CommandError(CoreError::from_io(written.error()))));
    }
    return finish_export(target);
}

}  // namespace bcx
