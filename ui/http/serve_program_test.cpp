// The `brindlecrest` program in its HTTP mode, run as a user would run it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json_write.h"
#include "tests/support/failing_fsync_mount.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int out[2], err[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        args.insert(args.begin(), BCX_PROGRAM);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, BCX_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    ~Program() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_out);
        close(m_err);
    }

    // The first line on standard output (without its newline); empty when none comes.
    std::string first_line() {
        while (m_out_text.find('\n') == std::string::npos && read_some(m_out, m_out_text)) {
        }
        return m_out_text.substr(0, m_out_text.find('\n'));
    }
    // Waits for the exit; returns the exit code (-1 for a signal) and collects both outputs.
    int wait_exit() {
        while (read_some(m_out, m_out_text)) {
        }
        while (read_some(m_err, m_err_text)) {
        }
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void signal(int sig) { kill(m_pid, sig); }
    pid_t pid() const { return m_pid; }
    const std::string& out() const { return m_out_text; }
    const std::string& err() const { return m_err_text; }

private:
    // False at end of file, or when nothing comes for a long while (a hang, turned into a failure).
    static bool read_some(int fd, std::string& into) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20'000) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        into.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_out_text;
    std::string m_err_text;
};

struct Served {
    int port = 0;
    std::string token;
};

Served parse_url(const std::string& line) {
    static const std::regex form(R"(http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{64}))");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, form)) << line;
    if (m.empty()) return {};
    return {std::stoi(m[1]), m[2]};
}

TEST(ServeProgram, PrintsOneAddressLineServesAndStopsOnSigterm) {
    Program program({"--serve", "--port", "0"});
    const Served served = parse_url(program.first_line());
    ASSERT_NE(served.port, 0) << program.err();

    httplib::Client client("127.0.0.1", served.port);
    auto first_load = client.Get("/?token=" + served.token);
    ASSERT_TRUE(first_load);
    EXPECT_EQ(first_load->status, 303);
    const std::string cookie = first_load->get_header_value("Set-Cookie");
    auto page = client.Get("/", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    const httplib::Headers auth = {{"Authorization", "Bearer " + served.token}};
    auto unknown = client.Post("/invoke/nope", auth, "{}", "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->body, R"({"error":"Command nope not found"})");
    // File-type icons come from the icon theme that setup installs, without a display.
    auto icon = client.Post("/invoke/get_default_file_icon", auth, R"({"extension":".PDF"})", "application/json");
    ASSERT_TRUE(icon);
    EXPECT_TRUE(icon->body.starts_with("\"data:image/png;base64,")) << icon->body.substr(0, 80);
    auto refused = client.Post("/shell/set_size", auth, "{}", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->body, R"({"error":"Command set_size not allowed by ACL"})");

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0) << program.err();
    EXPECT_EQ(program.out(), "http://127.0.0.1:" + std::to_string(served.port) + "/?token=" + served.token + "\n");
}

TEST(ServeProgram, PageCloseEndsTheProgram) {
    Program program({"--serve"});
    const Served served = parse_url(program.first_line());
    ASSERT_NE(served.port, 0) << program.err();
    httplib::Client client("127.0.0.1", served.port);
    auto res = client.Post("/shell/close", {{"Authorization", "Bearer " + served.token}}, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "null");
    EXPECT_EQ(program.wait_exit(), 0) << program.err();
}

// A gibibyte held in memory would show far above either bound; the sanitizers' shadow memory and
// quarantine alone raise the program's baseline above 100 MB.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kPeakMemoryBound = 400u << 20;
#else
constexpr uint64_t kPeakMemoryBound = 100u << 20;
#endif

// Peak resident memory of a process, in bytes.
uint64_t peak_memory(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

TEST(ServeProgram, AGibibyteChunkedBodyWithoutTheTokenEndsWith401) {
    Program program({"--serve"});
    const Served served = parse_url(program.first_line());
    ASSERT_NE(served.port, 0) << program.err();

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(served.port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string head = "POST /invoke/open_disk_image HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port) +
                             "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // A gibibyte in 1 MiB chunks, for as long as the program takes it.
    const std::string chunk = "100000\r\n" + std::string(0x100000, '[') + "\r\n";
    uint64_t sent = 0;
    size_t at = 0;
    while (sent < (uint64_t{1} << 30)) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 2000) <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP))) break;
        const ssize_t n = send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<uint64_t>(n);
        at = (at + static_cast<size_t>(n)) % chunk.size();
    }
    std::string answer;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 5000) > 0) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer.substr(0, 200);
    EXPECT_LT(peak_memory(program.pid()), kPeakMemoryBound);

    // Still serving.
    httplib::Client client("127.0.0.1", served.port);
    auto res = client.Post("/invoke/list_saved_sessions_nope", {{"Authorization", "Bearer " + served.token}}, "{}",
                           "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"error":"Command list_saved_sessions_nope not found"})");
}

// Runs a shell command; its standard output without the final newline, or nothing when it fails.
std::optional<std::string> run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>/dev/null").c_str(), "r"), pclose);
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
    if (pclose(pipe.release()) != 0) return std::nullopt;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A partition listing of a block device reads every MiB of it, which for a large device takes
// minutes: closing must not wait for it.
TEST(ServeProgram, ClosingEndsTheProgramWhileACommandRuns) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to attach a loop device";
    char dir_template[] = "/tmp/bcx-close-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string image = dir + "/big.img";
    if (!run("truncate -s 8T '" + image + "'")) GTEST_SKIP() << "no sparse 8 TiB file here";
    const auto loop = run("losetup -f --show '" + image + "'");
    if (!loop || loop->empty()) {
        run("rm -rf '" + dir + "'");
        GTEST_SKIP() << "no loop device could be attached";
    }
    struct Cleanup {
        std::string loop, dir;
        ~Cleanup() {
            run("losetup -d '" + loop + "'");
            run("rm -rf '" + dir + "'");
        }
    } cleanup{*loop, dir};

    for (const bool by_signal : {true, false}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "close");
        Program program({"--serve"});
        const Served served = parse_url(program.first_line());
        ASSERT_NE(served.port, 0) << program.err();
        const httplib::Headers auth = {{"Authorization", "Bearer " + served.token}};
        auto listing = std::async(std::launch::async, [&] {
            httplib::Client c("127.0.0.1", served.port);
            c.set_read_timeout(60);
            return c.Post("/invoke/list_image_partitions", auth, R"({"path":")" + *loop + R"("})", "application/json");
        });
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(listing.wait_for(0ms), std::future_status::timeout) << "the listing ended before the test could close";
        const auto asked = std::chrono::steady_clock::now();
        if (by_signal) {
            program.signal(SIGTERM);
        } else {
            httplib::Client c("127.0.0.1", served.port);
            auto closed = c.Post("/shell/close", auth, "{}", "application/json");
            ASSERT_TRUE(closed);
        }
        EXPECT_EQ(program.wait_exit(), 0) << program.err();
        // Far below the minutes the listing would take.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
        listing.wait();
    }
}

// Every entry of a folder with the bytes it holds.
std::map<std::string, std::string> folder_files(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

// A session of `files` results of `file_bytes` each, read from an image of their bytes in `home`,
// saved where the program finds it as "scan-5".
std::string save_session_of_image(const std::string& home, size_t files, size_t file_bytes) {
    std::string image_bytes;
    for (size_t i = 0; i < files * file_bytes; ++i) image_bytes.push_back(static_cast<char>((i * 7 + i / file_bytes) % 251));
    const std::string image = home + "/disk.img";
    std::ofstream(image, std::ios::binary) << image_bytes;
    bcx::ScanReport report;
    report.id = "scan-5";
    report.volume.id = image;
    report.volume.mount_point = "disk.img @ 0x0";
    report.volume.fs_type = "FAT32";
    report.volume.is_read_only_scan_supported = true;
    report.volume.total_bytes = image_bytes.size();
    report.started_ms = 1000;
    report.completed_ms = 2000;
    for (size_t i = 0; i < files; ++i) {
        bcx::RecoverableFile row;
        row.id = "sig-" + std::to_string(i);
        row.name = "file-" + std::to_string(i) + ".bin";
        row.path = "\\" + row.name;
        row.size = file_bytes;
        row.state = bcx::FileState::Deleted;
        row.quality = bcx::RecoveryQuality::Excellent;
        row.source = bcx::DiscoverySource::Signature;
        row.raw_offset = i * file_bytes;
        row.raw_length = file_bytes;
        report.results.push_back(row);
    }
    const std::filesystem::path sessions = std::filesystem::path(home) / "data" / "brindlecrest" / "sessions";
    std::filesystem::create_directories(sessions);
    std::ofstream(sessions / "scan-5.json") << bcx::serialize_report_compact(report);
    return image_bytes;
}

// Where neither a rename nor a link can refuse a taken name, a name is first claimed by an empty
// file and the finished file renamed over it; the claim is slow there, as on a network share: its
// close, or its release, behind which the rename waits on a file system served by one thread.
// Closing the program while the recovered files are named ends the naming between two files, also
// when the naming under way outlasts the closing grace by far, and also on a second signal: every
// final name holds its whole file, and the files not yet named keep their unfinished names, whole.
TEST(ServeProgram, ClosingWhileRecoveredFilesAreNamedLeavesNoEmptyFileUnderAFinalName) {
    struct Case {
        const char* name;
        const char* slow_call;  // the option that makes the claim slow
        const char* slow_ms;
        int signals;
        // The grace and a second signal both wait for the same naming: either may end the process.
        std::vector<int> exit_codes;
    };
    const Case cases[] = {
        {"a claim's close shorter than the grace", "--slow-empty-close", "200", 1, {0}},
        {"a claim's close longer than the grace", "--slow-empty-close", "1500", 1, {0}},
        {"a second signal during the claim's close", "--slow-empty-close", "1500", 2, {0, 128 + SIGTERM}},
        {"a claim's close of 7 s", "--slow-empty-close", "7000", 1, {0}},
        {"a rename behind a claim's release of 8 s", "--slow-empty-release", "8000", 1, {0}},
        {"a second signal while the rename waits behind the release", "--slow-empty-release", "8000", 2,
         {0, 128 + SIGTERM}},
    };
    constexpr size_t kFiles = 30;
    constexpr size_t kFileBytes = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bcx::testing::TempFolder home("bcx-close-naming");
        const std::string log = home.str() + "/calls.log";
        bcx::testing::FailingFsyncMount medium(
            {"--fsync-works", "--link-erofs", "--no-rename-flags", c.slow_call, c.slow_ms, "--log", log});
        if (!medium.ready()) GTEST_SKIP() << "FUSE is not available";
        bcx::testing::ScopedEnv data_home("XDG_DATA_HOME", home.str() + "/data");
        bcx::testing::ScopedEnv cache_home("XDG_CACHE_HOME", home.str() + "/cache");
        const std::string image_bytes = save_session_of_image(home.str(), kFiles, kFileBytes);
        const std::string out = medium.path() + "/out";
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);

        Program program({"--serve"});
        const Served served = parse_url(program.first_line());
        ASSERT_NE(served.port, 0) << program.err();
        const httplib::Headers auth = {{"Authorization", "Bearer " + served.token}};
        httplib::Client client("127.0.0.1", served.port);
        auto loaded = client.Post("/invoke/load_session", auth, R"({"sessionId":"scan-5"})", "application/json");
        ASSERT_TRUE(loaded);
        ASSERT_EQ(loaded->body, R"("scan-5")");
        auto recovery = std::async(std::launch::async, [&] {
            httplib::Client c("127.0.0.1", served.port);
            c.set_read_timeout(120);
            nlohmann::json ids = nlohmann::json::array();
            for (size_t i = 0; i < kFiles; ++i) ids.push_back("sig-" + std::to_string(i));
            const nlohmann::json args = {{"scanId", "scan-5"}, {"fileIds", ids}, {"outputDir", out}};
            return c.Post("/invoke/recover_selected_files", auth, args.dump(), "application/json");
        });
        // The first final name is the first claim: all the files are written by then. Told by the
        // file system's log, since the folder cannot be listed while the file system waits in a close.
        const auto claimed = [&] {
            std::ifstream calls(log);
            std::string call;
            while (std::getline(calls, call))
                if (call.starts_with("create /out/file-")) return true;
            return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!claimed() && recovery.wait_for(5ms) == std::future_status::timeout &&
               std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_TRUE(claimed()) << "the naming never began: "
                               << (recovery.wait_for(0s) == std::future_status::ready ? recovery.get()->body : "");
        for (int i = 0; i < c.signals; ++i) {
            if (i > 0) std::this_thread::sleep_for(100ms);
            program.signal(SIGTERM);
        }
        const int exit_code = program.wait_exit();
        EXPECT_NE(std::find(c.exit_codes.begin(), c.exit_codes.end(), exit_code), c.exit_codes.end())
            << exit_code << " " << program.err();
        recovery.wait();

        size_t final_names = 0;
        size_t unfinished = 0;
        for (const auto& [name, bytes] : folder_files(out)) {
            SCOPED_TRACE(name);
            static const std::regex form(R"(\.?file-([0-9]+)\.bin(\.[0-9]+-[0-9]+\.partial)?)");
            std::smatch m;
            ASSERT_TRUE(std::regex_match(name, m, form));
            ASSERT_EQ(name.starts_with("."), m[2].matched);
            (m[2].matched ? unfinished : final_names) += 1;
            const size_t i = std::stoul(m[1]);
            ASSERT_LT(i, kFiles);
            EXPECT_EQ(bytes.size(), kFileBytes);
            EXPECT_TRUE(bytes == image_bytes.substr(i * kFileBytes, kFileBytes));
        }
        EXPECT_EQ(final_names + unfinished, kFiles);
        EXPECT_GE(final_names, 1u);
        EXPECT_GE(unfinished, 1u) << "closing did not end the naming";
    }
}

TEST(ServeProgram, StartupFailuresExitWith101) {
    // A port held by someone else.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string busy_port = std::to_string(ntohs(addr.sin_port));

    struct Case {
        std::vector<std::string> args;
        std::string stderr_start;
    };
    const Case cases[] = {
        {{"--serve", "--port", busy_port},
         "failed to run Brindlecrest: Unable to listen on 127.0.0.1:" + busy_port + " (the port may be in use)"},
        {{"--serve", "--port", "65536"}, "brindlecrest: invalid port: 65536"},
        {{"--serve", "--port=12a"}, "brindlecrest: invalid port: 12a"},
        {{"--serve", "--port"}, "brindlecrest: --port needs a number"},
        {{"--window"}, "brindlecrest: unknown option: --window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Program program(c.args);
        EXPECT_EQ(program.wait_exit(), 101);
        EXPECT_TRUE(program.err().starts_with(c.stderr_start)) << program.err();
        EXPECT_EQ(program.out(), "");
    }
    close(holder);
}

// As root: a loop disk attached while the page listens reaches it as "disk-devices-changed".
TEST(ServeProgram, DiskArrivalsReachThePageAsEvents) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
    char dir_template[] = "/tmp/bcx-serve-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string image = std::string(dir_template) + "/disk.img";
    const int fd = creat(image.c_str(), 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(truncate(image.c_str(), 1 << 20), 0);

    Program program({"--serve"});
    const Served served = parse_url(program.first_line());
    ASSERT_NE(served.port, 0) << program.err();
    const httplib::Headers auth = {{"Authorization", "Bearer " + served.token}};

    std::mutex mutex;
    std::condition_variable cv;
    std::string text;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", served.port);
        c.set_read_timeout(20);
        c.Get("/events", auth, [&](const char* data, size_t size) {
            std::lock_guard lock(mutex);
            text.append(data, size);
            cv.notify_all();
            return !done.load();
        });
    });
    auto wait_for = [&](const std::string& needle) {
        std::unique_lock lock(mutex);
        // Generous: a full run on two loaded cores once went 5 s without the event.
        return cv.wait_for(lock, 20s, [&] { return text.find(needle) != std::string::npos; });
    };
    ASSERT_TRUE(wait_for("retry:"));
    httplib::Client client("127.0.0.1", served.port);
    ASSERT_TRUE(client.Post("/shell/ready", auth, "{}", "application/json"));

    std::string loop;
    if (FILE* p = popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r")) {
        char buf[128] = {};
        if (fgets(buf, sizeof buf, p)) loop = buf;
        pclose(p);
    }
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    const bool seen = !loop.empty() && wait_for("disk-devices-changed");
    if (!loop.empty()) EXPECT_EQ(std::system(("losetup -d " + loop).c_str()), 0);
    done = true;
    ASSERT_TRUE(client.Post("/shell/close", auth, "{}", "application/json"));
    EXPECT_EQ(program.wait_exit(), 0) << program.err();
    reader.join();
    unlink(image.c_str());
    rmdir(dir_template);
    if (loop.empty()) GTEST_SKIP() << "no loop device could be attached";
    EXPECT_TRUE(seen) << text;
}

TEST(ServeProgram, HelpPrintsUsage) {
    Program program({"--help"});
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_TRUE(program.out().starts_with("Usage: brindlecrest [--serve] [--port N]")) << program.out();
}

}  // namespace
