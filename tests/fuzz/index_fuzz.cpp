// Directory index remnants over arbitrary bytes: an "INDX" record (fixed up in place), an
// $INDEX_ROOT value and both record-slack carvers must never read outside their buffer, and what
// they carve must keep their promises (the directory as parent, valid names, positions in the slack).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ntfs/directory_index.h"
#include "ntfs/names.h"
#include "ntfs/record_slack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint64_t directory = data[0] % 64;
    const std::span<const uint8_t> body(data + 1, size - 1);

    std::vector<uint8_t> indx(body.begin(), body.end());
    if (indx.size() >= 4) std::memcpy(indx.data(), "INDX", 4);
    for (const auto& e : bcx::parse_index_record(indx, directory))
        if (e.parent_record != directory || !bcx::is_valid_file_name(e.name) || e.record_number == 0) std::abort();
    for (const auto& e : bcx::parse_index_root(body, directory))
        if (e.parent_record != directory || e.record_number == directory) std::abort();

    const size_t used = bcx::record_used_end(body);
    if (used > body.size()) std::abort();
    for (const auto& [offset, e] : bcx::carve_record_slack_index_entries(body, used, directory))
        if (offset + 16 + 66 > body.size() || e.parent_record != directory) std::abort();
    for (const auto& [offset, name] : bcx::carve_record_slack_file_names(body, used))
        if (offset + 66 > body.size() || name.allocated_size < name.data_size || !bcx::is_valid_file_name(name.name))
            std::abort();
    return 0;
}
