// The two error types of the system. Nothing leaves the back end but their message texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/result.h"

namespace bcx {

// An operating-system I/O failure, or a plain I/O condition such as a short read.
struct IoError {
    std::optional<int> os_code;  // errno when the system reported one
    std::string description;     // strerror text, or our own wording without a code

    static IoError from_errno(int code);
    static IoError plain(std::string text) { return IoError{std::nullopt, std::move(text)}; }
    // "No such file or directory (os error 2)", or the plain description.
    std::string to_string() const;
    bool operator==(const IoError&) const = default;
};

// A JSON reader or writer failure; `message` already holds the position when there is one.
struct JsonError {
    std::string message;
    bool operator==(const JsonError&) const = default;
};

enum class CoreErrorKind {
    RawVolumeUnsupported,
    AdminRequired,
    ReadOnlyScanUnsupported,
    VolumeNotFound,
    InvalidNtfs,
    RecoverFailed,
    OutputOnSourceVolume,
    // The output would land on a volume that another running scan reads, not the one recovered from.
    OutputOnVolumeBeingRead,
    Stopped,
    Message,
    Io,
    // A read a disk image could not serve, its map sending the bytes where its file has none: a
    // failed read, told in the image's own words.
    ImageRead,
    Json,
};

struct CoreError {
    CoreErrorKind kind = CoreErrorKind::Message;
    std::string text;  // the carried text (VolumeNotFound, InvalidNtfs, RecoverFailed, Message, ImageRead)
    IoError io;        // kind Io
    JsonError json;    // kind Json
    // Which check refused, where several checks share one text; for tests and debugging only, never
    // shown and no part of equality. A string literal.
    std::string_view reason;

    static CoreError raw_volume_unsupported() { return {CoreErrorKind::RawVolumeUnsupported, {}, {}, {}, {}}; }
    static CoreError admin_required() { return {CoreErrorKind::AdminRequired, {}, {}, {}, {}}; }
    static CoreError read_only_scan_unsupported() { return {CoreErrorKind::ReadOnlyScanUnsupported, {}, {}, {}, {}}; }
    static CoreError volume_not_found(std::string id) { return {CoreErrorKind::VolumeNotFound, std::move(id), {}, {}, {}}; }
    static CoreError invalid_ntfs(std::string what) { return {CoreErrorKind::InvalidNtfs, std::move(what), {}, {}, {}}; }
    static CoreError recover_failed(std::string what) { return {CoreErrorKind::RecoverFailed, std::move(what), {}, {}, {}}; }
    static CoreError output_on_source_volume() { return {CoreErrorKind::OutputOnSourceVolume, {}, {}, {}, {}}; }
    static CoreError output_on_volume_being_read() { return {CoreErrorKind::OutputOnVolumeBeingRead, {}, {}, {}, {}}; }
    static CoreError stopped() { return {CoreErrorKind::Stopped, {}, {}, {}, {}}; }
    static CoreError message(std::string sentence) { return {CoreErrorKind::Message, std::move(sentence), {}, {}, {}}; }
    static CoreError image_read(std::string sentence) {
        return {CoreErrorKind::ImageRead, std::move(sentence), {}, {}, {}};
    }
    static CoreError from_io(IoError e) { return {CoreErrorKind::Io, {}, std::move(e), {}, {}}; }
    static CoreError from_errno(int code) { return from_io(IoError::from_errno(code)); }
    static CoreError from_json(JsonError e) { return {CoreErrorKind::Json, {}, {}, std::move(e), {}}; }

    CoreError because(std::string_view why) && {
        reason = why;
        return std::move(*this);
    }

    bool is_stopped() const { return kind == CoreErrorKind::Stopped; }
    // A read or write that failed, as opposed to bytes that were read and found wrong.
    bool is_io() const { return kind == CoreErrorKind::Io || kind == CoreErrorKind::ImageRead; }
    bool operator==(const CoreError& o) const { return kind == o.kind && text == o.text && io == o.io && json == o.json; }
};

// The message of a CoreError, as the user sees it.
std::string core_error_display(const CoreError& e);

enum class CommandErrorKind {
    Core,
    NotFound,
    ScanIncomplete,
    UnknownReportFormat,
    OpenUrl,
    StateLock,
    SessionNotFound,
    SessionStorage,
    Io,
    Serialization,
    Background,
};

struct CommandError {
    CommandErrorKind kind = CommandErrorKind::Core;
    CoreError core;    // kind Core
    std::string text;  // the carried text of the text kinds
    IoError io;        // kind Io
    JsonError json;    // kind Serialization

    CommandError() = default;
    CommandError(CoreError c) : kind(CommandErrorKind::Core), core(std::move(c)) {}  // NOLINT: wraps unchanged

    static CommandError not_found(std::string id) { return with_text(CommandErrorKind::NotFound, std::move(id)); }
    static CommandError scan_incomplete(std::string id) { return with_text(CommandErrorKind::ScanIncomplete, std::move(id)); }
    static CommandError unknown_report_format(std::string f) { return with_text(CommandErrorKind::UnknownReportFormat, std::move(f)); }
    static CommandError open_url(std::string what) { return with_text(CommandErrorKind::OpenUrl, std::move(what)); }
    static CommandError state_lock() { return with_text(CommandErrorKind::StateLock, {}); }
    static CommandError session_not_found(std::string id) { return with_text(CommandErrorKind::SessionNotFound, std::move(id)); }
    static CommandError session_storage() { return with_text(CommandErrorKind::SessionStorage, {}); }
    static CommandError from_io(IoError e) { CommandError c = with_text(CommandErrorKind::Io, {}); c.io = std::move(e); return c; }
    static CommandError serialization(JsonError e) { CommandError c = with_text(CommandErrorKind::Serialization, {}); c.json = std::move(e); return c; }
    static CommandError background(std::string what) { return with_text(CommandErrorKind::Background, std::move(what)); }

    bool operator==(const CommandError&) const = default;

private:
    static CommandError with_text(CommandErrorKind k, std::string t) {
        CommandError c;
        c.kind = k;
        c.text = std::move(t);
        return c;
    }
};

std::string command_error_to_string(const CommandError& e);

// The error value a command answers with: the message as a JSON string literal.
std::string command_error_into_invoke_error(CommandError e);

}  // namespace bcx
