#include "records/freed_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace bcx {
namespace {

// Scans end on threads of their own, often together; the first hand-back of a process is the one
// that once crashed when two came at once.
TEST(FreedMemory, ManyThreadsHandMemoryBackAtOnce) {
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            auto held = std::make_unique<std::vector<char>>(size_t{4} << 20, 'x');
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            held.reset();
            for (int i = 0; i < 20; ++i) give_freed_memory_back();
        });
    }
    for (auto& thread : threads) thread.join();
    SUCCEED();
}

}  // namespace
}  // namespace bcx
