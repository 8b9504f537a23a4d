// The recovered files being given their names, counted so that a closing program ends between two
// namings and never inside one: where a name can only be claimed by an empty file and the finished
// file then renamed over it, an end between the two leaves that empty file under a name that looks
// recovered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace bcx {

class NamingGate {
public:
    // One file's naming, counted while the pass lives. Not admitted once the gate is shut; with no
    // gate, always admitted.
    class Pass {
    public:
        explicit Pass(NamingGate* gate);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        bool admitted() const { return m_admitted; }

    private:
        friend class NamingGate;
        NamingGate* m_gate;
        bool m_admitted;
    };

    // Marks, while it lives, a call of an admitted pass that the process may not end inside: the
    // kernel may hold a thread in the close of a file until its file system answers (on FUSE it
    // always does), so an ending program would end only once the call returned, with the rest of
    // the naming undone. Nothing without a pass (nullptr) or for a pass not admitted.
    class HeldCall {
    public:
        explicit HeldCall(const Pass* pass);
        ~HeldCall();
        HeldCall(const HeldCall&) = delete;
        HeldCall& operator=(const HeldCall&) = delete;

    private:
        NamingGate* m_gate;
    };

    // Admits no further naming and waits until those under way have ended, but no longer than
    // `bound` outside held calls: a held call is waited out however long it takes, and the bound
    // starts again once it has returned. True when none is left.
    bool shut(std::chrono::milliseconds bound);

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_shut = false;
    uint64_t m_running = 0;
    uint64_t m_held = 0;
};

}  // namespace bcx
