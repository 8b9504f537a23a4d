#include "recover/naming_gate.h"

namespace bcx {

NamingGate::Pass::Pass(NamingGate* gate) : m_gate(gate), m_admitted(true) {
    if (!m_gate) return;
    std::lock_guard lock(m_gate->m_mutex);
    m_admitted = !m_gate->m_shut;
    if (m_admitted) ++m_gate->m_running;
}

NamingGate::Pass::~Pass() {
    if (!m_gate || !m_admitted) return;
    std::lock_guard lock(m_gate->m_mutex);
    if (--m_gate->m_running == 0) m_gate->m_idle.notify_all();
}

NamingGate::HeldCall::HeldCall(const Pass* pass)
    : m_gate(pass != nullptr && pass->m_admitted ? pass->m_gate : nullptr) {
    if (!m_gate) return;
    std::lock_guard lock(m_gate->m_mutex);
    ++m_gate->m_held;
    m_gate->m_idle.notify_all();
}

NamingGate::HeldCall::~HeldCall() {
    if (!m_gate) return;
    std::lock_guard lock(m_gate->m_mutex);
    --m_gate->m_held;
    m_gate->m_idle.notify_all();
}

bool NamingGate::shut(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    m_shut = true;
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (m_running > 0) {
        if (m_held > 0) {
            m_idle.wait(lock, [this] { return m_held == 0; });
            deadline = std::chrono::steady_clock::now() + bound;
            continue;
        }
        if (!m_idle.wait_until(lock, deadline, [this] { return m_running == 0 || m_held > 0; })) return false;
    }
    return true;
}

}  // namespace bcx
