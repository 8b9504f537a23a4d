#include "app/shell_commands.h"

#include <gtest/gtest.h>

#include "app/test_support.h"

namespace bcx {
namespace {

TEST(IconExtension, NormalisedOrRefused) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {".PDF", "pdf"},
        {"pdf", "pdf"},
        {"..pdf", "pdf"},
        {" .pdf", "pdf"},
        {"\t.Mp3 \n", "mp3"},
        {std::string(24, 'a'), std::string(24, 'a')},
        {std::string(25, 'a'), std::nullopt},
        {"tar-gz", std::nullopt},
        {"a'b", std::nullopt},
        {"...", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(icon_extension(in), out);
    }
}

TEST(OpenExternalUrl, OnlySecureAddressesOnListedHosts) {
    struct Case {
        std::string url;
        std::optional<std::string> host;
        bool listed;
    };
    const Case cases[] = {
        {"https://brindlecrest.app/help.html", "brindlecrest.app", true},
        {"https://BrindleCrest.App:443/terms.html?x=Y", "brindlecrest.app", true},
        {"https://www.brindlecrest.app", "www.brindlecrest.app", true},
        {"https://brindlecrest.app@evil.example/", "evil.example", false},
        {"https://evil.example#@brindlecrest.app", "evil.example", false},
        {"https://help.brindlecrest.app/", "help.brindlecrest.app", false},
        {"https://brindlecrest.app.evil.example/", "brindlecrest.app.evil.example", false},
        {"http://brindlecrest.app/", std::nullopt, false},
        {"HTTPS://brindlecrest.app/", std::nullopt, false},
        {"https://", std::nullopt, false},
    };
    AppState state;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(https_url_host(c.url), c.host);
        const std::string error = testing::call_err(state, "open_external_url", {{"url", c.url}});
        if (c.listed) EXPECT_EQ(error, "Unable to open URL: No program to open web pages is available");
        else EXPECT_EQ(error, "Unable to open URL: Opening this URL is not allowed");
    }
}

}  // namespace
}  // namespace bcx
