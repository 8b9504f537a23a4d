#include "records/boxed_optional.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace bcx {

namespace {

// Extensions common enough that most rows carry one of them (file names are lower-cased into a row's
// extension), in byte order for the search. A fixed table: nothing a scan or a session file reads can
// add to it, so it is constant for the process.
constexpr std::string_view kCommonTexts[] = {
    "3gp",  "7z",   "aac",  "accdb", "ai",   "apk",  "appx", "arw",  "asf",  "asp",  "avi",  "bak",   "bat",
    "bin",  "bmp",  "bz2",  "c",     "cab",  "cfg",  "cmd",  "com",  "conf", "cpp",  "cr2",  "crw",   "cs",
    "css",  "csv",  "dat",  "db",    "deb",  "dll",  "dmg",  "dng",  "doc",  "docm", "docx", "dot",   "dotx",
    "dwg",  "eml",  "eps",  "epub",  "exe",  "flac", "flv",  "gif",  "go",   "gz",   "h",    "heic",  "hpp",
    "htm",  "html", "ico",  "img",   "ini",  "iso",  "jar",  "java", "jpeg", "jpg",  "js",   "json",  "jsx",
    "key",  "lnk",  "log",  "lua",   "m4a",  "m4v",  "md",   "mdb",  "mid",  "mkv",  "mov",  "mp3",   "mp4",
    "mpeg", "mpg",  "msg",  "msi",   "mts",  "nef",  "odp",  "ods",  "odt",  "ogg",  "old",  "orf",   "ost",
    "otf",  "pages", "pdf", "php",   "pl",   "png",  "ppt",  "pptx", "ps1",  "psd",  "pst",  "py",    "rar",
    "raw",  "rb",   "rs",   "rtf",   "sh",   "sql",  "sqlite", "svg", "swf", "sys",  "tar",  "tif",   "tiff",
    "tmp",  "toml", "ts",   "tsx",   "ttf",  "txt",  "vhd",  "vhdx", "vmdk", "vob",  "wav",  "webm",  "webp",
    "wma",  "wmv",  "woff", "xls",   "xlsm", "xlsx", "xml",  "xz",   "yaml", "yml",  "zip",
};

constexpr size_t kCommonCount = std::size(kCommonTexts);
static_assert(std::is_sorted(std::begin(kCommonTexts), std::end(kCommonTexts)));

}  // namespace

const std::string* shared_short_text(std::string_view text) {
    // Built once from the fixed table and never changed; never destroyed, as rows that point at these
    // may outlive static destruction.
    static const auto* texts = [] {
        auto* built = new std::array<std::string, kCommonCount>();
        for (size_t i = 0; i < kCommonCount; ++i) (*built)[i] = std::string(kCommonTexts[i]);
        return built;
    }();
    const auto it = std::lower_bound(std::begin(kCommonTexts), std::end(kCommonTexts), text);
    if (it == std::end(kCommonTexts) || *it != text) return nullptr;
    return &(*texts)[static_cast<size_t>(it - std::begin(kCommonTexts))];
}

}  // namespace bcx
