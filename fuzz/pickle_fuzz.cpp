// The pickle reader on its own (mutations of a gzip stream rarely reach it), with the cycle
// check over what it read.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "quillstore/calibration/pickle.hpp"

using namespace quillstore::calibration;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = pickle::read({data, size});
  if (!doc) return 0;
  pickle::contains_cycle(*doc, doc->top);
  for (const auto& node : doc->nodes) {
    for (const auto& item : node.items) {
      if (item.tag == pickle::Value::Tag::Container) {
        FUZZ_CHECK(item.node < doc->nodes.size(), "container reference out of range");
      }
    }
  }
  return 0;
}
