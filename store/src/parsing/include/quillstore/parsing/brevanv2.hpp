// brevanv2 events have the pirellv3 layout and keys; they are parsed by the pirellv3 parser.
#pragma once

#include <cstdint>
#include <span>

#include "quillstore/parsing/pirellv3.hpp"

namespace quillstore::parsing::brevanv2 {

struct Brevanv2Event : ChannelLists {
  explicit Brevanv2Event(pirellv3::Pirellv3Event&& event) : ChannelLists(std::move(event)) {}
};

Result<Brevanv2Event, ParsingError> parse_into(std::span<const std::uint8_t> raw, const Params& params);

}  // namespace quillstore::parsing::brevanv2
