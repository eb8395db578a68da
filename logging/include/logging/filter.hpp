// The event filter: comma-separated directives of the form `target=level`, `target` or `level`.
//
// A directive's target matches itself and every module below it (`a::b` matches `a::b` and
// `a::b::c`, not `a::bc`). The most specific matching directive decides; a target that no
// directive matches is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace logging {

class Filter {
 public:
  Filter() = default;  // passes nothing

  // Unknown levels and malformed directives are skipped.
  static Filter parse(std::string_view directives);
  // Parses the value of the environment variable `name` (nothing passes when it is unset).
  static Filter from_env(const char* name);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive passes, or none when nothing passes.
  std::optional<Level> max_level() const;

 private:
  struct Directive {
    std::string target;            // empty: every target
    std::optional<Level> minimum;  // none: "off"
  };
  std::vector<Directive> directives_;  // most specific first
};

// Parses "trace", "debug", "info", "warn", "error" (any case).
std::optional<Level> parse_level(std::string_view text);

}  // namespace logging
