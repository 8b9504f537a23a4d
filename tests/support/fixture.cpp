/*
 * Finds test fixtures under tests/fixtures in the source tree and returns them as bytes (inflated
 * when gzipped), as text, or as a temporary file. The root comes from the BCX_SOURCE_DIR
 * environment variable, or else from a compile-time BCX_SOURCE_DIR. Any failure aborts the process
 * with a message instead of returning an error. Temporary file paths gather in one static list
 * that an exit handler, registered once, unlinks.
 */
#include "tests/support/fixture.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace bcx::testing {

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fixture error: %s\n", what.c_str());
    std::abort();
}

std::vector<std::string>& temp_files() {
    static std::vector<std::string> files;
    return files;
}

void remove_temp_files() {
    for (const auto& f : temp_files()) ::unlink(f.c_str());
}

}  // namespace

std::string fixture_path(const std::string& relative) {
    const char* root = std::getenv("BCX_SOURCE_DIR");
#ifdef BCX_SOURCE_DIR
    if (!root) root = BCX_SOURCE_DIR;
#endif
    if (!root) fail("BCX_SOURCE_DIR is not set");
    return std::string(root) + "/tests/fixtures/" + relative;
}

std::vector<uint8_t> load_fixture(const std::string& relative) {
    const std::string path = fixture_path(relative);
    // Only the suffix decides: "a.gz" (size 4) is inflated, but a name that is exactly ".gz" is
    // read raw.
    const bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    std::vector<uint8_t> out;
    if (!gz) {
        std::ifstream in(path, std::ios::binary);
        if (!in) fail("cannot open " + path);
        out.assign(std::istreambuf_iterator<char>(in), {});
        return out;
    }
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) fail("cannot open " + path);
    gzbuffer(f, 1 << 20);
    std::vector<uint8_t> chunk(1 << 20);
    while (true) {
        // gzread gives the inflated byte count, 0 at the end and a negative value on error, so
        // only the first n bytes of chunk are appended.
        int n = gzread(f, chunk.data(), static_cast<unsigned>(chunk.size()));
        if (n < 0) fail("cannot inflate " + path);
        if (n == 0) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    gzclose(f);
    return out;
}

std::string load_fixture_text(const std::string& relative) {
    std::ifstream in(fixture_path(relative), std::ios::binary);
    if (!in) fail("cannot open " + fixture_path(relative));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string fixture_to_temp_file(const std::string& relative) {
    static std::once_flag once;
    // The list must exist before the exit handler is registered, so that it outlives the handler.
    std::call_once(once, [] {
        (void)temp_files();
        std::atexit(remove_temp_files);
    });
    auto bytes = load_fixture(relative);
    const char* tmpdir = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir ? tmpdir : "/tmp") + "/bcx-fixture-XXXXXX";
    // mkstemp rewrites the XXXXXX in tmpl in place, so tmpl becomes the created file's path.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) fail("mkstemp failed");
    size_t done = 0;
    // write may write fewer bytes than asked, so this loops from `done`; a result of 0 or -1
    // aborts.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) fail("write failed");
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    temp_files().push_back(tmpl);
    return tmpl;
}

}  // namespace bcx::testing
