/*
 * Counts the namings under way under one mutex. A Pass is counted only if the gate was still open
 * when it was made, and its destructor wakes `shut` when the count falls to zero. `shut` closes
 * the gate first and then waits for the count to reach zero.
 */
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

void NamingGate::shut() {
    std::unique_lock lock(m_mutex);
    m_shut = true;
    m_idle.wait(lock, [this] { return m_running == 0; });
}

}  // namespace bcx
