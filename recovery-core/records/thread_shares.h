// Independent pieces of one job on a few threads, with the calling thread as one of them.
#pragma once

#include <cstddef>
#include <functional>

namespace bcx {

// Runs body(share) for every share in [0, shares): share 0 on the calling thread, the others on
// threads of their own. A share whose thread cannot start, or whose body throws on its thread, is
// run again on the calling thread after the others have ended; an exception of share 0 (or of such
// a second run) leaves to the caller once every thread is joined.
void run_shares(size_t shares, const std::function<void(size_t share)>& body);

}  // namespace bcx
