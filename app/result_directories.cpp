/*
 * Derives the folder key a result is grouped under and normalizes directory texts so equal folders
 * compare equal. Signature rows under a top-level "carved" folder and rows noted as having an
 * incomplete path go to "\Path Lost". Other paths lose trailing separators and their last
 * component, with '/' turned into '\'.
 */
#include "app/result_directories.h"

#include <algorithm>

#include "records/ascii_text.h"
#include "records/row_marks.h"

namespace bcx {
namespace {

constexpr std::string_view kPathLost = "\\Path Lost";

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool equals_carved_folded(std::string_view s) {
    constexpr std::string_view kCarved = "carved";
    if (s.size() != kCarved.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (ascii_lower(c) != kCarved[i]) return false;
    }
    return true;
}

}  // namespace

void parent_directory_into(const RecoverableFile& file, std::string& out) {
    const std::string_view path = file.path;
    // The length check makes path[7] valid: "\carved\" is a separator, six letters in any case,
    // and a separator.
    if (file.source == DiscoverySource::Signature && path.size() >= 8 && is_sep(path[0]) && is_sep(path[7]) &&
        equals_carved_folded(path.substr(1, 6))) {
        out.assign(kPathLost);
        return;
    }
    if (has_incomplete_path_note(file)) {
        out.assign(kPathLost);
        return;
    }
    size_t end = path.size();
    while (end > 0 && is_sep(path[end - 1])) --end;
    size_t last = std::string_view::npos;
    for (size_t i = end; i > 0; --i) {
        if (is_sep(path[i - 1])) {
            last = i - 1;
            break;
        }
    }
    // No separator, or only a leading one: "\a.txt" gives last 0 and the root "\".
    if (last == std::string_view::npos || last == 0) {
        out.assign("\\");
        return;
    }
    // "C:\x.jpg" has its last separator at 2, giving "C:\" rather than a bare "C:".
    if (last == 2 && path[1] == ':') {
        out.assign(path.substr(0, 2));
        out += '\\';
        return;
    }
    out.assign(path.substr(0, last));
    std::replace(out.begin(), out.end(), '/', '\\');
}

std::string result_parent_directory(const RecoverableFile& file) {
    std::string key;
    parent_directory_into(file, key);
    return key;
}

std::string normalize_directory(std::string_view directory) {
    std::string d(directory);
    std::replace(d.begin(), d.end(), '/', '\\');
    if (d.size() == 2 && d[1] == ':') return d + "\\";
    if (d == "\\") return d;
    if (d.size() == 3 && d[1] == ':' && d[2] == '\\') return d;
    while (!d.empty() && d.back() == '\\') d.pop_back();
    return d;
}

}  // namespace bcx
