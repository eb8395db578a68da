#include "quillstore/parsing/brevanv2.hpp"

namespace quillstore::parsing::brevanv2 {

Result<Brevanv2Event, ParsingError> parse_into(std::span<const std::uint8_t> raw, const Params& params) {
  auto parsed = pirellv3::parse_into(raw, params);
  if (!parsed) return err(parsed.error());
  return Brevanv2Event(std::move(parsed).value());
}

}  // namespace quillstore::parsing::brevanv2
