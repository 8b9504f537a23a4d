// Recovering a selection of scan results into an output folder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/media_guard.h"
#include "recover/naming_gate.h"
#include "records/errors.h"
#include "records/records.h"
#include "records/stop_flag.h"

namespace bcx {

// Told how a recovery goes, on the recovering thread, while it runs.
class RecoveryObserver {
public:
    virtual ~RecoveryObserver() = default;
    // Once, before the first id: how many ids and the sum of their results' sizes.
    virtual void batch_started(uint64_t files, uint64_t bytes) = 0;
    // Each id in turn: its result's name and size (the id and 0 when the scan has no such result).
    virtual void file_started(const std::string& name, uint64_t size) = 0;
    // The bytes of the current file written so far.
    virtual void file_written(uint64_t bytes) = 0;
    // The current id is done, recovered or failed.
    virtual void file_finished() = 0;
};

// The failure text of each id a stop leaves undone.
inline constexpr std::string_view kRecoveryStopped = "Recovery stopped before this file was finished";
// What follows the system's error in the failure of each file that is not written because an
// earlier group's write-back to the output's medium failed.
inline constexpr std::string_view kNotWrittenAfterMediumFailed =
    "; nothing more was written to the output folder once its medium failed to store earlier files";

// Writes one new file per recoverable result named in `ids` (each id once, in the order it first
// appears; the answer has one entry per distinct id) into `output_dir`, creating the folder; output
// paths name the folder with links resolved. Each file is written under an unfinished name
// (unfinished_output_name) and takes its own name only when complete; a file that a failure keeps
// never leaves the unfinished name. A file counts as recovered only once its bytes and its name are
// on the medium: written bytes are written back as they go (the progress follows the medium), and
// groups of written files are synced before they are answered, with the folder; a write-back error
// fails the file it concerns, with the system's message, and a failed sync of the file system fails
// every file of its group that no error of its own failed, as it may have lost their inodes (the
// failure then says the file was kept under its unfinished name, not that it is partial). Once a
// group fails so (any write-back error, or the folder's sync), nothing more is created there: every
// later id fails with that group's first error and kNotWrittenAfterMediumFailed. An error the file
// system held from before the batch (another program's write-back) is taken before the first file
// and fails nothing. Each file's SHA-256 and content figures are taken over exactly the bytes
// written; degenerate output
// (cleared data) is deleted again and reported failed. A snapshot gives at most the result's size;
// one whose size is no longer the result's is passed over for the volume or, with nothing there,
// gives an output that is at most Partial. An output shorter than its result's size, whatever gave
// it, is at most Partial and carries kWarnShortOutput. Once `stop` is set, the file being written is
// removed and it and every later id fail with kRecoveryStopped; so do the written files not yet
// named, which keep their unfinished names. Each file's naming passes `naming` (when given), which a
// closing program shuts to end between two namings. Fails as a whole only before the
// first id: a folder path with a ".." component
// (refuse_parent_steps), OutputOnSourceVolume when the folder lies on the scanned volume,
// OutputOnVolumeBeingRead when it lies on a medium a scan registered with `guard` reads now (the
// folder's file system is held there until the batch ends and all of it is on the medium, so no
// scan of it starts meanwhile), kRecoveryIntoSnapshotCache when it lies in the program's snapshot
// cache, Io when it cannot be created, or the error of opening the volume. One file's failure,
// whatever it is, fails only that file.
Result<RecoveryBatch, CoreError> recover_files(const ScanReport& report, std::span<const std::string> ids,
                                               std::string_view output_dir, RecoveryObserver* observer = nullptr,
                                               std::optional<StopFlag> stop = std::nullopt,
                                               MediaGuard* guard = nullptr, NamingGate* naming = nullptr);

}  // namespace bcx
