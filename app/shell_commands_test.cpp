/*
 * Table-driven checks of extension normalisation and of https host extraction together with the
 * allow-list decision. Each row runs under SCOPED_TRACE with its input, so a failure names the row
 * that broke.
 */
#include "app/shell_commands.h"

#include <gtest/gtest.h>

#include "app/test_support.h"

namespace bcx {
namespace {

TEST(IconExtension, NormalisedOrRefused) {
    // The rows cover trimming of mixed white space, repeated leading dots, the 24/25-byte
    // boundary, refused punctuation, and inputs that trim to nothing.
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
    // The host column is checked apart from listing. A user part before '@' is skipped, and '#'
    // ends the authority before a later '@'. Subdomains and suffixed names are extracted but not
    // listed. Plain http and an upper-case scheme yield no host.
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(https_url_host(c.url), c.host);
        EXPECT_EQ(is_allowed_external_url(c.url), c.listed);
    }
}

}  // namespace
}  // namespace bcx
