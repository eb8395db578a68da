// Directive parsing and target matching of the event filter.
#include <algorithm>
#include <cstdlib>

#include "logging/filter.hpp"

namespace logging {

namespace {

// Only space, tab, CR and LF are stripped, from both ends.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  // Compares case-insensitively by setting bit 0x20 on both bytes, which folds ASCII letter case.
  // Here it is used only against fixed lowercase words.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// `target` is `prefix` itself or a module below it.
bool target_matches(std::string_view target, std::string_view prefix) {
  // The empty prefix belongs to a default directive and matches every target.
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // Requires a "::" boundary: prefix "net" matches "net" and "net::tcp" but not "network".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

bool valid_target(std::string_view t) {
  // A target must be nonempty and use only ASCII letters, digits, '_', ':', '-' and '.'; a
  // directive with any other character is skipped.
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

// Level names are matched case-insensitively; "off" and unknown words give nullopt.
std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}};
  for (const auto& [name, level] : kLevels)
    if (iequals(text, name)) return level;
  return std::nullopt;
}

// Parses comma-separated items of the forms level, off, target, target=level and target=off, for
// example "info,net=debug,net::tcp=off". Malformed items are skipped without any error.
Filter Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    // Once no comma is left, the last item is consumed and the loop ends.
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;

    Directive directive;
    const auto eq = item.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view target = trim(item.substr(0, eq));
      const std::string_view level = trim(item.substr(eq + 1));
      if (!valid_target(target)) continue;
      directive.target = std::string(target);
      if (iequals(level, "off")) {
        // A minimum of nullopt turns the target off at every level.
        directive.minimum = std::nullopt;
      } else if (auto parsed = parse_level(level)) {
        directive.minimum = parsed;
      } else {
        continue;
      }
    } else if (iequals(item, "off")) {
      directive.minimum = std::nullopt;  // every target off
    } else if (auto parsed = parse_level(item)) {
      directive.minimum = parsed;  // default for every target
    } else if (valid_target(item)) {
      directive.target = std::string(item);  // a bare target passes every level
      directive.minimum = Level::Trace;
    } else {
      continue;
    }
    // A later directive for the same target replaces the earlier one.
    std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == directive.target; });
    filter.directives_.push_back(std::move(directive));
  }
  // Sorts longest target first so enabled() meets the most specific directive first. Two different
  // targets of equal length can never both match one target.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

Filter Filter::from_env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives a filter with no directives, under which every event is off.
  return value == nullptr ? Filter{} : parse(value);
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The first match wins, which is the longest matching prefix. With "info,net=debug", Debug
  // passes on "net::tcp" but is rejected on "app" by the default.
  for (const Directive& d : directives_)
    if (target_matches(target, d.target)) return d.minimum.has_value() && level >= *d.minimum;
  // No directive matched and no default was given, so the event is off.
  return false;
}

// Returns the lowest minimum among directives that are not off, or nullopt when every directive is
// off or there are none.
std::optional<Level> Filter::max_level() const {
  std::optional<Level> most;
  for (const Directive& d : directives_)
    if (d.minimum && (!most || *d.minimum < *most)) most = d.minimum;
  return most;
}

}  // namespace logging
