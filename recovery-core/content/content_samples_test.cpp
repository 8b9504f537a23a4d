/*
 * Tests how content samples are judged, from normalizing an extension and looking up its kind,
 * through per-extension signature rules, notes for degenerate samples and where a row's sample is
 * read, to check_content_samples, which sets each row's kind, quality and notes. The helpers build
 * rows that start as Excellent with a known size, so any change in quality is the check's own
 * verdict. Disks are in-memory devices or a FaultyDevice, so failed reads and exact offsets can be
 * controlled. Most tests run a table of cases under SCOPED_TRACE, so a failure names its row.
 */
#include "content/content_samples.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "lznt1/lznt1_test_encoder.h"

namespace bcx {
namespace {

using Bytes = std::vector<uint8_t>;
using Notes = std::vector<std::string>;
using namespace std::string_view_literals;

// Copies the view's characters as bytes. With an sv literal, embedded NUL bytes are kept; a plain
// string literal converted to a view stops at its first NUL.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// The exact note text expected for a signature mismatch. In the cases below, found is either the
// detected kind's name or "unknown content".
std::string mismatch(std::string_view key, std::string_view found) {
    return "content sample does not match ." + std::string(key) + " signature (" + std::string(found) +
           "); recovered data may belong to another file or be overwritten";
}

// A row that sets only id, name, path, extension and size, and starts at Excellent quality. A case
// that ends at another quality therefore shows what the check decided.
RecoverableFile row(std::string name, std::optional<std::string> extension, uint64_t size) {
    RecoverableFile f;
    f.id = "mft-" + name;
    f.name = name;
    f.path = "/docs/" + name;
    f.extension = std::move(extension);
    f.size = size;
    f.quality = RecoveryQuality::Excellent;
    return f;
}

// The size is taken from the data length, so the whole resident payload lies within the file's
// size.
RecoverableFile resident_row(std::string name, std::optional<std::string> extension, Bytes data) {
    RecoverableFile f = row(std::move(name), std::move(extension), data.size());
    f.resident_data = std::move(data);
    return f;
}

ScanSource source_over(Bytes bytes) {
    return make_scan_source(VolumeInfo{}, std::make_shared<MemoryDevice>(std::move(bytes)));
}

// Built once and shared: a source over zero bytes, used by tests whose rows carry resident data or
// nothing to read.
const ScanSource& empty_source() {
    static const ScanSource s = source_over({});
    return s;
}

TEST(ContentSamples, ExtensionKeyAndKind) {
    struct Case {
        std::string_view extension;
        std::string key;
        std::optional<ContentKind> kind;
    };
    const Case cases[] = {
        {".JPG", "jpg", ContentKind::Image},
        {"jpeg", "jpeg", ContentKind::Image},
        {"..Tar", "tar", ContentKind::Archive},
        {"HTML", "html", ContentKind::Code},
        {"json", "json", ContentKind::Code},
        {"mSi", "msi", ContentKind::Executable},
        {"Md", "md", ContentKind::Document},
        {"csv", "csv", ContentKind::Spreadsheet},
        {"pptx", "pptx", ContentKind::Presentation},
        {"opus", "opus", ContentKind::Audio},
        {"3gp", "3gp", ContentKind::Video},
        {"abc", "abc", std::nullopt},
        {"", "", std::nullopt},
        {"...", "", std::nullopt},
        {"jpegx", "jpegx", std::nullopt},
        {"tar.gz", "tar.gz", std::nullopt},
        {"\xC3\x84PG", "\xC3\x84pg", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        EXPECT_EQ(extension_key(c.extension), c.key);
        EXPECT_EQ(content_kind_from_extension(c.extension), c.kind);
        EXPECT_EQ(content_kind_from_extension(c.key), c.kind);
    }
}

TEST(ContentSamples, CheckableSignatureKeys) {
    const char* keys[] = {"zip", "odt", "ods", "odp",  "docx", "xlsx", "pptx", "doc", "dot", "xls", "ppt", "pps",
                          "msi", "pdf", "jpg", "jpeg", "png",  "gif",  "bmp",  "exe", "dll", "sys", "webp"};
    // Pins the list at 23 keys, so a key added to or dropped from the array is noticed.
    EXPECT_EQ(std::size(keys), 23u);
    for (const char* k : keys) EXPECT_TRUE(has_checkable_signature(k)) << k;
    // Keys must already be normalized: "JPG" and ".pdf" are rejected even though "jpg" and "pdf"
    // pass.
    for (const char* k : {"txt", "tif", "mp4", "JPG", ".pdf", "", "com", "rar"})
        EXPECT_FALSE(has_checkable_signature(k)) << k;
}

// Rules shown here: the ZIP-based keys accept any of three four-byte PK starts, and the OLE keys
// need all eight header bytes. doc also accepts RTF, lowercase or uppercase html, or xml after
// leading whitespace, but ppt does not accept RTF. pdf must start at byte 0. A key with no rule
// matches anything, including an empty sample.
TEST(ContentSamples, SignatureRules) {
    const Bytes ole = b("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv);
    struct Case {
        const char* name;
        std::string_view key;
        Bytes sample;
        bool matches;
    };
    const Case cases[] = {
        {"docx zip", "docx", b("PK\3\4\x14\0"sv), true},
        {"ods empty zip", "ods", b("PK\5\6"sv), true},
        {"zip spanned", "zip", b("PK\7\x08"sv), true},
        {"zip cut to 3 bytes", "zip", b("PK\3"sv), false},
        {"xlsx holding pdf", "xlsx", b("%PDF-1.4"), false},
        {"doc ole", "doc", ole, true},
        {"dot ole", "dot", ole, true},
        {"doc ole cut to 7 bytes", "doc", Bytes(ole.begin(), ole.end() - 1), false},
        {"doc rtf after whitespace", "doc", b("\n  \t{\\rtf1\\ansi"), true},
        {"doc html", "doc", b("<html><body>"), true},
        {"doc HTML", "doc", b("\r\n<HTML>"), true},
        {"doc Html", "doc", b("<Html>"), false},
        {"doc xml", "doc", b("<?xml version=\"1.0\"?>"), true},
        {"doc rtf cut", "doc", b("   {\\rt"), false},
        {"doc text", "doc", b("Dear Sir"), false},
        {"xls ole", "xls", ole, true},
        {"ppt rtf is not enough", "ppt", b("{\\rtf1"), false},
        {"msi ole", "msi", ole, true},
        {"pdf", "pdf", b("%PDF-1.7"), true},
        {"pdf after whitespace", "pdf", b(" %PDF-1.7"), false},
        {"pdf cut", "pdf", b("%PDF"), false},
        {"jpg", "jpg", b("\xFF\xD8\xFF\xDB"sv), true},
        {"jpeg cut", "jpeg", b("\xFF\xD8"sv), false},
        {"png", "png", b("\x89PNG\r\n\x1A\n"sv), true},
        {"png cut", "png", b("\x89PNG\r\n\x1A"sv), false},
        {"gif87a", "gif", b("GIF87a"), true},
        {"gif89a", "gif", b("GIF89a"), true},
        {"gif88a", "gif", b("GIF88a"), false},
        {"bmp", "bmp", b("BM"), true},
        {"exe", "exe", b("MZ"), true},
        {"sys", "sys", b("ZM"), false},
        {"webp", "webp", b("RIFF\0\0\0\0WEBPVP8 "sv), true},
        {"webp wave", "webp", b("RIFF\0\0\0\0WAVEfmt "sv), false},
        {"webp cut", "webp", b("RIFF\0\0\0\0WEB"sv), false},
        {"no rule", "txt", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sample_matches_extension(c.key, c.sample), c.matches);
    }
}

// length bytes of 'q' whose first zeros bytes are 0. The sample is zero-led, so it is not all one
// byte.
Bytes with_zeros(size_t length, size_t zeros) {
    Bytes s(length, 'q');
    std::fill_n(s.begin(), zeros, 0);
    return s;
}

// Thresholds traced: an empty sample gets no note. Any all-zero or all-0xFF sample is degenerate.
// One repeated byte needs 1,024 copies (1,023 spaces pass). The mostly-zero note needs at least 95
// % (3,892/4,096 = 95.02 % gets it, 3,891/4,096 = 94.99 % does not) and at least 4,096 bytes
// (4,094 of 4,095 gets none), and it never makes the sample degenerate.
TEST(ContentSamples, SampleNotesAndDegenerateSamples) {
    struct Case {
        const char* name;
        Bytes sample;
        std::optional<std::string_view> note;
        bool degenerate;
    };
    const Case cases[] = {
        {"empty", {}, std::nullopt, false},
        {"one zero byte", Bytes(1, 0), kSampleAllZeroNote, true},
        {"32 KiB of zeros", Bytes(32768, 0), kSampleAllZeroNote, true},
        {"three 0xff bytes", Bytes(3, 0xFF), kSampleAllFfNote, true},
        {"1,023 spaces", Bytes(1023, ' '), std::nullopt, false},
        {"1,024 spaces", Bytes(1024, ' '), kSampleRepeatedByteNote, true},
        {"95 % zero of 4,096", with_zeros(4096, 3892), kSampleMostlyZeroNote, false},
        {"94.99 % zero of 4,096", with_zeros(4096, 3891), std::nullopt, false},
        {"4,095 bytes nearly all zero", with_zeros(4095, 4094), std::nullopt, false},
        {"95.2 % zero of 32 KiB", with_zeros(32768, 31200), kSampleMostlyZeroNote, false},
        {"mixed", b("hello"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(content_sample_note(c.sample), c.note);
        EXPECT_EQ(is_degenerate_sample(c.sample), c.degenerate);
    }
}

// The row drops to Unsupported, and the given note plus kDegenerateContentNote are appended after
// earlier notes. The second call adds no duplicates.
TEST(ContentSamples, MarkDegenerateContentAddsEachNoteOnce) {
    RecoverableFile f = row("a.txt", "txt", 10);
    f.notes = {"earlier"};
    mark_degenerate_content(f, kSampleAllZeroNote);
    mark_degenerate_content(f, kSampleAllZeroNote);
    EXPECT_EQ(f.quality, RecoveryQuality::Unsupported);
    EXPECT_EQ(f.notes, (Notes{"earlier", std::string(kSampleAllZeroNote), std::string(kDegenerateContentNote)}));
}

// Readable means one of three things: resident data, even empty, unless the size is 0; a
// raw_offset alone; or a run whose optional second and fourth fields are set and whose last field,
// its byte length, is non-zero.
TEST(ContentSamples, HasReadableData) {
    struct Case {
        const char* name;
        std::function<void(RecoverableFile&)> setup;
        bool readable;
    };
    const Case cases[] = {
        {"nothing to read", [](RecoverableFile&) {}, false},
        {"resident", [](RecoverableFile& f) { f.resident_data = Bytes{}; }, true},
        {"resident but size 0",
         [](RecoverableFile& f) {
             f.resident_data = Bytes{1};
             f.size = 0;
         },
         false},
        {"raw range", [](RecoverableFile& f) { f.raw_offset = 0; }, true},
        {"mapped run",
         [](RecoverableFile& f) {
             f.data_runs = {DataRun{0, 5, 1, 20480, 4096}};
         },
         true},
        {"mapped run of 0 bytes",
         [](RecoverableFile& f) {
             f.data_runs = {DataRun{0, 5, 1, 20480, 0}};
         },
         false},
        {"sparse run",
         [](RecoverableFile& f) {
             f.data_runs = {DataRun{0, std::nullopt, 1, std::nullopt, 4096}};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecoverableFile f = row("a.bin", std::nullopt, 100);
        c.setup(f);
        EXPECT_EQ(has_readable_data(f), c.readable);
    }
}

TEST(ContentSamples, TakesTheSampleFromTheFirstSourceThatHasOne) {
    Bytes disk(70000);
    // Each byte is (i*7+3) mod 256, so slices at the offsets used here differ and a sample read
    // from the wrong place fails the comparison.
    for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<uint8_t>(i * 7 + 3);
    ScanSource src = source_over(disk);
    auto at = [&](size_t off, size_t len) {
        return Bytes(disk.begin() + static_cast<long>(off), disk.begin() + static_cast<long>(off + len));
    };
    Bytes big(40000, 'r');

    struct Case {
        const char* name;
        std::function<void(RecoverableFile&)> setup;
        std::optional<Bytes> sample;
    };
    // Order shown: resident data wins even when raw_offset is set, then the raw range, then the
    // first run that is mapped and non-empty. Every sample is capped at 32,768 bytes and at the
    // row's size of 50. Length 0, only sparse runs, or a range running past the disk end (69,990 +
    // 50 > 70,000) give no sample rather than a partial one.
    const Case cases[] = {
        {"resident cut to 32 KiB",
         [&](RecoverableFile& f) {
             f.resident_data = big;
             f.raw_offset = 0;
         },
         Bytes(32768, 'r')},
        {"empty resident", [](RecoverableFile& f) { f.resident_data = Bytes{}; }, Bytes{}},
        {"raw range shorter than size",
         [](RecoverableFile& f) {
             f.raw_offset = 100;
             f.raw_length = 10;
         },
         at(100, 10)},
        {"raw range without length takes size", [](RecoverableFile& f) { f.raw_offset = 100; }, at(100, 50)},
        {"raw range of length 0",
         [](RecoverableFile& f) {
             f.raw_offset = 100;
             f.raw_length = 0;
         },
         std::nullopt},
        {"raw range before runs",
         [](RecoverableFile& f) {
             f.raw_offset = 7;
             f.data_runs = {DataRun{0, 1, 1, 4096, 4096}};
         },
         at(7, 50)},
        {"raw range past the end", [](RecoverableFile& f) { f.raw_offset = 69990; }, std::nullopt},
        {"first mapped non-empty run",
         [](RecoverableFile& f) {
             f.data_runs = {DataRun{0, std::nullopt, 1, std::nullopt, 4096}, DataRun{1, 9, 1, 36864, 0},
                            DataRun{1, 2, 1, 8192, 20}, DataRun{2, 3, 1, 12288, 4096}};
         },
         at(8192, 20)},
        {"run longer than size",
         [](RecoverableFile& f) {
             f.data_runs = {DataRun{0, 2, 2, 8192, 8192}};
         },
         at(8192, 50)},
        {"only sparse runs",
         [](RecoverableFile& f) {
             f.data_runs = {DataRun{0, std::nullopt, 4, std::nullopt, 16384}};
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecoverableFile f = row("a.bin", std::nullopt, 50);
        c.setup(f);
        EXPECT_EQ(take_content_sample(src, f), c.sample);
    }
    // A 1 MiB row is still sampled only up to the 32,768-byte cap.
    RecoverableFile large = row("b.bin", std::nullopt, 1 << 20);
    large.raw_offset = 1000;
    EXPECT_EQ(take_content_sample(src, large), at(1000, 32768));
}

// Text that is the same on every run: the fixed seed 5 picks words until at least n bytes exist,
// then the result is cut to exactly n. It gives the compressed test a large, repetitive payload.
Bytes text(size_t n) {
    static const char* const words[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet\n"};
    std::mt19937 rng(5);
    Bytes out;
    while (out.size() < n) {
        const char* w = words[rng() % std::size(words)];
        out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    }
    out.resize(n);
    return out;
}

// The cases the checks must get right, each on one row sampled from its resident data or raw range.
TEST(ContentSamples, JudgesEachRow) {
    // A ZIP start followed by a word/ part name, which content detection reads as Document.
    const Bytes pk_word = cat(b("PK\3\4\x14\0\0\0"sv), b("word/document.xml"));
    Bytes mostly_zero = with_zeros(32768, 31200);
    struct Case {
        const char* name;
        RecoverableFile file;
        RecoveryQuality quality;
        std::optional<ContentKind> kind;
        Notes notes;
    };
    // In these cases the kind comes from the extension when it has one, even when the sample shows
    // another kind, and otherwise from the sample. A mismatch sets OverwrittenRisk and names the
    // detected kind, or "unknown content" when nothing is detected. A zero-led mostly-zero sample
    // has NUL bytes, so it is not text. An all-zero or all-0xFF sample is marked degenerate before
    // any signature comparison. The sample note comes before the mismatch note.
    const Case cases[] = {
        {"all zero: degenerate, signature not compared",
         resident_row("x.pdf", "pdf", Bytes(32768, 0)),
         RecoveryQuality::Unsupported,
         ContentKind::Document,
         {std::string(kSampleAllZeroNote), std::string(kDegenerateContentNote)}},
        {"all 0xff",
         resident_row("x.jpg", "jpg", Bytes(10, 0xFF)),
         RecoveryQuality::Unsupported,
         ContentKind::Image,
         {std::string(kSampleAllFfNote), std::string(kDegenerateContentNote)}},
        {"600 spaces: no note, no kind",
         resident_row("x", std::nullopt, Bytes(600, ' ')),
         RecoveryQuality::Excellent,
         std::nullopt,
         {}},
        {"1,024 spaces",
         resident_row("x", std::nullopt, Bytes(1024, ' ')),
         RecoveryQuality::Unsupported,
         std::nullopt,
         {std::string(kSampleRepeatedByteNote), std::string(kDegenerateContentNote)}},
        {"mostly zero, still compared",
         resident_row("x.png", "png", mostly_zero),
         RecoveryQuality::OverwrittenRisk,
         ContentKind::Image,
         {std::string(kSampleMostlyZeroNote), mismatch("png", "unknown content")}},
        {"pdf holding a word zip",
         resident_row("x.pdf", "pdf", pk_word),
         RecoveryQuality::OverwrittenRisk,
         ContentKind::Document,
         {mismatch("pdf", "Document")}},
        {"docx holding a pdf",
         resident_row("x.docx", "docx", b("%PDF-1.5\n%...")),
         RecoveryQuality::OverwrittenRisk,
         ContentKind::Document,
         {mismatch("docx", "Document")}},
        {"docx detected as archive passes",
         resident_row("x.docx", "docx", cat(b("PK\3\4"sv), b("media/a.png"))),
         RecoveryQuality::Excellent,
         ContentKind::Document,
         {}},
        {"doc holding rtf passes",
         resident_row("x.doc", "doc", b("\n   {\\rtf1\\ansi hello}")),
         RecoveryQuality::Excellent,
         ContentKind::Document,
         {}},
        {"unknown extension never compared",
         resident_row("x.abc", "abc", b("%PDF-1.5")),
         RecoveryQuality::Excellent,
         ContentKind::Document,
         {}},
        {"capital extension compared by its key",
         resident_row("x.PDF", ".PDF", b("GIF89a....")),
         RecoveryQuality::OverwrittenRisk,
         ContentKind::Document,
         {mismatch("pdf", "Image")}},
        {"empty resident png",
         resident_row("x.png", "png", {}),
         RecoveryQuality::OverwrittenRisk,
         ContentKind::Image,
         {mismatch("png", "unknown content")}},
        {"kind from the sample when the name gives none",
         resident_row("x", std::nullopt, b("\x89PNG\r\n\x1A\n"sv)),
         RecoveryQuality::Excellent,
         ContentKind::Image,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RecoverableFile> rows = {c.file};
        // Size 0 would make the row unreadable (see HasReadableData), so size 10 makes it sampled,
        // and its sample is empty.
        if (c.file.resident_data && c.file.resident_data->empty()) rows[0].size = 10;  // sized, but nothing resident
        check_content_samples(empty_source(), rows);
        EXPECT_EQ(rows[0].quality, c.quality);
        EXPECT_EQ(rows[0].content_kind, c.kind);
        EXPECT_EQ(rows[0].notes, c.notes);
        // A second pass adds nothing.
        check_content_samples(empty_source(), rows);
        EXPECT_EQ(rows[0].notes, c.notes);
    }
}

// Row 0 is already Unsupported, so it is left untouched. Row 1 has size 0, so it is not sampled
// but still gets Image from "jpg". Row 2 ("txt") has no signature rule and nothing to read, and
// gets Document. Row 3's existing kind overrides both its extension and its PNG sample.
TEST(ContentSamples, RowsThatAreNotSampled) {
    RecoverableFile unsupported = resident_row("a", std::nullopt, Bytes(32, 0));
    unsupported.quality = RecoveryQuality::Unsupported;
    RecoverableFile empty = row("b.jpg", "jpg", 0);
    empty.resident_data = Bytes{1, 2, 3};
    RecoverableFile known = row("c.txt", "txt", 100);  // kind from its name, no signature check, nothing to read
    RecoverableFile kept_kind = resident_row("d", std::nullopt, b("\x89PNG\r\n\x1A\n"sv));
    kept_kind.content_kind = ContentKind::Audio;
    kept_kind.extension = "txt";
    std::vector<RecoverableFile> rows = {unsupported, empty, known, kept_kind};
    check_content_samples(empty_source(), rows);

    EXPECT_EQ(rows[0].notes, Notes{});
    EXPECT_EQ(rows[0].content_kind, std::nullopt);
    EXPECT_EQ(rows[1].content_kind, ContentKind::Image);
    EXPECT_EQ(rows[1].notes, Notes{});
    EXPECT_EQ(rows[1].quality, RecoveryQuality::Excellent);
    EXPECT_EQ(rows[2].content_kind, ContentKind::Document);
    EXPECT_EQ(rows[2].notes, Notes{});
    EXPECT_EQ(rows[3].content_kind, ContentKind::Audio);  // a kind already there is kept
    EXPECT_EQ(rows[3].notes, Notes{});
}

// At most 2,048 samples per call; rows past that still get their kind from the name. Failed reads
// are not counted.
TEST(ContentSamples, SampleBudgetPerCall) {
    Bytes disk(8192, 'z');
    // Reads that touch the 4,096 bytes starting at 4,096 fail.
    auto device = std::make_shared<FaultyDevice>(disk, std::vector<FaultyDevice::Range>{{4096, 4096}});
    ScanSource src = make_scan_source(VolumeInfo{}, device);

    std::vector<RecoverableFile> rows;
    for (int i = 0; i < 10; ++i) {
        // The ".JPG" extension also checks that rows are compared by their normalized key.
        RecoverableFile f = row("bad" + std::to_string(i) + ".jpg", ".JPG", 100);
        f.raw_offset = 4096;  // unreadable
        rows.push_back(f);
    }
    for (int i = 0; i < 2990; ++i) {
        RecoverableFile f = row("r" + std::to_string(i) + ".jpg", ".JPG", 100);
        // A run of 'z' bytes is read as plain text, so each judged row reports a mismatch against
        // Document.
        f.raw_offset = 0;  // "zzz...": no JPEG signature
        rows.push_back(f);
    }
    check_content_samples(src, rows);

    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].notes, Notes{});
        EXPECT_EQ(rows[i].quality, RecoveryQuality::Excellent);
        EXPECT_EQ(rows[i].content_kind, ContentKind::Image);
    }
    const Notes judged = {mismatch("jpg", "Document")};
    EXPECT_EQ(rows[10].notes, judged);
    // Ten failed reads plus 2,048 judged rows: the row at index 2,057 is the last judged, and the
    // one at 2,058 is over the budget.
    EXPECT_EQ(rows[10 + 2047].notes, judged);
    EXPECT_EQ(rows[10 + 2047].quality, RecoveryQuality::OverwrittenRisk);
    EXPECT_EQ(rows[10 + 2048].notes, Notes{});
    EXPECT_EQ(rows[10 + 2048].quality, RecoveryQuality::Excellent);
    EXPECT_EQ(rows[2999].content_kind, ContentKind::Image);
    EXPECT_EQ(rows[2999].notes, Notes{});
}

// A compressed result's clusters hold LZNT1 data; its sample is the decoded start.
TEST(ContentSamples, CompressedResultsAreSampledDecoded) {
    constexpr uint64_t kCluster = 4096;
    // A JPEG start followed by 60,000 bytes of text, packed by the test encoder. The assert keeps
    // the packed data under 16 clusters, so one 16-cluster unit holds it with a sparse tail.
    Bytes jpeg = cat(b("\xFF\xD8\xFF\xE0\0\x10JFIF\0"sv), text(60000));
    Bytes packed = testing::lznt1_compress(jpeg);
    uint64_t used = (packed.size() + kCluster - 1) / kCluster;
    ASSERT_LT(used, 16u);
    // 32 clusters of zeros. The packed unit sits at cluster 4 and the undecodable bytes at cluster
    // 20; cluster 0 stays zero for row 3.
    Bytes disk(32 * kCluster, 0);
    std::copy(packed.begin(), packed.end(), disk.begin() + 4 * kCluster);
    std::copy_n("\x02\xB0\x01\x00\x00", 5, disk.begin() + 20 * kCluster);  // a unit that does not decode
    ScanSource src = source_over(disk);

    auto compressed = [&](std::vector<DataRun> runs) {
        RecoverableFile f = row("photo.jpg", "jpg", jpeg.size());
        // A unit of 16 clusters, 65,536 bytes. Each row's runs cover exactly one or two units.
        f.compression_unit = 16 * kCluster;
        f.data_runs = std::move(runs);
        return f;
    };
    // Row 0 stores its packed clusters at cluster 4 with a sparse remainder. Row 1's first unit is
    // entirely sparse. Row 2 points at the undecodable cluster. Row 3 points at zeroed cluster 0.
    std::vector<RecoverableFile> rows = {
        compressed({DataRun{0, 4, used, 4 * kCluster, used * kCluster},
                    DataRun{used, std::nullopt, 16 - used, std::nullopt, (16 - used) * kCluster}}),
        compressed({DataRun{0, std::nullopt, 16, std::nullopt, 16 * kCluster},
                    DataRun{16, 4, used, 4 * kCluster, used * kCluster}}),
        compressed(
            {DataRun{0, 20, 1, 20 * kCluster, kCluster}, DataRun{1, std::nullopt, 15, std::nullopt, 15 * kCluster}}),
        compressed({DataRun{0, 0, 1, 0, kCluster}, DataRun{1, std::nullopt, 15, std::nullopt, 15 * kCluster}}),
    };
    rows[0].content_kind.reset();
    check_content_samples(src, rows);

    EXPECT_EQ(rows[0].notes, Notes{});
    EXPECT_EQ(rows[0].quality, RecoveryQuality::Excellent);
    // Left out or undecodable starts say nothing about the file.
    EXPECT_EQ(rows[1].notes, Notes{});
    EXPECT_EQ(rows[2].notes, Notes{});
    EXPECT_EQ(rows[2].quality, RecoveryQuality::Excellent);
    // A compressed unit whose clusters were zeroed decodes to nothing: cleared data.
    EXPECT_EQ(rows[3].quality, RecoveryQuality::Unsupported);
    EXPECT_EQ(rows[3].notes, (Notes{std::string(kSampleAllZeroNote), std::string(kDegenerateContentNote)}));

    auto sample = take_content_sample(src, rows[0]);
    ASSERT_TRUE(sample.has_value());
    // The sample is the first 32,768 bytes of the decoded JPEG, not of the packed clusters.
    EXPECT_EQ(*sample, Bytes(jpeg.begin(), jpeg.begin() + 32768));
}

}  // namespace
}  // namespace bcx
