// brevanv2 events have the pirellv3 layout: they are parsed by the pirellv3 parser and keep
// its lists unchanged.
#include "quillstore/parsing/parse.hpp"

namespace quillstore::parsing::brevanv2 {

Result<Brevanv2Event, ParsingError> parse_into(Bytes raw, const Params& params) {
  auto event = pirellv3::parse_into(std::move(raw), params);
  if (!event) return err(std::move(event).error());
  return Brevanv2Event(std::move(event).value());
}

}  // namespace quillstore::parsing::brevanv2
