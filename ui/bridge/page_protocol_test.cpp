/*
 * Tests PageProtocol and its helpers: command replies and error texts, bad JSON that reaches no
 * command and is echoed only in part, preview bytes only when asked for, Accept parsing, shell
 * grants, the limit on whole listings, the large-body budget, the held-event limit and payload
 * parsing.
 */
#include "ui/bridge/page_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace bcx {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each name gives one outcome: echoed arguments, a fixed result, an error, an error with a byte
// that is not UTF-8, a std::exception and a non-exception throw; any other name is not found.
Result<std::string, std::string> test_dispatch(std::string_view name, const json& args) {
    if (name == "echo") return args.dump();
    if (name == "list") return std::string("[1,2,3]");
    if (name == "fail") return err(std::string("Scan result not found: scan-1"));
    if (name == "fail_bad_utf8") return err(std::string("Cannot open \xff.txt"));
    if (name == "throw") throw std::runtime_error("boom");
    if (name == "throw_other") throw 7;
    return err(fmt::format("Command {} not found", name));
}

PageProtocol test_protocol() {
    // No bytes dispatch, so no preview is answered as bytes; the shell grant is whatever
    // build_application_config gives.
    return PageProtocol(test_dispatch, {}, build_application_config());
}

// The texts both hosts answer; the HTTP host's route tests pin the same through a socket.
TEST(PageProtocol, CommandCallsAnswerTheResultOrAnErrorText) {
    struct Case {
        const char* name;
        std::string body;
        std::string reply;
    };
    // 200 brackets inside the object go past the limit; 127 plus the object is exactly
    // kMaxArgumentDepth, which the error reports as 127 levels.
    const std::string too_deep = "{\"path\":" + std::string(200, '[') + std::string(200, ']') + "}";
    const std::string deepest = "{\"path\":" + std::string(127, '[') + std::string(127, ']') + "}";
    const Case cases[] = {
        {"echo", R"({"scanId":"scan-1","fileIds":["a","b"]})", R"({"fileIds":["a","b"],"scanId":"scan-1"})"},
        {"echo", "", "{}"},
        {"echo", " \t\r\n ", "{}"},
        {"list", "{}", "[1,2,3]"},
        {"fail", "{}", R"({"error":"Scan result not found: scan-1"})"},
        {"nope", "{}", R"({"error":"Command nope not found"})"},
        {"throw", "{}", R"({"error":"boom"})"},
        {"throw_other", "{}", R"({"error":"Command throw_other failed"})"},
        {"fail_bad_utf8", "{}", "{\"error\":\"Cannot open \xEF\xBF\xBD.txt\"}"},
        {"echo", "[1]", R"({"error":"The arguments of command echo must be a JSON object"})"},
        {"echo", "null", R"({"error":"The arguments of command echo must be a JSON object"})"},
        {"echo", too_deep, R"({"error":"The arguments of command echo nest deeper than 127 levels"})"},
        {"echo", deepest, deepest},
    };
    const PageProtocol protocol = test_protocol();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.body.substr(0, 40));
        // With wants_bytes false no case may carry preview bytes.
        const InvokeAnswer answer = protocol.answer_invoke(c.name, c.body, false);
        EXPECT_FALSE(answer.preview);
        EXPECT_EQ(answer.json, c.reply);
    }
}

TEST(PageProtocol, BadJsonIsEchoedOnlyInPartAndReachesNoCommand) {
    std::atomic<int> dispatched{0};
    // Counts dispatches; each case fails in parsing, so it must stay at zero.
    PageProtocol protocol(
        [&](std::string_view, const json&) -> Result<std::string, std::string> {
            ++dispatched;
            return std::string("null");
        },
        {}, build_application_config());
    const std::string long_name(5000, 'n');
    struct Case {
        std::string name;
        std::string body;
        std::string starts;
    };
    const Case cases[] = {
        {"echo", R"({"scanId": )", "Invalid JSON in the arguments of command echo: "},
        {"echo", "{\"a\": \"" + std::string(1 << 20, 'x') + "\" oops}", "Invalid JSON in the arguments of command echo: "},
        {long_name, "[", "Invalid JSON in the arguments of command nnn"},
        {long_name, "[]", "The arguments of command nnn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        const std::string text = json::parse(protocol.answer_invoke(c.name, c.body, false).json).at("error");
        EXPECT_TRUE(text.starts_with(c.starts)) << text.substr(0, 300);
        EXPECT_LT(text.size(), 1024u);
    }
    EXPECT_EQ(dispatched, 0);
}

TEST(PageProtocol, OnlyAPreviewAskedForAsBytesIsAnsweredAsBytes) {
    // The command dispatch answers "json" for every name, so that reply shows the bytes path was
    // not taken.
    PageProtocol protocol([](std::string_view, const json&) -> Result<std::string, std::string> { return std::string("\"json\""); },
                          [](const json& args) -> Result<FilePreview, std::string> {
                              if (args.value("fileId", "") == "gone") return err(std::string("Scan result not found: gone"));
                              // Each found file previews as the bytes 1, 2, 3, marked truncated.
                              return FilePreview{args.value("fileId", ""), {1, 2, 3}, true};
                          },
                          build_application_config());
    struct Case {
        const char* what;
        const char* name;
        const char* file;
        bool wants_bytes;
        bool bytes;
        std::string json;
    };
    const Case cases[] = {
        {"asked as bytes", "preview_file_content", "a", true, true, ""},
        {"an error stays JSON", "preview_file_content", "gone", true, false, R"({"error":"Scan result not found: gone"})"},
        {"not asked: the command's JSON", "preview_file_content", "a", false, false, "\"json\""},
        {"another command", "list", "a", true, false, "\"json\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = protocol.answer_invoke(c.name, json({{"fileId", c.file}}).dump(), c.wants_bytes);
        ASSERT_EQ(answer.preview.has_value(), c.bytes);
        if (c.bytes) {
            EXPECT_EQ(answer.preview->bytes, (std::vector<uint8_t>{1, 2, 3}));
            EXPECT_TRUE(answer.preview->truncated);
        } else {
            EXPECT_EQ(answer.json, c.json);
        }
    }
    // A host without a bytes dispatch answers every preview as JSON.
    EXPECT_FALSE(test_protocol().answer_invoke("preview_file_content", "{}", true).preview);
}

TEST(PageProtocol, AcceptNamesTheRawTypeAmongItsItems) {
    struct Case {
        const char* accept;
        bool raw;
    };
    // Items split on commas, and anything after ';' is dropped; spaces and tabs are trimmed and
    // ASCII case is ignored. "octet-streams" fails because the whole type must match.
    const Case cases[] = {
        {"application/octet-stream", true},
        {"application/json, Application/Octet-Stream;q=0.9", true},
        {" application/octet-stream ; q=1", true},
        {"", false},
        {"application/octet-streams", false},
        {"application/json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(accepts_raw_bytes(c.accept), c.raw) << c.accept;
}

TEST(PageProtocol, ShellOperationsFollowTheGrantAndReadyIsAlwaysAllowed) {
    struct Case {
        const char* op;
        const char* body;
        ShellStep::Kind kind;
        std::string json;
    };
    const Case cases[] = {
        {"ready", "not even json", ShellStep::Kind::Ready, "null"},
        {"set_size", "{}", ShellStep::Kind::Answer, R"({"error":"Command set_size not allowed by ACL"})"},
        {"eval", "[", ShellStep::Kind::Answer, R"({"error":"Command eval not allowed by ACL"})"},
        {"minimize", "", ShellStep::Kind::Perform, "null"},
        {"close", "{}", ShellStep::Kind::Perform, "null"},
        {"open_dialog", R"({"directory":true})", ShellStep::Kind::Perform, "null"},
        {"open_dialog", "[]", ShellStep::Kind::Answer,
         R"({"error":"The arguments of command open_dialog must be a JSON object"})"},
    };
    const PageProtocol protocol = test_protocol();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const ShellStep step = protocol.answer_shell(c.op, c.body);
        EXPECT_EQ(step.kind, c.kind);
        EXPECT_EQ(step.json, c.json);
    }
    const ShellStep dialog = protocol.answer_shell("open_dialog", R"({"directory":true})");
    EXPECT_EQ(dialog.op, "open_dialog");
    EXPECT_EQ(dialog.args, json({{"directory", true}}));
}

// Whole-report listings beyond the few allowed wait for one to end; other commands never wait.
TEST(PageProtocol, AtMostAFewWholeListingsRunAtOnce) {
    std::mutex mutex;
    std::condition_variable cv;
    size_t running = 0, most = 0;
    bool release = false;
    PageProtocol protocol(
        [&](std::string_view name, const json&) -> Result<std::string, std::string> {
            if (name != "list_scan_results") return std::string("\"other\"");
            std::unique_lock lock(mutex);
            most = std::max(most, ++running);
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            --running;
            return std::string("[]");
        },
        {}, build_application_config());
    std::vector<std::future<InvokeAnswer>> listings;
    // Six concurrent listings against kMaxWholeListings slots: the rest block in
    // ListingSlots::enter.
    for (int i = 0; i < 6; ++i)
        listings.push_back(std::async(std::launch::async, [&] { return protocol.answer_invoke("list_scan_results", "{}", false); }));
    {
        std::unique_lock lock(mutex);
        // Waits until the slots are full, with kMaxWholeListings listings inside the dispatch.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == kMaxWholeListings; }));
    }
    std::this_thread::sleep_for(100ms);  // room for a listing that wrongly got past the limit
    // A different name takes no slot, so it answers even while every slot is held.
    EXPECT_EQ(protocol.answer_invoke("list_scan_results_page", "{}", false).json, "\"other\"");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(most, kMaxWholeListings);
        // As each released listing returns, Leave's destructor frees its slot for one that waits.
        release = true;
    }
    cv.notify_all();
    for (auto& l : listings) EXPECT_EQ(l.get().json, "[]");
    EXPECT_EQ(most, kMaxWholeListings);
}

// Large bodies are taken a few at a time; small ones (every command the page sends but a large
// selection) never wait.
TEST(BodyBudget, LargeBodiesBeyondTheBudgetWaitForOneToEnd) {
    BodyBudget budget;
    // 48 MiB counts in full, and the second is held to kMaxBodyBytes, so together they fill
    // kLargeBodyBudget, 96 MiB.
    auto first = budget.take(kMaxBodyBytes);
    auto second = budget.take(kMaxBodyBytes + 12345);  // held to the limit, as the host refuses more
    EXPECT_EQ(budget.in_use(), kLargeBodyBudget);
    // Exactly kSmallBodyBytes counts as small, so it takes nothing and returns an empty share.
    auto small = budget.take(kSmallBodyBytes);
    EXPECT_EQ(budget.in_use(), kLargeBodyBudget);
    // 2 MiB is large: 96 + 2 MiB is over the budget, so it waits.
    auto third = std::async(std::launch::async, [&] { return budget.take(2 * kSmallBodyBytes); });
    EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
    // Releasing 48 MiB wakes every waiter, and 48 + 2 MiB fits.
    second.release();
    ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
    auto share = third.get();
    EXPECT_EQ(budget.in_use(), kMaxBodyBytes + 2 * kSmallBodyBytes);
    first.release();
    share.release();
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(HeldEvents, KeepsTheNewestInOrderUpToItsLimit) {
    HeldEvents held;
    // kMaxHeld + 3 holds drop the first three from the front, leaving payloads 3 through kMaxHeld
    // + 2 in order.
    for (size_t i = 0; i < HeldEvents::kMaxHeld + 3; ++i) held.hold({"e", std::to_string(i)});
    EXPECT_EQ(held.size(), HeldEvents::kMaxHeld);
    const auto events = held.take();
    ASSERT_EQ(events.size(), HeldEvents::kMaxHeld);
    EXPECT_EQ(events.front().payload_json, "3");
    EXPECT_EQ(events.back().payload_json, std::to_string(HeldEvents::kMaxHeld + 2));
    EXPECT_TRUE(held.empty());
}

TEST(PageEvents, APayloadThatIsNotJsonArrivesAsNull) {
    EXPECT_EQ(event_payload(R"({ "n": 1 })"), json({{"n", 1}}));
    // A JSON null parses and comes through as itself; only a failed parse is turned into null.
    EXPECT_EQ(event_payload("null"), json(nullptr));
    EXPECT_EQ(event_payload("{not json"), json(nullptr));
    // An empty string fails to parse, so it also gives null.
    EXPECT_EQ(event_payload(""), json(nullptr));
}

}  // namespace
}  // namespace bcx
