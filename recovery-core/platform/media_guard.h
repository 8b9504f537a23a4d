// What scans read and where the program writes, at this moment. A write never begins on a medium a
// scan reads, and a scan never begins on a medium being written to: each side is checked against
// the other and registered in one step, so neither can slip in between, and a writer holds its
// place for as long as its write runs (a recovery's every file, a session file from its check to
// its rename, a scan's snapshot copies).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/scanned_volume.h"
#include "platform/system_root.h"
#include "records/errors.h"

namespace bcx {

class MediaGuard {
public:
    // A scan's reading or a writer's place, kept until this is dropped.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& o) noexcept : m_owner(std::exchange(o.m_owner, nullptr)), m_key(o.m_key) {}
        Hold& operator=(Hold&& o) noexcept;
        ~Hold();

    private:
        friend class MediaGuard;
        Hold(MediaGuard* owner, uint64_t key) : m_owner(owner), m_key(key) {}
        MediaGuard* m_owner = nullptr;
        uint64_t m_key = 0;
    };

    // A scan of `medium` begins. Refused, naming the write, while the program writes to a file system
    // that stores its bytes in that medium.
    Result<Hold, CoreError> begin_reading(ScannedMedium medium, const SystemRoot& system);
    // A write to the file system at `place` begins; `what` names it for a scan refused meanwhile
    // ("recovered files to /mnt/out"). Refused with OutputOnVolumeBeingRead while a scan reads what
    // that file system stores its bytes in.
    Result<Hold, CoreError> begin_writing(FilePlace place, std::string what, const SystemRoot& system);

    // The media running scans read now.
    std::vector<ScannedMedium> being_read() const;

private:
    struct Write {
        FilePlace place;
        std::string what;
    };
    void end(uint64_t key);

    // Held across one check and its registration (the check reads sysfs and the mount table); the
    // maps have their own lock, never held across that reading.
    std::mutex m_turn;
    mutable std::mutex m_mutex;
    std::map<uint64_t, ScannedMedium> m_reading;
    std::map<uint64_t, Write> m_writing;
    uint64_t m_next_key = 0;
};

// The places one writer holds: the folder's file system as judged before anything is made, and
// again once the folder is open (a mount put in the way meanwhile is another file system). Without
// a guard it holds nothing and refuses nothing.
class WriterPlaces {
public:
    WriterPlaces(MediaGuard* guard, std::string what, SystemRoot system = SystemRoot())
        : m_guard(guard), m_what(std::move(what)), m_system(std::move(system)) {}
    // Holds the file system at `place` too, unless it is held already.
    Result<void, CoreError> hold(const FilePlace& place);

private:
    MediaGuard* m_guard;
    std::string m_what;
    SystemRoot m_system;
    std::vector<FilePlace> m_places;
    std::vector<MediaGuard::Hold> m_holds;
};

// The scan refused while the program writes `what` onto its volume.
std::string scan_refused_while_writing(std::string_view what);

}  // namespace bcx
