/*
 * Maps command names from the page to typed handlers. command_table builds a table once, in which
 * bind wraps each handler with code that reads its arguments by key from a JSON object, checks
 * path arguments, calls the handler with AppState and turns its result or CommandError into a
 * reply string. dispatch_command looks the name up, runs the call and turns exceptions into error
 * replies, worded as a failed background task for Blocking commands. dispatch_preview_bytes reads
 * the same three arguments as preview_file_content but returns the FilePreview itself instead of
 * JSON.
 */
#include "app/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <exception>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "app/app_state.h"
#include "app/device_commands.h"
#include "app/recovery_commands.h"
#include "app/report_export.h"
#include "app/result_paging.h"
#include "app/scan_commands.h"
#include "app/sessions.h"
#include "app/shell_commands.h"
#include "records/json_value.h"
#include "records/json_write.h"

namespace bcx {
namespace {

using Reply = Result<std::string, std::string>;

// Device work may take long (a whole boot-sector sweep); its failures read as a failed task.
enum class Runs { Inline, Blocking };

// call receives the command name only so that argument errors can name the command.
struct Command {
    Runs runs = Runs::Inline;
    std::function<Reply(AppState&, std::string_view name, const nlohmann::json& args)> call;
};

template <class R>
std::string reply_json(const R& value) {
    // A ResultPageReply sends only its page; its report, when there is one, is told after the text
    // has been produced.
    if constexpr (std::is_same_v<R, ResultPageReply>) {
        std::string text = to_compact_json(value.page);
        // Written: the work that waits for the first page may start.
        if (value.report) value.report->note_page_served();
        return text;
    } else {
        return to_compact_json(value);
    }
}

// Arguments that name a file or folder on this machine.
constexpr std::string_view kPathKeys[] = {"path", "outputDir", "outputPath"};

// A path is taken only in a form that means one thing: absolute (the program's working folder is no
// place the user chose) and without NUL (which would cut the path short at the system call).
std::optional<std::string> path_refusal(const std::string& path) {
    // Each NUL is shown in the message as a backslash followed by 0, so the refused path stays
    // readable.
    if (path.find('\0') != std::string::npos) {
        std::string shown;
        for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        return fmt::format("A path may not contain a NUL character: {}", echo_prefix(shown));
    }
    // An empty path fails the same test. For example, "disk.img" and "./disk.img" are refused and
    // "/tmp/disk.img" passes; ".." parts are not examined.
    if (path.empty() || path.front() != '/') return fmt::format("An absolute path is required: {}", echo_prefix(path));
    return std::nullopt;
}

// Reads argument I of a command; false (with `failure` set) stops the reading there.
template <class T>
bool read_arg(std::string_view command, std::string_view key, const nlohmann::json& args, std::optional<T>& out,
              std::string& failure) {
    // An args value that is not an object, such as null or an array, is treated as missing every
    // key.
    const auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end()) {
        failure = fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                              command, key);
        return false;
    }
    auto value = from_json_value<T>(*it);
    if (!value) {
        failure = fmt::format("invalid args `{}` for command `{}`: {}", key, command, value.error().message);
        return false;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        // Only string arguments under path, outputDir or outputPath get the path rule; other
        // strings, such as scanId or url, are not checked.
        if (std::find(std::begin(kPathKeys), std::end(kPathKeys), key) != std::end(kPathKeys)) {
            if (auto refusal = path_refusal(*value)) {
                failure = std::move(*refusal);
                return false;
            }
        }
    }
    out = std::move(value).value();
    return true;
}

// Binds a name to a handler taking AppState and typed arguments read, in order, from the keys given.
template <class R, class... A>
Command bind(Runs runs, Result<R, CommandError> (*handler)(AppState&, A...),
             std::array<std::string_view, sizeof...(A)> keys) {
    Command c;
    c.runs = runs;
    // keys is captured by value; its string_views point at the string literals written in
    // command_table.
    c.call = [handler, keys](AppState& state, std::string_view name, const nlohmann::json& args) -> Reply {
        std::tuple<std::optional<std::decay_t<A>>...> values;
        std::string failure;
        const bool read = [&]<size_t... I>(std::index_sequence<I...>) {
            // The && fold reads keys left to right and stops at the first failure, so failure
            // names only the first bad argument. For list_scan_results_page, a bad filter means
            // offset and limit are never read.
            return (read_arg(name, keys[I], args, std::get<I>(values), failure) && ...);
        }(std::index_sequence_for<A...>{});
        if (!read) return err(std::move(failure));
        auto result = [&]<size_t... I>(std::index_sequence<I...>) {
            // Reached only after every optional was filled, so each dereference has a value.
            return handler(state, std::move(*std::get<I>(values))...);
        }(std::index_sequence_for<A...>{});
        if (!result) return err(command_error_to_string(result.error()));
        // A handler with no result value replies with JSON null.
        if constexpr (std::is_void_v<R>) return std::string("null");
        else return reply_json(result.value());
    };
    return c;
}

const std::unordered_map<std::string_view, Command>& command_table() {
    // A function-local static is built once, on first use, and its initialization is thread-safe
    // under C++ rules. The keys are string literals, so the string_view keys stay valid for the
    // life of the program.
    static const std::unordered_map<std::string_view, Command> table = [] {
        using R = Runs;
        std::unordered_map<std::string_view, Command> t;
        t.emplace("start_scan", bind(R::Inline, &start_scan, {"volumeId", "options"}));
        t.emplace("start_scan_prepared", bind(R::Inline, &start_scan_prepared, {"volume", "options"}));
        t.emplace("stop_scan", bind(R::Inline, &stop_scan, {"scanId"}));
        t.emplace("get_scan_progress", bind(R::Inline, &get_scan_progress, {"scanId"}));
        t.emplace("list_scan_results", bind(R::Inline, &list_scan_results, {"scanId", "filter"}));
        t.emplace("list_scan_results_page",
                  bind(R::Inline, &list_scan_results_page, {"scanId", "filter", "offset", "limit"}));
        t.emplace("recover_selected_files",
                  bind(R::Inline, &recover_selected_files, {"scanId", "fileIds", "outputDir"}));
        t.emplace("get_recovery_progress", bind(R::Inline, &get_recovery_progress, {"scanId"}));
        t.emplace("preview_file_content", bind(R::Inline, &preview_file_content, {"scanId", "fileId", "maxBytes"}));
        t.emplace("export_scan_report", bind(R::Inline, &export_scan_report, {"scanId", "format", "outputPath"}));
        t.emplace("get_default_file_icon", bind(R::Inline, &get_default_file_icon, {"extension"}));
        t.emplace("open_external_url", bind(R::Inline, &open_external_url, {"url"}));
        t.emplace("save_session", bind(R::Inline, &save_session, {"scanId"}));
        t.emplace("load_session", bind(R::Inline, &load_session, {"sessionId"}));
        t.emplace("delete_session", bind(R::Inline, &delete_session, {"sessionId"}));
        t.emplace("list_saved_sessions", bind(R::Inline, &list_saved_sessions, {}));
        t.emplace("release_disk_image", bind(R::Inline, &release_disk_image_command, {"path"}));
        t.emplace("list_physical_disk_ids", bind(R::Inline, &list_physical_disk_ids_command, {}));
        t.emplace("list_local_drive_letters", bind(R::Inline, &list_local_drive_letters_command, {}));
        // Only the five Blocking commands draw a task number, which appears in the message if they
        // throw.
        t.emplace("list_physical_disks", bind(R::Blocking, &list_physical_disks, {}));
        t.emplace("list_recovery_volumes", bind(R::Blocking, &list_recovery_volumes, {}));
        t.emplace("list_disk_partitions", bind(R::Blocking, &list_disk_partitions, {"diskId"}));
        t.emplace("open_disk_image", bind(R::Blocking, &open_disk_image, {"path"}));
        t.emplace("list_image_partitions", bind(R::Blocking, &list_image_partitions, {"path"}));
        return t;
    }();
    return table;
}

std::string quoted(std::string_view text) {
    std::string out;
    // json_write_string writes the text as a quoted, escaped JSON string, which is how an
    // exception's message appears inside the panicked text.
    json_write_string(out, text);
    return out;
}

}  // namespace

Result<std::string, std::string> dispatch_command(AppState& state, std::string_view name, const nlohmann::json& args) {
    const auto& table = command_table();
    const auto it = table.find(name);
    // An unknown name is refused before any argument is read.
    if (it == table.end()) return err(fmt::format("Command {} not found", name));
    const Command& command = it->second;
    // Inline commands take no number, so they do not advance the task counter.
    const uint64_t task = command.runs == Runs::Blocking ? state.next_task_number() : 0;
    try {
        return command.call(state, name, args);
    } catch (const std::exception& e) {
        // For example, a Blocking command that throws std::runtime_error("x") as task 3 gets the
        // background error worded: task 3 panicked with message "x".
        if (command.runs == Runs::Blocking)
            return err(command_error_to_string(
                CommandError::background(fmt::format("task {} panicked with message {}", task, quoted(e.what())))));
        // An Inline command's exception is replied as its bare message.
        return err(std::string(e.what()));
    } catch (...) {
        if (command.runs == Runs::Blocking)
            return err(command_error_to_string(CommandError::background(fmt::format("task {} panicked", task))));
        return err(std::string("unexpected failure"));
    }
}

Result<FilePreview, std::string> dispatch_preview_bytes(AppState& state, const nlohmann::json& args) {
    constexpr std::string_view kName = "preview_file_content";
    std::optional<std::string> scan_id;
    std::optional<std::string> file_id;
    std::optional<uint64_t> max_bytes;
    std::string failure;
    // The || chain reads scanId, fileId and maxBytes in that order and stops at the first failure,
    // using the same keys and order that command_table binds for preview_file_content.
    if (!read_arg(kName, "scanId", args, scan_id, failure) || !read_arg(kName, "fileId", args, file_id, failure) ||
        !read_arg(kName, "maxBytes", args, max_bytes, failure))
        return err(std::move(failure));
    // An exception here is replied as its bare message, as for an Inline command.
    try {
        auto preview = preview_file_content(state, *scan_id, *file_id, *max_bytes);
        if (!preview) return err(command_error_to_string(preview.error()));
        return std::move(preview).value();
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
}

}  // namespace bcx
