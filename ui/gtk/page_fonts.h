// Font families that the page's style names but that this machine does not have. WebKit asks
// fontconfig for each of them, for every size and weight the page uses, and rejects each answer
// after an alias check that costs about a millisecond; the page's first layout spent most of its
// time there. The window host writes a fontconfig file for its web process that names, for each
// such family, the family the page would have fallen back to anyway: the same glyphs, found in
// one lookup.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bcx {

// The family lists of the style's `font-family` declarations and `--font-*` custom properties,
// in order: quoted names without their quotes, keywords as written.
std::vector<std::vector<std::string>> css_font_family_lists(std::string_view css);

// What an entry of a family list gives on this machine.
struct FontEntry {
    enum class Kind {
        Missing,   // a name that WebKit looks up and rejects: the next entry decides
        Resolved,  // found: `family` is the installed family that WebKit shows
        Unknown,   // a keyword the engine resolves on its own: nothing before it may be moved
    };
    Kind kind = Kind::Unknown;
    // Resolved: the family shown. Missing: the name that fontconfig is asked for (system-ui asks
    // for GTK's interface font by its name).
    std::string family;
};

struct FontAlias {
    std::string family;  // missing
    std::string target;  // the installed family that the list falls back to from it
};

// Each missing family, mapped to the first resolved entry after it in its list. A missing family
// followed only by missing names, or by an unknown keyword first, keeps no alias; a family that is
// missing in one list and would fall back to another family in another list keeps none either.
std::vector<FontAlias> font_aliases(const std::vector<std::vector<std::string>>& lists,
                                    const std::function<FontEntry(const std::string&)>& entry_of);

// A fontconfig file: the aliases as pattern edits, then the configuration at `include_path`.
std::string fontconfig_with_aliases(const std::vector<FontAlias>& aliases, std::string_view include_path);

// The interface fonts that the engine may take system-ui from: GTK's setting, and the desktop's
// where its settings schema is installed. On the GTK thread.
std::vector<std::string> system_font_candidates();

// Writes a fontconfig file for the web process into `folder` naming, for each family of the
// page's style that is not installed, the family the page falls back to from it, whichever of
// `system_fonts` the engine takes for system-ui. Answers the file's path, or nothing when no
// family can be named or the file cannot be written (a slower first layout, nothing worse).
// Fontconfig only: it runs beside the GTK thread.
std::string write_page_font_configuration(std::string_view style, const std::vector<std::string>& system_fonts,
                                          const std::string& folder);

}  // namespace bcx
