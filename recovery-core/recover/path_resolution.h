// Where a path really leads: the questions "is this inside that volume?" must be asked of the
// resolved path, never of the text the user or the medium gave.
#pragma once

#include <string>
#include <string_view>

namespace bcx {

// The absolute path that `path` will name once its missing folders are created: relative paths
// start at the current folder, "." is dropped, links in the existing part are followed, and ".."
// steps back from what the previous component really is (as the kernel does), including after a
// folder that does not exist yet. The missing part is kept as text. Never fails: a link that
// cannot be resolved (a loop, a dangling target) is kept as text.
std::string resolve_path(std::string_view path);

// True when `path` is `root` or lies below it, compared byte for byte on whole components. Both
// must be absolute and resolved.
bool path_within(std::string_view path, std::string_view root);

// The deepest folder of a resolved path that exists (at worst "/").
std::string nearest_existing_ancestor(std::string_view resolved);

}  // namespace bcx
