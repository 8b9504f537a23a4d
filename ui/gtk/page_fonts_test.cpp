/*
 * Tests the parts of page_fonts that need no fontconfig: scanning CSS into family lists, choosing
 * aliases from a fixed table of entries, and rendering the XML.
 */
#include "ui/gtk/page_fonts.h"

#include <gtest/gtest.h>

#include <map>

namespace bcx {
namespace {

using Lists = std::vector<std::vector<std::string>>;

// Covers a var() value being dropped, a quoted semicolon kept inside a name, a font shorthand
// ignored, a commented declaration skipped and an upper-case property matched.
TEST(PageFonts, FamilyListsComeFromFontFamilyAndFontCustomProperties) {
    struct Case {
        const char* css;
        Lists expected;
    } cases[] = {
        {R"(:root {
  --font-ui: "Segoe UI", 'PingFang SC',
    system-ui, sans-serif;
  --font-mono: ui-monospace, "Cascadia Mono", Consolas, monospace;
  --accent: #fff;
}
body { font-family: var(--font-ui); }
a:hover { color: red; font-family: "A;B", Fira Sans }
pre { font-family: inherit }
@media (max-width: 900px) { h1 { font-size: 12px; font: 12px "Not A List"; } }
/* font-family: "Commented", serif; */
)",
         {{"Segoe UI", "PingFang SC", "system-ui", "sans-serif"},
          {"ui-monospace", "Cascadia Mono", "Consolas", "monospace"},
          {"A;B", "Fira Sans"},
          {"inherit"}}},
        {"x { font-family: \"unterminated }", {}},
        {"x { font-family: a,, b }", {}},
        {"x { FONT-FAMILY: Serif }", {{"Serif"}}},
    };
    // The last three cases check that an unclosed quote and an empty item give no list, and that
    // names keep their case.
    for (const auto& c : cases) EXPECT_EQ(css_font_family_lists(c.css), c.expected) << c.css;
}

TEST(PageFonts, MissingFamiliesPointAtWhatTheirListFallsBackTo) {
    using K = FontEntry::Kind;
    // system-ui maps to a Missing "Cantarell", so its alias is keyed by that name rather than by
    // "system-ui".
    const std::map<std::string, FontEntry> machine = {
        {"Segoe UI", {K::Missing, "Segoe UI"}},
        {"PingFang SC", {K::Missing, "PingFang SC"}},
        {"system-ui", {K::Missing, "Cantarell"}},  // GTK's interface font, not installed
        {"sans-serif", {K::Resolved, "DejaVu Sans"}},
        {"monospace", {K::Resolved, "DejaVu Sans Mono"}},
        {"Installed", {K::Resolved, "Installed"}},
        {"ui-monospace", {K::Unknown, ""}},
        {"Consolas", {K::Missing, "Consolas"}},
        {"Lonely", {K::Missing, "Lonely"}},
    };
    auto entry_of = [&](const std::string& name) {
        const auto it = machine.find(name);
        // Names not in the table read as Unknown, the FontEntry default.
        return it == machine.end() ? FontEntry{} : it->second;
    };
    using Aliases = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        Lists lists;
        Aliases expected;
    } cases[] = {
        {"the page's interface list",
         {{"Segoe UI", "PingFang SC", "system-ui", "sans-serif"}},
         {{"Segoe UI", "DejaVu Sans"}, {"PingFang SC", "DejaVu Sans"}, {"Cantarell", "DejaVu Sans"}}},
        {"an installed family first: the missing one after it still falls back to the same",
         {{"Installed", "Segoe UI", "sans-serif"}},
         {{"Segoe UI", "DejaVu Sans"}}},
        {"a keyword the engine resolves itself keeps the names before it",
         {{"Segoe UI", "ui-monospace", "Consolas", "monospace"}},
         {{"Consolas", "DejaVu Sans Mono"}}},
        {"missing to the end of the list", {{"Lonely", "Segoe UI"}}, {}},
        {"one family, two fallbacks in two lists",
         {{"Segoe UI", "sans-serif"}, {"Segoe UI", "monospace"}, {"Consolas", "monospace"}},
         {{"Consolas", "DejaVu Sans Mono"}}},
        {"the same fallback in two lists",
         {{"Segoe UI", "sans-serif"}, {"Segoe UI", "PingFang SC", "sans-serif"}},
         {{"Segoe UI", "DejaVu Sans"}, {"PingFang SC", "DejaVu Sans"}}},
        {"an installed family in between in one list only",
         {{"Segoe UI", "sans-serif"}, {"Segoe UI", "Installed", "sans-serif"}},
         {}},
        {"missing at the end of one list, found in another", {{"Consolas"}, {"Consolas", "monospace"}}, {}},
    };
    // In the keyword case, Segoe UI waits until ui-monospace, which is Unknown, so it gets nothing
    // while Consolas still resolves. In the last case, Consolas missing at the end of one list
    // blocks the alias from the other.
    for (const auto& c : cases) {
        Aliases got;
        for (const auto& a : font_aliases(c.lists, entry_of)) got.emplace_back(a.family, a.target);
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

// Checks that all four escaped characters are encoded and that the rules precede the include.
TEST(PageFonts, ConfigurationNamesTheAliasesBeforeIncludingTheSystemOne) {
    const std::string text = fontconfig_with_aliases({{"A & <B>", "C \"D\""}}, "/etc/fonts/fonts.conf");
    const size_t rule = text.find("<test name=\"family\"><string>A &amp; &lt;B&gt;</string></test>");
    const size_t edit = text.find("<edit name=\"family\" mode=\"assign\" binding=\"same\"><string>C &quot;D&quot;</string>");
    const size_t include = text.find("<include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>");
    ASSERT_NE(rule, std::string::npos) << text;
    ASSERT_NE(edit, std::string::npos) << text;
    ASSERT_NE(include, std::string::npos) << text;
    EXPECT_LT(rule, edit);
    EXPECT_LT(edit, include);
    EXPECT_TRUE(text.starts_with("<?xml"));
    EXPECT_TRUE(text.ends_with("</fontconfig>\n"));
}

}  // namespace
}  // namespace bcx
