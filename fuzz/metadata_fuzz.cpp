// The YAML metadata reader. Property: metadata it accepts writes out as YAML that reads back as
// the same values and writes out to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "quillstore/acquisition/metadata.hpp"

using quillstore::acquisition::Metadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto metadata = Metadata::try_from(std::string(reinterpret_cast<const char*>(data), size));
  if (!metadata) return 0;
  auto yaml = metadata->to_yaml();
  if (!yaml) return 0;  // nested deeper than Python reads
  auto again = Metadata::try_from(*yaml);
  FUZZ_CHECK(static_cast<bool>(again), "written metadata refused:\n%s", yaml->c_str());
  FUZZ_CHECK(*again == *metadata, "written metadata reads as other values:\n%s", yaml->c_str());
  auto yaml_again = again->to_yaml();
  FUZZ_CHECK(static_cast<bool>(yaml_again), "second write failed");
  FUZZ_CHECK(*yaml_again == *yaml, "written twice differs:\n%s\n---\n%s", yaml->c_str(), yaml_again->c_str());
  return 0;
}
