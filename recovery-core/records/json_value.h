// Records read from an already-parsed command argument.
#pragma once

#include <nlohmann/json.hpp>

#include "records/json_read.h"

namespace bcx {

// Reads T from a parsed argument. Its objects hold each key once and are visited in sorted key
// order; errors carry no position.
template <class T>
Result<T, JsonError> from_json_value(const nlohmann::json& value) {
    std::string compact;
    try {
        compact = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return err(JsonError{e.what()});
    }
    return from_json_value_text<T>(compact);
}

}  // namespace bcx
