// The back end's one entry for the page's commands. Transport-free: both page hosts and the tests
// call it. A reply is the JSON text of the result, or the error's message text.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "records/records.h"
#include "records/result.h"

namespace bcx {

class AppState;

// Runs the named command with its arguments (a JSON object). Unknown names fail with
// "Command {} not found". Safe to call from several threads at once.
Result<std::string, std::string> dispatch_command(AppState& state, std::string_view name, const nlohmann::json& args);

// preview_file_content with its answer kept as bytes, for a host that sends them raw instead of as a
// JSON array of numbers. The same arguments, checks and error texts as the command.
Result<FilePreview, std::string> dispatch_preview_bytes(AppState& state, const nlohmann::json& args);

}  // namespace bcx
