/*
 * Checks parse_command_line against a table of argument lists. Each list is paired with whether it
 * should succeed, the fields it should set and the exact error message. Every case runs with a
 * fresh CommandLine and error string, after a program name that the parser skips, and the error
 * must stay empty on success.
 */
#include "program/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace bcx {
namespace {

TEST(CommandLine, OptionsAndTheirErrors) {
    struct Case {
        std::vector<const char*> args;
        bool ok;
        bool serve;
        bool help;
        uint16_t port;
        std::string error;
    };
    const Case cases[] = {
        {{}, true, false, false, 0, ""},
        {{"--serve"}, true, true, false, 0, ""},
        {{"--serve", "--port", "8080"}, true, true, false, 8080, ""},
        {{"--port=65535"}, true, false, false, 65535, ""},
        {{"-h"}, true, false, true, 0, ""},
        {{"--help"}, true, false, true, 0, ""},
        {{"--port"}, false, false, false, 0, "--port needs a number"},
        {{"--port", "65536"}, false, false, false, 0, "invalid port: 65536"},
        {{"--port=8x"}, false, false, false, 0, "invalid port: 8x"},
        {{"--port="}, false, false, false, 0, "invalid port: "},
        {{"--verbose"}, false, false, false, 0, "unknown option: --verbose"},
    };
    for (const auto& c : cases) {
        // The parser starts at index 1, so a program name fills argv[0] before the case's
        // arguments.
        std::vector<const char*> argv{"brindlecrest"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Labels failures with the first option, or "(none)" for the case with no arguments.
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(none)");
        CommandLine cl;
        std::string error;
        EXPECT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data(), cl, error), c.ok);
        EXPECT_EQ(error, c.error);
        // After a failure the fields may be partly set, so only the result and the message are
        // compared.
        if (!c.ok) continue;
        EXPECT_EQ(cl.serve, c.serve);
        EXPECT_EQ(cl.help, c.help);
        EXPECT_EQ(cl.port, c.port);
    }
}

}  // namespace
}  // namespace bcx
