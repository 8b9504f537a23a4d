// The recovered files being given their names, counted so that a closing program ends between two
// namings and never inside one: where a name can only be claimed by an empty file and the finished
// file then renamed over it, an end between the two leaves that empty file under a name that looks
// recovered.
#pragma once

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
        NamingGate* m_gate;
        bool m_admitted;
    };

    // Admits no further naming and waits, however long it takes, until those under way have ended:
    // a share may be slow over any call of a naming, and a process that ended after any bound could
    // leave a claim without the rename over it.
    void shut();

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_shut = false;
    uint64_t m_running = 0;
};

}  // namespace bcx
