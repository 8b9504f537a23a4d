// The back end's one entry for the page's commands. Transport-free: both page hosts and the tests
// call it. A reply is the JSON text of the result, or the error's message text.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "records/result.h"

namespace bcx {

class AppState;

// Runs the named command with its arguments (a JSON object). Unknown names fail with
// "Command {} not found". Safe to call from several threads at once.
Result<std::string, std::string> dispatch_command(AppState& state, std::string_view name, const nlohmann::json& args);

}  // namespace bcx
