// The listener's failed accepts (out of descriptors, most of all) as log lines: at most one a
// second, each with the count of the failures since the line before (logging::RepeatedFailures:
// a line at once after a quiet second, a count held back due a second after the line before).
// Not thread-safe (the listener's strand owns it).
#pragma once

#include <chrono>
#include <string>

#include "logging/repeated_failures.hpp"

namespace quillon_backend::web_api {

class AcceptFailures : public logging::RepeatedFailures {
 public:
  // The listener's pause before it tries again.
  static constexpr std::chrono::milliseconds kRetry{10};

  using Line = Count;
  // "Failed to accept a connection N time(s) since the last report; trying again every 10 ms"
  static std::string message(const Line& line) {
    return "Failed to accept a connection " + times(line.count) + " since the last report; trying again every " +
           std::to_string(kRetry.count()) + " ms";
  }
};

}  // namespace quillon_backend::web_api
