/*
 * Splits the selected event indices into consecutive chunks of `chunk_size` and writes each chunk
 * to its own CSV file in `out_dir`, named after the acquisition and the chunk number. The board
 * model from the metadata picks the event type used for parsing and writing. The first failure
 * stops the loop, and files already written stay on disk.
 */
#include "quillstore/export/driver.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "quillstore/parsing/parse.hpp"

namespace quillstore::export_::csv {

Result<void, ExportError> export_csv_from_acq(acquisition::Acquisition acquisition,
                                              std::span<const std::uint64_t> indices,
                                              calibration::Corrections corrections, std::filesystem::path out_dir,
                                              std::uint64_t chunk_size) {
  acquisition::Params params;
  {
    auto metadata = acquisition.metadata();
    if (!metadata) return err(ExportError::acquisition_access(std::move(metadata).error()));
    params = std::move(metadata->params);
  }
  // Checked after the metadata read, so a metadata failure is reported first. A zero size would
  // never advance `start`, so it is rejected by throwing instead of returning an error.
  if (chunk_size == 0) throw std::invalid_argument("chunk size must be non-zero");
  if (indices.empty()) return {};

  // Example: 5 indices with `chunk_size` 2 give the spans [0,2), [2,4) and [4,5), written to
  // chunks 0, 1 and 2.
  for (std::uint64_t k = 0, start = 0; start < indices.size(); ++k, start += chunk_size) {
    const auto name = acquisition.name();
    if (!name) return err(ExportError(ExportError::InvalidPath));
    std::filesystem::path path = out_dir / fmt::format("{} (chunk {}).csv", *name, k);
    const auto record = parsing::event_record_of(params.model);
    if (!record) return err(ExportError(ExportError::Parse));
    const auto chunk = indices.subspan(start, std::min<std::uint64_t>(chunk_size, indices.size() - start));
    // Dispatches on the record type chosen by the model, so `export_chunk` is instantiated with
    // that concrete `Event` type.
    auto written = parsing::visit_event_record(*record, [&]<class Event>(std::type_identity<Event>) {
      return export_chunk<Event>(acquisition, params, corrections, chunk, std::move(path));
    });
    if (!written) return written;
  }
  return {};
}

}  // namespace quillstore::export_::csv
