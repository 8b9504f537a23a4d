/*
 * Table tests for detect_content_kind, plus direct calls to the steps it exports. The helpers
 * build the smallest headers each check reads: ftyp places a four-character brand at offset 8
 * after "ftyp" at 4, and riff places the form at offset 8 after "RIFF". Both add zero padding, so
 * these samples are not text when the signature fails. Cases sit on both sides of each boundary:
 * signatures cut by one byte, letter case, control-byte counts and the 4,096-byte text window.
 */
#include "content/content_sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bcx {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}
Bytes filler(size_t n, uint8_t v = 'a') { return Bytes(n, v); }

using namespace std::string_view_literals;

// A PNG signature followed by the start of its first chunk header.
const Bytes kPng = b("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"sv);

Bytes ftyp(std::string_view brand) { return cat(b("\0\0\0\x18\x66typ"sv), cat(b(brand), filler(8, 0))); }
Bytes riff(std::string_view form) { return cat(b("RIFF\x24\0\0\0"sv), cat(b(form), filler(8, 0))); }

// 1,000 bytes of letters with `controls` of them replaced by 0x01.
Bytes text_with_controls(size_t controls) {
    Bytes t = filler(1000, 'x');
    // The controls land at 10, 50, 90 and so on, staying inside the 1,000 bytes for every count
    // used.
    for (size_t i = 0; i < controls; ++i) t[10 + i * 40] = 0x01;
    return t;
}

TEST(ContentSniff, KindFromFirstBytes) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<ContentKind> kind;
    };
    // 300 zero bytes with "ustar" and its NUL at 257. Leading zeros are not whitespace and contain
    // NUL, so only the tar check can match. Cut to 262 bytes, the magic's last byte at 262 is
    // missing.
    Bytes tar = filler(300, 0);
    std::copy_n("ustar", 6, tar.begin() + 257);
    // A single NUL at 4,096, just outside the text window, so the bytes still count as text. At
    // 4,095 it is inside and fails them.
    Bytes zero_far = filler(5000, 'x');
    zero_far[4096] = 0;
    Bytes zero_near = filler(5000, 'x');
    zero_near[4095] = 0;
    // "{" then text whose 4,096th byte starts a two-byte character: the window is not UTF-8.
    Bytes split_char = cat(cat(b("{"), filler(4094)), b("\xC3\xA9 more"));
    // 1 + 4,093 bytes put both bytes of the character at 4,094 and 4,095, inside the window. In
    // split_char the lead byte is at 4,095 and the continuation at 4,096, so the window fails
    // UTF-8 and only the plain-text test, which accepts those bytes, remains.
    Bytes whole_char = cat(cat(b("{"), filler(4093)), b("\xC3\xA9 more"));

    // Traced cases: "heic" and an uppercase brand fail every signature, then fail the text test on
    // their zero padding. A lone 0xFF is too short for the audio frame check and is neither NUL
    // nor a control byte, so it reads as text. Lowercase "<!doctype" misses the case-sensitive
    // prefix and falls to text.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"only whitespace", b(" \t\r\n\f  "), std::nullopt},
        {"png", kPng, ContentKind::Image},
        {"png after three spaces", cat(b("   "), kPng), ContentKind::Image},
        {"jpeg", b("\xFF\xD8\xFF\xE0\0\x10JFIF"sv), ContentKind::Image},
        {"gif87a", b("GIF87a\1\0"sv), ContentKind::Image},
        {"gif89a", b("GIF89a\1\0"sv), ContentKind::Image},
        {"bmp", b("BM\x36\0\0\0"sv), ContentKind::Image},
        {"tiff little-endian", b("II*\0\x08\0\0\0"sv), ContentKind::Image},
        {"tiff big-endian", b("MM\0*\0\0\0\x08"sv), ContentKind::Image},
        {"icon", b("\0\0\1\0\1\0"sv), ContentKind::Image},
        {"webp", riff("WEBP"), ContentKind::Image},
        {"webp cut to 11 bytes", b("RIFF\0\0\0\0WEB"sv), std::nullopt},
        {"mp4 mp42", ftyp("mp42"), ContentKind::Video},
        {"mp4 isom", ftyp("isom"), ContentKind::Video},
        {"quicktime", ftyp("qt  "), ContentKind::Video},
        {"brand case counts", ftyp("MP42"), std::nullopt},
        {"heic falls through", ftyp("heic"), std::nullopt},
        {"avi", riff("AVI "), ContentKind::Video},
        {"matroska", b("\x1A\x45\xDF\xA3\x01\0"sv), ContentKind::Video},
        {"id3", b("ID3\x04\0\0"sv), ContentKind::Audio},
        {"flac", b("fLaC\0\0\0\x22"sv), ContentKind::Audio},
        {"ogg", b("OggS\0\x02"sv), ContentKind::Audio},
        {"mp3 frame", b("\xFF\xFB\x90\x64\0"sv), ContentKind::Audio},
        {"lone 0xff is text", b("\xFF"sv), ContentKind::Document},
        {"wave", riff("WAVE"), ContentKind::Audio},
        {"m4a", ftyp("M4A "), ContentKind::Audio},
        {"m4b", ftyp("M4B "), ContentKind::Audio},
        {"pdf", b("%PDF-1.7\n"), ContentKind::Document},
        {"ole compound file", cat(b("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv), filler(8, 0)), ContentKind::Document},
        {"sqlite", cat(b("SQLite format 3\0"sv), filler(8, 0)), ContentKind::Document},
        {"zip with a worksheet", cat(b("PK\3\4\x14\0\0\0"sv), b("xl/worksheets/sheet1.xml")), ContentKind::Spreadsheet},
        {"zip with word and xl", cat(b("PK\3\4\0\0xl/styles.xml"sv), b("word/document.xml")), ContentKind::Document},
        {"zip with WORD in capitals", cat(b("PK\3\4\0\0"sv), b("WORD/DOCUMENT.XML")), ContentKind::Document},
        {"zip with slides", cat(b("PK\3\4\0\0"sv), b("ppt/slides/slide1.xml")), ContentKind::Presentation},
        {"plain zip", cat(b("PK\3\4\0\0"sv), b("photos/a.jpg")), ContentKind::Archive},
        {"empty zip", b("PK\5\6\0\0\0\0"sv), ContentKind::Archive},
        {"spanned zip", b("PK\7\x08\0\0"sv), ContentKind::Archive},
        {"rar 4", b("Rar!\x1A\x07\0"sv), ContentKind::Archive},
        {"rar 4 cut to 6 bytes", b("Rar!\x1A\x07"sv), std::nullopt},
        {"rar 5", b("Rar!\x1A\x07\x01\0"sv), ContentKind::Archive},
        {"7z", b("7z\xBC\xAF\x27\x1C\0\x04"sv), ContentKind::Archive},
        {"gzip", b("\x1F\x8B\x08\0"sv), ContentKind::Archive},
        {"bzip2", b("BZh91AY"), ContentKind::Archive},
        {"xz", b("\xFD\x37zXZ\0\0"sv), ContentKind::Archive},
        {"tar", tar, ContentKind::Archive},
        {"tar cut before its magic ends", Bytes(tar.begin(), tar.begin() + 262), std::nullopt},
        {"windows executable", b("MZ\x90\0\x03\0"sv), ContentKind::Executable},
        {"elf", b("\x7F\x45LF\x02\x01\x01\0"sv), ContentKind::Executable},
        {"mach-o 32", b("\xFE\xED\xFA\xCE\0\0"sv), ContentKind::Executable},
        {"mach-o 64", b("\xFE\xED\xFA\xCF\0\0"sv), ContentKind::Executable},
        {"mach-o 64 swapped", b("\xCF\xFA\xED\xFE\0\0"sv), ContentKind::Executable},
        {"universal binary", b("\xCA\xFE\xBA\xBE\0\0"sv), ContentKind::Executable},
        {"json after a line feed", b("\n{\"a\": 1}"), ContentKind::Code},
        {"json array", b("[1, 2]"), ContentKind::Code},
        {"php", b("<?php echo 1;"), ContentKind::Code},
        {"shebang", b("#!/bin/sh\necho hi\n"), ContentKind::Code},
        {"html doctype", b("<!DOCTYPE html><p>"), ContentKind::Code},
        {"html doctype in small letters", b("<!doctype html><p>"), ContentKind::Document},
        {"html tag", b("<html lang=\"en\">"), ContentKind::Code},
        {"import", b("import os\n"), ContentKind::Code},
        {"Import with a capital", b("Import os\n"), ContentKind::Document},
        {"import without its space", b("importer\n"), ContentKind::Document},
        {"package", b("package main\n"), ContentKind::Code},
        {"fn", b("fn main() {}\n"), ContentKind::Code},
        {"use", b("use std::io;\n"), ContentKind::Code},
        {"function", b("function f() {}\n"), ContentKind::Code},
        {"class", b("class A {}\n"), ContentKind::Code},
        {"vertical tab is unicode whitespace", b("\v{}"), ContentKind::Code},
        {"no-break space is unicode whitespace", b("\xC2\xA0{}"sv), ContentKind::Code},
        {"character split by the window", split_char, ContentKind::Document},
        {"character inside the window", whole_char, ContentKind::Code},
        {"19 controls in 1,000 bytes", text_with_controls(19), ContentKind::Document},
        {"20 controls in 1,000 bytes", text_with_controls(20), std::nullopt},
        {"line ends and tabs are text", b("a\tb\r\nc\vd\fe\n"), ContentKind::Document},
        {"zero byte in the window", zero_near, std::nullopt},
        {"zero byte past the window", zero_far, ContentKind::Document},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detect_content_kind(c.bytes), c.kind);
    }
}

// The exported steps do not skip whitespace themselves: " MZ" is not an executable. "\xFF{" fails
// looks_like_code because 0xFF is not valid UTF-8. The ZIP folder search ignores case ("Xl/").
TEST(ContentSniff, StepsTakeTheBytesAfterWhitespace) {
    EXPECT_EQ(detect_zip_kind(b("photos")), std::nullopt);
    EXPECT_EQ(detect_zip_kind(b("PK\3\4 Xl/"sv)), ContentKind::Spreadsheet);
    EXPECT_FALSE(is_archive_signature(b("\x1F"sv)));
    EXPECT_TRUE(is_executable_signature(b("MZ")));
    EXPECT_FALSE(is_executable_signature(b(" MZ")));
    EXPECT_FALSE(looks_like_code(b("")));
    EXPECT_FALSE(looks_like_code(b("\xFF{"sv)));
}

}  // namespace
}  // namespace bcx
