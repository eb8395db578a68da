// Placeholder: the halvern parser is not written yet, so its events are refused as coming from
// an unsupported model. The real parser replaces this file.
#include "quillstore/parsing/parse.hpp"

namespace quillstore::parsing::halvern {

Result<HalvernEvent, ParsingError> parse_into(Bytes, const Params&) {
  return err(ParsingError(ParsingError::UnsupportedModel));
}

}  // namespace quillstore::parsing::halvern
