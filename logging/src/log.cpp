// Placeholder implementation: capture only, no console or file output yet.
#include "logging/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "logging/capture.hpp"

namespace logging {

namespace {
// Guards g_captures and serialises delivery in emit against guard registration and removal.
std::mutex g_capture_mutex;
std::vector<CaptureGuard*> g_captures;
// Kept apart from the vector so enabled() can read it without taking the mutex.
std::atomic<int> g_capture_count{0};
}  // namespace

// Level and target are ignored: everything is enabled while at least one CaptureGuard is alive,
// and nothing otherwise.
bool enabled(Level, std::string_view) { return g_capture_count.load(std::memory_order_relaxed) > 0; }

Span Span::enter(const Span& parent, Level level, std::string_view target, std::string_view name,
                 Fields fields) {
  // A disabled span is not created; the parent is returned, so children attach to the nearest
  // enabled ancestor.
  if (!enabled(level, target)) return parent;
  // Each node shares ownership of its parent, so a chain stays alive as long as any descendant
  // span does.
  return Span(std::make_shared<const detail::SpanNode>(
      detail::SpanNode{parent.node_, std::string(name), std::string(target), level, std::move(fields)}));
}

void emit(Level level, const Span& span, std::string_view target, const char* file, int line,
          std::string message, Fields fields) {
  CapturedEvent event{level, std::string(target), {}, std::move(message), std::move(fields), file, line};
  // Walks from the innermost span to the root, inserting at the front so the list ends outermost
  // first.
  for (auto* n = span.node(); n; n = n->parent.get())
    event.spans.insert(event.spans.begin(), CapturedSpan{n->name, n->target, n->fields});
  // Holding the lock during delivery stops a guard from being destroyed mid-record; each live
  // guard gets its own copy.
  std::lock_guard lock(g_capture_mutex);
  for (auto* c : g_captures) c->record(event);
}

std::string debug_str(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string debug_path(const std::filesystem::path& path) { return debug_str(path.native()); }

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

std::string debug_io_error(const std::error_code& error) {
  // Reports only the numeric value and the message, whatever the error's category.
  return fmt::format("Os {{ code: {}, message: {} }}", error.value(), debug_str(error.message()));
}

DebugRecord::DebugRecord(std::string_view name) : name_(name) {}
DebugRecord& DebugRecord::field(std::string_view name, std::string value) {
  fields_.push_back({std::string(name), std::move(value)});
  return *this;
}
std::string DebugRecord::str() const {
  if (fields_.empty()) return name_;
  std::string out = name_ + " { ";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    out += fields_[i].name + ": " + fields_[i].value;
  }
  return out + " }";
}

// Returns the first field with this name, or an empty string when there is none, which looks the
// same as an empty value.
std::string CapturedEvent::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return {};
}

// Registers under the lock and raises the count, so enabled() turns true for all threads.
CaptureGuard::CaptureGuard() {
  std::lock_guard lock(g_capture_mutex);
  g_captures.push_back(this);
  g_capture_count.fetch_add(1);
}
// Uses the same mutex as emit, so no delivery can reach this guard after removal.
CaptureGuard::~CaptureGuard() {
  std::lock_guard lock(g_capture_mutex);
  std::erase(g_captures, this);
  g_capture_count.fetch_sub(1);
}
// Returns a copy, so the caller can read it while new events keep arriving.
std::vector<CapturedEvent> CaptureGuard::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
// Matches the whole message exactly and returns copies in record order.
std::vector<CapturedEvent> CaptureGuard::find(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_)
    if (e.message == message) out.push_back(e);
  return out;
}
void CaptureGuard::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}
void CaptureGuard::record(CapturedEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

}  // namespace logging
