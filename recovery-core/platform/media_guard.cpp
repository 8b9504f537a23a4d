/*
 * Each scan and each write is registered under a key that is never reused, kept in one of two
 * maps, and owned by a move-only Hold whose end erases that key. begin_reading and begin_writing
 * both take m_turn for their whole check-then-register step. The check runs against a copy of the
 * other side's entries, so m_mutex is not held while place_holds_medium looks at the system.
 * WriterPlaces gathers one Hold per distinct place, and all of them are released together when it
 * is destroyed.
 */
#include "platform/media_guard.h"

#include <algorithm>

namespace bcx {

MediaGuard::Hold& MediaGuard::Hold::operator=(Hold&& o) noexcept {
    if (this != &o) {
        // Moving into a live Hold first ends what it held, so the medium it guarded is not left
        // registered with no owner.
        if (m_owner) m_owner->end(m_key);
        // Nulling the source's owner makes its destructor a no-op, so the key is ended exactly
        // once, by this Hold.
        m_owner = std::exchange(o.m_owner, nullptr);
        m_key = o.m_key;
    }
    return *this;
}

MediaGuard::Hold::~Hold() {
    if (m_owner) m_owner->end(m_key);
}

Result<MediaGuard::Hold, CoreError> MediaGuard::begin_reading(ScannedMedium medium, const SystemRoot& system) {
    // Because every begin holds m_turn until its registration, no write can register between this
    // scan's check and its emplace.
    std::lock_guard turn(m_turn);
    std::vector<Write> writes;
    {
        std::lock_guard lk(m_mutex);
        for (const auto& [key, write] : m_writing) writes.push_back(write);
    }
    // The first write whose place stores bytes on this medium names the refusal; when there are no
    // writes the scan is always admitted.
    for (const Write& write : writes)
        if (place_holds_medium(write.place, medium, system))
            return err(CoreError::message(scan_refused_while_writing(write.what)));
    std::lock_guard lk(m_mutex);
    // Reading and writing share one counter, so a key identifies its entry in whichever map it
    // landed in.
    const uint64_t key = m_next_key++;
    m_reading.emplace(key, std::move(medium));
    return Hold(this, key);
}

Result<MediaGuard::Hold, CoreError> MediaGuard::begin_writing(FilePlace place, std::string what, const SystemRoot& system) {
    std::lock_guard turn(m_turn);
    for (const ScannedMedium& medium : being_read())
        if (place_holds_medium(place, medium, system)) return err(CoreError::output_on_volume_being_read());
    std::lock_guard lk(m_mutex);
    const uint64_t key = m_next_key++;
    m_writing.emplace(key, Write{place, std::move(what)});
    return Hold(this, key);
}

std::vector<ScannedMedium> MediaGuard::being_read() const {
    std::lock_guard lk(m_mutex);
    std::vector<ScannedMedium> media;
    media.reserve(m_reading.size());
    for (const auto& [key, medium] : m_reading) media.push_back(medium);
    return media;
}

void MediaGuard::end(uint64_t key) {
    std::lock_guard lk(m_mutex);
    // A key lives in only one of the two maps, and erasing an absent key does nothing, so end need
    // not know which side the Hold came from.
    m_reading.erase(key);
    m_writing.erase(key);
}

Result<void, CoreError> WriterPlaces::hold(const FilePlace& place) {
    // An unguarded writer, or one that already holds this place, succeeds without taking a second
    // Hold.
    if (!m_guard || std::find(m_places.begin(), m_places.end(), place) != m_places.end()) return {};
    // On refusal this returns before anything is recorded, so the places held so far stay held and
    // the list stays unchanged.
    BCX_TRY(MediaGuard::Hold held, m_guard->begin_writing(place, m_what, m_system));
    m_places.push_back(place);
    m_holds.push_back(std::move(held));
    return {};
}

std::string scan_refused_while_writing(std::string_view what) {
    return "This volume cannot be scanned while the program writes " + std::string(what) +
           "; scan it once that has ended";
}

}  // namespace bcx
