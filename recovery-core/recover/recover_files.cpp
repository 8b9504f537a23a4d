#include "recover/recover_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "disk/scan_source.h"
#include "platform/flush_files.h"
#include "recover/data_reader.h"
#include "recover/naming_gate.h"
#include "recover/output_guard.h"
#include "recover/output_names.h"
#include "recover/path_resolution.h"
#include "recover/recovery_output.h"
#include "records/size_bounds.h"
#include "records/unix_time.h"

namespace bcx {
namespace {

// Output files may hold other people's deleted documents: readable by their owner only.
constexpr int kOutputFileMode = 0600;
constexpr mode_t kOutputFolderMode = 0777;  // narrowed by the umask, like any folder the user makes
// Written files wait for the medium in groups: one journal commit and cache flush then serve the
// whole group instead of one per file, and the open files and the bytes waiting stay few.
constexpr size_t kFlushGroupFiles = 128;
constexpr uint64_t kFlushGroupBytes = uint64_t{32} << 20;

// Waits until the entries of the folder at `path` are on the medium.
Result<void, CoreError> sync_folder(const std::string& path) {
    const UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.get()) != 0) return err(CoreError::from_errno(errno));
    return {};
}

// Creates the resolved folder and its missing parents, one component at a time; each new folder's
// entry reaches the medium before any file is written in it.
Result<void, CoreError> create_folders(const std::string& resolved) {
    for (size_t at = 1; at <= resolved.size(); ++at) {
        if (at != resolved.size() && resolved[at] != '/') continue;
        std::string prefix = resolved.substr(0, at);
        if (::mkdir(prefix.c_str(), kOutputFolderMode) != 0) {
            if (errno != EEXIST) return err(CoreError::from_errno(errno));
            continue;
        }
        const size_t slash = prefix.find_last_of('/');
        BCX_TRY_VOID(sync_folder(slash == 0 ? std::string("/") : prefix.substr(0, slash)));
    }
    return {};
}

// The first result of each chosen id, found in one pass over the rows: a pass per id would cost rows
// x ids, tens of seconds for a few thousand ids of a big scan.
class ChosenResults {
public:
    ChosenResults(const ScanReport& report, std::span<const std::string> ids) {
        m_first.reserve(ids.size());
        m_ids.reserve(ids.size());
        for (const std::string& id : ids)
            if (m_first.try_emplace(id, nullptr).second) m_ids.push_back(id);
        size_t unfound = m_first.size();
        for (const RecoverableFile& row : report.results) {
            if (unfound == 0) break;
            auto it = m_first.find(row.id);
            if (it == m_first.end() || it->second) continue;
            it->second = &row;
            --unfound;
        }
    }

    // Null when the report has no result of that id.
    const RecoverableFile* find(std::string_view id) const {
        auto it = m_first.find(id);
        return it == m_first.end() ? nullptr : it->second;
    }

    // Each id once, where it first appears: a repeated id would only write the same bytes again, as
    // many times as it is given, until the target is full.
    const std::vector<std::string_view>& ids() const { return m_ids; }

private:
    std::unordered_map<std::string_view, const RecoverableFile*> m_first;  // keys view the caller's ids
    std::vector<std::string_view> m_ids;
};

// Where the bytes come from, decided before any output file exists so that a refused or vanished
// live file leaves nothing behind.
struct DataPlan {
    enum class Kind { Snapshot, LiveFile, Resident, RawRange, NoRuns, Compressed, Runs } kind = Kind::Runs;
    std::string file_path;  // Snapshot, LiveFile
    std::string warning;    // why the obvious source was passed over, or is taken only in part
    bool part_only = false;  // what the plan gives is at best part of the file
};

Result<DataPlan, CoreError> plan_volume_data(const RecoverableFile& file, const VolumeInfo& volume) {
    using K = DataPlan::Kind;
    if (file.source == DiscoverySource::LiveCopy) {
        BCX_TRY(std::string path, live_copy_path(file, volume));
        return DataPlan{K::LiveFile, std::move(path), {}, false};
    }
    if (file.resident_data) return DataPlan{K::Resident, {}, {}, false};
    if (file.raw_offset && file.raw_length) return DataPlan{K::RawRange, {}, {}, false};
    if (file.data_runs.empty()) return DataPlan{K::NoRuns, {}, {}, false};
    if (file.compression_unit) return DataPlan{K::Compressed, {}, {}, false};
    return DataPlan{K::Runs, {}, {}, false};
}

// A snapshot that changed since the scan is passed over for the volume, as if it were gone, so
// the bytes are those the row describes and the output is judged like any other read from there.
// Only a result with nothing on the volume takes from it, and that at most its size and as part
// of the file: no check can tell which of its bytes are still the scan's.
Result<DataPlan, CoreError> plan_data(const RecoverableFile& file, const VolumeInfo& volume) {
    using K = DataPlan::Kind;
    const std::optional<SnapshotFile> snapshot = existing_snapshot(file);
    if (!snapshot) return plan_volume_data(file, volume);
    if (snapshot_holds_row(*snapshot, file)) return DataPlan{K::Snapshot, snapshot->path, {}, false};
    const bool from_volume = readable_without_snapshot(file);
    std::string warning = changed_snapshot_warning(*snapshot, file, from_volume);
    if (!from_volume) return DataPlan{K::Snapshot, snapshot->path, std::move(warning), true};
    BCX_TRY(DataPlan plan, plan_volume_data(file, volume));
    plan.warning = std::move(warning);
    return plan;
}

// A content warning says the bytes may be another file's; a short output, or one the plan could
// only give in part, is at best part of the file.
RecoveryQuality recovered_quality(RecoveryQuality found, bool content_warning, bool part_only) {
    if (content_warning) return RecoveryQuality::OverwrittenRisk;
    if (part_only) return std::max(found, RecoveryQuality::Partial);
    return found;
}

// Whatever gave the bytes (a copy that shrank since the scan, resident data that says less than the
// record's size), fewer bytes than the result's size are part of the file, and the warning says why.
bool note_short_output(uint64_t written, uint64_t size, std::vector<std::string>& warnings) {
    if (written >= size) return false;
    if (std::find(warnings.begin(), warnings.end(), kWarnShortOutput) == warnings.end())
        warnings.emplace_back(kWarnShortOutput);
    return true;
}

// A row whose every run its volume was found unable to give says why; one whose data lies past its
// volume's end from its first byte on says so.
CoreError no_runs_error(const RecoverableFile& file) {
    if (file.size != 0) {
        std::string text = file.path + " has no readable data runs";
        const auto refused = std::find_if(file.notes.rbegin(), file.notes.rend(), is_refused_runs_note);
        const auto past_end = std::find_if(file.notes.begin(), file.notes.end(), is_past_volume_end_note);
        if (refused != file.notes.rend())
            text += ": " + *refused;
        else if (past_end != file.notes.end())
            text = file.path + " has no data before the volume's end: " + *past_end;
        return CoreError::recover_failed(std::move(text));
    }
    return CoreError::recover_failed("No recoverable data found for " + file.path +
                                     " (the file record may have been cleared or reused); try Deep Scan and "
                                     "search by content");
}

// A row whose runs gave no byte: the medium (`medium_bytes` long, when known) ends before the first.
CoreError nothing_inside_error(const RecoverableFile& file, std::optional<uint64_t> medium_bytes) {
    const auto first = std::find_if(file.data_runs.begin(), file.data_runs.end(),
                                    [](const DataRun& run) { return run.byte_len != 0; });
    if (!medium_bytes || first == file.data_runs.end() || first->is_sparse() || *first->byte_offset < *medium_bytes)
        return no_runs_error(file);
    return CoreError::recover_failed(fmt::format("{} has no data before the volume's end: its first data run starts "
                                                 "at byte {}, and its partition (or image, or device) ends at byte {}",
                                                 file.path, *first->byte_offset, *medium_bytes));
}

// The data step. The runs, compressed units and a snapshot are held to the result's size: a copy
// the scan took holds just that many bytes, and any more were added since. A live file, the
// resident value and a raw range are whole by what they are. None of them gives a whole file fewer
// bytes than its size (sparse runs are written as zeros), so a short output is always part of one.
Result<uint64_t, CoreError> write_content(const ScanSource& source, const RecoverableFile& file, const DataPlan& plan,
                                          std::vector<std::string>& warnings, RecoveryOutput& out) {
    using K = DataPlan::Kind;
    if (!plan.warning.empty()) warnings.push_back(plan.warning);
    switch (plan.kind) {
        case K::Snapshot:
            warnings.emplace_back(kWarnFromSnapshot);
            return recover_file_to(plan.file_path, out, file.size);
        case K::LiveFile:
            return recover_file_to(plan.file_path, out, UINT64_MAX);
        case K::Resident: {
            const std::vector<uint8_t>& data = *file.resident_data;
            BCX_TRY_VOID(out.write(data));
            return uint64_t{data.size()};
        }
        case K::RawRange:
            return copy_source_range(source, out, *file.raw_offset, *file.raw_length);
        case K::Compressed:
            return recover_compressed_file(source, file, file.size, warnings, out);
        case K::Runs:
            return write_data_runs(source, out, file.data_runs, file.size, warnings);
        case K::NoRuns:
            break;
    }
    return err(no_runs_error(file));
}

class BatchBuilder {
public:
    BatchBuilder(const ChosenResults& chosen, const ScanSource& source, int dir_fd, std::string_view folder,
                 RecoveryObserver* observer, std::optional<StopFlag> stop, NamingGate* naming)
        : m_chosen(chosen),
          m_source(source),
          m_dir_fd(dir_fd),
          m_folder(folder),
          m_observer(observer),
          m_stop(std::move(stop)),
          m_naming(naming) {}

    // `last` flushes what is still waiting while the last file shows as the one being written, so
    // that the progress never looks finished before the files are on the medium.
    void recover(std::string_view given, bool last) {
        const RecoverableFile* file = m_chosen.find(given);
        const std::string id(given);
        if (m_observer) m_observer->file_started(file ? file->name : id, file ? file->size : 0);
        if (!file) {
            m_batch.failed.push_back(RecoveryFailure{id, {}, id, id + " not in scan"});
        } else if (stopped()) {
            fail(*file, CoreError::stopped());
        } else if (m_medium_error != 0) {
            fail_unwritten(*file);
        } else if (auto done = recover_one_guarded(*file); !done.ok()) {
            fail(*file, done.error());
        }
        m_current.reset();
        if (last || m_unflushed.size() >= kFlushGroupFiles || m_unflushed_bytes >= kFlushGroupBytes) flush_written();
        if (m_observer) m_observer->file_finished();
    }

    RecoveryBatch take() {
        flush_written();
        return std::move(m_batch);
    }

private:
    bool stopped() const { return m_stop && m_stop->is_stop_requested(); }

    void fail(const RecoverableFile& file, const CoreError& e) {
        std::string text = e.is_stopped() ? std::string(kRecoveryStopped) : core_error_display(e);
        m_batch.failed.push_back(RecoveryFailure{file.id, file.path, file.name, text + std::exchange(m_kept_note, {})});
    }

    // A medium that lost one group's bytes would take the next files into memory and lose them too,
    // and a folder grown meanwhile may lose the entries of files already named there.
    void fail_unwritten(const RecoverableFile& file) {
        m_batch.failed.push_back(RecoveryFailure{file.id, file.path, file.name,
                                                 core_error_display(CoreError::from_errno(m_medium_error)) +
                                                     std::string(kNotWrittenAfterMediumFailed)});
    }

    void remove_output(const OutputFile& output) { remove_output_named(output.name); }
    void remove_output_named(const std::string& name) { ::unlinkat(m_dir_fd, name.c_str(), 0); }

    // Whatever one file throws (memory running out on a forged size, say) fails that file alone; the
    // batch goes on, and a partial file it leaves is named like any other.
    Result<void, CoreError> recover_one_guarded(const RecoverableFile& file) {
        try {
            return recover_one(file);
        } catch (const std::exception& e) {
            const bool out_of_memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
            CoreError error = out_of_memory ? CoreError::from_errno(ENOMEM) : CoreError::recover_failed(e.what());
            if (m_current) note_left_output(m_current->name, m_current->path);
            return err(std::move(error));
        }
    }

    // A file that holds nothing is removed; one that holds bytes stays, named with its size in the
    // failure. Only a file that a failure cut short, or whose own bytes the medium refused, is called
    // partial: one written whole that failed only at its name, or only with its file system's sync,
    // is said to keep its unfinished name.
    void note_left_output(const std::string& name, const std::string& path, bool whole = false) {
        struct stat st;
        if (::fstatat(m_dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        if (st.st_size == 0) {
            remove_output_named(name);
            return;
        }
        const std::string size = " (" + std::to_string(st.st_size) + " bytes)";
        m_kept_note = whole ? "; the file " + path + size + " was kept under its unfinished name"
                            : "; the partial file " + path + size + " was kept";
    }

    // After a failed data step, close or naming (a full disk, say): a file that holds nothing is
    // removed; one that holds bytes may be worth more than nothing and stays under its unfinished
    // name, named with its size in the failure, so that no file is left that the reply does not
    // mention. A stop keeps nothing.
    CoreError settle_failed_output(const OutputFile& output, RecoveryOutput& out, CoreError e) {
        (void)out.close();
        if (e.is_stopped()) {
            remove_output(output);
        } else {
            note_left_output(output.name, output.path);
        }
        return e;
    }

    Result<void, CoreError> recover_one(const RecoverableFile& file) {
        if (file.quality == RecoveryQuality::Unsupported)
            return err(CoreError::recover_failed(file.path + " is not recoverable"));
        BCX_TRY(const DataPlan plan, plan_data(file, m_source.volume));
        BCX_TRY(OutputFile output, create_unfinished_output(m_dir_fd, m_folder, file.name, m_names, kOutputFileMode));
        m_current = CurrentOutput{output.name, output.path};

        auto started = RecoveryOutput::start(std::move(output.fd));
        if (!started.ok()) {
            remove_output(output);
            return err(std::move(started).error());
        }
        RecoveryOutput out = std::move(started).value();
        if (m_stop) out.stop_when(*m_stop);
        if (m_observer) out.on_written([observer = m_observer](uint64_t bytes) { observer->file_written(bytes); });
        std::vector<std::string> warnings = file.notes;

        if (plan.kind == DataPlan::Kind::NoRuns) {
            (void)out.close();
            remove_output(output);
            return err(no_runs_error(file));
        }
        auto content = write_content(m_source, file, plan, warnings, out);
        if (!content) return err(settle_failed_output(output, out, std::move(content).error()));
        const uint64_t written = *content;
        // Runs that all start past the medium's end give nothing: no empty file is called recovered.
        if (plan.kind == DataPlan::Kind::Runs && written == 0 && file.size != 0) {
            (void)out.close();
            remove_output(output);
            return err(nothing_inside_error(file, readable_length(m_source)));
        }
        const bool short_output = note_short_output(written, file.size, warnings);

        const bool content_warning = recovered_output_warnings(warnings, out.stats());
        if (is_degenerate(out.stats())) {
            (void)out.close();
            remove_output(output);
            return err(CoreError::recover_failed(file.path + " restored to degenerate content; output was not kept"));
        }
        std::string sha256 = out.finish_sha256();
        const int write_back_error = out.write_back_error();
        auto taken = out.take_file();
        if (!taken) return err(settle_failed_output(output, out, std::move(taken).error()));
        const RecoveryQuality quality = recovered_quality(file.quality, content_warning, short_output || plan.part_only);
        m_unflushed_bytes += std::min(written, kWriteBehindBytes);
        m_unflushed.push_back(Unflushed{std::move(taken).value(), std::move(output.name), std::move(output.path), &file,
                                        RecoveredFile{file.id, file.path, {}, written, std::move(sha256), quality,
                                                      std::move(warnings)},
                                        write_back_error});
        return {};
    }

    // A written file, still under its unfinished name, whose bytes may not yet be on the medium.
    struct Unflushed {
        UniqueFd fd;
        std::string unfinished_name;
        std::string unfinished_path;
        const RecoverableFile* file;
        RecoveredFile done;
        int error = 0;  // what writing it back met
    };

    // A file counts as recovered only once its bytes and its name are on the medium, and takes its
    // name only once its bytes and inode are there: a cut never leaves a short or empty file under a
    // name that looks recovered. A write the medium refused shows only now, and fails the file it
    // concerns, which keeps its unfinished name; a failed sync of the file system fails every file
    // of the group that its own error did not.
    void flush_written() {
        if (m_unflushed.empty()) return;
        std::vector<int> fds;
        std::vector<int> earlier_errors;
        for (const Unflushed& u : m_unflushed) {
            fds.push_back(u.fd.get());
            earlier_errors.push_back(u.error);
        }
        const FlushOutcome flushed_all = flush_files(m_dir_fd, fds, earlier_errors);
        for (size_t i = 0; i < m_unflushed.size(); ++i) {
            Unflushed& u = m_unflushed[i];
            u.error = flushed_all.file_errors[i];
            if (u.fd.close_checked() != 0 && u.error == 0) u.error = errno;
        }
        std::vector<Unflushed*> named;
        for (size_t i = 0; i < m_unflushed.size(); ++i) {
            Unflushed& u = m_unflushed[i];
            if (u.error != 0) {
                if (m_medium_error == 0) m_medium_error = u.error;
                note_left_output(u.unfinished_name, u.unfinished_path, flushed_all.failed_by_file_system[i]);
                fail(*u.file, CoreError::from_errno(u.error));
                continue;
            }
            auto name = give_name(u);
            if (!name) {
                note_left_output(u.unfinished_name, u.unfinished_path, true);
                fail(*u.file, name.error());
                continue;
            }
            u.done.output_path = std::move(name->path);
            named.push_back(&u);
        }
        int folder_error = flushed_all.folder_error;
        if (!named.empty() && ::fsync(m_dir_fd) != 0 && folder_error == 0) folder_error = errno;
        if (folder_error != 0) {
            if (m_medium_error == 0) m_medium_error = folder_error;
            const std::string text = core_error_display(CoreError::from_errno(folder_error));
            for (Unflushed* u : named)
                m_batch.failed.push_back(RecoveryFailure{
                    u->file->id, u->file->path, u->file->name,
                    text + "; the file " + u->done.output_path + " was written, but its name may not be on the medium"});
        } else {
            for (Unflushed* u : named) m_batch.recovered.push_back(std::move(u->done));
        }
        m_unflushed.clear();
        m_unflushed_bytes = 0;
    }

    // A stop is heard between two files' names, never inside one: the files not yet named keep their
    // unfinished names, whole and on the medium, as after a cut before the naming. The pass holds an
    // ending program for the whole naming (a claim, its close and the rename over it), however long
    // the share takes to answer any of them.
    Result<OutputName, CoreError> give_name(const Unflushed& u) {
        const NamingGate::Pass pass(m_naming);
        if (!pass.admitted() || stopped()) return err(CoreError::stopped());
        return unique_output_path(m_dir_fd, m_folder, u.unfinished_name, u.file->name,
                                  static_cast<uint64_t>(now_unix_ms()), m_names);
    }

    const ChosenResults& m_chosen;
    const ScanSource& m_source;
    int m_dir_fd;
    std::string_view m_folder;
    RecoveryObserver* m_observer;
    std::optional<StopFlag> m_stop;
    NamingGate* m_naming;
    RecoveryBatch m_batch;
    BatchNames m_names;  // so that many files of one name cost no more tries each than the first
    std::string m_kept_note;  // what the next failure adds about a partial file left in place
    struct CurrentOutput {
        std::string name;
        std::string path;
    };
    std::optional<CurrentOutput> m_current;  // the output file of the id being recovered
    std::vector<Unflushed> m_unflushed;
    uint64_t m_unflushed_bytes = 0;  // what their write-behind has not yet waited for, at most
    int m_medium_error = 0;  // the first error writing a group back met; nothing is written after it
};

}  // namespace

Result<RecoveryBatch, CoreError> recover_files(const ScanReport& report, std::span<const std::string> ids,
                                               std::string_view output_dir, RecoveryObserver* observer,
                                               std::optional<StopFlag> stop, MediaGuard* guard, NamingGate* naming) {
    BCX_TRY_VOID(refuse_parent_steps(output_dir));
    BCX_TRY(const std::string resolved, check_output_folder(output_dir, report.volume));
    // Judged before any folder is made there, and again once the folder is open. The folder's file
    // system is held for the whole batch: no scan of it starts while a file may still be written.
    WriterPlaces places(guard, "recovered files to " + resolved);
    const UniqueFd existing(::open(nearest_existing_ancestor(resolved).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (existing.valid()) {
        BCX_TRY_VOID(refuse_snapshot_cache(existing.get(), {}, kRecoveryIntoSnapshotCache, output_dir));
        BCX_TRY_VOID(hold_folder(places, existing.get()));
    }
    BCX_TRY_VOID(create_folders(resolved));
    UniqueFd dir(::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return err(CoreError::from_errno(errno));
    // The folder now exists: ask its device again, in case a link changed where it leads.
    BCX_TRY_VOID(check_open_output_folder(dir.get(), report.volume));
    BCX_TRY_VOID(hold_folder(places, dir.get()));
    BCX_TRY_VOID(refuse_snapshot_cache(dir.get(), {}, kRecoveryIntoSnapshotCache, output_dir));
    BCX_TRY(const ScanSource source, open_volume_source(report.volume));

    const ChosenResults chosen(report, ids);
    const std::vector<std::string_view>& distinct = chosen.ids();
    if (observer) {
        uint64_t bytes = 0;
        for (std::string_view id : distinct)
            if (const RecoverableFile* file = chosen.find(id)) bytes += file->size;
        observer->batch_started(distinct.size(), bytes);
    }
    // A write-back error the folder's file system met before the batch (another program's, that no
    // one was told) would come to the first group's sync and fail files that are whole. It is taken
    // now, through the descriptor every later sync uses, so that those tell only what was met while
    // the batch was written; it is not the batch's own failure, so it fails nothing.
    if (!ids.empty()) (void)take_earlier_write_back_error(dir.get());
    // Output paths name the folder as resolved: a given text such as "new/../out" would not lead
    // back to the file once "new" does not exist.
    BatchBuilder batch(chosen, source, dir.get(), resolved, observer, std::move(stop), naming);
    for (size_t i = 0; i < distinct.size(); ++i) batch.recover(distinct[i], i + 1 == distinct.size());
    return batch.take();
}

}  // namespace bcx
