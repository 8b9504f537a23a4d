// File-type icon lookups as the page asks for them: the first lookup (the theme is read then) and
// later ones, through the command table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "app/app_state.h"
#include "app/dispatcher.h"

namespace {

const char* const kExtensions[] = {"pdf", "docx", "jpg", "mp3", "exe", "zip", "txt", "png"};

void BM_FirstIconLookup(benchmark::State& state) {
    for (auto _ : state) {
        bcx::AppState app;  // a fresh theme each time
        auto reply = bcx::dispatch_command(app, "get_default_file_icon", {{"extension", ".pdf"}});
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_FirstIconLookup)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LaterIconLookups(benchmark::State& state) {
    bcx::AppState app;
    (void)bcx::dispatch_command(app, "get_default_file_icon", {{"extension", ".pdf"}});
    size_t i = 0;
    for (auto _ : state) {
        auto reply = bcx::dispatch_command(app, "get_default_file_icon",
                                           {{"extension", kExtensions[i++ % std::size(kExtensions)]}});
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_LaterIconLookups)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
