// Writing metadata as YAML text that Python's yaml.safe_load reads back as the same values.
// Internal to the acquisition library.
#pragma once

#include <cstdint>
#include <string>

#include "quillstore/acquisition/metadata.hpp"
#include "quillstore/result.hpp"

namespace quillstore::acquisition::yaml {

// `params` (model, channels, windows, samples, then the other keys) and `registers`. A value
// that several places share is written once with an anchor (&id001) where the text first
// reaches it and as an alias (*id001) after; a short scalar is written again instead. Fails for
// text that is not UTF-8, nesting deeper than `Metadata::kDeepestLevel`, or a text longer than
// `most_bytes` (found as it grows).
Result<std::string, std::string> write_metadata(const Metadata& metadata, std::uint64_t most_bytes);

}  // namespace quillstore::acquisition::yaml
