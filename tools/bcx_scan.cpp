// bcx-scan: runs one whole scan of a disk image, partition or device and prints the final report in
// its compact JSON form on stdout; progress goes to stderr, one line per update.
//
//   bcx-scan [--offset N] [--fs NAME] [--metadata|--no-metadata] [--raw-mft] [--signatures]
//            [--max-mft-records N] [--full-usn] PATH
//
// The source is only ever opened read-only; VHD and VHDX images are read through the image reader.
// Without --fs the file system is named from the boot sector (or ext superblock) at the offset.
// The scan's snapshot copies in the cache are removed when it ends, also when it fails or is stopped
// by SIGINT or SIGTERM; a second such signal ends it at once. Copies left by runs that ended without
// cleaning up (a SIGKILL) are removed at the start, as the program's start removes them.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/scan_source.h"
#include "images/image_file.h"
#include "partitions/boot_sector_probe.h"
#include "partitions/partition_table.h"
#include "program/stop_signals.h"
#include "records/enums.h"
#include "records/json_write.h"
#include "records/unix_time.h"
#include "scanner/scan_driver.h"
#include "scanner/snapshot_cache.h"
#include "scanner/snapshot_lifecycle.h"

namespace {

// The length of the partition the disk's table starts at `offset`, when one does.
std::optional<uint64_t> table_partition_length(const bcx::ByteDevice& device, uint64_t offset) {
    if (offset == 0) return std::nullopt;
    for (const bcx::PartitionEntry& entry : bcx::read_partition_table(device, device.size_bytes().value_or(UINT64_MAX)))
        if (entry.offset == offset && entry.length != 0) return entry.length;
    return std::nullopt;
}

constexpr char kUsage[] =
    "usage: bcx-scan [--offset N] [--fs NTFS|FAT32|FAT16|FAT12|exFAT|ext4|...] [--metadata|--no-metadata]\n"
    "                [--raw-mft] [--signatures] [--max-mft-records N] [--full-usn] PATH\n";

struct Arguments {
    std::string path;
    uint64_t offset = 0;
    std::optional<std::string> fs;
    bcx::ScanOptions options;
};

std::optional<uint64_t> parse_count(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (value > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// The argument list, or the text of what is wrong with it.
std::optional<std::string> parse_arguments(int argc, char** argv, Arguments& out) {
    out.options.metadata_scan = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (arg == "--metadata") {
            out.options.metadata_scan = true;
        } else if (arg == "--no-metadata") {
            out.options.metadata_scan = false;
        } else if (arg == "--raw-mft") {
            out.options.raw_mft_scan = true;
        } else if (arg == "--signatures") {
            out.options.signature_scan = true;
        } else if (arg == "--full-usn") {
            out.options.full_usn_scan = true;
        } else if (arg == "--offset" || arg == "--max-mft-records") {
            const auto text = value();
            const auto number = text ? parse_count(*text) : std::nullopt;
            if (!number) return std::string(arg) + " needs a decimal number";
            if (arg == "--offset") out.offset = *number;
            else out.options.max_mft_records = *number;
        } else if (arg == "--fs") {
            const auto text = value();
            if (!text || text->empty()) return std::string("--fs needs a file system name");
            out.fs = std::string(*text);
        } else if (arg.starts_with("--")) {
            return "unknown option " + std::string(arg);
        } else if (out.path.empty()) {
            out.path = std::string(arg);
        } else {
            return std::string("only one path can be scanned");
        }
    }
    if (out.path.empty()) return std::string("no path given");
    return std::nullopt;
}

class StderrProgress final : public bcx::ProgressSink {
public:
    void report(bcx::ProgressUpdate u) override {
        std::fprintf(stderr, "[%s %s %llu/%llu] %s\n", std::string(bcx::enum_name(u.step_key)).c_str(),
                     std::string(bcx::enum_name(u.stage)).c_str(), static_cast<unsigned long long>(u.step_scanned),
                     static_cast<unsigned long long>(u.step_total), u.message.c_str());
    }
};

// Partial reports matter to a window that shows results while the scan runs; here only the end counts.
class DiscardReports final : public bcx::ReportSink {
public:
    void publish(std::shared_ptr<const bcx::PublishedReport>) override {}
};

int fail(const std::string& text) {
    std::fprintf(stderr, "bcx-scan: %s\n", text.c_str());
    return 1;
}

// A stop signal stops the scan; once its copies are gone there is nothing left to clean up, and a
// signal ends the process at once, even one blocked writing its report.
struct Stopping {
    bcx::StopFlag scan = bcx::new_stop_flag();
    std::atomic<bool> copies_gone{false};

    void on_signal() {
        scan.request_stop();
        if (copies_gone.load()) std::_Exit(1);
    }
    // Snapshot paths are never printed, so the copies serve no one once the scan has ended.
    void scan_ended(const std::string& snapshots) {
        bcx::remove_own_snapshots(snapshots);
        copies_gone.store(true);
    }
    // Ordered with on_signal: either the signal sees the copies gone or this sees the signal.
    bool stopped() const { return scan.raw().load(); }
};

int scan(int argc, char** argv, Stopping& stopping, const std::string& snapshots) {
    Arguments args;
    if (auto problem = parse_arguments(argc, argv, args)) {
        std::fputs(kUsage, stderr);
        return fail(*problem);
    }

    // An image file is opened as the program opens it: dynamic, differencing and VHDX images are
    // read through the image reader, registered under their path.
    if (struct stat st {}; ::stat(args.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (auto opened = bcx::open_image_file(args.path); !opened.ok()) return fail(bcx::core_error_display(opened.error()));
    }

    bcx::VolumeInfo volume;
    volume.id = args.path;
    volume.read_offset = args.offset;
    volume.is_read_only_scan_supported = true;

    auto source = bcx::open_volume_source(volume);
    if (!source.ok()) return fail(bcx::core_error_display(source.error()));
    // The probe the program names a partition's file system with: the boot sector, then the ext
    // superblock 1024 bytes in.
    const std::optional<bcx::BootSectorProbe> probe =
        bcx::probe_boot_sector(*source->device, source->device->size_bytes().value_or(UINT64_MAX), args.offset,
                               bcx::ProbePlace::NamedOffset);
    if (args.fs) {
        volume.fs_type = *args.fs;
    } else if (probe) {
        volume.fs_type = probe->fs_name;
    } else {
        return fail("no known file system at offset " + std::to_string(args.offset) + "; name one with --fs");
    }
    if (probe && probe->size) {
        volume.total_bytes = probe->size;
    } else if (auto size = source->device->size_bytes(); size && *size > args.offset) {
        volume.total_bytes = *size - args.offset;
    }
    // A partition of the disk's table ends where the table says, as in the program's own listing,
    // however far its file system counts.
    if (auto length = table_partition_length(*source->device, args.offset))
        volume.total_bytes = std::min(volume.total_bytes.value_or(*length), *length);

    StderrProgress progress;
    DiscardReports reports;
    auto report = bcx::scan_volume(volume, args.options, stopping.scan, progress, reports);
    stopping.scan_ended(snapshots);
    if (!report.ok()) return fail(bcx::core_error_display(report.error()));
    if (stopping.stopped()) return fail(bcx::core_error_display(bcx::CoreError::stopped()));
    const std::string json = bcx::serialize_report_compact(*report);
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : fail("cannot write the report");
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t stop_signals = bcx::block_stop_signals();
    Stopping stopping;
    bcx::StopSignalThread signals(stop_signals, [&stopping] { stopping.on_signal(); });
    // Copies left by runs that ended without cleaning up serve no one.
    const std::string snapshots = bcx::snapshot_root_dir();
    bcx::remove_orphaned_snapshots(snapshots, bcx::now_unix_ms());
    int code = 1;
    try {
        code = scan(argc, argv, stopping, snapshots);
    } catch (const std::exception& e) {
        code = fail(std::string("unexpected failure: ") + e.what());
    }
    stopping.scan_ended(snapshots);
    signals.stop();
    return code;
}
