// Placeholder: the lumetv3 parser is not written yet, so its events are refused as coming from
// an unsupported model. The real parser replaces this file.
#include "quillstore/parsing/parse.hpp"

namespace quillstore::parsing::lumetv3 {

Result<Lumetv3Event, ParsingError> parse_into(Bytes, const Params&) {
  return err(ParsingError(ParsingError::UnsupportedModel));
}

}  // namespace quillstore::parsing::lumetv3
