// Reading the MFT and small metafiles from a volume. The MFT is one byte stream made of the $MFT data
// runs in list order ("MFT-virtual" offsets); record k starts at k x record size. This is the only
// place where MFT coordinates become volume byte offsets; every read goes through read_at.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "disk/scan_source.h"
#include "ntfs/boot_sector.h"
#include "ntfs/file_record.h"
#include "records/errors.h"
#include "records/records.h"

namespace bcx {

inline constexpr uint64_t kDefaultMftRecordCount = 1'000'000;

// Records in the MFT, from the data size of record 0 (rounded up); 1,000,000 when record 0 is no
// FILE record or says 0 bytes. Read and parse errors of record 0 are returned.
Result<uint64_t, CoreError> mft_record_count(const ScanSource& source, const NtfsBootSector& boot);

// The unnamed $DATA runs stored in record 0 itself (extension records are not followed):
// "MFT record 0 is not readable" / "$MFT data runs are not available".
Result<std::vector<DataRun>, CoreError> read_mft_data_runs(const ScanSource& source, const NtfsBootSector& boot);

// One run at mft_lcn covering `byte_count` bytes (at least one cluster and one record), for when
// record 0 gives no runs. Expects a boot sector that passed check_ntfs_geometry.
std::vector<DataRun> fallback_mft_runs(const NtfsBootSector& boot, uint64_t byte_count);

// How many whole records the runs can deliver from record 0 on: the readable prefix of the stream up
// to the first gap or sparse run, divided by the record size. Lets a scan clamp its record cap to
// what the runs cover, so that a cap beyond the MFT does not fail its last batch.
uint64_t mft_records_covered(std::span<const DataRun> runs, const NtfsBootSector& boot);

// Fills all of `dest` from MFT-virtual offset `virtual_offset` through `runs` (one read_at per run
// touched): "MFT virtual offset is outside data runs", "sparse $MFT data run is not readable",
// "empty $MFT data run segment"; read errors unchanged. Also reads other streams through their runs.
Result<void, CoreError> read_mft_records_at(const ScanSource& source, uint16_t bytes_per_sector,
                                            uint8_t sectors_per_cluster, std::span<const DataRun> runs,
                                            uint64_t virtual_offset, std::span<uint8_t> dest);

// The raw bytes of one record into the first record-size bytes of `buffer` ("MFT record buffer is
// too small"). The record-by-record path for retrying a batch that failed to read.
Result<void, CoreError> read_mft_record_bytes(const ScanSource& source, const NtfsBootSector& boot,
                                              std::span<const DataRun> mft_runs, uint64_t record_number,
                                              std::span<uint8_t> buffer);

// read_mft_record_bytes, then parse_file_record on those bytes.
Result<std::optional<MftEntry>, CoreError> read_mft_record(const ScanSource& source, const NtfsBootSector& boot,
                                                           std::span<const DataRun> mft_runs,
                                                           uint64_t record_number, std::span<uint8_t> buffer);

// At most `max_bytes` of the entry's unnamed data: its resident value, or its runs in order (shorter
// when the runs end first). A sparse run reached while bytes are still wanted fails with "sparse
// data run in NTFS metadata file". Memory grows only with bytes actually read.
Result<std::vector<uint8_t>, CoreError> read_metadata_stream(const ScanSource& source, const MftEntry& entry,
                                                             uint64_t max_bytes);

// The streams named `wanted` (ASCII case ignored), cloned, in list order.
std::vector<NamedStream> find_named_stream(std::span<const NamedStream> streams, std::string_view wanted);

}  // namespace bcx
