// The parse interface and the choice of parser by board model id.
//
// Each board family has one parser, `<family>::parse_into(raw, params)`, declared here and
// defined in its own source file (lumetv3.cpp, pirellv3.cpp, brevanv2.cpp, halvern.cpp,
// mavikv1.cpp, sondrelv1.cpp). A parser takes the event's bytes over, checks in a fixed order,
// stops at the first failure and then returns no partial event. Parsers touch no file, keep
// no state between calls and run in the calling thread.
//
// Generic code names the record instead of the family: `parse_into<Event>(raw, params)`, and
// `visit_event_record(model, f)` calls `f(std::type_identity<Event>{})` with the record of a
// model id.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillstore/acquisition/metadata.hpp"
#include "quillstore/error.hpp"
#include "quillstore/parsing/events.hpp"
#include "quillstore/result.hpp"

namespace quillstore::parsing {

using acquisition::Params;
using Bytes = std::vector<std::uint8_t>;

namespace lumetv3 {
Result<Lumetv3Event, ParsingError> parse_into(Bytes raw, const Params& params);
}
namespace pirellv3 {
Result<Pirellv3Event, ParsingError> parse_into(Bytes raw, const Params& params);
}
namespace brevanv2 {
Result<Brevanv2Event, ParsingError> parse_into(Bytes raw, const Params& params);
}
namespace halvern {
Result<HalvernEvent, ParsingError> parse_into(Bytes raw, const Params& params);
}
namespace mavikv1 {
Result<Mavikv1Event, ParsingError> parse_into(Bytes raw, const Params& params);
}
namespace sondrelv1 {
Result<Sondrelv1Event, ParsingError> parse_into(Bytes raw, const Params& params);
}

// ParseInto<Event>::parse_into: the parser of an event record.
template <class Event>
struct ParseInto;

#define QUILLSTORE_PARSE_INTO(Event, family)                                      \
  template <>                                                                     \
  struct ParseInto<Event> {                                                       \
    static Result<Event, ParsingError> parse_into(Bytes raw, const Params& params) { \
      return family::parse_into(std::move(raw), params);                          \
    }                                                                             \
  };
QUILLSTORE_PARSE_INTO(Lumetv3Event, lumetv3)
QUILLSTORE_PARSE_INTO(Pirellv3Event, pirellv3)
QUILLSTORE_PARSE_INTO(Brevanv2Event, brevanv2)
QUILLSTORE_PARSE_INTO(HalvernEvent, halvern)
QUILLSTORE_PARSE_INTO(Mavikv1Event, mavikv1)
QUILLSTORE_PARSE_INTO(Sondrelv1Event, sondrelv1)
#undef QUILLSTORE_PARSE_INTO

template <class Event>
Result<Event, ParsingError> parse_into(Bytes raw, const Params& params) {
  return ParseInto<Event>::parse_into(std::move(raw), params);
}

// The event record of each supported model id.
enum class EventRecord : std::uint8_t { Lumetv3, Pirellv3, Brevanv2, Halvern, Mavikv1, Sondrelv1 };

// The record of a model id, compared byte for byte ("lumetv3", "pirellv3", "brevanv2",
// "halvern_brevan", "halvern_pirell", "mavik", "sondrelv1_evalr2"); nothing for any other.
std::optional<EventRecord> event_record_of(std::string_view model);

// Calls `f(std::type_identity<Event>{})` with the record's type; every call must return the
// same type.
template <class F>
decltype(auto) visit_event_record(EventRecord record, F&& f) {
  switch (record) {
    case EventRecord::Lumetv3: return f(std::type_identity<Lumetv3Event>{});
    case EventRecord::Pirellv3: return f(std::type_identity<Pirellv3Event>{});
    case EventRecord::Brevanv2: return f(std::type_identity<Brevanv2Event>{});
    case EventRecord::Halvern: return f(std::type_identity<HalvernEvent>{});
    case EventRecord::Mavikv1: return f(std::type_identity<Mavikv1Event>{});
    case EventRecord::Sondrelv1: break;
  }
  return f(std::type_identity<Sondrelv1Event>{});
}

// Picks the parser by `params.model` and hands the parsed event to `on_event`, returning
// what it returns; `UnsupportedModel` for an unknown id (the bytes are not looked at) and the
// parser's error otherwise. `on_event` takes any event record by value and returns R.
template <class R, class F>
Result<R, ParsingError> parse_model(Bytes raw, const Params& params, F&& on_event) {
  const auto record = event_record_of(params.model);
  if (!record) return err(ParsingError(ParsingError::UnsupportedModel));
  return visit_event_record(*record, [&]<class Event>(std::type_identity<Event>) -> Result<R, ParsingError> {
    auto event = parse_into<Event>(std::move(raw), params);
    if (!event) return err(std::move(event).error());
    return R(on_event(std::move(event).value()));
  });
}

}  // namespace quillstore::parsing
