/*
 * Builds empty event records in which every list gets one empty entry per channel, and sondrelv1
 * records also get their timing list sized to the same count.
 */
#include "quillstore/parsing/events.hpp"

#include <new>
#include <stdexcept>

namespace quillstore::parsing {

Result<void, ParsingError> make_entries(ChannelLists& lists, std::uint64_t count) {
  if (count > kMaxChannels) return err(ParsingError(ParsingError::InvalidParameters));
  try {
    const auto n = static_cast<std::size_t>(count);
    // A fresh record is filled and moved in only after every resize has succeeded, which is what
    // leaves `lists` untouched on failure.
    ChannelLists made;
    made.data.resize(n);
    made.window_labels.resize(n);
    made.time.resize(n);
    lists = std::move(made);
  } catch (const std::bad_alloc&) {
    return err(ParsingError(ParsingError::InvalidParameters));
  } catch (const std::length_error&) {
    return err(ParsingError(ParsingError::InvalidParameters));
  }
  return {};
}

namespace sondrelv1 {

Result<Sondrelv1Event, ParsingError> Sondrelv1Event::make(std::uint64_t count) {
  auto event = make_event<Sondrelv1Event>(count);
  // A refused count returns here, before timing is touched.
  if (!event) return event;
  try {
    event->timing.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return err(ParsingError(ParsingError::InvalidParameters));
  }
  return event;
}

}  // namespace sondrelv1
}  // namespace quillstore::parsing
