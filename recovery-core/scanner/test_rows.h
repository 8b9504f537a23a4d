// Rows for the finalisation and publication tests: a deleted file at `path` named after its last
// component, with a few resident bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace bcx {

inline RecoverableFile test_row(std::string id, std::string path, RecoveryQuality q,
                                std::optional<int64_t> modified = 5) {
    RecoverableFile f;
    f.id = std::move(id);
    f.path = std::move(path);
    f.name = f.path.substr(f.path.rfind('\\') + 1);
    f.size = 1000;
    f.quality = q;
    f.state = FileState::Deleted;
    f.modified_ms = modified;
    f.resident_data = std::vector<uint8_t>{1, 2, 3};
    return f;
}

}  // namespace bcx
