// What both page hosts add to the embedded page: the /host.js script that tells the page which
// host runs it, the document with that script in it, and the content security policy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bcx {

// The classic script each host serves as /host.js: it tells the page which host runs it.
std::string host_script(std::string_view kind, bool native_dialogs, std::string_view service_api_base);

// The page's document with <script src="/host.js"> placed before its module script.
std::string document_with_host_script(std::string_view document);

// The text of the page file served under a path ("/src/main.js"), or nothing.
using PageFileLookup = std::function<std::optional<std::string_view>(std::string_view path)>;

// The document with <link rel="modulepreload"> placed before </head> for every module that its
// module scripts import, directly or through other modules (static imports only). Without them the
// browser learns of each level of imports only once the level above has arrived and been parsed.
std::string document_with_module_preloads(std::string_view document, const PageFileLookup& find_file);

// The policy served with every page file. The page builds markup from names found on a scanned
// medium, so no inline script, no foreign script and no navigation of forms may ever run.
// `connect_src` lists what fetch may reach besides the page's own origin ('self' always).
std::string content_security_policy(std::string_view extra_connect_src);

// "https://host:port" of an address, or empty when it has no scheme and host.
std::string origin_of(std::string_view url);

}  // namespace bcx
