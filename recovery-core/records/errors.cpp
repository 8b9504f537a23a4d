/*
 * Turns the two error records into the sentences a user sees. IoError takes its text from the C
 * library's strerror_r. core_error_display maps each CoreErrorKind either to a fixed sentence or
 * to a prefix followed by the carried text. command_error_to_string does the same for CommandError
 * and passes its Core kind to core_error_display unchanged. command_error_into_invoke_error then
 * wraps that sentence as a JSON string literal, so a command answers only with message text.
 */
#include "records/errors.h"

#include <cstring>

#include "records/json_write.h"

namespace bcx {

IoError IoError::from_errno(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    // The std::string built here copies text, so the result no longer points into buf once this
    // frame ends.
    return IoError{code, text};
}

std::string IoError::to_string() const {
    // An empty os_code means a plain error, which prints its description alone. from_errno(2)
    // prints "No such file or directory (os error 2)".
    if (!os_code) return description;
    return description + " (os error " + std::to_string(*os_code) + ")";
}

std::string core_error_display(const CoreError& e) {
    // Kinds with nothing carried ignore text. VolumeNotFound, InvalidNtfs and RecoverFailed put a
    // prefix before text. Message and ImageRead show text as it stands.
    switch (e.kind) {
        case CoreErrorKind::RawVolumeUnsupported:
            return "This operation requires raw-volume scanning support";
        case CoreErrorKind::AdminRequired:
            return "Root privileges are required to read the selected volume";
        case CoreErrorKind::ReadOnlyScanUnsupported:
            return "This file system does not currently support read-only scanning";
        case CoreErrorKind::VolumeNotFound:
            return "Selected volume not found: " + e.text;
        case CoreErrorKind::InvalidNtfs:
            return "Invalid NTFS structure: " + e.text;
        case CoreErrorKind::RecoverFailed:
            return "Unable to recover requested file: " + e.text;
        case CoreErrorKind::OutputOnSourceVolume:
            return "Recovery output cannot be written to the source volume being scanned";
        case CoreErrorKind::OutputOnVolumeBeingRead:
            return "Recovery output cannot be written to a volume that a running scan is reading; choose another "
                   "folder or wait for that scan to end";
        case CoreErrorKind::Stopped:
            return "Scan stopped";
        case CoreErrorKind::Message:
        case CoreErrorKind::ImageRead:
            return e.text;
        case CoreErrorKind::Io:
            // IoError::to_string already adds the "(os error N)" suffix, so this only prefixes it.
            return "I/O error: " + e.io.to_string();
        case CoreErrorKind::Json:
            return "JSON error: " + e.json.message;
    }
    // Every enumerator returns above, so this is reached only for a kind value outside the enum;
    // it falls back to the carried text.
    return e.text;
}

std::string command_error_to_string(const CommandError& e) {
    switch (e.kind) {
        case CommandErrorKind::Core:
            // No prefix is added, so a CoreError reads the same whether or not a command wrapped
            // it.
            return core_error_display(e.core);
        case CommandErrorKind::NotFound:
            return "Scan result not found: " + e.text;
        case CommandErrorKind::ScanIncomplete:
            return "Scan is not complete yet: " + e.text;
        case CommandErrorKind::UnknownReportFormat:
            return "Unknown report format: " + e.text;
        case CommandErrorKind::OpenUrl:
            return "Unable to open URL: " + e.text;
        case CommandErrorKind::StateLock:
            return "Failed to lock application state";
        case CommandErrorKind::SessionNotFound:
            return "Session not found: " + e.text;
        case CommandErrorKind::SessionStorage:
            return "Unable to access the session storage directory";
        case CommandErrorKind::Io:
            return "File I/O failed: " + e.io.to_string();
        case CommandErrorKind::Serialization:
            return "Data serialization failed: " + e.json.message;
        case CommandErrorKind::Background:
            return "Background task failed: " + e.text;
    }
    // Same fallback as core_error_display, for a kind value no case covers.
    return e.text;
}

std::string command_error_into_invoke_error(CommandError e) {
    std::string out;
    // json_write_string quotes and escapes the message. not_found("a\"b") becomes "\"Scan result
    // not found: a\\\"b\"".
    json_write_string(out, command_error_to_string(e));
    return out;
}

}  // namespace bcx
