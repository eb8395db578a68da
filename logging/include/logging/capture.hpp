// Test sink: while a CaptureGuard lives, every event of every target and level is recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/log.hpp"

namespace logging {

struct CapturedSpan {
  std::string name;
  std::string target;
  Fields fields;
};

struct CapturedEvent {
  Level level;
  std::string target;
  std::vector<CapturedSpan> spans;  // outermost first
  std::string message;
  Fields fields;
  std::string file;
  int line;

  // The value of a field, or "" when the event has none of that name.
  std::string field(std::string_view name) const;
};

class CaptureGuard {
 public:
  CaptureGuard();
  ~CaptureGuard();
  CaptureGuard(const CaptureGuard&) = delete;
  CaptureGuard& operator=(const CaptureGuard&) = delete;

  std::vector<CapturedEvent> events() const;
  // Events whose message equals `message`.
  std::vector<CapturedEvent> find(std::string_view message) const;
  bool contains(std::string_view message) const { return !find(message).empty(); }
  void clear();

  void record(CapturedEvent event);

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace logging
