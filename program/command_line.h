// The program's command line: --serve, --port N, --help.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bcx {

inline constexpr char kUsage[] =
    "Usage: brindlecrest [--serve] [--port N]\n"
    "\n"
    "Finds deleted files on a disk, partition or disk image and copies them out.\n"
    "\n"
    "  --serve     serve the interface on http://127.0.0.1 and print its address (the default\n"
    "              when there is no display)\n"
    "  --port N    the port to serve on (default 0: any free port)\n"
    "  --help      show this text\n";

struct CommandLine {
    bool serve = false;
    bool help = false;
    uint16_t port = 0;
};

// False with the reason in `error` when an argument is not understood.
bool parse_command_line(int argc, const char* const* argv, CommandLine& out, std::string& error);

std::optional<uint16_t> parse_port(std::string_view text);

}  // namespace bcx
