// Spans, events and the capture sink.
#include <algorithm>
#include <mutex>

#include "internal.hpp"
#include "logging/capture.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"

namespace logging {

namespace detail {
// Null until a set-up is installed. It is loaded with acquire so that the subscriber's fields are
// visible to the thread that reads it.
std::atomic<const Subscriber*> g_subscriber{nullptr};
// Counts the live CaptureGuards. While it is nonzero, enabled() passes every level and target, so
// captures see events the filter would drop.
std::atomic<int> g_capture_count{0};
}  // namespace detail

namespace {
// Guards g_captures; emit holds it while handing an event to each guard.
std::mutex g_capture_mutex;
std::vector<CaptureGuard*> g_captures;
}  // namespace

// A live capture forces true without consulting the filter; otherwise the installed subscriber's
// filter decides, and the answer is false when none is installed.
bool enabled(Level level, std::string_view target) {
  if (detail::g_capture_count.load(std::memory_order_relaxed) > 0) return true;
  const Subscriber* subscriber = detail::g_subscriber.load(std::memory_order_acquire);
  return subscriber != nullptr && subscriber->enabled(level, target);
}

Span Span::enter(const Span& parent, Level level, std::string_view target, std::string_view name,
                 Fields fields) {
  // A rejected span is not created, so events inside it attach to the nearest recorded ancestor.
  if (!enabled(level, target)) return parent;
  return Span(std::make_shared<const detail::SpanNode>(detail::SpanNode{
      parent.node_, std::string(name), std::string(target), level, std::move(fields)}));
}

void emit(Level level, const Span& span, std::string_view target, const char* file, int line,
          std::string message, Fields fields) {
  // The filter is checked again here because enabled() may have passed the event only for a
  // capture. The subscriber and the captures are fed independently.
  if (const Subscriber* subscriber = detail::g_subscriber.load(std::memory_order_acquire);
      subscriber != nullptr && subscriber->enabled(level, target))
    subscriber->on_event(level, span, target, file, line, message, fields);

  // When no capture is live, the copy is never built.
  if (detail::g_capture_count.load(std::memory_order_relaxed) == 0) return;
  CapturedEvent event{level, std::string(target), {}, std::move(message), std::move(fields),
                      file ? file : "", line};
  // The walk runs from the innermost span out to the root; reversing turns, for example, [inner,
  // outer] into the outermost-first order that CapturedEvent documents.
  for (const detail::SpanNode* n = span.node(); n != nullptr; n = n->parent.get())
    event.spans.push_back(CapturedSpan{n->name, n->target, n->fields});
  std::reverse(event.spans.begin(), event.spans.end());
  // The destructor takes the same lock, so no guard can be destroyed while this loop records into
  // it. Each guard receives its own copy of the event.
  std::lock_guard lock(g_capture_mutex);
  for (CaptureGuard* capture : g_captures) capture->record(event);
}

std::string CapturedEvent::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return {};
}

CaptureGuard::CaptureGuard() {
  std::lock_guard lock(g_capture_mutex);
  g_captures.push_back(this);
  detail::g_capture_count.fetch_add(1);
}

CaptureGuard::~CaptureGuard() {
  std::lock_guard lock(g_capture_mutex);
  std::erase(g_captures, this);
  detail::g_capture_count.fetch_sub(1);
}

// Returns a copy, so a test can iterate it while other threads keep recording.
std::vector<CapturedEvent> CaptureGuard::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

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

// Called from emit under g_capture_mutex. The guard's own mutex_ keeps this append apart from
// concurrent events(), find() and clear().
void CaptureGuard::record(CapturedEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

}  // namespace logging
