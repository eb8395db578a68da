/*
 * Maps a model name to the event record that parses it. Both halvern names share one record,
 * "mavik" maps to Mavikv1, and any other name gives nothing.
 */
#include "quillstore/parsing/parse.hpp"

namespace quillstore::parsing {

std::optional<EventRecord> event_record_of(std::string_view model) {
  if (model == "lumetv3") return EventRecord::Lumetv3;
  if (model == "pirellv3") return EventRecord::Pirellv3;
  if (model == "brevanv2") return EventRecord::Brevanv2;
  if (model == "halvern_brevan" || model == "halvern_pirell") return EventRecord::Halvern;
  if (model == "mavik") return EventRecord::Mavikv1;
  if (model == "sondrelv1_evalr2") return EventRecord::Sondrelv1;
  return std::nullopt;
}

}  // namespace quillstore::parsing
