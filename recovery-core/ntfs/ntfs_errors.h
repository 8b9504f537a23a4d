// Refusal texts that several NTFS decoders share; each caller names its own reason.
#pragma once

#include <string_view>

#include "records/errors.h"

namespace bcx {

// A structure's fields run past the bytes that hold it; `field` names the first that did not fit.
inline CoreError unexpected_end_of_structure(std::string_view field = {}) {
    return CoreError::invalid_ntfs("unexpected end of structure").because(field);
}

inline CoreError invalid_data_run(std::string_view reason) {
    return CoreError::invalid_ntfs("invalid data run").because(reason);
}

}  // namespace bcx
