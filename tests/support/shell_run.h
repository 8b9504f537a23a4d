// Runs a shell command for tests that need real system tools (mke2fs, losetup, mount).
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace bcx::testing {

// The command's standard output without its final newlines, or nothing when it failed.
inline std::optional<std::string> run_shell(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
    if (::pclose(pipe.release()) != 0) return std::nullopt;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace bcx::testing
