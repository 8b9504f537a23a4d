// Names of recovered files: safe in any folder, at most 255 bytes, and never the name of a file
// that is already there. A file is written under an unfinished name and takes its own name only
// when complete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "recover/unique_fd.h"
#include "records/errors.h"

namespace bcx {

// The longest file name Linux file systems accept, in bytes.
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr uint32_t kMaxNumberedName = 9999;

// Double quote, asterisk, slash, colon, less-than, greater-than, question mark, backslash, vertical
// bar, U+0000..U+001F, U+007F..U+009F and the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069) become "_"; every other character stays. Bytes that are not
// UTF-8 become U+FFFD, so the name is valid UTF-8 and holds neither a separator nor a NUL.
std::string sanitize_file_name(std::string_view name);

// sanitize_file_name, then spaces and full stops trimmed from both ends ("recovered.bin" when nothing
// is left, which also disposes of "." and ".."), then cut to 255 bytes on a character boundary,
// keeping the extension where it fits.
std::string output_file_name(std::string_view name);

// The n-th alternative of an output name: "photo (n).jpg" for "photo.jpg", "notes (n)" for "notes";
// still at most 255 bytes (the stem gives way).
std::string numbered_output_name(std::string_view base, uint32_t n);

// The last resort after 9,999 clashes: the stem, "_" and the time in Unix milliseconds, without
// the extension; "_k" appended for the k-th clash of that too.
std::string timestamped_output_name(std::string_view base, uint64_t now_ms, uint32_t k);

struct OutputFile {
    std::string name;  // inside the output folder
    std::string path;  // `folder`, "/", the name
    UniqueFd fd;       // open for writing
};

// The name a file has while it is written: "." and the output name (cut to 200 bytes on a character
// boundary), then ".{pid}-{n}.partial". Hidden, and marked unfinished by its suffix, so that a
// file a killed recovery leaves behind is never taken for a recovered one.
std::string unfinished_output_name(std::string_view name, int pid, uint64_t n);

// What one batch has learnt of the names in its output folder, so that no file repeats the tries of
// the files before it: a flat folder takes many files of one name (desktop.ini, index.html from
// many folders). Names are still taken only by exclusive creates and renames that never replace;
// this decides only where each search starts.
struct BatchNames {
    // The n of the batch's next unfinished name: n is unique in the batch, whatever the file's name,
    // so the files waiting for their group's sync never run out of unfinished names.
    uint64_t next_unfinished = 0;
    struct NextAlternative {
        uint64_t index = 0;   // in unique_output_path's order: the first not known to be taken
        uint64_t now_ms = 0;  // the time that the timestamped names up to `index` carry
    };
    // Per output name.
    std::unordered_map<std::string, NextAlternative> next_alternative;
};

// Creates the new file a recovery of `name` writes into, in the folder open as `dir_fd` (`folder`
// is the same folder as text), under an unfinished name of this process that does not exist yet,
// starting at the batch's next number. Each attempt is an exclusive create that follows no link;
// a name found taken (left by an earlier process of the same pid, or by another batch) moves the
// number on by a step that doubles, so a run of k taken numbers costs about log2(k) tries, and at
// most 32. Io for any other failure.
Result<OutputFile, CoreError> create_unfinished_output(int dir_fd, std::string_view folder, std::string_view name,
                                                       BatchNames& names, int mode = 0600);

struct OutputName {
    std::string name;  // inside the output folder
    std::string path;  // `folder`, "/", the name
};

// Gives the file `from` the name `to` in the folder open as `dir_fd` unless an entry of that name
// exists, without opening, following or replacing it: 0, or the errno (EEXIST when the name is
// taken). After a success `from` is gone; after a failure it keeps its name.
using PlaceUnderNewName = int (*)(int dir_fd, const char* from, const char* to);

// A rename that never replaces; where the file system cannot refuse to replace in a rename (some
// FUSE and network file systems), link_to_new_name.
int rename_to_new_name(int dir_fd, const char* from, const char* to);

// A hard link at `to` (refused when the name is taken), then `from` removed: the name never holds
// anything but the finished file. Any other refusal of the link (EPERM, EROFS, ENOSYS, ...) in the
// folder the file was just written into means links are not made here: claim_then_rename. Only a
// missing `from` is an error as it stands.
int link_to_new_name(int dir_fd, const char* from, const char* to);

// The last resort: an exclusive create of `to`, then the rename over that new empty file. A kill
// between the two leaves the empty file under `to`.
int claim_then_rename(int dir_fd, const char* from, const char* to);

// Gives the finished file `unfinished` its name for `name`: the first of the output name, its
// numbered alternatives and the timestamped names that does not exist yet, each attempt placed by
// `place`; so an existing file, folder or link is never opened, followed or replaced, and two outputs
// never share a name. The search starts where the batch's last search for that name ended, so a
// taken name costs one try per batch, not one per file of that name. Io for any other failure;
// `unfinished` then keeps its name.
Result<OutputName, CoreError> unique_output_path(int dir_fd, std::string_view folder, std::string_view unfinished,
                                                 std::string_view name, uint64_t now_ms, BatchNames& names,
                                                 PlaceUnderNewName place = rename_to_new_name);

}  // namespace bcx
