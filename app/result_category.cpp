/*
 * Sorts each recoverable file into one of the result browser's categories and gives each category
 * its display name. A row is a directory only when it has no extension, zero size, unsupported
 * quality and a directory row id. Otherwise a detected content kind decides, then a
 * case-insensitive lookup of a short extension in a fixed table, and anything left is Other. A
 * category's value indexes the name table directly, so the table and the enum must keep the same
 * order.
 */
#include "app/result_category.h"

#include "records/ascii_text.h"
#include "records/row_marks.h"

#include <initializer_list>

namespace bcx {
namespace {

// Indexed by the enum's value, so entries must follow ResultCategory's order exactly. Because
// kResultCategoryCount fixes the size, a missing trailing name would be an empty view rather than
// a compile error.
constexpr std::string_view kCategoryNames[kResultCategoryCount] = {
    "Directory", "Image", "Video", "Audio", "Document", "Spreadsheet", "Presentation", "Archive", "Code", "Executable",
    "Other"};

struct ExtensionCategory {
    std::string_view extension;
    ResultCategory category;
};

// Every extension here is lower case and at most four characters long, which lets result_category
// skip longer extensions and fold only the file's side. The scan stops at the first match, so a
// repeated extension's later entry is never reached.
constexpr ExtensionCategory kExtensionCategories[] = {
    {"jpg", ResultCategory::Image},         {"png", ResultCategory::Image},
    {"gif", ResultCategory::Image},         {"bmp", ResultCategory::Image},
    {"tif", ResultCategory::Image},         {"raw", ResultCategory::Image},
    {"jpeg", ResultCategory::Image},        {"webp", ResultCategory::Image},
    {"tiff", ResultCategory::Image},        {"heic", ResultCategory::Image},
    {"mp4", ResultCategory::Video},         {"mov", ResultCategory::Video},
    {"avi", ResultCategory::Video},         {"mkv", ResultCategory::Video},
    {"wmv", ResultCategory::Video},         {"flv", ResultCategory::Video},
    {"m4v", ResultCategory::Video},         {"3gp", ResultCategory::Video},
    {"webm", ResultCategory::Video},        {"mp3", ResultCategory::Audio},
    {"wav", ResultCategory::Audio},         {"aac", ResultCategory::Audio},
    {"ogg", ResultCategory::Audio},         {"m4a", ResultCategory::Audio},
    {"wma", ResultCategory::Audio},         {"flac", ResultCategory::Audio},
    {"md", ResultCategory::Document},       {"doc", ResultCategory::Document},
    {"pdf", ResultCategory::Document},      {"txt", ResultCategory::Document},
    {"rtf", ResultCategory::Document},      {"log", ResultCategory::Document},
    {"docx", ResultCategory::Document},     {"xls", ResultCategory::Spreadsheet},
    {"csv", ResultCategory::Spreadsheet},   {"xlsx", ResultCategory::Spreadsheet},
    {"ppt", ResultCategory::Presentation},  {"pptx", ResultCategory::Presentation},
    {"7z", ResultCategory::Archive},        {"gz", ResultCategory::Archive},
    {"xz", ResultCategory::Archive},        {"zip", ResultCategory::Archive},
    {"rar", ResultCategory::Archive},       {"tar", ResultCategory::Archive},
    {"bz2", ResultCategory::Archive},       {"c", ResultCategory::Code},
    {"h", ResultCategory::Code},            {"js", ResultCategory::Code},
    {"ts", ResultCategory::Code},           {"rs", ResultCategory::Code},
    {"py", ResultCategory::Code},           {"cs", ResultCategory::Code},
    {"sh", ResultCategory::Code},           {"php", ResultCategory::Code},
    {"tsx", ResultCategory::Code},          {"jsx", ResultCategory::Code},
    {"css", ResultCategory::Code},          {"xml", ResultCategory::Code},
    {"yml", ResultCategory::Code},          {"cpp", ResultCategory::Code},
    {"sql", ResultCategory::Code},          {"bat", ResultCategory::Code},
    {"ps1", ResultCategory::Code},          {"html", ResultCategory::Code},
    {"json", ResultCategory::Code},         {"yaml", ResultCategory::Code},
    {"toml", ResultCategory::Code},         {"java", ResultCategory::Code},
    {"exe", ResultCategory::Executable},    {"dll", ResultCategory::Executable},
    {"msi", ResultCategory::Executable},    {"cmd", ResultCategory::Executable},
    {"appx", ResultCategory::Executable},
};

// Whether `ext` equals `lowered` with ASCII letters of `ext` folded.
bool equals_folded(std::string_view ext, std::string_view lowered) {
    // Differing lengths never match, e.g. "jpg" against "jpeg", so characters are compared only at
    // equal sizes.
    if (ext.size() != lowered.size()) return false;
    for (size_t i = 0; i < ext.size(); ++i) {
        const char c = ext[i];
        // Only `ext` is folded; `lowered` must already be lower case, or an upper-case letter in
        // it could never match.
        if (ascii_lower(c) != lowered[i]) return false;
    }
    return true;
}

}  // namespace

// No bounds check: `c` must be a real enumerator, below kResultCategoryCount.
std::string_view category_name(ResultCategory c) { return kCategoryNames[static_cast<size_t>(c)]; }

ResultCategory result_category(const RecoverableFile& file) {
    // All four tests must hold: a directory row id with a size or a known quality falls through to
    // the content and extension tests.
    if (!file.extension && file.size == 0 && file.quality == RecoveryQuality::Unsupported &&
        is_directory_row_id(file.id))
        return ResultCategory::Directory;
    // Content wins over the extension, so a recognised image named "a.txt" is Image. Kind value 0
    // becomes Image (1) and kind value 8 becomes Executable (9).
    if (file.content_kind) {
        // The content kinds are the categories from Image to Executable, in the same order.
        return static_cast<ResultCategory>(static_cast<uint8_t>(*file.content_kind) + 1);
    }
    // Longer extensions skip the scan, since no table entry exceeds four characters: "JPEG" is
    // looked up and matches Image, "torrent" goes straight to Other.
    if (file.extension && file.extension->size() <= 4) {
        for (const auto& e : kExtensionCategories)
            if (equals_folded(*file.extension, e.extension)) return e.category;
    }
    // Also reached by extensionless rows that failed any directory test.
    return ResultCategory::Other;
}

}  // namespace bcx
