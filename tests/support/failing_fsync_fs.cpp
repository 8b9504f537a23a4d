// Tests only: a file system in memory, mounted through FUSE, that takes every write and then
// answers EIO to each file's fsync, as a medium does whose write-back failed (a pulled stick, a
// full thin volume). Folder syncs succeed. With --fsync-works every fsync of a file succeeds; with
// --fsyncdir-fails every fsync of a folder answers EIO; with --link-erofs every hard link answers
// EROFS (without it, links are not offered at all: ENOSYS); with --no-rename-flags a rename with
// flags (RENAME_NOREPLACE) answers EINVAL, as file systems written for the older FUSE interface do;
// with --slow-empty-close MS the close of a file that holds nothing takes MS milliseconds (its flush
// waits), as on a slow network file system; with --slow-empty-release MS the release of such a file
// takes MS milliseconds (the close has returned at once, and the calls after it wait behind the
// release, as on a share that sends a file away once it is let go); with --log FILE each call that changes or syncs something is appended to FILE as it comes
// ("write PATH", "fsync PATH", "fsyncdir PATH", "rename FROM TO", "link FROM TO", ...), so a test
// can check their order.
// Usage: bcx_failing_fsync_fs [--fsync-works] [--fsyncdir-fails] [--link-erofs] [--no-rename-flags]
// [--slow-empty-close MS] [--slow-empty-release MS] [--log FILE] MOUNT_POINT (stays in the foreground until unmounted).
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Node {
    bool folder = false;
    mode_t mode = 0;
    std::vector<char> data;
};

std::mutex g_mutex;
std::map<std::string, Node> g_nodes;  // by path; "/" is the root
bool g_fsync_works = false;
bool g_fsyncdir_fails = false;
bool g_no_rename_flags = false;
std::chrono::milliseconds g_empty_close_delay{0};
std::chrono::milliseconds g_empty_release_delay{0};
FILE* g_log = nullptr;

// Called with g_mutex held.
void log_call(const char* call, const std::string& path, const std::string& other = {}) {
    if (!g_log) return;
    std::fprintf(g_log, other.empty() ? "%s %s\n" : "%s %s %s\n", call, path.c_str(), other.c_str());
    std::fflush(g_log);
}

std::string parent_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::lock_guard lock(g_mutex);
    auto it = g_nodes.find(path);
    if (it == g_nodes.end()) return -ENOENT;
    std::memset(st, 0, sizeof *st);
    st->st_mode = (it->second.folder ? S_IFDIR : S_IFREG) | it->second.mode;
    st->st_nlink = it->second.folder ? 2 : 1;
    st->st_size = static_cast<off_t>(it->second.data.size());
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    st->st_blocks = (st->st_size + 511) / 512;
    return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    std::lock_guard lock(g_mutex);
    const std::string folder = path;
    fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    for (const auto& [name, node] : g_nodes)
        if (name != "/" && parent_of(name) == folder) fill(buf, name.substr(name.find_last_of('/') + 1).c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
    return 0;
}

int fs_mkdir(const char* path, mode_t mode) {
    std::lock_guard lock(g_mutex);
    if (g_nodes.count(path)) return -EEXIST;
    g_nodes[path] = Node{true, mode & 07777, {}};
    log_call("mkdir", path);
    return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info*) {
    std::lock_guard lock(g_mutex);
    if (!g_nodes.count(parent_of(path))) return -ENOENT;
    g_nodes[path] = Node{false, mode & 07777, {}};
    log_call("create", path);
    return 0;
}

int fs_open(const char* path, fuse_file_info*) {
    std::lock_guard lock(g_mutex);
    return g_nodes.count(path) ? 0 : -ENOENT;
}

int fs_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
    std::lock_guard lock(g_mutex);
    auto it = g_nodes.find(path);
    if (it == g_nodes.end()) return -ENOENT;
    const std::vector<char>& data = it->second.data;
    if (static_cast<size_t>(offset) >= data.size()) return 0;
    const size_t n = std::min(size, data.size() - static_cast<size_t>(offset));
    std::memcpy(buf, data.data() + offset, n);
    return static_cast<int>(n);
}

int fs_write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info*) {
    std::lock_guard lock(g_mutex);
    auto it = g_nodes.find(path);
    if (it == g_nodes.end()) return -ENOENT;
    std::vector<char>& data = it->second.data;
    if (data.size() < static_cast<size_t>(offset) + size) data.resize(static_cast<size_t>(offset) + size);
    std::memcpy(data.data() + offset, buf, size);
    log_call("write", path);
    return static_cast<int>(size);
}

int fs_truncate(const char* path, off_t size, fuse_file_info*) {
    std::lock_guard lock(g_mutex);
    auto it = g_nodes.find(path);
    if (it == g_nodes.end()) return -ENOENT;
    it->second.data.resize(static_cast<size_t>(size));
    log_call("truncate", path);
    return 0;
}

int fs_unlink(const char* path) {
    std::lock_guard lock(g_mutex);
    if (!g_nodes.erase(path)) return -ENOENT;
    log_call("unlink", path);
    return 0;
}

int fs_rmdir(const char* path) { return fs_unlink(path); }

int fs_rename(const char* from, const char* to, unsigned int flags) {
    std::lock_guard lock(g_mutex);
    auto it = g_nodes.find(from);
    if (it == g_nodes.end()) return -ENOENT;
    if (flags != 0 && g_no_rename_flags) return -EINVAL;
    if ((flags & RENAME_NOREPLACE) && g_nodes.count(to)) return -EEXIST;
    Node node = std::move(it->second);
    g_nodes.erase(it);
    g_nodes[to] = std::move(node);
    log_call("rename", from, to);
    return 0;
}

int fs_link_erofs(const char* from, const char* to) {
    std::lock_guard lock(g_mutex);
    log_call("link", from, to);
    return -EROFS;
}

int fs_utimens(const char*, const timespec*, fuse_file_info*) { return 0; }
int fs_chmod(const char*, mode_t, fuse_file_info*) { return 0; }
int fs_fsync(const char* path, int, fuse_file_info*) {
    std::lock_guard lock(g_mutex);
    log_call("fsync", path);
    return g_fsync_works ? 0 : -EIO;
}

bool holds_nothing(const char* path) {
    std::lock_guard lock(g_mutex);
    auto it = g_nodes.find(path);
    return it != g_nodes.end() && it->second.data.empty();
}

// The daemon serves one call at a time, so every other call waits out the delay too, as behind a
// slow link.
int fs_flush(const char* path, fuse_file_info*) {
    if (holds_nothing(path)) std::this_thread::sleep_for(g_empty_close_delay);
    return 0;
}

// The kernel sends the release once the last close has returned, without waiting for its answer.
int fs_release(const char* path, fuse_file_info*) {
    if (holds_nothing(path)) std::this_thread::sleep_for(g_empty_release_delay);
    return 0;
}

int fs_fsyncdir(const char* path, int, fuse_file_info*) {
    std::lock_guard lock(g_mutex);
    log_call("fsyncdir", path);
    return g_fsyncdir_fails ? -EIO : 0;
}

}  // namespace

int main(int argc, char** argv) {
    fuse_operations ops{};
    int at = 1;
    for (; at + 1 < argc; ++at) {
        const std::string option = argv[at];
        if (option == "--fsync-works") {
            g_fsync_works = true;
        } else if (option == "--fsyncdir-fails") {
            g_fsyncdir_fails = true;
        } else if (option == "--link-erofs") {
            ops.link = fs_link_erofs;
        } else if (option == "--no-rename-flags") {
            g_no_rename_flags = true;
        } else if (option == "--slow-empty-close" && at + 2 < argc) {
            g_empty_close_delay = std::chrono::milliseconds(std::stoul(argv[++at]));
        } else if (option == "--slow-empty-release" && at + 2 < argc) {
            g_empty_release_delay = std::chrono::milliseconds(std::stoul(argv[++at]));
        } else if (option == "--log" && at + 2 < argc) {
            g_log = std::fopen(argv[++at], "we");
            if (!g_log) return 1;
        } else {
            break;
        }
    }
    if (at + 1 != argc) {
        std::fprintf(stderr,
                     "usage: %s [--fsync-works] [--fsyncdir-fails] [--link-erofs] [--no-rename-flags] "
                     "[--slow-empty-close MS] [--slow-empty-release MS] [--log FILE] MOUNT_POINT\n",
                     argv[0]);
        return 2;
    }
    g_nodes["/"] = Node{true, 0755, {}};
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.mkdir = fs_mkdir;
    ops.create = fs_create;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    ops.unlink = fs_unlink;
    ops.rmdir = fs_rmdir;
    ops.rename = fs_rename;
    ops.utimens = fs_utimens;
    ops.chmod = fs_chmod;
    ops.fsync = fs_fsync;
    ops.fsyncdir = fs_fsyncdir;
    ops.flush = fs_flush;
    ops.release = fs_release;
    char name[] = "bcx-failing-fsync";
    char foreground[] = "-f";
    char single[] = "-s";
    char* args[] = {name, foreground, single, argv[at], nullptr};
    return fuse_main(4, args, &ops, nullptr);
}
