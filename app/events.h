// Events from the back end to the page (for now only "disk-devices-changed" with a null payload).
#pragma once

#include <string>

namespace bcx {

class EventSink {
public:
    virtual ~EventSink() = default;
    // `payload_json` is a JSON text ("null" for no payload). Called from any thread.
    virtual void emit(const std::string& name, const std::string& payload_json) = 0;
};

}  // namespace bcx
