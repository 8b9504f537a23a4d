#include "ui/shell/page_texts.h"

#include <nlohmann/json.hpp>

namespace bcx {

std::string host_script(std::string_view kind, bool native_dialogs, std::string_view service_api_base) {
    const nlohmann::json host = {
        {"kind", kind}, {"nativeDialogs", native_dialogs}, {"serviceApiBase", service_api_base}};
    return "window.__bcxHost = Object.freeze(" +
           host.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");\n";
}

std::string document_with_host_script(std::string_view document) {
    static constexpr std::string_view kTag = "<script src=\"/host.js\"></script>";
    size_t at = document.find("<script type=\"module\"");
    if (at == std::string_view::npos) at = document.find("</head>");
    if (at == std::string_view::npos) at = 0;
    std::string out(document.substr(0, at));
    out += kTag;
    out += document.substr(at);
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
