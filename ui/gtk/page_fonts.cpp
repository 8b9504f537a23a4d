#include "ui/gtk/page_fonts.h"

#include <map>

#include "records/ascii_text.h"

namespace bcx {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_font_list_property(std::string_view name) {
    const std::string lower = ascii_lower(name);
    return lower == "font-family" || lower.starts_with("--font");
}

// "a", 'b', c d -> [a, b, c d]; a value holding anything else (var(), a font shorthand) gives nothing.
std::optional<std::vector<std::string>> family_list(std::string_view value) {
    std::vector<std::string> out;
    while (true) {
        value = trim(value);
        if (value.empty()) return std::nullopt;
        std::string entry;
        if (value.front() == '"' || value.front() == '\'') {
            const size_t end = value.find(value.front(), 1);
            if (end == std::string_view::npos) return std::nullopt;
            entry = std::string(value.substr(1, end - 1));
            value.remove_prefix(end + 1);
        } else {
            const size_t end = value.find(',');
            const std::string_view word = trim(value.substr(0, end));
            if (word.find_first_of("()\"';{}") != std::string_view::npos) return std::nullopt;
            entry = std::string(word);
            value.remove_prefix(end == std::string_view::npos ? value.size() : end);
        }
        if (entry.empty()) return std::nullopt;
        out.push_back(std::move(entry));
        value = trim(value);
        if (value.empty()) return out;
        if (value.front() != ',') return std::nullopt;
        value.remove_prefix(1);
    }
}

std::string xml_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::vector<std::vector<std::string>> css_font_family_lists(std::string_view css) {
    std::vector<std::vector<std::string>> lists;
    size_t at = 0;
    while (at < css.size()) {
        // Comments and strings outside declarations are skipped whole.
        if (css.substr(at, 2) == "/*") {
            const size_t end = css.find("*/", at + 2);
            at = end == std::string_view::npos ? css.size() : end + 2;
            continue;
        }
        const size_t colon = css.find_first_of(":;{}/", at);
        if (colon == std::string_view::npos) break;
        if (css[colon] == '/') {
            at = css.substr(colon, 2) == "/*" ? colon : colon + 1;
            continue;
        }
        if (css[colon] != ':') {
            at = colon + 1;
            continue;
        }
        const std::string_view name = trim(css.substr(at, colon - at));
        // The value runs to the next ; or } outside quotes.
        size_t end = colon + 1;
        char quote = 0;
        for (; end < css.size(); ++end) {
            const char c = css[end];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == ';' || c == '}' || c == '{') {
                break;
            }
        }
        if (is_font_list_property(name)) {
            if (auto list = family_list(css.substr(colon + 1, end - colon - 1))) lists.push_back(std::move(*list));
        }
        at = end < css.size() && css[end] == '{' ? end + 1 : end;
    }
    return lists;
}

std::vector<FontAlias> font_aliases(const std::vector<std::vector<std::string>>& lists,
                                    const std::function<FontEntry(const std::string&)>& entry_of) {
    std::map<std::string, FontEntry> entries;
    auto entry = [&](const std::string& name) -> const FontEntry& {
        auto it = entries.find(name);
        if (it == entries.end()) it = entries.emplace(name, entry_of(name)).first;
        return it->second;
    };
    std::map<std::string, std::optional<std::string>> targets;  // nullopt: no single target
    std::vector<std::string> order;
    for (const auto& list : lists) {
        std::vector<std::string> pending;
        for (const auto& name : list) {
            const FontEntry& e = entry(name);
            if (e.kind == FontEntry::Kind::Missing) {
                if (!e.family.empty()) pending.push_back(e.family);
                continue;
            }
            for (const auto& family : pending) {
                const std::optional<std::string> target =
                    e.kind == FontEntry::Kind::Resolved ? std::optional<std::string>(e.family) : std::nullopt;
                const auto [it, added] = targets.emplace(family, target);
                if (added) {
                    order.push_back(family);
                } else if (it->second != target) {
                    it->second = std::nullopt;
                }
            }
            pending.clear();
        }
        // Missing to the end of the list: the engine's last resort decides, which is not ours to name.
        for (const auto& family : pending) {
            if (const auto [it, added] = targets.emplace(family, std::nullopt); added) order.push_back(family);
            else it->second = std::nullopt;
        }
    }
    std::vector<FontAlias> out;
    for (const auto& family : order) {
        if (const auto& target = targets.at(family)) out.push_back({family, *target});
    }
    return out;
}

std::string fontconfig_with_aliases(const std::vector<FontAlias>& aliases, std::string_view include_path) {
    std::string out =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n";
    // Before the included rules, so that they see the installed family as if the page had named it.
    for (const auto& alias : aliases) {
        out += "  <match target=\"pattern\">\n    <test name=\"family\"><string>" + xml_escaped(alias.family) +
               "</string></test>\n    <edit name=\"family\" mode=\"assign\" binding=\"same\"><string>" +
               xml_escaped(alias.target) + "</string></edit>\n  </match>\n";
    }
    out += "  <include ignore_missing=\"yes\">" + xml_escaped(include_path) + "</include>\n</fontconfig>\n";
    return out;
}

}  // namespace bcx
