/*
 * Turns a path into the absolute one the kernel would reach: relative text is joined to the
 * current folder, then each component is checked in turn, an existing one canonicalised by
 * realpath and a missing one appended as text. Only lstat, stat and realpath touch the file
 * system; nothing is created.
 */
#include "recover/path_resolution.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace bcx {
namespace {

std::string current_folder() {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    // When getcwd fails, the walk starts at "/".
    return cwd ? std::string(cwd.get()) : std::string("/");
}

std::string parent_of(const std::string& p) {
    size_t slash = p.find_last_of('/');
    // "/a" and "/" both give "/"; "/a/b" gives "/a".
    if (slash == std::string::npos || slash == 0) return "/";
    return p.substr(0, slash);
}

std::string child_of(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

bool exists_no_follow(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string resolve_path(std::string_view path) {
    std::string text(path);
    if (text.empty() || text.front() != '/') text = child_of(current_folder(), text);

    std::string cur = "/";
    size_t at = 0;
    // Each link met is resolved whole by realpath, so the walk is bounded by the component count.
    while (at <= text.size()) {
        size_t next = text.find('/', at);
        if (next == std::string::npos) next = text.size();
        std::string_view comp = std::string_view(text).substr(at, next - at);
        at = next + 1;
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            // cur is already resolved, so with link -> /var/data, "link/.." gives "/var", not the
            // folder holding the link.
            cur = parent_of(cur);
            continue;
        }
        std::string candidate = child_of(cur, comp);
        if (exists_no_follow(candidate)) {
            std::unique_ptr<char, decltype(&std::free)> real(::realpath(candidate.c_str(), nullptr), &std::free);
            // A loop or dangling target makes realpath fail; the unresolved text is kept and the
            // walk goes on.
            cur = real ? std::string(real.get()) : candidate;
        } else {
            cur = std::move(candidate);
        }
    }
    return cur;
}

bool path_within(std::string_view path, std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (root.empty() || !path.starts_with(root)) return false;
    if (path.size() == root.size() || root == "/") return true;
    // Whole components only: root "/mnt" holds "/mnt/a" but not "/mntx".
    return path[root.size()] == '/';
}

std::string nearest_existing_ancestor(std::string_view resolved) {
    std::string cur(resolved);
    struct stat st;
    while (cur != "/" && ::stat(cur.c_str(), &st) != 0) cur = parent_of(cur);
    return cur;
}

}  // namespace bcx
