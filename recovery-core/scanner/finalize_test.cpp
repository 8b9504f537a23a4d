#include "scanner/finalize.h"

#include <gtest/gtest.h>

namespace bcx {
namespace {

RecoverableFile row(std::string id, std::string path, RecoveryQuality q, std::optional<int64_t> modified = 5) {
    RecoverableFile f;
    f.id = std::move(id);
    f.path = std::move(path);
    f.name = "n";
    f.size = 1000;
    f.quality = q;
    f.state = FileState::Deleted;
    f.modified_ms = modified;
    return f;
}

std::vector<std::string> ids(const std::vector<RecoverableFile>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

TEST(Finalize, OrdersAndKeepsOnePerKey) {
    using Q = RecoveryQuality;
    struct Case {
        const char* name;
        std::vector<RecoverableFile> in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"better quality wins whatever came first",
         {row("p", "\\Docs\\a.docx", Q::Partial), row("e", "\\Docs\\a.docx", Q::Excellent)},
         {"e"}},
        {"different times are different files",
         {row("p", "\\Docs\\a.docx", Q::Partial, 1), row("e", "\\Docs\\a.docx", Q::Excellent, 2)},
         {"e", "p"}},
        {"absent time differs from present",
         {row("p", "\\Docs\\a.docx", Q::Partial, std::nullopt), row("e", "\\Docs\\a.docx", Q::Excellent)},
         {"e", "p"}},
        {"equal rows: the first stays",
         {row("first", "\\x", Q::Partial), row("second", "\\x", Q::Partial)},
         {"first"}},
        {"byte order, case kept",
         {row("a", "\\Docs\\a.txt", Q::Excellent), row("B", "\\Docs\\B.txt", Q::Excellent)},
         {"B", "a"}},
        {"prefix first",
         {row("long", "\\Docs\\a\\b.txt", Q::Excellent), row("short", "\\Docs\\a", Q::Excellent)},
         {"short", "long"}},
        {"non-ASCII bytes sort after ASCII",
         {row("u", "\\\xC3\xA9", Q::Excellent), row("z", "\\z", Q::Excellent)},
         {"z", "u"}},
        {"dropped rows never displace",
         {[] { auto f = row("tmp", "\\x", Q::Excellent); f.name = "a.tmp"; return f; }(), row("k", "\\x", Q::Partial)},
         {"k"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rows = c.in;
        finalize_results(rows);
        EXPECT_EQ(ids(rows), c.out);
    }
}

}  // namespace
}  // namespace bcx
