// Structured logging: events with a level, a target, a message and fields, inside spans.
//
// Spans are values, not a thread-local stack: a coroutine keeps its `Span` in a local and
// passes it on, so the context stays right whichever thread resumes it.
//
//   constexpr std::string_view kTarget = "quillon_backend::workers::storager";
//   auto span = logging::Span::enter(parent, logging::Level::Info, kTarget, "set_output",
//                                    {{"name", logging::debug_str(name)}});
//   QLOG_INFO(span, kTarget, "Output set");
//   QLOG_ERROR(span, kTarget, "Could not open output", {"error", err.to_string()});
//
// Nothing is written anywhere until the process installs its outputs once
// (logging/setup.hpp: `setup_default_global_logging`); tests capture events with
// logging/capture.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace logging {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A named value; `value` is already rendered (see the debug_* helpers).
struct Field {
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

namespace detail {
struct SpanNode;
}

// A span context: immutable, cheap to copy, shared between threads.
class Span {
 public:
  Span() = default;  // no enclosing span

  // A child of `parent`. When the filter rejects `level`/`target` the child is not
  // recorded and `parent` itself is returned.
  static Span enter(const Span& parent, Level level, std::string_view target, std::string_view name,
                    Fields fields = {});

  bool empty() const { return node_ == nullptr; }
  const detail::SpanNode* node() const { return node_.get(); }

 private:
  explicit Span(std::shared_ptr<const detail::SpanNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const detail::SpanNode> node_;
};

namespace detail {
struct SpanNode {
  std::shared_ptr<const SpanNode> parent;
  std::string name;
  std::string target;
  Level level;
  Fields fields;
};
}  // namespace detail

// True when an event of this level and target would be written anywhere.
bool enabled(Level level, std::string_view target);

// Writes one event. Prefer the QLOG_* macros: they skip formatting of filtered events.
void emit(Level level, const Span& span, std::string_view target, const char* file, int line,
          std::string message, Fields fields = {});

// Structured debug form of values inside log texts.
std::string debug_str(std::string_view text);              // "quoted \"text\""
std::string debug_path(const std::filesystem::path& path);  // quoted path
std::string debug_bytes(std::span<const std::uint8_t> bytes);  // [1, 2, 3]
std::string debug_io_error(const std::error_code& error);  // Os { code: 2, kind: NotFound, message: "..." }

// A record: `Name { a: 1, b: "x" }` (or just `Name` without fields).
class DebugRecord {
 public:
  explicit DebugRecord(std::string_view name);
  DebugRecord& field(std::string_view name, std::string rendered_value);
  std::string str() const;

 private:
  std::string name_;
  Fields fields_;
};

}  // namespace logging

#define QLOG_EVENT(level, span, target, message, ...)                                          \
  do {                                                                                         \
    if (::logging::enabled((level), (target)))                                                 \
      ::logging::emit((level), (span), (target), __FILE__, __LINE__, (message),                \
                      ::logging::Fields{__VA_ARGS__});                                         \
  } while (0)
#define QLOG_TRACE(span, target, ...) QLOG_EVENT(::logging::Level::Trace, span, target, __VA_ARGS__)
#define QLOG_DEBUG(span, target, ...) QLOG_EVENT(::logging::Level::Debug, span, target, __VA_ARGS__)
#define QLOG_INFO(span, target, ...) QLOG_EVENT(::logging::Level::Info, span, target, __VA_ARGS__)
#define QLOG_WARN(span, target, ...) QLOG_EVENT(::logging::Level::Warn, span, target, __VA_ARGS__)
#define QLOG_ERROR(span, target, ...) QLOG_EVENT(::logging::Level::Error, span, target, __VA_ARGS__)
