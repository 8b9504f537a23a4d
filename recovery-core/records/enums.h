// The record enums. Each travels in JSON as its variant name; EnumNames<E> holds the names in
// declared order, and the numeric value of a variant is its position (used for ordering).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bcx {

// Each enum's variant order must match its name list below, since a variant's value indexes that
// list.
enum class FileState : uint8_t { Deleted, InUse, Unknown };
enum class RecoveryQuality : uint8_t { Excellent, Partial, OverwrittenRisk, Unsupported };
// Fifteen variants, matched one for one by the names in its BCX_ENUM_NAMES line.
enum class DiscoverySource : uint8_t {
    Mft,
    MftCarved,
    RecycleBin,
    NtfsIndex,
    NtfsUsn,
    NtfsMftSlack,
    NtfsLogFile,
    RecentShortcut,
    FatDirectory,
    ExFatDirectory,
    ExtDirectory,
    Signature,
    LiveCopy,
    ShadowCopy,
    AppArtifact,
};
enum class ContentKind : uint8_t { Image, Video, Audio, Document, Spreadsheet, Presentation, Archive, Code, Executable };
// The volume tests expect Unknown for loop and virtio devices.
enum class StorageMediaKind : uint8_t { Ssd, Hdd, Unknown };
enum class PartitionStyle : uint8_t { Mbr, Gpt, Raw, DynamicMbr, DynamicGpt };
enum class PartitionSource : uint8_t { Mbr, Gpt, GptBackup, BootSectorSweep, WholeVolume };
enum class PartitionKind : uint8_t {
    EfiSystem,
    MicrosoftReserved,
    WindowsRecovery,
    LdmMetadata,
    LdmData,
    StorageSpaces,
    LinuxSwap,
    LinuxLvm,
    LinuxRaid,
    BiosBoot,
    AppleHfs,
    AppleApfs,
};
enum class ImageAttachment : uint8_t { File, AttachedBySystem, AttachedByUs };
enum class ScanStage : uint8_t { Idle, ReadingBootSector, ReadingMft, ParsingRecords, SignatureScan, Completed, Cancelled, Failed };
enum class StepStatus : uint8_t { Pending, Running, Completed, Skipped, Cancelled, Failed };
enum class ScanStepKey : uint8_t { VolumeInfo, Metadata, ResidualMft, Signature };
// The page's quality choice: the four qualities, or every recoverable result.
enum class PageQuality : uint8_t { Excellent, Partial, OverwrittenRisk, Unsupported, Recoverable };

// Declared only; an enum without a specialization fails the NamedEnum concept, so the helpers
// below reject it at compile time.
template <class E>
struct EnumNames;

// Each use defines the names as a static array; the count comes from the list itself, so a missing
// name also changes enum_count.
#define BCX_ENUM_NAMES(E, ...)                                                  \
    template <>                                                                 \
    struct EnumNames<E> {                                                       \
        static constexpr std::string_view names[] = {__VA_ARGS__};              \
    };

// These strings are the JSON spellings, so renaming one changes both what is written and what
// enum_from_name accepts.
BCX_ENUM_NAMES(FileState, "Deleted", "InUse", "Unknown")
BCX_ENUM_NAMES(RecoveryQuality, "Excellent", "Partial", "OverwrittenRisk", "Unsupported")
BCX_ENUM_NAMES(DiscoverySource, "Mft", "MftCarved", "RecycleBin", "NtfsIndex", "NtfsUsn", "NtfsMftSlack", "NtfsLogFile",
               "RecentShortcut", "FatDirectory", "ExFatDirectory", "ExtDirectory", "Signature", "LiveCopy",
               "ShadowCopy", "AppArtifact")
BCX_ENUM_NAMES(ContentKind, "Image", "Video", "Audio", "Document", "Spreadsheet", "Presentation", "Archive", "Code",
               "Executable")
BCX_ENUM_NAMES(StorageMediaKind, "Ssd", "Hdd", "Unknown")
BCX_ENUM_NAMES(PartitionStyle, "Mbr", "Gpt", "Raw", "DynamicMbr", "DynamicGpt")
BCX_ENUM_NAMES(PartitionSource, "Mbr", "Gpt", "GptBackup", "BootSectorSweep", "WholeVolume")
BCX_ENUM_NAMES(PartitionKind, "EfiSystem", "MicrosoftReserved", "WindowsRecovery", "LdmMetadata", "LdmData",
               "StorageSpaces", "LinuxSwap", "LinuxLvm", "LinuxRaid", "BiosBoot", "AppleHfs", "AppleApfs")
BCX_ENUM_NAMES(ImageAttachment, "File", "AttachedBySystem", "AttachedByUs")
BCX_ENUM_NAMES(ScanStage, "Idle", "ReadingBootSector", "ReadingMft", "ParsingRecords", "SignatureScan", "Completed",
               "Cancelled", "Failed")
BCX_ENUM_NAMES(StepStatus, "Pending", "Running", "Completed", "Skipped", "Cancelled", "Failed")
BCX_ENUM_NAMES(ScanStepKey, "VolumeInfo", "Metadata", "ResidualMft", "Signature")
BCX_ENUM_NAMES(PageQuality, "Excellent", "Partial", "OverwrittenRisk", "Unsupported", "Recoverable")

#undef BCX_ENUM_NAMES

template <class E>
concept NamedEnum = requires { EnumNames<E>::names; };

// The variant name; also the display text of FileState and ContentKind in notes.
template <NamedEnum E>
constexpr std::string_view enum_name(E e) {
    // Indexes by the underlying value: FileState::InUse is 1, so it yields "InUse". e must be a
    // declared variant.
    return EnumNames<E>::names[static_cast<size_t>(e)];
}

template <NamedEnum E>
constexpr size_t enum_count() {
    // For FileState this is 3.
    return std::size(EnumNames<E>::names);
}

// Exact, case-sensitive lookup of a variant name.
template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
    // Linear scan in declared order: "InUse" gives FileState::InUse, while "inuse" finds nothing.
    for (size_t i = 0; i < enum_count<E>(); ++i)
        if (EnumNames<E>::names[i] == name) return static_cast<E>(i);
    // Unknown or empty names, including ones that differ only in case, give no value.
    return std::nullopt;
}

}  // namespace bcx
