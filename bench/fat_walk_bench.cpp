// The FAT deleted-entry walk on a FAT32 image of 20,000 folders and about 200,000 entries, and the
// same image listed by sleuthkit's `fls -r -d` in the same run for comparison.
//
// The image is generated at start-up in a private temporary folder: a sparse 40 MiB file whose
// directory clusters are written directly (512-byte clusters, so the volume counts as FAT32).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fat/fat_walk.h"

namespace {

constexpr uint32_t kBytesPerSector = 512;
constexpr uint32_t kReservedSectors = 32;
// 40 MiB of 512-byte sectors is 81,920 sectors.
constexpr uint32_t kTotalSectors = 40 * 1024 * 1024 / kBytesPerSector;
constexpr uint32_t kTopFolders = 100;
constexpr uint32_t kSubfoldersPerTop = 199;  // 100 + 100 x 199 = 20,000 folders
constexpr uint32_t kFilesPerLeaf = 8;        // plus one deleted file with a long name

// short_entries counts every 32-byte short entry written and feeds the items-per-second figure.
// deleted_files is the row count the walk must return.
struct Generated {
    std::string dir;
    std::string image;
    uint64_t short_entries = 0;
    uint64_t deleted_files = 0;
};

void put16(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Builds a 32-byte short entry: an 11-byte name, the attribute at offset 11, the cluster split
// into its high half at 20 and its low half at 26, and the size at 28, all little-endian. name11
// must hold at least 11 bytes.
std::vector<uint8_t> entry(const char* name11, uint8_t attr, uint32_t cluster, uint32_t size) {
    std::vector<uint8_t> e(32, 0);
    std::memcpy(e.data(), name11, 11);
    e[11] = attr;
    put16(e, 20, cluster >> 16);
    put16(e, 26, cluster & 0xFFFF);
    put32(e, 28, size);
    return e;
}

// Two deleted long-name fragments ("deleted document 00000.txt") in front of a deleted short entry.
std::vector<uint8_t> deleted_long_file(uint32_t n, uint32_t cluster) {
    char name[32];
    // "deleted document " (17) plus five digits plus ".txt" makes 26 characters, exactly two
    // fragments of 13.
    std::snprintf(name, sizeof name, "deleted document %05u.txt", n % 100000);
    char short_name[12];
    // "DELETE~", one digit and "TXT" make 11 characters, which with the terminator fill the
    // 12-byte buffer.
    std::snprintf(short_name, sizeof short_name, "DELETE~%01uTXT", n % 10);
    static constexpr size_t kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    const size_t len = std::strlen(name);
    std::vector<uint8_t> out;
    // k = 1 carries characters 13 to 25 and is written first, so the fragment holding the start of
    // the name sits right before the short entry.
    for (int k = 1; k >= 0; --k) {
        std::vector<uint8_t> e(32, 0);
        // 0xE5 in the first byte marks the entry deleted, and attribute 0x0F marks it as a
        // long-name fragment.
        e[0] = 0xE5;
        e[11] = 0x0F;
        for (size_t i = 0; i < 13; ++i) {
            const size_t at = k * 13 + i;
            // Character i of a fragment goes at offset kUnits[i] as one 16-bit unit. Past the name
            // comes a 0 and then 0xFFFF, but with 26 characters at most 25 (k = 1, i = 12), so
            // every unit is a character.
            put16(e, kUnits[i], at < len ? static_cast<uint8_t>(name[at]) : (at == len ? 0 : 0xFFFF));
        }
        out.insert(out.end(), e.begin(), e.end());
    }
    auto s = entry(short_name, 0x20, cluster, 4000);
    s[0] = 0xE5;
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

class ImageWriter {
public:
    explicit ImageWriter(int fd) : m_fd(fd) {
        // One sector per cluster: at most one FAT entry per sector of the volume.
        m_sectors_per_fat = ((kTotalSectors - kReservedSectors) + 2) * 4 / kBytesPerSector + 1;
        m_first_data = kReservedSectors + m_sectors_per_fat;
        m_fat.assign(static_cast<size_t>(m_sectors_per_fat) * kBytesPerSector, 0);
        // Fills the two reserved FAT entries; allocation starts at cluster 2 (m_next).
        put32(m_fat, 0, 0x0FFFFFF8);
        put32(m_fat, 4, 0x0FFFFFFF);
    }

    // Chains count consecutive clusters in the FAT, each pointing to the next and the last to the
    // end-of-chain value. Example: allocate(2) at m_next 2 sets entry 2 to 3, marks entry 3 as the
    // end, returns 2 and leaves m_next at 4.
    uint32_t allocate(uint32_t count) {
        const uint32_t first = m_next;
        for (uint32_t i = 0; i < count; ++i) put32(m_fat, 4 * (first + i), i + 1 < count ? first + i + 1 : 0x0FFFFFFF);
        m_next += count;
        return first;
    }
    // Writes a directory into freshly allocated clusters; returns its first cluster.
    uint32_t write_directory(std::vector<uint8_t> bytes, uint32_t first) {
        // Rounds up to whole clusters and zero-pads, so the unused slots read as the end of the
        // directory. Example: a top folder has 201 entries (6,432 bytes), which needs 13 clusters.
        // The write is contiguous and relies on allocate having handed out consecutive clusters.
        const uint32_t clusters = static_cast<uint32_t>((bytes.size() + kBytesPerSector - 1) / kBytesPerSector);
        bytes.resize(static_cast<size_t>(clusters) * kBytesPerSector, 0);
        write_at(offset_of(first), bytes);
        return first;
    }
    // Cluster 2 is the first data cluster, so its offset is 672 x 512 = 344,064.
    uint64_t offset_of(uint32_t cluster) const { return (uint64_t{m_first_data} + cluster - 2) * kBytesPerSector; }

    // Must run after the last allocate, because it writes the FAT from m_fat as it stands. The
    // boot sector is written at sector 0 with a copy at sector 6, and the info sector at sector 1.
    void finish() {
        std::vector<uint8_t> boot(kBytesPerSector, 0);
        const uint8_t jump[3] = {0xEB, 0x58, 0x90};
        std::memcpy(boot.data(), jump, 3);
        std::memcpy(boot.data() + 3, "MSWIN4.1", 8);
        put16(boot, 11, kBytesPerSector);
        boot[13] = 1;
        put16(boot, 14, kReservedSectors);
        boot[16] = 1;
        boot[21] = 0xF8;
        put16(boot, 24, 32);
        put16(boot, 26, 64);
        put32(boot, 32, kTotalSectors);
        put32(boot, 36, m_sectors_per_fat);
        put32(boot, 44, 2);
        put16(boot, 48, 1);
        put16(boot, 50, 6);
        boot[64] = 0x80;
        boot[66] = 0x29;
        put32(boot, 67, 0x12345678);
        std::memcpy(boot.data() + 71, "BENCH      ", 11);
        std::memcpy(boot.data() + 82, "FAT32   ", 8);
        boot[510] = 0x55;
        boot[511] = 0xAA;
        write_at(0, boot);
        write_at(6 * kBytesPerSector, boot);
        std::vector<uint8_t> info(kBytesPerSector, 0);
        put32(info, 0, 0x41615252);
        put32(info, 484, 0x61417272);
        put32(info, 488, 0xFFFFFFFF);
        put32(info, 492, 0xFFFFFFFF);
        put32(info, 508, 0xAA550000);
        write_at(kBytesPerSector, info);
        write_at(uint64_t{kReservedSectors} * kBytesPerSector, m_fat);
        // The last byte makes the sparse file its full size.
        write_at(uint64_t{kTotalSectors} * kBytesPerSector - 1, std::vector<uint8_t>(1, 0));
    }

private:
    void write_at(uint64_t offset, const std::vector<uint8_t>& bytes) {
        if (::pwrite(m_fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
            std::abort();
    }

    int m_fd;
    uint32_t m_sectors_per_fat = 0;
    uint32_t m_first_data = 0;
    uint32_t m_next = 2;
    std::vector<uint8_t> m_fat;
};

Generated generate() {
    Generated g;
    char tmpl[] = "/tmp/bcx-fat-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    g.dir = tmpl;
    g.image = g.dir + "/walk.img";
    const int fd = ::open(g.image.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    ImageWriter w(fd);
    // 100 entries x 32 bytes = 3,200 bytes, which needs 7 clusters. Being allocated first puts the
    // root at cluster 2.
    const uint32_t root_clusters = (kTopFolders * 32 + kBytesPerSector - 1) / kBytesPerSector;
    const uint32_t root_first = w.allocate(root_clusters);  // cluster 2, as the boot sector says
    const uint32_t data_cluster = root_first;  // every file points at the root: file data is never read

    auto cat = [](std::vector<uint8_t>& out, const std::vector<uint8_t>& e) { out.insert(out.end(), e.begin(), e.end()); };
    std::vector<uint8_t> root;
    // Clusters are handed out in walk order: every top folder, then the leaves of each.
    std::vector<uint32_t> top_first(kTopFolders);
    const uint32_t top_bytes = (2 + kSubfoldersPerTop) * 32;
    const uint32_t top_clusters = (top_bytes + kBytesPerSector - 1) / kBytesPerSector;
    for (uint32_t t = 0; t < kTopFolders; ++t) top_first[t] = w.allocate(top_clusters);
    uint32_t file_no = 0;
    for (uint32_t t = 0; t < kTopFolders; ++t) {
        char name[12];
        std::snprintf(name, sizeof name, "TOP%05u   ", t);
        cat(root, entry(name, 0x10, top_first[t], 0));
        ++g.short_entries;
        std::vector<uint8_t> top;
        cat(top, entry(".          ", 0x10, top_first[t], 0));
        // The parent cluster is 0 because the parent is the root.
        cat(top, entry("..         ", 0x10, 0, 0));
        g.short_entries += 2;
        for (uint32_t s = 0; s < kSubfoldersPerTop; ++s) {
            const uint32_t leaf = w.allocate(1);
            std::snprintf(name, sizeof name, "SUB%05u   ", s);
            cat(top, entry(name, 0x10, leaf, 0));
            ++g.short_entries;
            std::vector<uint8_t> dir;
            cat(dir, entry(".          ", 0x10, leaf, 0));
            cat(dir, entry("..         ", 0x10, top_first[t], 0));
            for (uint32_t f = 0; f < kFilesPerLeaf; ++f) {
                std::snprintf(name, sizeof name, "FILE%04uDAT", f);
                cat(dir, entry(name, 0x20, data_cluster, 100));
            }
            cat(dir, deleted_long_file(file_no++, data_cluster));
            // A leaf holds ".", "..", 8 files and the deleted short entry; its two long-name
            // fragments are not counted. Totals: 100 + 100 x 2 + 19,900 x 12 = 239,100 short
            // entries and 19,900 deleted files.
            g.short_entries += 2 + kFilesPerLeaf + 1;
            ++g.deleted_files;
            w.write_directory(dir, leaf);
        }
        w.write_directory(top, top_first[t]);
    }
    w.write_directory(root, root_first);
    w.finish();
    ::close(fd);
    return g;
}

const Generated& image() {
    // Generated once, on first use, and shared by both benchmarks and by main.
    static const Generated g = generate();
    return g;
}

void BM_FatDeletedEntryWalk(benchmark::State& state) {
    const Generated& g = image();
    bcx::VolumeInfo v;
    v.id = g.image;
    v.fs_type = "FAT32";
    v.is_read_only_scan_supported = true;
    auto source = bcx::open_volume_source(v);
    if (!source.ok()) {
        state.SkipWithError("cannot open the image");
        return;
    }
    size_t rows = 0;
    for (auto _ : state) {
        auto out = bcx::scan_fat_volume(*source, std::nullopt);
        // The image is built well-formed, so any warning counts as a failed walk.
        if (!out.ok() || !out->warnings.empty()) {
            state.SkipWithError("walk failed");
            return;
        }
        rows = out->rows.size();
        benchmark::DoNotOptimize(out);
    }
    // The walk must give exactly one row per deleted file, 19,900.
    if (rows != g.deleted_files) state.SkipWithError("unexpected row count");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g.short_entries));
    state.counters["entries"] = static_cast<double>(g.short_entries);
    state.counters["deleted_rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FatDeletedEntryWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same listing by sleuthkit, for comparison; skipped when fls is not installed.
void BM_FlsRecursiveDeleted(benchmark::State& state) {
    const Generated& g = image();
    // command -v exits nonzero when no fls is on PATH.
    if (std::system("command -v fls >/dev/null 2>&1") != 0) {
        state.SkipWithError("fls is not installed (apt-get install sleuthkit)");
        return;
    }
    // The image path is quoted for the shell, and the output is discarded; only the time of the
    // run is measured.
    const std::string cmd = "fls -r -d -f fat32 '" + g.image + "' > /dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("fls failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g.short_entries));
}
BENCHMARK(BM_FlsRecursiveDeleted)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // image() builds the image here if no benchmark did, so its paths are always known. Setting
    // BCX_KEEP_IMAGE keeps the image and folder; otherwise rmdir succeeds only because the unlink
    // has emptied the folder.
    const Generated& g = image();
    if (!std::getenv("BCX_KEEP_IMAGE")) ::unlink(g.image.c_str());
    if (!std::getenv("BCX_KEEP_IMAGE")) ::rmdir(g.dir.c_str());
    return 0;
}
