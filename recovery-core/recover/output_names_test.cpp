#include "recover/output_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "recover/test_support.h"

namespace bcx {
namespace {

using testing::TempDir;

TEST(OutputFileName, MakesNamesSafe) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"reserved characters", "a:b*c?.txt", "a_b_c_.txt"},
        {"all nine", "\"*/:<>?\\|x", "_________x"},
        {"only spaces and full stops", " . . ", "recovered.bin"},
        {"empty", "", "recovered.bin"},
        {"dot", ".", "recovered.bin"},
        {"dot dot", "..", "recovered.bin"},
        {"trailing full stop", "report.", "report"},
        {"parent walk", "../../etc/passwd", "_.._etc_passwd"},
        {"absolute", "/etc/shadow", "_etc_shadow"},
        {"drive-letter path", "C:\\Users\\x.dll", "C__Users_x.dll"},
        {"nul inside", std::string("a\0b.txt", 7), "a_b.txt"},
        {"tab and delete", "t\tx\x7f.txt", "t_x_.txt"},
        {"C1 control U+0085", "a\xC2\x85z", "a_z"},
        {"U+00A0 stays", "a\xC2\xA0z", "a\xC2\xA0z"},
        {"right-to-left override", "evil\xE2\x80\xAEtxt.exe", "evil_txt.exe"},
        {"isolate, mark and Arabic letter mark", "a\xE2\x81\xA6" "b\xE2\x80\x8F" "c\xD8\x9C", "a_b_c_"},
        {"zero-width joiner stays", "a\xE2\x80\x8Dz", "a\xE2\x80\x8Dz"},
        {"other scripts stay", "\xD0\x9F\xD1\x80\xD0\xB8.doc", "\xD0\x9F\xD1\x80\xD0\xB8.doc"},
        {"emoji stays", "\xF0\x9F\x93\xB7.jpg", "\xF0\x9F\x93\xB7.jpg"},
        {"stray byte", "a\xFFz", "a\xEF\xBF\xBDz"},
        {"overlong slash", "a\xC0\xAFz", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"encoded surrogate", "a\xED\xA0\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"cut sequence at end", "ab\xE2\x82", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(output_file_name(c.input), c.expected);
    }
}

TEST(OutputFileName, LongNamesKeepTheirExtensionWithin255Bytes) {
    std::string two_byte_chars;
    for (int i = 0; i < 300; ++i) two_byte_chars += "\xC3\xA9";  // é

    std::string cut = output_file_name(two_byte_chars + ".jpeg");
    EXPECT_LE(cut.size(), kMaxNameBytes);
    EXPECT_TRUE(cut.ends_with(".jpeg"));
    EXPECT_EQ(cut.size(), 250u + 5u);  // 125 whole characters, none split
    EXPECT_EQ(sanitize_file_name(cut), cut);

    // An extension that would leave no room is cut with the rest.
    std::string huge_ext = "a." + std::string(300, 'x');
    EXPECT_EQ(output_file_name(huge_ext), huge_ext.substr(0, kMaxNameBytes));

    std::string exact(kMaxNameBytes, 'n');
    EXPECT_EQ(output_file_name(exact), exact);

    std::string numbered = numbered_output_name(output_file_name(two_byte_chars + ".jpeg"), 9999);
    EXPECT_LE(numbered.size(), kMaxNameBytes);
    EXPECT_TRUE(numbered.ends_with(" (9999).jpeg"));
    EXPECT_EQ(sanitize_file_name(numbered), numbered);

    std::string stamped = timestamped_output_name(exact, 1700000000123, 7);
    EXPECT_EQ(stamped.size(), kMaxNameBytes);
    EXPECT_TRUE(stamped.ends_with("_1700000000123_7"));
}

TEST(OutputFileName, NumberedAndTimestampedForms) {
    EXPECT_EQ(numbered_output_name("photo.jpg", 1), "photo (1).jpg");
    EXPECT_EQ(numbered_output_name("archive.tar.gz", 12), "archive.tar (12).gz");
    EXPECT_EQ(numbered_output_name("notes", 3), "notes (3)");
    EXPECT_EQ(timestamped_output_name("photo.jpg", 42, 0), "photo_42");
    EXPECT_EQ(timestamped_output_name("photo.jpg", 42, 2), "photo_42_2");
}

class UniqueOutputPath : public ::testing::Test {
protected:
    void SetUp() override { m_dir = ::open(m_tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
    void TearDown() override { ::close(m_dir); }

    // A finished file of `name` (holding the name) takes its name; nothing unfinished stays.
    std::string create(std::string_view name, uint64_t now_ms = 5, PlaceUnderNewName place = rename_to_new_name) {
        auto unfinished = create_unfinished_output(m_dir, m_tmp.path(), name, m_names);
        EXPECT_TRUE(unfinished.ok()) << (unfinished.ok() ? "" : core_error_display(unfinished.error()));
        if (!unfinished.ok()) return {};
        EXPECT_EQ(::write(unfinished->fd.get(), name.data(), name.size()), static_cast<ssize_t>(name.size()));
        unfinished->fd.reset();
        auto made = unique_output_path(m_dir, m_tmp.path(), unfinished->name, name, now_ms, m_names, place);
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : core_error_display(made.error()));
        if (!made.ok()) return {};
        EXPECT_EQ(made->path, m_tmp / made->name);
        EXPECT_FALSE(testing::exists(unfinished->path));
        EXPECT_EQ(testing::read_file(made->path), testing::bytes_of(name));
        return made->name;
    }

    TempDir m_tmp;
    int m_dir = -1;
    BatchNames m_names;  // one batch's
};

TEST_F(UniqueOutputPath, NeverOpensWhatIsAlreadyThere) {
    testing::write_file(m_tmp / "photo.jpg", testing::bytes_of("keep me"));
    ASSERT_EQ(::mkdir((m_tmp / "photo (1).jpg").c_str(), 0700), 0);
    // A dangling link: following it would create a file wherever it points.
    ASSERT_EQ(::symlink((m_tmp / "elsewhere").c_str(), (m_tmp / "photo (2).jpg").c_str()), 0);

    EXPECT_EQ(create("photo.jpg"), "photo (3).jpg");
    EXPECT_EQ(create("photo.jpg"), "photo (4).jpg");
    EXPECT_EQ(testing::read_file(m_tmp / "photo.jpg"), testing::bytes_of("keep me"));
    EXPECT_FALSE(testing::exists(m_tmp / "elsewhere"));

    struct stat st;
    ASSERT_EQ(::stat((m_tmp / "photo (3).jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What befalls each entry of a folder, in order: "create", "open", "write" (closed after writing),
// "moved_to".
class EntryEvents {
public:
    explicit EntryEvents(const std::string& folder) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(::inotify_add_watch(m_fd, folder.c_str(), IN_CREATE | IN_OPEN | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
    }
    ~EntryEvents() { ::close(m_fd); }
    EntryEvents(const EntryEvents&) = delete;
    EntryEvents& operator=(const EntryEvents&) = delete;

    std::map<std::string, std::vector<std::string>> take() {
        std::map<std::string, std::vector<std::string>> seen;
        alignas(inotify_event) char buf[16384];
        for (ssize_t n; (n = ::read(m_fd, buf, sizeof buf)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len > 0) {
                    std::vector<std::string>& events = seen[e->name];
                    if (e->mask & IN_CREATE) events.push_back("create");
                    if (e->mask & IN_OPEN) events.push_back("open");
                    if (e->mask & IN_CLOSE_WRITE) events.push_back("write");
                    if (e->mask & IN_MOVED_TO) events.push_back("moved_to");
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return seen;
    }

private:
    int m_fd;
};

// However the file system lets a name be taken without replacing what is there, the finished file
// gets the first free name and its unfinished name goes. Only the last resort ever shows the name
// as a new empty file: a kill at that moment would leave it looking finished.
TEST_F(UniqueOutputPath, EveryWayOfPlacingKeepsNamesAndNumbering) {
    struct Case {
        const char* name;
        PlaceUnderNewName place;
        std::vector<std::string> final_name_events;
    };
    const Case cases[] = {
        {"a rename that never replaces", rename_to_new_name, {"moved_to"}},
        {"renames cannot refuse: a link, then the unfinished name removed", link_to_new_name, {"create"}},
        {"links refused too: an empty claim, then the rename", claim_then_rename, {"create", "open", "write", "moved_to"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : std::filesystem::directory_iterator(m_tmp.path())) std::filesystem::remove_all(e.path());
        m_names = {};
        testing::write_file(m_tmp / "photo.jpg", testing::bytes_of("keep me"));
        ASSERT_EQ(::mkdir((m_tmp / "photo (1).jpg").c_str(), 0700), 0);
        ASSERT_EQ(::symlink((m_tmp / "elsewhere").c_str(), (m_tmp / "photo (2).jpg").c_str()), 0);

        auto unfinished = create_unfinished_output(m_dir, m_tmp.path(), "photo.jpg", m_names);
        ASSERT_TRUE(unfinished.ok());
        ASSERT_EQ(::write(unfinished->fd.get(), "finished", 8), 8);
        unfinished->fd.reset();
        EntryEvents events(m_tmp.path());
        auto made = unique_output_path(m_dir, m_tmp.path(), unfinished->name, "photo.jpg", 5, m_names, c.place);
        ASSERT_TRUE(made.ok()) << core_error_display(made.error());
        EXPECT_EQ(made->name, "photo (3).jpg");
        EXPECT_EQ(events.take()[made->name], c.final_name_events);
        EXPECT_EQ(testing::read_file(made->path), testing::bytes_of("finished"));
        EXPECT_FALSE(testing::exists(unfinished->path));

        EXPECT_EQ(create("photo.jpg", 5, c.place), "photo (4).jpg");
        EXPECT_EQ(create("notes", 5, c.place), "notes");
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(m_tmp.path())) left.push_back(e.path().filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"notes", "photo (1).jpg", "photo (2).jpg", "photo (3).jpg",
                                                  "photo (4).jpg", "photo.jpg"}));
        EXPECT_EQ(testing::read_file(m_tmp / "photo.jpg"), testing::bytes_of("keep me"));
        EXPECT_FALSE(testing::exists(m_tmp / "elsewhere"));
        struct stat st;
        ASSERT_EQ(::stat(made->path.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
    }
}

// ntfs-3g cannot refuse to replace in a rename (renameat2 answers EINVAL) but makes links: the
// file is linked into place, and its name never shows anything else.
TEST_F(UniqueOutputPath, OnAVolumeWhoseRenamesCannotRefuseTheFileIsLinkedIntoPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting through FUSE needs root";
    const std::string image = m_tmp / "ntfs.img";
    const std::string mount = m_tmp / "mnt";
    if (std::system(("truncate -s 8M '" + image + "' && mkntfs -Q -F -q '" + image + "' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "mkntfs is missing";
    ASSERT_EQ(::mkdir(mount.c_str(), 0700), 0);
    if (std::system(("ntfs-3g '" + image + "' '" + mount + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "ntfs-3g cannot mount";
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{mount};
    UniqueFd dir(::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    testing::write_file(mount + "/photo.jpg", testing::bytes_of("keep me"));
    ASSERT_NE(::renameat2(dir.get(), "photo.jpg", dir.get(), "probe", RENAME_NOREPLACE), 0);
    ASSERT_EQ(errno, EINVAL);

    for (const char* expected : {"photo (1).jpg", "photo (2).jpg"}) {
        auto unfinished = create_unfinished_output(dir.get(), mount, "photo.jpg", m_names);
        ASSERT_TRUE(unfinished.ok());
        ASSERT_EQ(::write(unfinished->fd.get(), expected, 13), 13);
        unfinished->fd.reset();
        EntryEvents events(mount);
        auto made = unique_output_path(dir.get(), mount, unfinished->name, "photo.jpg", 5, m_names);
        ASSERT_TRUE(made.ok()) << core_error_display(made.error());
        EXPECT_EQ(made->name, expected);
        EXPECT_EQ(events.take()[made->name], std::vector<std::string>{"create"});
        EXPECT_EQ(testing::read_file(made->path), testing::bytes_of(expected));
        EXPECT_FALSE(testing::exists(unfinished->path));
    }
    EXPECT_EQ(testing::read_file(mount + "/photo.jpg"), testing::bytes_of("keep me"));
    dir.reset();
}

// A file that vanished before it was named is an error however it would have been placed, and no
// name is left taken.
TEST_F(UniqueOutputPath, AVanishedFileTakesNoName) {
    for (PlaceUnderNewName place : {rename_to_new_name, link_to_new_name, claim_then_rename}) {
        auto made = unique_output_path(m_dir, m_tmp.path(), ".gone.1-0.partial", "gone.txt", 0, m_names, place);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(core_error_display(made.error()), "I/O error: No such file or directory (os error 2)");
        EXPECT_FALSE(testing::exists(m_tmp / "gone.txt"));
    }
}

TEST_F(UniqueOutputPath, AfterAllNumbersTimestampedNamesNeverCollide) {
    testing::write_file(m_tmp / "a.txt", {});
    for (uint32_t n = 1; n <= kMaxNumberedName; ++n) testing::write_file(m_tmp / numbered_output_name("a.txt", n), {});
    testing::write_file(m_tmp / "a_77", testing::bytes_of("older"));

    // Two outputs within the same millisecond get two files; the older one stays.
    EXPECT_EQ(create("a.txt", 77), "a_77_1");
    EXPECT_EQ(create("a.txt", 77), "a_77_2");
    EXPECT_EQ(testing::read_file(m_tmp / "a_77"), testing::bytes_of("older"));
    // A later time starts again at its plain stamp, so these never run out.
    EXPECT_EQ(create("a.txt", 78), "a_78");
    EXPECT_EQ(create("a.txt", 78), "a_78_1");
}

TEST_F(UniqueOutputPath, OtherFailuresAreIoErrors) {
    auto made = unique_output_path(-1, "/nowhere", ".x.1-0.partial", "x", 0, m_names);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(core_error_display(made.error()), "I/O error: Bad file descriptor (os error 9)");
    auto unfinished = create_unfinished_output(-1, "/nowhere", "x", m_names);
    ASSERT_FALSE(unfinished.ok());
    EXPECT_EQ(core_error_display(unfinished.error()), "I/O error: Bad file descriptor (os error 9)");

    // A file that vanished before it was named is an error, not a name taken.
    made = unique_output_path(m_dir, m_tmp.path(), ".gone.1-0.partial", "gone.txt", 0, m_names);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(core_error_display(made.error()), "I/O error: No such file or directory (os error 2)");
    EXPECT_FALSE(testing::exists(m_tmp / "gone.txt"));
}

// Counts the names it is asked to place, then places them as the batch does.
struct CountedPlacing {
    static inline unsigned tries = 0;
    static int place(int dir_fd, const char* from, const char* to) {
        ++tries;
        return rename_to_new_name(dir_fd, from, to);
    }
};

// Each name already taken costs one try in a batch, not one try per file of that name: 300 files of
// one name beside 5 older ones are named in 305 tries, not the 46,000 of counting up each time.
TEST_F(UniqueOutputPath, ManyFilesOfOneNameCostOneTryEach) {
    testing::write_file(m_tmp / "photo.jpg", {});
    for (uint32_t n = 1; n <= 4; ++n) testing::write_file(m_tmp / numbered_output_name("photo.jpg", n), {});
    CountedPlacing::tries = 0;
    for (uint32_t i = 0; i < 300; ++i)
        ASSERT_EQ(create("photo.jpg", 5, CountedPlacing::place), numbered_output_name("photo.jpg", 5 + i));
    EXPECT_EQ(CountedPlacing::tries, 305u);
    // Another name starts at its own first alternative.
    EXPECT_EQ(create("notes.txt", 5, CountedPlacing::place), "notes.txt");
    EXPECT_EQ(CountedPlacing::tries, 306u);
}

// The unfinished names of one batch are numbered across the batch, so files of one name waiting for
// their group's sync never run out of them; a run of numbers an earlier process of the same pid
// left taken is passed in a few tries (steps that double), and the files after it start beyond it.
// What was there is never opened.
TEST_F(UniqueOutputPath, UnfinishedNamesPassARunOfTakenOnesInAFewTries) {
    for (uint64_t n = 0; n < 1000; ++n)
        testing::write_file(m_tmp / unfinished_output_name("photo.jpg", ::getpid(), n), testing::bytes_of("older"));
    std::vector<OutputFile> made;
    for (const char* name : {"photo.jpg", "photo.jpg", "notes.txt", "photo.jpg"}) {
        auto file = create_unfinished_output(m_dir, m_tmp.path(), name, m_names);
        ASSERT_TRUE(file.ok()) << core_error_display(file.error());
        made.push_back(std::move(file).value());
    }
    // Tried 0, 1, 3, 7, ..., 1023: eleven tries for a run of 1,000.
    EXPECT_EQ(made[0].name, unfinished_output_name("photo.jpg", ::getpid(), 1023));
    EXPECT_EQ(made[1].name, unfinished_output_name("photo.jpg", ::getpid(), 1024));
    EXPECT_EQ(made[2].name, unfinished_output_name("notes.txt", ::getpid(), 1025));
    EXPECT_EQ(made[3].name, unfinished_output_name("photo.jpg", ::getpid(), 1026));
    for (uint64_t n : {0u, 511u, 999u}) {
        const std::string older = m_tmp / unfinished_output_name("photo.jpg", ::getpid(), n);
        EXPECT_EQ(testing::read_file(older), testing::bytes_of("older"));
    }
}

TEST(UnfinishedOutputName, HiddenMarkedAndShort) {
    const std::string two_byte_chars = std::string(150, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(100, 'y');
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "photo.jpg", ".photo.jpg.4242-0.partial"},
        {"made safe first", "a/b:c.txt", ".a_b_c.txt.4242-0.partial"},
        {"nothing left", " .. ", ".recovered.bin.4242-0.partial"},
        {"cut on a character boundary", std::string(199, 'x') + "\xC3\xA9.jpg",
         "." + std::string(199, 'x') + ".4242-0.partial"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unfinished_output_name(c.input, 4242, 0), c.expected);
    }
    const std::string longest = unfinished_output_name(two_byte_chars, 4194304, 99);
    EXPECT_LE(longest.size(), kMaxNameBytes);
    EXPECT_EQ(sanitize_file_name(longest), longest);
    EXPECT_TRUE(longest.starts_with("."));
    EXPECT_TRUE(longest.ends_with(".4194304-99.partial"));
}

TEST_F(UniqueOutputPath, UnfinishedFilesNeverOpenWhatIsAlreadyThere) {
    // A link where the first unfinished name would be: following it would write wherever it points.
    ASSERT_EQ(::symlink((m_tmp / "elsewhere").c_str(), (m_tmp / unfinished_output_name("a.txt", ::getpid(), 0)).c_str()),
              0);
    auto made = create_unfinished_output(m_dir, m_tmp.path(), "a.txt", m_names);
    ASSERT_TRUE(made.ok()) << core_error_display(made.error());
    EXPECT_EQ(made->name, unfinished_output_name("a.txt", ::getpid(), 1));
    EXPECT_EQ(made->path, m_tmp / made->name);
    EXPECT_FALSE(testing::exists(m_tmp / "elsewhere"));
}

}  // namespace
}  // namespace bcx
