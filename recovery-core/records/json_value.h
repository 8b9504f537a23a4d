// Records read from an already-parsed command argument.
#pragma once

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "records/json_read.h"

namespace bcx {

// True when `value` nests deeper than `limit` levels (a scalar is 0 deep, `[1]` is 1). Walks with a
// stack of its own: a hostile argument can nest far deeper than a thread's stack would allow.
inline bool json_nests_deeper_than(const nlohmann::json& value, size_t limit) {
    std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        if (depth + 1 > limit) return true;
        for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

// Reads T from a parsed argument. Its objects hold each key once and are visited in sorted key
// order; errors carry no position.
template <class T>
Result<T, JsonError> from_json_value(const nlohmann::json& value) {
    // Refused before the recursive dump below could overflow the stack; the text reader would
    // refuse the same nesting anyway.
    if (json_nests_deeper_than(value, JsonReader::kDepthLimit - 1)) return err(JsonError{"recursion limit exceeded"});
    std::string compact;
    try {
        compact = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return err(JsonError{e.what()});
    }
    return from_json_value_text<T>(compact);
}

}  // namespace bcx
