/*
 * Builds the text a page host adds around the embedded page: the /host.js script that freezes a
 * host description onto window, the document with that script tag spliced in, the document with
 * modulepreload links for every module reachable through static imports, the content security
 * policy, and the origin of an address. The preload walk resolves each import against the module
 * that names it and reads files only through the caller's lookup. All document edits are plain
 * substring searches and insertions, not HTML parsing.
 */
#include "ui/shell/page_texts.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <deque>
#include <set>
#include <vector>

namespace bcx {

std::string host_script(std::string_view kind, bool native_dialogs, std::string_view service_api_base) {
    const nlohmann::json host = {
        {"kind", kind}, {"nativeDialogs", native_dialogs}, {"serviceApiBase", service_api_base}};
    // An indent of -1 gives a single line, and the replace handler substitutes invalid UTF-8 in
    // kind or the base instead of throwing.
    return "window.__bcxHost = Object.freeze(" +
           host.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");\n";
}

std::string document_with_host_script(std::string_view document) {
    static constexpr std::string_view kTag = "<script src=\"/host.js\"></script>";
    // The tag goes before the first module script so /host.js has run when it starts. Without one
    // it goes before </head>, and without that at the very start.
    size_t at = document.find("<script type=\"module\"");
    if (at == std::string_view::npos) at = document.find("</head>");
    if (at == std::string_view::npos) at = 0;
    std::string out(document.substr(0, at));
    out += kTag;
    out += document.substr(at);
    return out;
}

namespace {

// `import_path` ("./x.js", "../y.js", "/z.js") against the module at `base`; nothing for a bare name or
// an address.
std::optional<std::string> resolve_module_path(std::string_view base, std::string_view import_path) {
    // Only absolute or dot-relative paths resolve. "//host/x.js" is protocol-relative, so it gets
    // nothing, as do bare package names.
    if (import_path.starts_with('/')) {
        if (import_path.starts_with("//")) return std::nullopt;
    } else if (!import_path.starts_with("./") && !import_path.starts_with("../")) {
        return std::nullopt;
    }
    std::vector<std::string_view> parts;
    auto push_segments = [&](std::string_view text) {
        while (!text.empty()) {
            const size_t slash = text.find('/');
            const std::string_view seg = text.substr(0, slash);
            // A ".." at the root is dropped, so "/../a.js" resolves to "/a.js".
            if (seg == "..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!seg.empty() && seg != ".") {
                parts.push_back(seg);
            }
            if (slash == std::string_view::npos) break;
            text.remove_prefix(slash + 1);
        }
    };
    // The importer's directory comes first. For base "/src/main.js", rfind gives 4 and "/src/"
    // pushes "src". Then "../lib/x.js" pops it and pushes "lib" and "x.js", giving "/lib/x.js". A
    // base with no slash yields an empty prefix because npos + 1 is 0.
    if (!import_path.starts_with('/')) push_segments(base.substr(0, base.rfind('/') + 1));
    push_segments(import_path);
    std::string out;
    for (const auto seg : parts) {
        out += '/';
        out += seg;
    }
    return out;
}

// The quoted import_paths of a module's static imports and re-exports: what follows `from` or a bare
// `import`. A dynamic import( is left to load when it is called.
std::vector<std::string_view> static_import_paths(std::string_view source) {
    std::vector<std::string_view> out;
    auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
    for (const std::string_view keyword : {std::string_view("from"), std::string_view("import")}) {
        for (size_t at = source.find(keyword); at != std::string_view::npos; at = source.find(keyword, at + 1)) {
            // Both checks need the keyword to stand as a whole word, so "fromage" or "reimport"
            // are skipped. The text after it, past any whitespace, must open with a quote.
            if (at > 0 && is_word(source[at - 1])) continue;
            size_t i = at + keyword.size();
            if (i < source.size() && is_word(source[i])) continue;
            while (i < source.size() && std::isspace(static_cast<unsigned char>(source[i]))) ++i;
            if (i >= source.size() || (source[i] != '"' && source[i] != '\'')) continue;
            const char quote = source[i];
            const size_t end = source.find(quote, i + 1);
            if (end == std::string_view::npos) continue;
            out.push_back(source.substr(i + 1, end - i - 1));
        }
    }
    return out;
}

// The src of every <script type="module" ... src="..."> of the document.
std::vector<std::string_view> module_script_sources(std::string_view document) {
    std::vector<std::string_view> out;
    static constexpr std::string_view kOpen = "<script type=\"module\"";
    for (size_t at = document.find(kOpen); at != std::string_view::npos; at = document.find(kOpen, at + 1)) {
        const size_t close = document.find('>', at);
        if (close == std::string_view::npos) break;
        // The tag runs up to its first '>', and src is only found when written as ` src="` with
        // double quotes.
        const std::string_view tag = document.substr(at, close - at);
        const size_t src = tag.find(" src=\"");
        if (src == std::string_view::npos) continue;
        const size_t from = src + 6;
        const size_t end = tag.find('"', from);
        if (end == std::string_view::npos) continue;
        out.push_back(tag.substr(from, end - from));
    }
    return out;
}

}  // namespace

std::string document_with_module_preloads(std::string_view document, const PageFileLookup& find_file) {
    const size_t head_end = document.find("</head>");
    // Without </head> there is nowhere to put the links, so the document comes back unchanged.
    if (head_end == std::string_view::npos) return std::string(document);
    // Breadth first from the entries, each file once: the walk ends with the files there are.
    std::set<std::string> seen;
    std::deque<std::string> queue;
    for (const auto src : module_script_sources(document)) {
        // Entries resolve against the root, so "./src/main.js" and "/src/main.js" are the same
        // entry and are queued once.
        if (auto path = resolve_module_path("/", src); path && seen.insert(*path).second) queue.push_back(*path);
    }
    // The entries are fetched by their own script tags; only what they import is listed.
    std::string links;
    while (!queue.empty()) {
        const std::string path = std::move(queue.front());
        queue.pop_front();
        const auto source = find_file(path);
        if (!source) continue;
        for (const auto import_path : static_import_paths(*source)) {
            auto dep = resolve_module_path(path, import_path);
            // A path holding a quote, angle bracket or ampersand would break out of the href, so
            // it is not listed. Marking a path seen before the lookup means a missing file is
            // looked up once and never listed or walked.
            if (!dep || dep->find_first_of("\"<>&") != std::string::npos || !seen.insert(*dep).second ||
                !find_file(*dep))
                continue;
            links += "<link rel=\"modulepreload\" crossorigin href=\"" + *dep + "\" />";
            queue.push_back(*dep);
        }
    }
    std::string out(document.substr(0, head_end));
    out += links;
    out += document.substr(head_end);
    return out;
}

std::string content_security_policy(std::string_view extra_connect_src) {
    std::string connect_src = "'self'";
    while (!extra_connect_src.empty() && extra_connect_src.front() == ' ') extra_connect_src.remove_prefix(1);
    if (!extra_connect_src.empty()) {
        connect_src += ' ';
        connect_src += extra_connect_src;
    }
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src " +
           connect_src + "; font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::string origin_of(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    const size_t end = url.find_first_of("/?#", scheme + 3);
    return std::string(url.substr(0, end));
}

}  // namespace bcx
