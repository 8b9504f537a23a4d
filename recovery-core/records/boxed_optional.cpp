#include "records/boxed_optional.h"

#include <mutex>
#include <set>
#include <shared_mutex>

namespace bcx {

namespace {

// Longer texts are rarely repeated (an extension is a few letters); the count bounds what a scan or
// a session file of distinct texts can add.
constexpr size_t kMaxSharedTextBytes = 16;
constexpr size_t kMaxSharedTexts = 4096;

}  // namespace

const std::string* shared_short_text(std::string_view text) {
    if (text.size() > kMaxSharedTextBytes) return nullptr;
    // Never destroyed: rows that point at these may outlive static destruction.
    static auto* mutex = new std::shared_mutex();
    static auto* texts = new std::set<std::string, std::less<>>();
    {
        std::shared_lock read(*mutex);
        if (const auto it = texts->find(text); it != texts->end()) return &*it;
        if (texts->size() >= kMaxSharedTexts) return nullptr;
    }
    std::unique_lock write(*mutex);
    if (const auto it = texts->find(text); it != texts->end()) return &*it;
    if (texts->size() >= kMaxSharedTexts) return nullptr;
    return &*texts->emplace(text).first;
}

}  // namespace bcx
