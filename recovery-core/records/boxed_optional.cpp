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

const std::string* find_or_keep(std::string_view text) {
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

}  // namespace

const std::string* shared_short_text(std::string_view text) {
    if (text.size() > kMaxSharedTextBytes) return nullptr;
    // Rows built one after another mostly share their extension: the last text found on this thread
    // is checked first, without the lock (kept texts never move or go).
    thread_local const std::string* last = nullptr;
    if (last && *last == text) return last;
    const std::string* found = find_or_keep(text);
    if (found) last = found;
    return found;
}

}  // namespace bcx
