/*
 * Finds the font families a page's CSS names that fontconfig cannot supply, and writes a
 * fontconfig file that aliases each one to the family its list falls back to anyway.
 * css_font_family_lists scans the style for font-family and --font* declarations and parses each
 * value with family_list. font_aliases walks those lists with an entry lookup and keeps only
 * aliases that every list agrees on; in production the lookup is css_entry, which queries
 * fontconfig through family_entry and generic_entry. fontconfig_with_aliases renders the aliases
 * as match rules placed ahead of an include of the configuration already in force.
 * write_page_font_configuration ties the steps together, keeps only aliases shared by every
 * system-ui candidate, and writes the file through a temporary name and a rename.
 */
#include "ui/gtk/page_fonts.h"

#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>

#include "records/ascii_text.h"

namespace bcx {

namespace {

// The ASCII whitespace CSS recognises; nothing depends on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Case-insensitive, so "FONT-FAMILY" matches. Any custom property beginning with "--font" counts,
// "--fontsize" included.
bool is_font_list_property(std::string_view name) {
    const std::string lower = ascii_lower(name);
    return lower == "font-family" || lower.starts_with("--font");
}

// "a", 'b', c d -> [a, b, c d]; a value holding anything else (var(), a font shorthand) gives nothing.
std::optional<std::vector<std::string>> family_list(std::string_view value) {
    std::vector<std::string> out;
    while (true) {
        value = trim(value);
        if (value.empty()) return std::nullopt;
        std::string entry;
        // A quoted name runs to the next identical quote character; backslash escapes are not
        // recognised.
        if (value.front() == '"' || value.front() == '\'') {
            const size_t end = value.find(value.front(), 1);
            if (end == std::string_view::npos) return std::nullopt;
            entry = std::string(value.substr(1, end - 1));
            value.remove_prefix(end + 1);
        } else {
            // An unquoted entry runs to the next comma with its inner spaces kept, so "Fira Sans"
            // stays one name.
            const size_t end = value.find(',');
            const std::string_view word = trim(value.substr(0, end));
            // Parentheses, quotes, semicolons or braces mark something other than a plain name,
            // such as var(--x), so the whole value is rejected.
            if (word.find_first_of("()\"';{}") != std::string_view::npos) return std::nullopt;
            entry = std::string(word);
            value.remove_prefix(end == std::string_view::npos ? value.size() : end);
        }
        // An empty quoted name, or an empty item as in "a,, b", rejects the list. A trailing comma
        // is caught by the empty check at the loop's top.
        if (entry.empty()) return std::nullopt;
        out.push_back(std::move(entry));
        value = trim(value);
        if (value.empty()) return out;
        // After each entry only a comma or the end may follow, so "a" b is rejected.
        if (value.front() != ',') return std::nullopt;
        value.remove_prefix(1);
    }
}

// Only element text is ever escaped here, so apostrophes are left as they are.
std::string xml_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// Each step skips a comment or jumps to the next of : ; { } /. Only a colon opens a declaration,
// whose name is the trimmed text since the last stop. In a selector such as "a:hover {" the part
// after the colon is read as a value that stops at the brace, and the scan continues inside the
// block.
std::vector<std::vector<std::string>> css_font_family_lists(std::string_view css) {
    std::vector<std::vector<std::string>> lists;
    size_t at = 0;
    while (at < css.size()) {
        // Comments and strings outside declarations are skipped whole.
        if (css.substr(at, 2) == "/*") {
            const size_t end = css.find("*/", at + 2);
            // An unterminated comment ends the scan.
            at = end == std::string_view::npos ? css.size() : end + 2;
            continue;
        }
        const size_t colon = css.find_first_of(":;{}/", at);
        if (colon == std::string_view::npos) break;
        if (css[colon] == '/') {
            // A lone slash is stepped over; one that opens a comment is left for the check at the
            // loop's top.
            at = css.substr(colon, 2) == "/*" ? colon : colon + 1;
            continue;
        }
        if (css[colon] != ':') {
            at = colon + 1;
            continue;
        }
        const std::string_view name = trim(css.substr(at, colon - at));
        // The value runs to the next ; or } outside quotes.
        size_t end = colon + 1;
        char quote = 0;
        // An unclosed quote carries the value to the end of the text, where family_list rejects
        // it.
        for (; end < css.size(); ++end) {
            const char c = css[end];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == ';' || c == '}' || c == '{') {
                break;
            }
        }
        if (is_font_list_property(name)) {
            // A value that fails to parse drops only that declaration.
            if (auto list = family_list(css.substr(colon + 1, end - colon - 1))) lists.push_back(std::move(*list));
        }
        // Stepping past '{' lets the block's own declarations be scanned. A ';' or '}' is stepped
        // over on the next pass.
        at = end < css.size() && css[end] == '{' ? end + 1 : end;
    }
    return lists;
}

std::vector<FontAlias> font_aliases(const std::vector<std::vector<std::string>>& lists,
                                    const std::function<FontEntry(const std::string&)>& entry_of) {
    // Caches entry_of per distinct name, so each name is looked up once across all lists.
    std::map<std::string, FontEntry> entries;
    auto entry = [&](const std::string& name) -> const FontEntry& {
        auto it = entries.find(name);
        if (it == entries.end()) it = entries.emplace(name, entry_of(name)).first;
        return it->second;
    };
    // Once a family's target becomes nullopt it stays nullopt: a later target either equals
    // nullopt or differs and resets it.
    std::map<std::string, std::optional<std::string>> targets;  // nullopt: no single target
    // First-seen order, so the output does not depend on map ordering.
    std::vector<std::string> order;
    for (const auto& list : lists) {
        std::vector<std::string> pending;
        for (const auto& name : list) {
            const FontEntry& e = entry(name);
            if (e.kind == FontEntry::Kind::Missing) {
                // Pending names are keyed by the entry's family, not the CSS text; system-ui is
                // recorded under the interface font it asks for, such as "Cantarell".
                if (!e.family.empty()) pending.push_back(e.family);
                continue;
            }
            // The first non-missing entry settles every name waiting before it: Resolved gives its
            // family and Unknown gives nullopt. For example, "Segoe UI, sans-serif" in one list
            // and "Segoe UI, Installed, sans-serif" in another give different targets, so Segoe UI
            // gets no alias.
            for (const auto& family : pending) {
                const std::optional<std::string> target =
                    e.kind == FontEntry::Kind::Resolved ? std::optional<std::string>(e.family) : std::nullopt;
                const auto [it, added] = targets.emplace(family, target);
                if (added) {
                    order.push_back(family);
                } else if (it->second != target) {
                    it->second = std::nullopt;
                }
            }
            // Resolved and Unknown names themselves are never aliased.
            pending.clear();
        }
        // Missing to the end of the list: the engine's last resort decides, which is not ours to name.
        for (const auto& family : pending) {
            if (const auto [it, added] = targets.emplace(family, std::nullopt); added) order.push_back(family);
            else it->second = std::nullopt;
        }
    }
    std::vector<FontAlias> out;
    for (const auto& family : order) {
        // Only families with a single agreed target become aliases.
        if (const auto& target = targets.at(family)) out.push_back({family, *target});
    }
    return out;
}

std::string fontconfig_with_aliases(const std::vector<FontAlias>& aliases, std::string_view include_path) {
    std::string out =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n";
    // Before the included rules, so that they see the installed family as if the page had named it.
    for (const auto& alias : aliases) {
        // One rule per alias: a pattern whose family equals the missing name has that value
        // replaced by the target.
        out += "  <match target=\"pattern\">\n    <test name=\"family\"><string>" + xml_escaped(alias.family) +
               "</string></test>\n    <edit name=\"family\" mode=\"assign\" binding=\"same\"><string>" +
               xml_escaped(alias.target) + "</string></edit>\n  </match>\n";
    }
    // ignore_missing keeps the file usable if the included configuration disappears.
    out += "  <include ignore_missing=\"yes\">" + xml_escaped(include_path) + "</include>\n</fontconfig>\n";
    return out;
}

namespace {

// The families of a pattern for `family` once the configuration's rules have run on it.
std::vector<std::string> substituted_families(const char* family, FcPattern* pattern) {
    // Scalable fonts only, so the match skips bitmap fonts.
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // Configuration rules first, then defaults; the family list afterwards holds the name followed
    // by whatever the rules added, in order.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    std::vector<std::string> out;
    FcChar8* value = nullptr;
    for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &value) == FcResultMatch; ++i) {
        out.emplace_back(reinterpret_cast<const char*>(value));
    }
    return out;
}

// What the web process's fontconfig lookup of a family name gives, as WebKit judges it: the
// family itself, or a fallback that it rejects because no rule bound the name to it (the rules
// only appended weak defaults). A name bound to another family by a rule (an alias such as
// Helvetica to an installed look-alike) is left to the engine.
FontEntry family_entry(const std::string& family) {
    FcPattern* pattern = FcPatternCreate();
    const auto substituted = substituted_families(family.c_str(), pattern);
    // If the first family is no longer the asked name (compared without case), a rule replaced or
    // preceded it.
    bool bound_elsewhere = substituted.empty() || g_ascii_strcasecmp(substituted[0].c_str(), family.c_str()) != 0;
    FcValue value;
    FcValueBinding binding;
    for (int i = 1; !bound_elsewhere && FcPatternGetWithBinding(pattern, FC_FAMILY, i, &value, &binding) == FcResultMatch;
         ++i) {
        // Any later family bound more strongly than weak also means a rule tied the name to
        // something.
        bound_elsewhere = binding != FcValueBindingWeak;
    }
    FcResult result = FcResultNoMatch;
    // The match uses the substituted pattern. Resolved is chosen only when the matched font lists
    // the asked name among its families, and it takes the font's own spelling.
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    FontEntry entry;
    if (match != nullptr) {
        FcChar8* name = nullptr;
        for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
            if (g_ascii_strcasecmp(reinterpret_cast<const char*>(name), family.c_str()) == 0) {
                entry = {FontEntry::Kind::Resolved, reinterpret_cast<const char*>(name)};
                break;
            }
        }
        FcPatternDestroy(match);
    }
    // A name bound elsewhere but not matched leaves the default Unknown, so the engine decides it;
    // only an unbound, unmatched name is Missing.
    if (entry.kind == FontEntry::Kind::Resolved || bound_elsewhere) return entry;
    return {FontEntry::Kind::Missing, family};
}

// The installed family that fontconfig gives for a generic name (sans-serif, serif, monospace).
FontEntry generic_entry(const char* generic) {
    FcPattern* pattern = FcPatternCreate();
    substituted_families(generic, pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    FontEntry entry;
    FcChar8* value = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FAMILY, 0, &value) == FcResultMatch) {
        entry = {FontEntry::Kind::Resolved, reinterpret_cast<const char*>(value)};
    }
    if (match != nullptr) FcPatternDestroy(match);
    return entry;
}

// An entry of the style's family lists, with system-ui standing for the interface font `system_font`
// ("Cantarell 11").
FontEntry css_entry(const std::string& name, const std::string& system_font) {
    const std::string lower = ascii_lower(name);
    if (lower == "sans-serif" || lower == "serif" || lower == "monospace") return generic_entry(lower.c_str());
    if (lower == "system-ui") {
        // "Cantarell 11" is split at the last space into "Cantarell"; a value without a space is
        // used whole.
        const size_t space = system_font.rfind(' ');
        const std::string family = space == std::string::npos ? system_font : system_font.substr(0, space);
        // An empty family or a comma-separated list gives Unknown.
        if (family.empty() || family.find(',') != std::string::npos) return {};
        const std::string family_lower = ascii_lower(family);
        // "Sans" is treated as the sans-serif generic.
        if (family_lower == "sans" || family_lower == "sans-serif") return generic_entry("sans-serif");
        if (family_lower == "serif" || family_lower == "monospace") return generic_entry(family_lower.c_str());
        return family_entry(family);
    }
    // Other keywords (inherit, cursive, ui-monospace, ...) the engine resolves in its own way.
    static constexpr std::string_view kKeywords[] = {"inherit", "initial", "unset", "revert", "revert-layer",
                                                     "default", "cursive", "fantasy", "emoji", "math", "fangsong"};
    if (std::find(std::begin(kKeywords), std::end(kKeywords), lower) != std::end(kKeywords) ||
        lower.starts_with("ui-") || lower.starts_with("-webkit-")) {
        return {};
    }
    // Looked up with the name as written, which is also the name a Missing entry reports.
    return family_entry(name);
}

}  // namespace

// The GTK setting always fills the first slot, with an empty string when it is unset; css_entry
// then gives Unknown for system-ui. The desktop value is added only when its schema has the key.
std::vector<std::string> system_font_candidates() {
    std::vector<std::string> out;
    gchar* gtk_font = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &gtk_font, nullptr);
    out.emplace_back(gtk_font != nullptr ? gtk_font : "");
    g_free(gtk_font);
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // Checked first because g_settings_new aborts when the schema is not installed.
    GSettingsSchema* schema =
        source != nullptr ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
    if (schema != nullptr) {
        if (g_settings_schema_has_key(schema, "font-name")) {
            GSettings* settings = g_settings_new("org.gnome.desktop.interface");
            gchar* desktop_font = g_settings_get_string(settings, "font-name");
            out.emplace_back(desktop_font != nullptr ? desktop_font : "");
            g_free(desktop_font);
            g_object_unref(settings);
        }
        g_settings_schema_unref(schema);
    }
    return out;
}

std::string write_page_font_configuration(std::string_view style, const std::vector<std::string>& system_fonts,
                                          const std::string& folder) {
    // The configuration in force before ours: later windows of this process include it too.
    static const std::string original = [] {
        FcChar8* file = FcConfigFilename(nullptr);
        std::string out = file != nullptr ? reinterpret_cast<const char*>(file) : "";
        FcStrFree(file);
        return out;
    }();
    // Without a known configuration file there is nothing to include, so no file is written.
    if (original.empty()) return {};
    const auto lists = css_font_family_lists(style);
    std::vector<FontAlias> aliases;
    bool first = true;
    // The engine may take either candidate for system-ui, so an alias survives only if every
    // candidate yields the same family and target. With no candidates, nothing is written.
    for (const auto& system_font : system_fonts) {
        auto these = font_aliases(lists, [&](const std::string& name) { return css_entry(name, system_font); });
        if (first) {
            aliases = std::move(these);
            first = false;
            continue;
        }
        std::erase_if(aliases, [&](const FontAlias& a) {
            return std::none_of(these.begin(), these.end(), [&](const FontAlias& b) {
                return a.family == b.family && a.target == b.target;
            });
        });
    }
    if (aliases.empty()) return {};
    const std::string path = folder + "/fonts.conf";
    const std::string tmp = path + ".tmp";
    const std::string text = fontconfig_with_aliases(aliases, original);
    // Writing to a temporary name and renaming it means fonts.conf is never seen half-written. Any
    // failure answers nothing.
    if (!g_file_set_contents(tmp.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr) ||
        ::rename(tmp.c_str(), path.c_str()) != 0) {
        return {};
    }
    return path;
}

}  // namespace bcx
