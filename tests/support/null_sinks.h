// Tests only: sinks for a scan whose progress and partial reports the test does not look at.
#pragma once

#include <memory>

#include "records/sinks.h"

namespace bcx::testing {

class NullProgress final : public ProgressSink {
public:
    void report(ProgressUpdate) override {}
};

class NullReports final : public ReportSink {
public:
    void publish(std::shared_ptr<const PublishedReport>) override {}
};

}  // namespace bcx::testing
