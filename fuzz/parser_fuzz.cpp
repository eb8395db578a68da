// One board model's event parser (the model is chosen at build time). The first four input
// bytes give the channel, window and sample counts. Property: a parsed event has the layout
// every consumer relies on.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "quillstore/parsing/parse.hpp"

using namespace quillstore::parsing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  Params params;
  params.model = QUILL_FUZZ_MODEL;
  params.channels = data[0] % 40;
  params.windows = data[1] % 40;
  params.samples = std::uint64_t(data[2]) | std::uint64_t(data[3] & 3) << 8;
  auto record = event_record_of(params.model);
  FUZZ_CHECK(record.has_value(), "unknown model " QUILL_FUZZ_MODEL);
  Bytes raw(data + 4, data + size);
  visit_event_record(*record, [&]<class Event>(std::type_identity<Event>) {
    auto event = parse_into<Event>(raw, params);
    if (!event) return;
    for (std::size_t c = 0; c < event->data.size(); ++c) {
      FUZZ_CHECK(event->data[c].size() == event->time[c].size(), "channel %zu: data and time lengths", c);
      FUZZ_CHECK(event->data[c].size() == event->window_labels[c].size() * params.samples,
                 "channel %zu: %zu samples for %zu windows of %llu", c, event->data[c].size(),
                 event->window_labels[c].size(), static_cast<unsigned long long>(params.samples));
      if constexpr (std::is_same_v<Event, Sondrelv1Event>) {
        FUZZ_CHECK(event->timing[c].size() == event->window_labels[c].size(), "channel %zu: timing", c);
      }
    }
  });
  return 0;
}
