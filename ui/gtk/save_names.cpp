/*
 * Name helpers for the save dialog. with_filter_extension adds the chosen filter's extension to a
 * typed name that has none. any_case_pattern builds a glob that matches an extension in any letter
 * case.
 */
#include "ui/gtk/save_names.h"

#include "records/ascii_text.h"

namespace bcx {

std::string with_filter_extension(std::string_view path, std::string_view filter_extension) {
    std::string out(path);
    if (filter_extension.empty()) return out;
    const size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty()) return out;
    // A leading dot marks a hidden file, not an extension; a trailing dot is an empty one.
    const size_t dot = name.rfind('.');
    // A dot that is neither the first nor the last character marks an extension, as in
    // "report.json".
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) return out;
    // "report." loses its dot before ".csv" is added; ".report" becomes ".report.csv".
    if (dot == name.size() - 1 && dot > 0) out.pop_back();
    out += '.';
    out += filter_extension;
    return out;
}

std::string any_case_pattern(std::string_view extension) {
    std::string out = "*.";
    for (char c : extension) {
        const char lower = ascii_lower(c);
        const char upper = ascii_upper(c);
        if (lower == upper) {
            // Glob specials stay literal.
            if (c == '*' || c == '?' || c == '[' || c == ']') {
                out += '[';
                out += c;
                out += ']';
            } else {
                out += c;
            }
        } else {
            out += '[';
            out += lower;
            out += upper;
            out += ']';
        }
    }
    return out;
}

}  // namespace bcx
