/*
 * Pins the exact user-facing sentences of both error types, which kinds count as I/O, and the JSON
 * quoting of the invoke error. Each table row pairs a constructed error with its expected text or
 * flag. SCOPED_TRACE labels a failing row so it can be found in the output. The errno rows depend
 * on the C library's strerror wording for codes 2, 5, 13 and 28.
 */
#include "records/errors.h"

#include <gtest/gtest.h>

namespace bcx {
namespace {

TEST(Errors, CoreMessages) {
    struct Case { CoreError e; std::string text; };
    // One row per CoreErrorKind, with Io twice: the errno row shows the "(os error 2)" suffix,
    // while the plain row has no suffix and no code.
    const Case cases[] = {
        {CoreError::raw_volume_unsupported(), "This operation requires raw-volume scanning support"},
        {CoreError::admin_required(), "Root privileges are required to read the selected volume"},
        {CoreError::read_only_scan_unsupported(), "This file system does not currently support read-only scanning"},
        {CoreError::volume_not_found("/dev/sdz1"), "Selected volume not found: /dev/sdz1"},
        {CoreError::invalid_ntfs("read offset overflow"), "Invalid NTFS structure: read offset overflow"},
        {CoreError::recover_failed("x is not recoverable"), "Unable to recover requested file: x is not recoverable"},
        {CoreError::output_on_source_volume(), "Recovery output cannot be written to the source volume being scanned"},
        {CoreError::output_on_volume_being_read(),
         "Recovery output cannot be written to a volume that a running scan is reading; choose another folder or "
         "wait for that scan to end"},
        {CoreError::stopped(), "Scan stopped"},
        {CoreError::message("A whole sentence."), "A whole sentence."},
        {CoreError::from_errno(2), "I/O error: No such file or directory (os error 2)"},
        {CoreError::from_io(IoError::plain("failed to fill whole buffer")), "I/O error: failed to fill whole buffer"},
        {CoreError::image_read("The VHD image \"/i/d.vhd\" is damaged: block 3 (byte offset 9) lies outside the file"),
         "The VHD image \"/i/d.vhd\" is damaged: block 3 (byte offset 9) lies outside the file"},
        {CoreError::from_json(JsonError{"EOF while parsing a value at line 1 column 0"}),
         "JSON error: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(core_error_display(c.e), c.text);
    }
}

// A failed read is what keeps a structure out of reach; bytes read and found wrong are not one.
TEST(Errors, OnlyAFailedReadIsIo) {
    struct Case { CoreError e; bool io; };
    // image_read and message both carry a sentence about a damaged image, yet only image_read
    // counts as I/O, because is_io looks at the kind and never at the text. A failed errno read
    // and a short read are I/O; a refused scan, a stop or malformed NTFS bytes are not.
    const Case cases[] = {
        {CoreError::from_errno(5), true},
        {CoreError::from_io(IoError::plain("failed to fill whole buffer")), true},
        {CoreError::image_read("The VHD image \"/i/d.vhd\" is damaged: block 3 (byte offset 9) lies outside the file"),
         true},
        {CoreError::message("The VHD image \"/i/d.vhd\" is damaged: the footer checksum does not match"), false},
        {CoreError::read_only_scan_unsupported(), false},
        {CoreError::invalid_ntfs("read offset overflow"), false},
        {CoreError::stopped(), false},
        {CoreError::admin_required(), false},
    };
    for (const auto& c : cases) {
        // These rows have no text column, so the displayed message serves as the trace label.
        SCOPED_TRACE(core_error_display(c.e));
        EXPECT_EQ(c.e.is_io(), c.io);
    }
}

// A CoreError converts implicitly and must keep its sentence with no command prefix.
// CommandError's own Io kind instead uses "File I/O failed:", which shows the two I/O wordings
// stay distinct.
TEST(Errors, CommandMessagesWrapCoreUnchanged) {
    struct Case { CommandError e; std::string text; };
    // session_not_found("") still keeps its prefix and trailing space, because the text is
    // appended even when it is empty.
    const Case cases[] = {
        {CommandError(CoreError::stopped()), "Scan stopped"},
        {CommandError(CoreError::from_errno(13)), "I/O error: Permission denied (os error 13)"},
        {CommandError::not_found("scan-1"), "Scan result not found: scan-1"},
        {CommandError::scan_incomplete("scan-2"), "Scan is not complete yet: scan-2"},
        {CommandError::unknown_report_format("xml"), "Unknown report format: xml"},
        {CommandError::open_url("bad"), "Unable to open URL: bad"},
        {CommandError::state_lock(), "Failed to lock application state"},
        {CommandError::session_not_found(""), "Session not found: "},
        {CommandError::session_storage(), "Unable to access the session storage directory"},
        {CommandError::from_io(IoError::from_errno(28)), "File I/O failed: No space left on device (os error 28)"},
        {CommandError::serialization(JsonError{"trailing characters at line 1 column 3"}),
         "Data serialization failed: trailing characters at line 1 column 3"},
        {CommandError::background("boom"), "Background task failed: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(command_error_to_string(c.e), c.text);
    }
}

TEST(Errors, InvokeErrorIsAJsonString) {
    // The quote inside the id is escaped and the whole sentence is wrapped in quotes. An empty id
    // still yields a complete quoted sentence.
    EXPECT_EQ(command_error_into_invoke_error(CommandError::not_found("a\"b")), "\"Scan result not found: a\\\"b\"");
    EXPECT_EQ(command_error_into_invoke_error(CommandError::session_not_found("")), "\"Session not found: \"");
}

}  // namespace
}  // namespace bcx
