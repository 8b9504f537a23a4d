#include "ui/bridge/page_protocol.h"

#include <fmt/format.h>

#include <algorithm>

#include <exception>
#include <utility>

#include "records/ascii_text.h"
#include "records/freed_memory.h"
#include "records/json_value.h"

namespace bcx {

namespace {

using nlohmann::json;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string error_body(std::string_view text) { return dump(json{{"error", text}}); }

Result<json, std::string> parse_arguments(std::string_view body, std::string_view command) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::object();
    json args;
    try {
        // Straight from the bytes received: no copy of a body that may be tens of megabytes.
        args = json::parse(body.begin(), body.end());
    } catch (const json::exception& e) {
        // The parser quotes what it last read, which may be most of a huge body.
        return err(fmt::format("Invalid JSON in the arguments of command {}: {}", echo_prefix(command),
                               echo_prefix(e.what())));
    }
    if (!args.is_object())
        return err(fmt::format("The arguments of command {} must be a JSON object", echo_prefix(command)));
    // Refused here, before anything (a command, a dialog's echo of its options) walks it recursively.
    if (json_nests_deeper_than(args, kMaxArgumentDepth))
        return err(fmt::format("The arguments of command {} nest deeper than {} levels", echo_prefix(command),
                               kMaxArgumentDepth - 1));
    return args;
}

bool accepts_raw_bytes(std::string_view accept) {
    while (!accept.empty()) {
        const size_t comma = accept.find(',');
        const std::string_view item = accept.substr(0, comma);
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        if (ascii_iequals(trim(item.substr(0, item.find(';'))), kRawBytesType)) return true;
    }
    return false;
}

PageProtocol::PageProtocol(CommandDispatch dispatch, PreviewBytesDispatch preview_bytes, ShellConfig shell)
    : m_dispatch(std::move(dispatch)), m_preview_bytes(std::move(preview_bytes)), m_shell(std::move(shell)) {}

void PageProtocol::ListingSlots::enter() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_running < kMaxWholeListings; });
    ++m_running;
}

void PageProtocol::ListingSlots::leave() {
    {
        std::lock_guard lock(m_mutex);
        --m_running;
    }
    m_cv.notify_one();
}

BodyBudget::Share BodyBudget::take(size_t bytes) {
    if (bytes <= kSmallBodyBytes) return {};
    bytes = std::min(bytes, kMaxBodyBytes);
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_in_use + bytes <= kLargeBodyBudget; });
    m_in_use += bytes;
    return {this, bytes};
}

size_t BodyBudget::in_use() const {
    std::lock_guard lock(m_mutex);
    return m_in_use;
}

void BodyBudget::Share::release() {
    if (m_budget == nullptr) return;
    {
        std::lock_guard lock(m_budget->m_mutex);
        m_budget->m_in_use -= m_bytes;
    }
    m_budget->m_cv.notify_all();
    m_budget = nullptr;
    // What the parse took goes back to the system now, not at the next large body.
    give_freed_memory_back();
}

InvokeAnswer PageProtocol::answer_invoke(std::string_view name, std::string body, bool wants_bytes) const {
    auto args = parse_arguments(body, name);
    std::string().swap(body);
    if (!args) return {error_body(args.error()), std::nullopt};
    try {
        if (wants_bytes && name == "preview_file_content" && m_preview_bytes) {
            auto preview = m_preview_bytes(*args);
            if (!preview) return {error_body(preview.error()), std::nullopt};
            return {std::string(), std::move(preview).value()};
        }
        // The whole list of a large report takes its size several times over while it is built:
        // a few at once, the rest wait their turn rather than fail (the page never asks for it).
        const bool whole_listing = name == "list_scan_results";
        if (whole_listing) m_listings.enter();
        struct Leave {
            ListingSlots* slots;
            ~Leave() {
                if (slots != nullptr) slots->leave();
            }
        } leave{whole_listing ? &m_listings : nullptr};
        auto result = m_dispatch(name, *args);
        return {result ? std::move(result).value() : error_body(result.error()), std::nullopt};
    } catch (const std::exception& e) {
        return {error_body(e.what()), std::nullopt};
    } catch (...) {
        return {error_body(fmt::format("Command {} failed", name)), std::nullopt};
    }
}

ShellStep PageProtocol::answer_shell(std::string_view op, std::string_view body) const {
    // "ready" belongs to the bridge itself, not to the window: always allowed.
    if (op == "ready") return {ShellStep::Kind::Ready, "null", std::string(op), json()};
    if (!is_shell_operation_granted(m_shell, op)) return {ShellStep::Kind::Answer, error_body(acl_refusal_text(op)), {}, {}};
    auto args = parse_arguments(body, op);
    if (!args) return {ShellStep::Kind::Answer, error_body(args.error()), {}, {}};
    return {ShellStep::Kind::Perform, "null", std::string(op), std::move(args).value()};
}

json event_payload(std::string_view payload_json) {
    json payload = json::parse(payload_json.begin(), payload_json.end(), nullptr, false);
    if (payload.is_discarded()) payload = nullptr;
    return payload;
}

void HeldEvents::hold(PageEvent event) {
    if (m_events.size() >= kMaxHeld) m_events.pop_front();
    m_events.push_back(std::move(event));
}

std::vector<PageEvent> HeldEvents::take() {
    std::vector<PageEvent> out(std::make_move_iterator(m_events.begin()), std::make_move_iterator(m_events.end()));
    m_events.clear();
    return out;
}

}  // namespace bcx
