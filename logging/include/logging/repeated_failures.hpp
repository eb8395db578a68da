// A failure that can come many times a second (a refused accept, a refused receive) as log
// lines: at most one a second, each with the count of the failures since the line before. The
// first failure after a quiet second makes a line at once; the failures after it are counted,
// and their line is due a second after that line, whether or not more fail by then (its owner
// writes it then: `due`, `take_due`), and what is counted when the owner ends is written then
// (`take`). Pure logic with time passed in; not thread-safe (one owner).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace logging {

class RepeatedFailures {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{1};

  // What one line reports.
  struct Count {
    std::uint64_t count = 0;
    std::string error;  // the last failure's
  };

  // A failure at `now`: the line to write now, when none was written in the last second.
  std::optional<Count> failed(Clock::time_point now, std::string error) {
    ++count_;
    error_ = std::move(error);
    if (last_line_ && now - *last_line_ < kInterval) return std::nullopt;
    return take(now);
  }
  // When the failures counted since the last line are to be written; none when there are none.
  std::optional<Clock::time_point> due() const {
    if (count_ == 0 || !last_line_) return std::nullopt;
    return *last_line_ + kInterval;
  }
  // The line of the failures counted since the last one, if any: at their due time, or when the
  // owner ends.
  std::optional<Count> take(Clock::time_point now) {
    if (count_ == 0) return std::nullopt;
    Count line{count_, std::move(error_)};
    count_ = 0;
    error_.clear();
    last_line_ = now;
    return line;
  }
  // The line due by `now`, if any: for an owner that comes by often rather than setting a timer.
  std::optional<Count> take_due(Clock::time_point now) {
    const auto at = due();
    if (!at || now < *at) return std::nullopt;
    return take(now);
  }

  // "1 time", "N times".
  static std::string times(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " time" : " times");
  }

 private:
  std::uint64_t count_ = 0;
  std::string error_;
  std::optional<Clock::time_point> last_line_;
};

}  // namespace logging
