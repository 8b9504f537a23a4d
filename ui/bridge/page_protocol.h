// What the page says to a host and what it is answered, whichever host carries it: command calls
// (/invoke/<name>), shell operations (/shell/<op>) and the back-end events held until the page is
// ready. The hosts keep only their transport (a loopback socket, a WebKit scheme) and the window.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_read.h"
#include "records/records.h"
#include "records/result.h"
#include "ui/shell/shell_config.h"

namespace bcx {

// Runs one back-end command: the JSON text of its result, or its error text. Called from several
// threads at once.
using CommandDispatch =
    std::function<Result<std::string, std::string>(std::string_view name, const nlohmann::json& args)>;
// preview_file_content answered with its bytes as bytes (see kRawBytesType).
using PreviewBytesDispatch = std::function<Result<FilePreview, std::string>(const nlohmann::json& args)>;

// A preview request that accepts this type is answered with the bytes themselves as the body and
// `truncated` in the header kPreviewTruncatedHeader ("true" or "false"); an error still comes as
// JSON. A JSON array of numbers would cost the page seconds to parse for a large image.
inline constexpr char kRawBytesType[] = "application/octet-stream";
inline constexpr char kPreviewTruncatedHeader[] = "X-Preview-Truncated";

// The largest argument the page sends is the id list of a recovery that selects every row: a
// million rows at the longest id such a scan gives ("ntfs-usn-meta-" and two seven-digit record
// numbers and a 16-digit hash, 46 characters, 49 with its quotes and comma) is 49 MB.
inline constexpr size_t kMaxBodyBytes = 48u << 20;

// The arguments object itself is one level: its values may nest as deep as a record may.
inline constexpr size_t kMaxArgumentDepth = JsonReader::kDepthLimit;

// Unpaged listings of a whole report cost hundreds of megabytes each; more than this many wait.
inline constexpr size_t kMaxWholeListings = 2;

// A parsed body of ids takes several times its size until its command is done. Bodies larger than
// kSmallBodyBytes are read, parsed and run only while those in progress total at most
// kLargeBodyBudget bytes; beyond it a request waits its turn (the page sends one at a time).
inline constexpr size_t kSmallBodyBytes = 1u << 20;
inline constexpr size_t kLargeBodyBudget = 2 * kMaxBodyBytes;

class BodyBudget {
public:
    // Held while a body is read, parsed and its command runs.
    class Share {
    public:
        Share() = default;
        Share(BodyBudget* budget, size_t bytes) : m_budget(budget), m_bytes(bytes) {}
        Share(Share&& other) noexcept : m_budget(other.m_budget), m_bytes(other.m_bytes) { other.m_budget = nullptr; }
        Share& operator=(Share&&) = delete;
        ~Share() { release(); }
        void release();

    private:
        BodyBudget* m_budget = nullptr;
        size_t m_bytes = 0;
    };

    // Waits until `bytes` (held to kMaxBodyBytes) fit; a small body never waits.
    Share take(size_t bytes);
    size_t in_use() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_in_use = 0;
};

// {"error": text}, with bytes that are not UTF-8 replaced (error texts may carry names from a
// damaged medium).
std::string error_body(std::string_view text);

// A command's or operation's arguments. An empty (or blank) body is no arguments; anything else
// must be a JSON object nesting at most kMaxArgumentDepth levels. Error texts echo only the start
// of what was sent.
Result<nlohmann::json, std::string> parse_arguments(std::string_view body, std::string_view command);

// Whether an Accept header names the raw bytes type among its items.
bool accepts_raw_bytes(std::string_view accept);

struct InvokeAnswer {
    std::string json;                  // the reply when `preview` is empty
    std::optional<FilePreview> preview;  // raw preview bytes, only when asked for
};

// What a shell operation asks of the host.
struct ShellStep {
    enum class Kind {
        Answer,   // reply `json` and do nothing else (a refusal, a bad body)
        Ready,    // the page can take events now; reply null
        Perform,  // a granted operation for the host to carry out with `args`
    };
    Kind kind = Kind::Answer;
    std::string json;
    std::string op;
    nlohmann::json args;
};

class PageProtocol {
public:
    PageProtocol(CommandDispatch dispatch, PreviewBytesDispatch preview_bytes, ShellConfig shell);

    // One command call from its body text: its reply, never an exception. `wants_bytes`: the
    // request accepts kRawBytesType (only a preview is then answered as bytes). The body is let go
    // of once it is parsed, before the command runs.
    InvokeAnswer answer_invoke(std::string_view name, std::string body, bool wants_bytes) const;
    // One shell operation from its body text; the grant is judged before the body is read.
    ShellStep answer_shell(std::string_view op, std::string_view body) const;

    const ShellConfig& shell() const { return m_shell; }
    // What a host takes before it reads (or, having it already, parses) a body of `bytes`.
    BodyBudget::Share reserve_body(size_t bytes) const { return m_bodies.take(bytes); }

private:
    class ListingSlots {
    public:
        void enter();
        void leave();

    private:
        std::mutex m_mutex;
        std::condition_variable m_cv;
        size_t m_running = 0;
    };

    CommandDispatch m_dispatch;
    PreviewBytesDispatch m_preview_bytes;
    ShellConfig m_shell;
    mutable ListingSlots m_listings;
    mutable BodyBudget m_bodies;
};

// A back-end event on its way to the page.
struct PageEvent {
    std::string name;
    std::string payload_json;
    bool operator==(const PageEvent&) const = default;
};

// The payload as the page receives it: its JSON value, or null when it is not JSON.
nlohmann::json event_payload(std::string_view payload_json);

// Events waiting for the page to say it is ready: at most kMaxHeld, the oldest dropped first (a
// page that never says ready must not grow the host forever). Not locked: its owner locks.
class HeldEvents {
public:
    static constexpr size_t kMaxHeld = 256;

    void hold(PageEvent event);
    // Every held event, oldest first; none are held afterwards.
    std::vector<PageEvent> take();
    size_t size() const { return m_events.size(); }
    bool empty() const { return m_events.empty(); }

private:
    std::deque<PageEvent> m_events;
};

}  // namespace bcx
