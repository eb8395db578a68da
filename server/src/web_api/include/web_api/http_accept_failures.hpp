// The listener's failed accepts (out of descriptors, most of all) as log lines: at most one a
// second, each with the count of the failures since the line before. The first failure after a
// quiet second makes a line at once; the failures after it are counted, and their line is due a
// second after that line, whether or not more fail by then. Pure logic with time passed in;
// not thread-safe (the listener's strand owns it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quillon_backend::web_api {

class AcceptFailures {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{1};
  // The listener's pause before it tries again.
  static constexpr std::chrono::milliseconds kRetry{10};

  struct Line {
    std::uint64_t count = 0;
    std::string error;  // the last failure's
    // "Failed to accept a connection N time(s) since the last report; trying again every 10 ms"
    std::string message() const {
      return "Failed to accept a connection " + std::to_string(count) + (count == 1 ? " time" : " times") +
             " since the last report; trying again every " + std::to_string(kRetry.count()) + " ms";
    }
  };

  // A failed accept at `now`: the line to log now, when none was logged in the last second.
  std::optional<Line> failed(Clock::time_point now, std::string error) {
    ++count_;
    error_ = std::move(error);
    if (last_line_ && now - *last_line_ < kInterval) return std::nullopt;
    return take(now);
  }
  // When the failures counted since the last line are to be logged; none when there are none.
  std::optional<Clock::time_point> due() const {
    if (count_ == 0 || !last_line_) return std::nullopt;
    return *last_line_ + kInterval;
  }
  // The line of the failures counted since the last one, if any: at their due time, or when the
  // listener ends.
  std::optional<Line> take(Clock::time_point now) {
    if (count_ == 0) return std::nullopt;
    Line line{count_, std::move(error_)};
    count_ = 0;
    error_.clear();
    last_line_ = now;
    return line;
  }

 private:
  std::uint64_t count_ = 0;
  std::string error_;
  std::optional<Clock::time_point> last_line_;
};

}  // namespace quillon_backend::web_api
