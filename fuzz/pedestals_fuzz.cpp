// The stored pedestals form: gzip, then pickle, then the table. Also the gzip reader alone
// under a small limit. Property: a table that decodes corrects a parsed-shape event without
// reading outside it (under ASan).
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "quillstore/acquisition/metadata.hpp"
#include "quillstore/calibration/gzip.hpp"
#include "quillstore/calibration/pedestals.hpp"
#include "quillstore/parsing/events.hpp"

using namespace quillstore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto small = calibration::gunzip_first_member({data, size}, 4096);
  if (small) FUZZ_CHECK(small->size() <= 4096, "limit ignored");

  auto table = calibration::pedestals::Pedestals::from_bytes({data, size});
  if (!table) return 0;
  acquisition::Params params;
  params.channels = 2;
  params.windows = 2;
  params.samples = 4;
  parsing::Lumetv3Event event;
  event.data = {std::vector<float>(8, 100.0f), std::vector<float>(5, 100.0f)};
  event.window_labels = {{0, 1}, {1, 0}};
  event.time = {std::vector<std::uint16_t>(8), std::vector<std::uint16_t>(5)};
  (void)table->correct(event, params);
  return 0;
}
