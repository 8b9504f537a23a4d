/*
 * Tests for the output guard and the path and device helpers it relies on. PathTree builds a
 * temporary tree of folders and links to check resolve_path, nearest_existing_ancestor,
 * path_within and check_output_folder's mount-point rule by text. FakeSysfs lays out a
 * sysfs-shaped tree in a temporary folder, so devices_overlap, device_backed_by_file and
 * files_backing_device can be checked without real devices. The loop-device and ntfs-3g tests use
 * the real kernel and skip unless run as root with the needed tools, while the FUSE case is given
 * a mount table through FakeSystemTree. Table-driven tests trace each case's name, so a failure
 * names its row.
 */
#include "recover/output_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/device_overlap.h"
#include "platform/fake_system_tree.h"
#include "recover/path_resolution.h"
#include "recover/test_support.h"
#include "tests/support/loop_devices.h"
#include "tests/support/shell_run.h"

namespace bcx {
namespace {

using testing::TempDir;

// std::filesystem::canonical throws when the path does not exist, so this is used only on paths
// that already exist.
std::string real(const std::string& p) { return std::filesystem::canonical(p).string(); }

class PathTree : public ::testing::Test {
protected:
    void SetUp() override {
        // m_root is canonical so that expected strings compare equal to resolve_path's results
        // even when the temporary folder is reached through a link.
        m_root = real(m_tmp.path());
        // "mnt2" shares the text "mnt" as a prefix for the sibling case, and "other" is a folder
        // on no mount point; an ASSERT failing in SetUp stops the test before its body runs.
        for (const char* d : {"mnt", "mnt/sub", "mnt2", "other"}) ASSERT_EQ(::mkdir((m_root + "/" + d).c_str(), 0700), 0);
        ASSERT_EQ(::symlink((m_root + "/mnt").c_str(), (m_root + "/to-mnt").c_str()), 0);
        // A relative link is read from the folder that holds it, so to-sub leads to
        // m_root/mnt/sub.
        ASSERT_EQ(::symlink("mnt/sub", (m_root + "/to-sub").c_str()), 0);
    }
    TempDir m_tmp;
    std::string m_root;
};

// "missing tail kept": new/deeper do not exist and are appended as text. "dot dot after a missing
// folder": missing does not exist, so its ".." cancels it by text, and the next ".." leaves other.
// ".." above "/" stays at "/".
TEST_F(PathTree, ResolvesAsTheKernelWillOnceFoldersExist) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"existing", m_root + "/mnt", m_root + "/mnt"},
        {"dots and doubled slashes", m_root + "//mnt/./sub/", m_root + "/mnt/sub"},
        {"missing tail kept", m_root + "/mnt/new/deeper", m_root + "/mnt/new/deeper"},
        {"link followed", m_root + "/to-mnt/new", m_root + "/mnt/new"},
        {"relative link followed", m_root + "/to-sub/x", m_root + "/mnt/sub/x"},
        // ".." after a link steps back from where the link leads, not from the link's name.
        {"dot dot after a link", m_root + "/to-sub/../x", m_root + "/mnt/x"},
        {"dot dot after a missing folder", m_root + "/other/missing/../../mnt/x", m_root + "/mnt/x"},
        {"dot dot above the root", "/../../tmp/..", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_path(c.input), c.expected);
    }
    // getcwd with a null buffer allocates the string, hence the free below; a relative input is
    // resolved against the canonical current folder.
    char* cwd = ::getcwd(nullptr, 0);
    EXPECT_EQ(resolve_path("some/new/folder"), real(cwd) + "/some/new/folder");
    std::free(cwd);
    // mnt is the deepest folder that exists, because new does not.
    EXPECT_EQ(nearest_existing_ancestor(m_root + "/mnt/new/deeper"), m_root + "/mnt");
}

// "/media/usb2" shares the text but not the component; the comparison is case-sensitive, and an
// empty mount point holds nothing.
TEST(PathWithin, ComparesWholeComponents) {
    EXPECT_TRUE(path_within("/media/usb", "/media/usb"));
    EXPECT_TRUE(path_within("/media/usb/x", "/media/usb"));
    EXPECT_TRUE(path_within("/media/usb/x", "/media/usb/"));
    EXPECT_TRUE(path_within("/anything", "/"));
    EXPECT_FALSE(path_within("/media/usb2", "/media/usb"));
    EXPECT_FALSE(path_within("/media", "/media/usb"));
    EXPECT_FALSE(path_within("/media/USB/x", "/media/usb"));
    EXPECT_FALSE(path_within("/x", ""));
}

// Each row builds a VolumeInfo with only a mount point that matters, so a refusal here comes from
// the text rule or is absent.
TEST_F(PathTree, OutputInsideTheMountPointIsRefused) {
    constexpr std::string_view kRefused = "Recovery output cannot be written to the source volume being scanned";
    struct Case {
        const char* name;
        std::string mount_point;
        std::string folder;
        bool refused;
    };
    const std::string mnt = m_root + "/mnt";
    // "mount point that no longer exists": the ancestor m_root opens, but stat of ghost fails, so
    // other_fs is false and the text alone refuses. "not a path" lacks a leading '/', so the text
    // rule is skipped.
    const Case cases[] = {
        {"the mount point itself", mnt, mnt, true},
        {"below it", mnt, mnt + "/out", true},
        {"mount point with a trailing slash", mnt + "/", mnt + "/out", true},
        {"through a link", mnt, m_root + "/to-mnt/out", true},
        {"through dot dot", mnt, m_root + "/other/../mnt/out", true},
        {"through a missing folder and dot dot", mnt, m_root + "/other/new/../../mnt/out", true},
        {"mount point given through a link", m_root + "/to-mnt", mnt + "/sub/out", true},
        {"mount point that no longer exists", m_root + "/ghost", m_root + "/ghost/out", true},
        {"sibling sharing the prefix", mnt, m_root + "/mnt2/out", false},
        {"elsewhere", mnt, m_root + "/other/out", false},
        {"no mount point", "", mnt + "/out", false},
        {"mount point that is not a path", "sda @ 0x100000", mnt + "/out", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeInfo v;
        v.id = m_root + "/image.img";  // an image file: the device test does not apply
        v.mount_point = c.mount_point;
        auto checked = check_output_folder(c.folder, v);
        ASSERT_EQ(!checked.ok(), c.refused);
        if (c.refused) {
            EXPECT_EQ(core_error_display(checked.error()), kRefused);
        } else {
            // On acceptance the value is the resolved folder, the same string resolve_path gives.
            EXPECT_EQ(*checked, resolve_path(c.folder));
        }
    }
    // Checking never creates the folder it judges.
    EXPECT_FALSE(testing::exists(mnt + "/out"));

    // An empty folder is refused before any path is resolved or opened.
    auto empty = check_output_folder("", VolumeInfo{});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(core_error_display(empty.error()), "I/O error: no output folder given");
}

// With "/" as the mount point every path lies within it by text, so the outcome turns only on
// st_dev: m_root/out is accepted exactly when the temporary folder's file system differs from that
// of "/".
TEST_F(PathTree, AnotherFileSystemMountedBelowTheMountPointIsNotTheVolume) {
    struct stat root_st, tmp_st, shm_st;
    ASSERT_EQ(::stat("/", &root_st), 0);
    ASSERT_EQ(::stat(m_root.c_str(), &tmp_st), 0);
    VolumeInfo v;
    v.mount_point = "/";
    EXPECT_EQ(check_output_folder(m_root + "/out", v).ok(), root_st.st_dev != tmp_st.st_dev);
    // The second case needs /dev/shm on a file system separate from "/"; otherwise it would be
    // refused like any path below "/".
    if (::stat("/dev/shm", &shm_st) != 0 || shm_st.st_dev == root_st.st_dev)
        GTEST_SKIP() << "no separate file system at /dev/shm";
    // bcx-never-created is absent, so /dev/shm is the nearest existing ancestor whose device is
    // compared.
    EXPECT_TRUE(check_output_folder("/dev/shm/bcx-never-created/out", v).ok());
}

// A sysfs tree as the kernel lays it out: /sys/dev/block/M:m links into /sys/devices, partitions
// inside their disk's folder, device-mapper devices listing what they are built on in "slaves".
class FakeSysfs : public ::testing::Test {
protected:
    // dm-1 and dm-2 list each other in slaves, a cycle that any walk over them has to end. sda1
    // and sda2 are partitions inside sda's folder, and dm-0 is built on sda2.
    void SetUp() override {
        disk("devices/pci/block/sda", "8:0");
        disk("devices/pci/block/sda/sda1", "8:1", true);
        disk("devices/pci/block/sda/sda2", "8:2", true);
        disk("devices/pci/block/sdb", "8:16");
        disk("devices/virtual/block/dm-0", "253:0");
        slave("devices/virtual/block/dm-0", "sda2", "../../../../pci/block/sda/sda2");
        disk("devices/virtual/block/dm-1", "253:1");
        disk("devices/virtual/block/dm-2", "253:2");
        slave("devices/virtual/block/dm-1", "dm-2", "../../dm-2");
        slave("devices/virtual/block/dm-2", "dm-1", "../../dm-1");
        // A loop device whose backing file lies on the file system of this test's folder.
        disk("devices/virtual/block/loop5", "7:5");
        std::filesystem::create_directories(m_sys / "devices/virtual/block/loop5/loop");
        testing::write_file(m_sys / "backing.img", {});
        // backing_file names the image with a " (deleted)" ending, and the loop5 cases below still
        // expect it to count as backed by backing.img.
        testing::write_file(m_sys / "devices/virtual/block/loop5/loop/backing_file",
                            testing::bytes_of(m_sys / "backing.img (deleted)\n"));
    }
    // Writes "M:m" into dev, marks partitions, and links dev/block/M:m to the folder;
    // create_directory_symlink throws if the link exists, so each device number may be used once.
    void disk(const std::string& rel, const std::string& dev, bool partition = false) {
        std::filesystem::create_directories(m_sys / rel);
        testing::write_file(m_sys / (rel + "/dev"), testing::bytes_of(dev + "\n"));
        if (partition) testing::write_file(m_sys / (rel + "/partition"), testing::bytes_of("1\n"));
        std::filesystem::create_directories(m_sys / "dev/block");
        std::filesystem::create_directory_symlink("../../" + rel, m_sys / ("dev/block/" + dev));
    }
    // target is relative to the slaves folder: from devices/virtual/block/dm-0/slaves, four ".."
    // reach devices, so "../../../../pci/block/sda/sda2" ends at sda2.
    void slave(const std::string& rel, const std::string& name, const std::string& target) {
        std::filesystem::create_directories(m_sys / (rel + "/slaves"));
        std::filesystem::create_directory_symlink(target, m_sys / (rel + "/slaves/" + name));
    }
    TempDir m_sys;
};

// Overlap goes both ways between a disk and its partitions, but not between sibling partitions.
// Two equal numbers overlap even when sysfs does not know them.
TEST_F(FakeSysfs, DevicesOverlapThroughPartitionsAndStacking) {
    const dev_t sda = makedev(8, 0), sda1 = makedev(8, 1), sda2 = makedev(8, 2), sdb = makedev(8, 16);
    const dev_t dm0 = makedev(253, 0), dm1 = makedev(253, 1), unknown = makedev(9, 9);
    struct stat backing;
    ASSERT_EQ(::stat((m_sys / "backing.img").c_str(), &backing), 0);
    const dev_t backing_dev = backing.st_dev;
    struct Case {
        const char* name;
        dev_t output;
        dev_t scanned;
        bool overlap;
    };
    const Case cases[] = {
        {"same partition", sda1, sda1, true},
        {"output on a partition of the scanned disk", sda1, sda, true},
        {"output on the disk holding the scanned partition", sda, sda1, true},
        {"sibling partitions", sda2, sda1, false},
        {"other disk", sdb, sda, false},
        {"mapped device over a partition of the scanned disk", dm0, sda, true},
        {"mapped device over the scanned partition", dm0, sda2, true},
        {"mapped device over a sibling partition", dm0, sda1, false},
        {"device unknown to sysfs", unknown, sda, false},
        {"device unknown to sysfs, same number", unknown, unknown, true},
        {"slaves in a loop", dm1, sda, false},
        {"loop device backed by a file on the scanned device", makedev(7, 5), backing_dev, true},
        {"loop device backed elsewhere", makedev(7, 5), sda, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(devices_overlap(c.output, c.scanned, m_sys.path()), c.overlap);
    }
}

TEST_F(FakeSysfs, DevicesBackedByAnImageFile) {
    // loop5 is backed by backing.img; a partition of it and a mapped device over that partition
    // store their bytes in the same file.
    disk("devices/virtual/block/loop5/loop5p1", "259:0", true);
    // dm-3's only slave is loop5p1, so its bytes end in backing.img through two steps.
    disk("devices/virtual/block/dm-3", "253:3");
    slave("devices/virtual/block/dm-3", "loop5p1", "../../loop5/loop5p1");
    testing::write_file(m_sys / "other.img", testing::bytes_of("x"));
    struct stat image, other;
    ASSERT_EQ(::stat((m_sys / "backing.img").c_str(), &image), 0);
    ASSERT_EQ(::stat((m_sys / "other.img").c_str(), &other), 0);
    struct Case {
        const char* name;
        dev_t output;
        // A reference member: the rows refer to image and other, which live until the test ends.
        const struct stat& file;
        bool backed;
    };
    const Case cases[] = {
        {"the loop device itself", makedev(7, 5), image, true},
        {"a partition of the loop device", makedev(259, 0), image, true},
        {"a mapped device over that partition", makedev(253, 3), image, true},
        {"a disk with no backing file", makedev(8, 0), image, false},
        {"the loop device, another image", makedev(7, 5), other, false},
        {"slaves in a loop", makedev(253, 1), image, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device_backed_by_file(c.output, c.file.st_dev, c.file.st_ino, m_sys.path()), c.backed);
        // The same walk from the device names the file it reads, for writers that must not replace it.
        const auto files = files_backing_device(c.output, m_sys.path());
        // A file is the same one when both st_dev and st_ino match; the path is not compared.
        const bool named = std::any_of(files.begin(), files.end(), [&](const struct stat& f) {
            return f.st_dev == c.file.st_dev && f.st_ino == c.file.st_ino;
        });
        EXPECT_EQ(named, c.backed);
    }
}

using testing::run_shell;

// The real kernel: an image attached to a loop device and mounted. Writing below the mount point
// would change the image's bytes while it is being scanned.
TEST(LoopMountedImage, OutputIntoItsMountIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach and mount a loop device";
    TempDir tmp;
    const std::string image = real(tmp.path()) + "/scanned.img";
    const std::string mount = real(tmp.path()) + "/mnt";
    ASSERT_EQ(::mkdir(mount.c_str(), 0700), 0);
    if (!run_shell("truncate -s 8M '" + image + "' && mke2fs -q -F -t ext4 '" + image + "' >/dev/null 2>&1"))
        GTEST_SKIP() << "mke2fs is not available";
    const auto loop = run_shell("losetup -f --show '" + image + "' 2>/dev/null");
    if (!loop || loop->empty()) GTEST_SKIP() << "no loop device could be attached";
    // The mounted flag is set only once mount succeeds, so the destructor unmounts only then, and
    // always detaches the loop device afterward; later skips or failed assertions still clean up.
    struct Detach {
        std::string device, mount;
        bool mounted = false;
        ~Detach() {
            if (mounted) (void)run_shell("umount '" + mount + "'");
            (void)run_shell("losetup -d '" + device + "'");
        }
    } detach{*loop, mount};
    if (!run_shell("mount '" + *loop + "' '" + mount + "' 2>/dev/null")) GTEST_SKIP() << "the loop device cannot be mounted";
    detach.mounted = true;

    VolumeInfo scanned;
    scanned.id = image;
    // No mount point is given, so the text rule is skipped and the refusal has to come from the
    // device test on the folder's file system.
    const auto refused = check_output_folder(mount + "/out", scanned);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, CoreErrorKind::OutputOnSourceVolume);
    // The same folder is fine for any other image, and the image's own folder is not on the mount.
    VolumeInfo other;
    other.id = real(tmp.path()) + "/unrelated.img";
    testing::write_file(other.id, testing::bytes_of("x"));
    EXPECT_TRUE(check_output_folder(mount + "/out", other).ok());
    // The folder holding the image is not under the mount, so scanning that image still allows
    // output there.
    EXPECT_TRUE(check_output_folder(real(tmp.path()) + "/out", scanned).ok());
}

// The folder's own file system is, by the mount table handed in, a FUSE mount of the scanned image
// file (no mount needed): every writer's check refuses it, and accepts it for any other image.
TEST(FuseMountedImage, AFolderOnAMountWhoseSourceIsTheImageIsRefused) {
    testing::FakeSystemTree system;
    TempDir out;
    struct stat folder;
    ASSERT_EQ(::stat(out.path().c_str(), &folder), 0);
    system.write("/images/scanned.img", "image bytes");
    system.write("/images/other.img", "other bytes");
    // The device is the temporary folder's own, written as major:minor, so that folder's file
    // system reads as a fuse mount whose source is /images/scanned.img.
    system.add_mount(50, std::to_string(major(folder.st_dev)) + ":" + std::to_string(minor(folder.st_dev)), "/",
                     "/mnt/image", "fuse", "/images/scanned.img");
    VolumeInfo scanned;
    scanned.id = system.host("/images/scanned.img").string();
    // "scanned.img" has no leading '/', so only the mount table can cause a refusal.
    scanned.mount_point = "scanned.img";

    const auto refused = check_output_folder(out.path() + "/recovered", scanned, system.root());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(core_error_display(refused.error()), "Recovery output cannot be written to the source volume being scanned");
    // The same refusal has to hold for the folder once it is open, by way of
    // check_open_output_folder.
    const int fd = ::open(out.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(check_open_output_folder(fd, scanned, system.root()).ok());
    ::close(fd);

    VolumeInfo other = scanned;
    other.id = system.host("/images/other.img").string();
    EXPECT_TRUE(check_output_folder(out.path() + "/recovered", other, system.root()).ok());
}

// The real thing where ntfs-3g is present: the image file mounted directly, without a loop device.
TEST(FuseMountedImage, OutputIntoAnNtfs3gMountOfTheImageFileIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount with ntfs-3g";
    if (!run_shell("command -v ntfs-3g >/dev/null && command -v mkntfs >/dev/null"))
        GTEST_SKIP() << "ntfs-3g or mkntfs is not installed";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    TempDir tmp;
    const std::string image = real(tmp.path()) + "/scanned.img";
    const std::string mount = real(tmp.path()) + "/mnt";
    ASSERT_EQ(::mkdir(mount.c_str(), 0700), 0);
    ASSERT_TRUE(run_shell("truncate -s 8M '" + image + "' && mkntfs -q -F -f '" + image + "' >/dev/null 2>&1"));
    if (!run_shell("ntfs-3g '" + image + "' '" + mount + "' 2>/dev/null")) GTEST_SKIP() << "ntfs-3g cannot mount here";
    // Unmounts on every path out of the test once the mount has succeeded.
    struct Unmount {
        std::string at;
        ~Unmount() { (void)run_shell("umount '" + at + "'"); }
    } unmount{mount};

    VolumeInfo scanned;
    scanned.id = image;
    // Not an absolute path, so the refusal below rests on the mount of the image file alone.
    scanned.mount_point = "scanned.img";
    const auto refused = check_output_folder(mount + "/out", scanned);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, CoreErrorKind::OutputOnSourceVolume);
    VolumeInfo other;
    other.id = real(tmp.path()) + "/unrelated.img";
    testing::write_file(other.id, testing::bytes_of("x"));
    EXPECT_TRUE(check_output_folder(mount + "/out", other).ok());
}

// One image reached by two roads is one medium: a read-only loop over image X beside a read-write
// loop over X mounted at N (a desktop's automount of an image attached read-only), and a loop B over
// a loop A over image Y, B mounted at M. Writing below N or M changes X or Y, whichever road a scan
// took to it.
TEST(LoopMountedImage, EveryRoadToTheImageIsTheScannedVolume) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach and mount loop devices";
    TempDir tmp;
    const std::string x = real(tmp.path()) + "/x.img";
    const std::string y = real(tmp.path()) + "/y.img";
    const std::string n = real(tmp.path()) + "/n";
    const std::string m = real(tmp.path()) + "/m";
    if (!testing::make_ext4_image(x, "8M") || !testing::make_ext4_image(y, "8M")) GTEST_SKIP() << "mke2fs is not available";
    testing::LoopDevices stack;
    const auto r = stack.attach(x, true);
    const auto w = stack.attach(x);
    const auto a = stack.attach(y);
    // b is attached over a's device path, so its bytes reach y through a; it is attempted only
    // when a exists.
    const auto b = a ? stack.attach(*a) : std::nullopt;
    if (!r || !w || !a || !b) GTEST_SKIP() << "loop devices could not be attached";
    // n is the mount of the loop w over x; m is the mount of b, whose chain ends at y.
    if (!stack.mount(*w, n) || !stack.mount(*b, m)) GTEST_SKIP() << "the loop devices cannot be mounted";

    struct Case {
        const char* name;
        std::string scanned;
        std::string folder;
        bool refused;
    };
    // Whether the scanned volume is the image file, a loop over it or a loop in the chain, a mount
    // of any road to the same image is refused; roads to the other image are not.
    const Case cases[] = {
        {"a read-only loop over the image; its read-write twin's mount", *r, n + "/out", true},
        {"the image; the mount of a second loop over it", x, n + "/out", true},
        {"the image; the mount of a loop over a loop over it", y, m + "/out", true},
        {"the lower loop; the mount of the loop over it", *a, m + "/out", true},
        {"the upper loop; its own mount", *b, m + "/out", true},
        {"a loop over one image; the mount of another image", *r, m + "/out", false},
        {"the lower loop of one image; the mount of another", *a, n + "/out", false},
        {"the image; a folder beside it", y, real(tmp.path()) + "/out", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeInfo scanned;
        scanned.id = c.scanned;
        const auto checked = check_output_folder(c.folder, scanned);
        EXPECT_EQ(!checked.ok(), c.refused);
        if (!checked.ok()) {
            EXPECT_EQ(checked.error().kind, CoreErrorKind::OutputOnSourceVolume);
        }
    }
    // An export keeps off the file at the bottom of every road: the walk from the upper loop names Y.
    struct stat y_st, b_st;
    ASSERT_EQ(::stat(y.c_str(), &y_st), 0);
    ASSERT_EQ(::stat(b->c_str(), &b_st), 0);
    // st_rdev of the device node is b's device number, and the walk runs from b through a to y's
    // file.
    const auto files = files_backing_device(b_st.st_rdev, "/sys");
    EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                            [&](const struct stat& f) { return f.st_dev == y_st.st_dev && f.st_ino == y_st.st_ino; }));
}

}  // namespace
}  // namespace bcx
