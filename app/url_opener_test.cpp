/*
 * Tests the external URL opener: which addresses it refuses, that an allowed address reaches the
 * opener unchanged as its only argument, that no socket of this process leaks into it, that the
 * child is reaped, and that under sudo it runs as the invoking user. Each test puts a FakeOpener
 * folder first on PATH, so the xdg-open that gets started is a shell script that writes a report
 * file. The test then reads that report's lines and checks them: the argument count, each
 * argument, the uid, and one line per open descriptor. ScopedEnv sets or clears SUDO_UID, SUDO_GID
 * and PKEXEC_UID, which decide whose uid the opener runs under.
 */
#include "app/url_opener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/shell_commands.h"
#include "app/test_support.h"

namespace bcx {
namespace {

using namespace std::chrono_literals;

// A folder holding a fake xdg-open that writes what it was given to `report`: the argument count,
// each argument, its uid, and where its open descriptors lead.
class FakeOpener {
public:
    FakeOpener() {
        chmod(m_dir.str().c_str(), 0755);  // the opener may run as another user
        m_report = m_dir.path() / "report.txt";
        const auto script = m_dir.path() / "xdg-open";
        // The script writes to a .tmp file and renames it with mv at the end, so report.txt
        // appears only once complete. wait_for_report polls for its existence and so never reads
        // half a report. The fd lines list the script's own process ($$).
        std::ofstream(script) << "#!/bin/sh\n"
                                 "out='" << m_report.string() << ".tmp'\n"
                                 "{ echo \"$#\"; for a in \"$@\"; do echo \"arg:$a\"; done; id -u;\n"
                                 "  for f in /proc/$$/fd/*; do echo \"fd:$(readlink \"$f\")\"; done; } > \"$out\"\n"
                                 "mv \"$out\" '" << m_report.string() << "'\n";
        // The script must be executable to be found and run by name through PATH.
        chmod(script.c_str(), 0755);
        // Somewhere the other user may write its report.
        chmod(m_dir.str().c_str(), 0777);
    }
    std::string dir() const { return m_dir.str(); }
    // The report's lines once the fake has run (empty after 5 s without one).
    std::vector<std::string> wait_for_report() const {
        // 500 polls of 10 ms give the 5 s limit. If no report appears, the ifstream fails to open
        // and the vector stays empty, which the callers' size assertions catch.
        for (int i = 0; i < 500 && !std::filesystem::exists(m_report); ++i) std::this_thread::sleep_for(10ms);
        std::vector<std::string> lines;
        std::ifstream in(m_report);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    testing::TempDir m_dir;
    std::filesystem::path m_report;
};

// Polls up to 200 times at 10 ms (about 2 s). Signal 0 sends nothing and only checks whether the
// pid exists, so ESRCH proves the child has been reaped; otherwise the result is false.
bool process_gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;  // a zombie would still answer
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Covers an http scheme, an upper-case scheme, backslash and userinfo tricks, an unlisted
// subdomain, and a space, tab or control byte. Each must fail both the predicate and the command,
// with the same message.
TEST(OpenExternalUrl, RefusesAmbiguousAndForeignAddresses) {
    const char* refused[] = {
        "http://brindlecrest.app/",
        "HTTPS://brindlecrest.app/",
        "https://evil.example\\@brindlecrest.app/",
        "https://brindlecrest.app@evil.example/",
        "https://help.brindlecrest.app/",
        "https://brindlecrest.app /help",
        "https://brindlecrest.app/\thelp",
        "https://brindlecrest.app/\x01",
        "https://brindlecrest.app/\x7f",
    };
    FakeOpener fake;
    testing::ScopedEnv path("PATH", fake.dir() + ":/usr/bin:/bin");
    AppState state;
    for (const char* url : refused) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(is_allowed_external_url(url));
        EXPECT_EQ(testing::call_err(state, "open_external_url", {{"url", url}}),
                  "Unable to open URL: Opening this URL is not allowed");
    }
    // Gives any opener that was wrongly started time to write its report before its absence is
    // checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(fake.dir()) / "report.txt"));
}

TEST(OpenExternalUrl, PassesTheAddressAsOneArgumentAndNothingElse) {
    FakeOpener fake;
    testing::ScopedEnv path("PATH", fake.dir() + ":/usr/bin:/bin");
    testing::ScopedEnv sudo_uid("SUDO_UID", std::nullopt);
    testing::ScopedEnv pkexec_uid("PKEXEC_UID", std::nullopt);
    // A socket this program holds open, as the host's listening socket is.
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    // Mixed-case host, explicit port, percent-escape, query and fragment must all arrive untouched
    // as a single argument.
    const std::string url = "https://BrindleCrest.app:443/Help.html?Q=A%20b&x=1#Top";
    const auto pid = spawn_url_opener(url);
    ASSERT_TRUE(pid.ok()) << pid.error();
    const auto lines = fake.wait_for_report();
    // The socket stays open until the report is read, so it is open for the whole life of the
    // child.
    close(sock);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[1], "arg:" + url);
    // With SUDO_UID and PKEXEC_UID cleared, the opener runs with this process's effective uid.
    EXPECT_EQ(lines[2], std::to_string(geteuid()));
    // The socket was made without close-on-exec, so it would show up as a socket line if the spawn
    // let descriptors through.
    for (const auto& line : lines) EXPECT_FALSE(line.starts_with("fd:socket:")) << line;
    EXPECT_TRUE(process_gone(*pid)) << "the opener was not reaped";
}

TEST(OpenExternalUrl, TheCommandOpensAListedAddress) {
    FakeOpener fake;
    testing::ScopedEnv path("PATH", fake.dir() + ":/usr/bin:/bin");
    testing::ScopedEnv sudo_uid("SUDO_UID", std::nullopt);
    testing::ScopedEnv pkexec_uid("PKEXEC_UID", std::nullopt);
    AppState state;
    const auto reply = dispatch_command(state, "open_external_url", {{"url", "https://www.brindlecrest.app/terms"}});
    ASSERT_TRUE(reply.ok()) << reply.error();
    // A successful command replies with the JSON text null.
    EXPECT_EQ(*reply, "null");
    const auto lines = fake.wait_for_report();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "arg:https://www.brindlecrest.app/terms");
}

TEST(OpenExternalUrl, WithoutAnOpenerSaysSo) {
    testing::TempDir empty;
    // PATH holds only an empty folder, so no xdg-open is found, and the error carries the ENOENT
    // text.
    testing::ScopedEnv path("PATH", empty.str());
    AppState state;
    EXPECT_EQ(testing::call_err(state, "open_external_url", {{"url", "https://brindlecrest.app/"}}),
              "Unable to open URL: No such file or directory");
}

TEST(OpenExternalUrl, RunsAsTheInvokingUserUnderSudo) {
    // Running the opener as another uid needs root and the setpriv tool, so the test is skipped
    // without either.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!find_on_path("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    FakeOpener fake;
    testing::ScopedEnv path("PATH", fake.dir() + ":/usr/bin:/bin");
    testing::ScopedEnv uid("SUDO_UID", "65534");
    testing::ScopedEnv gid("SUDO_GID", "65534");
    const auto run_as = invoking_user();
    ASSERT_TRUE(run_as.has_value());
    EXPECT_EQ(run_as->uid, 65534u);
    const auto pid = spawn_url_opener("https://brindlecrest.app/");
    ASSERT_TRUE(pid.ok()) << pid.error();
    const auto lines = fake.wait_for_report();
    ASSERT_GE(lines.size(), 3u);
    // The third report line is the uid the script ran as. FakeOpener made its folder 0777 so that
    // this user can write the report.
    EXPECT_EQ(lines[2], "65534");
    EXPECT_TRUE(process_gone(*pid));
}

TEST(OpenExternalUrl, InvokingUserOnlyForRootOnBehalfOfSomeone) {
    testing::ScopedEnv uid("SUDO_UID", "0");
    testing::ScopedEnv gid("SUDO_GID", "0");
    testing::ScopedEnv pkexec_uid("PKEXEC_UID", std::nullopt);
    // A sudo from root to root names uid 0, so invoking_user gives nothing.
    EXPECT_EQ(invoking_user().has_value(), false);  // root for root: nothing to drop
}

}  // namespace
}  // namespace bcx
