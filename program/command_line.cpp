/*
 * Turns the program's arguments into a CommandLine. Each argument after the program name is
 * matched in turn: flags set their fields, and --port takes its value from the next argument or
 * from after an equals sign, checked by parse_port. The first argument not understood stops
 * parsing with a message in `error`, leaving `out` partly filled.
 */
#include "program/command_line.h"

#include <charconv>

namespace bcx {

std::optional<uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects text that from_chars cannot read as a whole, such as empty, signed or spaced text or
    // trailing characters ("8x" stops at 'x'), and any value above 65535.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

bool parse_command_line(int argc, const char* const* argv, CommandLine& out, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--serve") {
            out.serve = true;
        } else if (arg == "--help" || arg == "-h") {
            out.help = true;
        } else if (arg == "--port" || arg.starts_with("--port=")) {
            std::string_view value;
            if (arg == "--port") {
                if (i + 1 >= argc) {
                    error = "--port needs a number";
                    return false;
                }
                // The next argument is taken whatever it is, so "--port --serve" fails as an
                // invalid port rather than setting serve.
                value = argv[++i];
            } else {
                // 7 is the length of "--port="; "--port=" alone leaves an empty value, which
                // parse_port rejects.
                value = arg.substr(7);
            }
            const auto port = parse_port(value);
            if (!port) {
                error = "invalid port: " + std::string(value);
                return false;
            }
            // A later --port replaces an earlier one.
            out.port = *port;
        } else {
            error = "unknown option: " + std::string(arg);
            return false;
        }
    }
    return true;
}

}  // namespace bcx
