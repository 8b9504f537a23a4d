#include "ui/http/http_host.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "ui/assets/embedded_assets.h"
#include "ui/shell/shell_config.h"

namespace bcx {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Bounds that only turn a hang into a failure; nothing here measures speed.
constexpr auto kPatience = 10s;

class HttpHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_unique<HttpHost>(
            [this](std::string_view name, const json& args) { return dispatch(name, args); });
        const auto started = host->start();
        ASSERT_TRUE(started.ok()) << started.error();
    }

    void TearDown() override { host->stop(); }

    Result<std::string, std::string> dispatch(std::string_view name, const json& args) {
        ++dispatched;
        if (name == "echo") return args.dump();
        if (name == "list") return std::string("[1,2,3]");
        if (name == "fail") return err(std::string("Scan result not found: scan-1"));
        if (name == "fail_bad_utf8") return err(std::string("Cannot open \xff.txt"));
        if (name == "throw") throw std::runtime_error("boom");
        if (name == "slow") {
            std::unique_lock lock(mutex);
            slow_entered = true;
            cv.notify_all();
            if (!cv.wait_for(lock, kPatience, [&] { return quick_done; })) return err(std::string("quick never ran"));
            return std::string(R"("slow done")");
        }
        if (name == "quick") {
            std::lock_guard lock(mutex);
            quick_done = true;
            cv.notify_all();
            return std::string(R"("quick")");
        }
        return err(fmt::format("Command {} not found", name));
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", host->port());
        c.set_decompress(false);
        return c;
    }
    httplib::Headers bearer() const { return {{"Authorization", "Bearer " + host->token()}}; }
    std::string cookie_name() const { return "bcx_session_" + std::to_string(host->port()); }
    std::string port_text() const { return std::to_string(host->port()); }

    httplib::Result invoke(const std::string& name, const std::string& body) {
        return client().Post("/invoke/" + name, bearer(), body, "application/json");
    }

    std::unique_ptr<HttpHost> host;
    std::atomic<int> dispatched{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool slow_entered = false;
    bool quick_done = false;
};

// An EventSource stand-in: collects the stream's text on a thread of its own until the host ends it.
class EventStreamClient {
public:
    EventStreamClient(uint16_t port, httplib::Headers headers) {
        m_thread = std::thread([this, port, headers] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(60);
            // The status is taken when the headers arrive: a stream that the stopping host cuts
            // may end the request with a transport error afterwards.
            auto res = c.Get(
                "/events", headers,
                [this](const httplib::Response& response) {
                    std::lock_guard lock(m_mutex);
                    m_status = response.status;
                    return true;
                },
                [this](const char* data, size_t size) {
                    std::lock_guard lock(m_mutex);
                    m_text.append(data, size);
                    m_cv.notify_all();
                    return true;
                });
            std::lock_guard lock(m_mutex);
            if (res) m_status = res->status;
            else if (m_status == 0) m_status = -1;
            m_ended = true;
            m_cv.notify_all();
        });
    }
    ~EventStreamClient() { m_thread.join(); }

    // True once `needle` has arrived.
    bool wait_for(const std::string& needle) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, kPatience, [&] { return m_ended || m_text.find(needle) != std::string::npos; });
        return m_text.find(needle) != std::string::npos;
    }
    void wait_until_ended() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_ended; });
    }
    std::string text() {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    int status() {
        std::lock_guard lock(m_mutex);
        return m_status;
    }

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_text;
    bool m_ended = false;
    int m_status = 0;
};

std::string event_line(const std::string& name, const std::string& payload) {
    return "data: {\"name\":\"" + name + "\",\"payload\":" + payload + "}\n\n";
}

TEST_F(HttpHostTest, UrlLineNamesLoopbackPortAndA256BitToken) {
    const std::regex form(R"(http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{64}))");
    std::smatch m;
    const std::string url = host->url();
    ASSERT_TRUE(std::regex_match(url, m, form)) << url;
    EXPECT_EQ(m[1], port_text());
    EXPECT_EQ(m[2], host->token());
    EXPECT_NE(host->port(), 0);
    EXPECT_NE(make_random_token(), make_random_token());
}

TEST_F(HttpHostTest, CredentialsDecideBetween200And401) {
    const std::string token = host->token();
    std::string off_by_one = token;
    off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {"none", {}, 401},
        {"bearer", {{"Authorization", "Bearer " + token}}, 200},
        {"bearer scheme in lower case", {{"Authorization", "bearer " + token}}, 200},
        {"bearer, one digit off", {{"Authorization", "Bearer " + off_by_one}}, 401},
        {"bearer, prefix only", {{"Authorization", "Bearer " + token.substr(0, 63)}}, 401},
        {"bearer, empty", {{"Authorization", "Bearer "}}, 401},
        {"basic scheme", {{"Authorization", "Basic " + token}}, 401},
        {"cookie", {{"Cookie", cookie_name() + "=" + token}}, 200},
        {"cookie among others", {{"Cookie", "theme=dark; " + cookie_name() + "=" + token + "; x=1"}}, 200},
        {"cookie, one digit off", {{"Cookie", cookie_name() + "=" + off_by_one}}, 401},
        {"cookie of another port", {{"Cookie", "bcx_session_1=" + token}}, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = client().Get("/index.html", c.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
    }
}

TEST_F(HttpHostTest, EveryPathNeedsTheToken) {
    auto cli = client();
    for (const char* path : {"/", "/events", "/no-such-file"}) {
        SCOPED_TRACE(path);
        auto res = cli.Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
    }
    for (const char* path : {"/invoke/echo", "/shell/close", "/shell/ready", "/elsewhere"}) {
        SCOPED_TRACE(path);
        auto res = cli.Post(path, "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
    }
    // The address's token is taken only from a page load.
    auto res = cli.Post("/invoke/echo?token=" + host->token(), "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(dispatched, 0);
}

TEST_F(HttpHostTest, FirstLoadTradesTheAddressTokenForASessionCookie) {
    auto cli = client();
    auto res = cli.Get("/?token=" + host->token());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/");
    const std::string cookie = res->get_header_value("Set-Cookie");
    EXPECT_EQ(cookie, cookie_name() + "=" + host->token() + "; HttpOnly; SameSite=Strict; Path=/");

    auto page = cli.Get("/", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");

    auto wrong = cli.Get("/?token=" + std::string(64, '0'));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));
}

TEST_F(HttpHostTest, ForeignHostOrOriginIsRefused) {
    const std::string port = port_text();
    const std::string other_port = std::to_string(host->port() == 65535 ? 1 : host->port() + 1);
    struct Case {
        std::string header;
        std::string value;
        int status;
    };
    const Case cases[] = {
        {"Host", "evil.com:" + port, 403},
        {"Host", "127.0.0.1:" + other_port, 403},
        {"Host", "localhost.evil.com:" + port, 403},
        {"Host", "127.0.0.1", 403},
        {"Host", "127.0.0.2:" + port, 403},
        {"Host", "localhost:" + port, 200},
        {"Host", "LocalHost:" + port, 200},
        {"Origin", "http://evil.com", 403},
        {"Origin", "null", 403},
        {"Origin", "http://127.0.0.1:" + other_port, 403},
        {"Origin", "https://127.0.0.1:" + port, 403},
        {"Origin", "http://127.0.0.1:" + port, 200},
        {"Origin", "http://localhost:" + port, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header + ": " + c.value);
        const int before = dispatched;
        httplib::Headers headers = bearer();
        headers.emplace(c.header, c.value);
        auto res = client().Post("/invoke/echo", headers, "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(dispatched - before, c.status == 200 ? 1 : 0);
    }
    // Refused before the token is even looked at.
    auto res = client().Get("/", {{"Host", "evil.com:" + port}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
}

TEST_F(HttpHostTest, CommandBodiesMustBeJson) {
    struct Case {
        const char* content_type;
        int status;
    };
    const Case cases[] = {
        {"text/plain", 415},
        {"application/x-www-form-urlencoded", 415},
        {"application/jsonp", 415},
        {"application/json", 200},
        {"application/json; charset=utf-8", 200},
        {"Application/JSON", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        for (const char* path : {"/invoke/echo", "/shell/minimize"}) {
            auto res = client().Post(path, bearer(), "{}", c.content_type);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, c.status) << path;
        }
    }
    httplib::Headers no_type = bearer();
    auto res = client().Post("/invoke/echo", no_type, "", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 415);
}

TEST_F(HttpHostTest, CommandsAnswer200WithResultOrError) {
    struct Case {
        const char* name;
        const char* body;
        std::string reply;
    };
    const Case cases[] = {
        {"echo", R"({"scanId":"scan-1","fileIds":["a","b"]})", R"({"fileIds":["a","b"],"scanId":"scan-1"})"},
        {"echo", "", "{}"},
        {"echo", "  \n", "{}"},
        {"list", "{}", "[1,2,3]"},
        {"fail", "{}", R"({"error":"Scan result not found: scan-1"})"},
        {"nope", "{}", R"({"error":"Command nope not found"})"},
        {"throw", "{}", R"({"error":"boom"})"},
        {"fail_bad_utf8", "{}", "{\"error\":\"Cannot open \xEF\xBF\xBD.txt\"}"},
        {"echo", "[1]", R"({"error":"The arguments of command echo must be a JSON object"})"},
        {"echo", "null", R"({"error":"The arguments of command echo must be a JSON object"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.body);
        auto res = invoke(c.name, c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(res->body, c.reply);
    }
}

TEST_F(HttpHostTest, MalformedJsonIsAnErrorReplyAndReachesNoCommand) {
    auto res = invoke("echo", R"({"scanId": )");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const auto reply = json::parse(res->body);
    ASSERT_TRUE(reply.contains("error"));
    const std::string text = reply["error"];
    EXPECT_TRUE(text.starts_with("Invalid JSON in the arguments of command echo: ")) << text;
    EXPECT_NE(text.find("parse error"), std::string::npos) << text;
    EXPECT_EQ(dispatched, 0);
}

TEST_F(HttpHostTest, SlowCommandDoesNotBlockAQuickOne) {
    auto slow = std::async(std::launch::async, [this] { return invoke("slow", "{}"); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return slow_entered; }));
    }
    auto quick = invoke("quick", "{}");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, R"("quick")");
    auto slow_res = slow.get();
    ASSERT_TRUE(slow_res);
    EXPECT_EQ(slow_res->body, R"("slow done")");
}

TEST_F(HttpHostTest, ShellOperationsFollowTheGrant) {
    struct Case {
        const char* op;
        const char* body;
        std::string reply;
    };
    const Case cases[] = {
        {"set_size", "{}", R"({"error":"Command set_size not allowed by ACL"})"},
        {"set_position", R"({"x":1})", R"({"error":"Command set_position not allowed by ACL"})"},
        {"eval", "{}", R"({"error":"Command eval not allowed by ACL"})"},
        {"minimize", "{}", "null"},
        {"toggle_maximize", "", "null"},
        {"start_dragging", "{}", "null"},
        {"listen", R"({"event":"disk-devices-changed"})", "null"},
        {"unlisten", "{}", "null"},
        {"open_dialog", R"({"directory":true})", R"({"page_prompt":{"kind":"open","options":{"directory":true}}})"},
        {"save_dialog", R"({"defaultPath":"report.csv"})",
         R"({"page_prompt":{"kind":"save","options":{"defaultPath":"report.csv"}}})"},
        {"open_dialog", "[]", R"({"error":"The arguments of command open_dialog must be a JSON object"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        auto res = client().Post(std::string("/shell/") + c.op, bearer(), c.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, c.reply);
    }
    // The grant and the operations this host answers are the same list.
    for (std::string_view op : build_application_config().granted_operations) {
        if (op == shell_op::kClose) continue;
        SCOPED_TRACE(op);
        auto res = client().Post("/shell/" + std::string(op), bearer(), "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body.find("not allowed by ACL"), std::string::npos);
    }
    EXPECT_EQ(dispatched, 0);
}

TEST_F(HttpHostTest, CloseAnswersThenReleasesTheOwner) {
    auto res = client().Post("/shell/close", bearer(), "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "null");
    host->wait_for_close();  // returns only because close was asked
    host->stop();
}

TEST_F(HttpHostTest, PageFilesAreServedBrotliOrPlainWithStrictPolicy) {
    const auto script = find_embedded_asset("/src/main.js");
    ASSERT_TRUE(script);
    const auto plain = decompress_asset(*script);
    ASSERT_TRUE(plain.ok());

    httplib::Headers with_br = bearer();
    with_br.emplace("Accept-Encoding", "gzip, deflate, br");
    auto br = client().Get("/src/main.js", with_br);
    ASSERT_TRUE(br);
    EXPECT_EQ(br->status, 200);
    EXPECT_EQ(br->get_header_value("Content-Encoding"), "br");
    EXPECT_EQ(br->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(br->body, std::string(reinterpret_cast<const char*>(script->compressed.data()), script->compressed.size()));

    for (const char* accept : {"gzip, deflate", "br;q=0, gzip", "identity"}) {
        SCOPED_TRACE(accept);
        httplib::Headers headers = bearer();
        headers.emplace("Accept-Encoding", accept);
        auto res = client().Get("/src/main.js", headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_FALSE(res->has_header("Content-Encoding"));
        EXPECT_EQ(res->body, *plain);
    }

    auto page = client().Get("/", with_br);
    ASSERT_TRUE(page);
    const std::string csp = page->get_header_value("Content-Security-Policy");
    for (const char* directive : {"default-src 'none'", "script-src 'self'", "connect-src 'self'", "frame-ancestors 'none'"}) {
        EXPECT_NE(csp.find(directive), std::string::npos) << directive << " in " << csp;
    }
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    for (const auto& [name, value] : page->headers) {
        EXPECT_FALSE(name.starts_with("Access-Control-")) << name;
    }

    auto missing = client().Get("/src/nothing.js", bearer());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpHostTest, DocumentLoadsTheHostScriptBeforeThePage) {
    const auto index = find_embedded_asset("/index.html");
    ASSERT_TRUE(index);
    const auto plain = decompress_asset(*index);
    ASSERT_TRUE(plain.ok());

    for (const char* path : {"/", "/index.html"}) {
        SCOPED_TRACE(path);
        httplib::Headers headers = bearer();
        headers.emplace("Accept-Encoding", "br");
        auto res = client().Get(path, headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_FALSE(res->has_header("Content-Encoding"));
        EXPECT_EQ(res->body, document_with_host_script(*plain));
        const size_t host = res->body.find("<script src=\"/host.js\"></script>");
        const size_t module = res->body.find("<script type=\"module\"");
        ASSERT_NE(host, std::string::npos);
        ASSERT_NE(module, std::string::npos);
        EXPECT_LT(host, module);
    }

    auto script = client().Get("/host.js", bearer());
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(script->body,
              "window.__bcxHost = Object.freeze({\"kind\":\"http\",\"nativeDialogs\":false,\"serviceApiBase\":\"\"});\n");
    auto refused = client().Get("/host.js");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    // A browser tab asks for an icon the page does not have: no content rather than a logged 404.
    auto icon = client().Get("/favicon.ico", bearer());
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 204);
    EXPECT_TRUE(icon->body.empty());
}

TEST(HostScript, DocumentWithoutModuleScriptGetsItInTheHead) {
    EXPECT_EQ(document_with_host_script("<html><head><title>x</title></head></html>"),
              "<html><head><title>x</title><script src=\"/host.js\"></script></head></html>");
    EXPECT_EQ(host_script("window", true, "https://example.test/api"),
              "window.__bcxHost = Object.freeze({\"kind\":\"window\",\"nativeDialogs\":true,"
              "\"serviceApiBase\":\"https://example.test/api\"});\n");
}

TEST_F(HttpHostTest, JsonRepliesAreNotRecompressed) {
    httplib::Headers headers = bearer();
    headers.emplace("Accept-Encoding", "br, gzip");
    auto res = client().Post("/invoke/list", headers, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->has_header("Content-Encoding"));
    EXPECT_EQ(res->body, "[1,2,3]");
}

TEST_F(HttpHostTest, EventAfterReadyArrivesOverTheCookieAuthorisedStream) {
    EventStreamClient events(host->port(), {{"Cookie", cookie_name() + "=" + host->token()}});
    ASSERT_TRUE(events.wait_for("retry:"));
    auto ready = client().Post("/shell/ready", bearer(), "{}", "application/json");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->body, "null");

    host->emit("disk-devices-changed", "null");
    EXPECT_TRUE(events.wait_for(event_line("disk-devices-changed", "null"))) << events.text();
    host->stop();
    events.wait_until_ended();
    EXPECT_EQ(events.status(), 200);
}

TEST_F(HttpHostTest, EventsBeforeReadyAreHeldThenDeliveredInOrder) {
    host->emit("early", R"({ "n": 1 })");
    EventStreamClient events(host->port(), {{"Cookie", cookie_name() + "=" + host->token()}});
    ASSERT_TRUE(events.wait_for("retry:"));
    host->emit("later", "2");
    host->emit("broken", "{not json");
    ASSERT_TRUE(client().Post("/shell/ready", bearer(), "{}", "application/json"));

    ASSERT_TRUE(events.wait_for(event_line("broken", "null"))) << events.text();
    const std::string text = events.text();
    const size_t early = text.find(event_line("early", R"({"n":1})"));
    const size_t later = text.find(event_line("later", "2"));
    ASSERT_NE(early, std::string::npos) << text;
    ASSERT_NE(later, std::string::npos) << text;
    EXPECT_LT(early, later);
    host->stop();
}

TEST_F(HttpHostTest, EventStreamWithoutCookieIsRefused) {
    auto res = client().Get("/events", {{"Cookie", cookie_name() + "=" + std::string(64, 'a')}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
}

TEST_F(HttpHostTest, StopEndsOpenStreamsAndIdleConnections) {
    EventStreamClient events(host->port(), bearer());
    ASSERT_TRUE(events.wait_for("retry:"));
    auto idle = client();
    idle.set_keep_alive(true);
    ASSERT_TRUE(idle.Get("/", bearer()));

    auto stopping = std::async(std::launch::async, [this] { host->stop(); });
    if (stopping.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "stop() hangs with an open event stream";
        std::_Exit(1);
    }
    events.wait_until_ended();
    auto after = client().Get("/", bearer());
    EXPECT_FALSE(after);
}

}  // namespace
}  // namespace bcx
