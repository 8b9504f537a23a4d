// Recovering a selection of scan results into an output folder.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "records/errors.h"
#include "records/records.h"

namespace bcx {

// Writes one new file per recoverable result named in `ids` (in order; an id given twice is
// recovered twice) into `output_dir`, creating the folder; output paths name the folder with links
// and ".." resolved. Each file's SHA-256 and content figures
// are taken over exactly the bytes written; degenerate output (cleared data) is deleted again and
// reported failed. Fails as a whole only before the first id: OutputOnSourceVolume when the folder
// lies on the scanned volume, Io when it cannot be created, or the error of opening the volume.
Result<RecoveryBatch, CoreError> recover_files(const ScanReport& report, std::span<const std::string> ids,
                                               std::string_view output_dir);

}  // namespace bcx
