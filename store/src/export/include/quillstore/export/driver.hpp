// The CSV export of chosen events of one acquisition: one file per chunk of requested
// indices, named "{name} (chunk {k}).csv" in an existing output directory. Runs in the
// calling thread; at most one file is open at a time and one chunk of events is held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/calibration/corrected.hpp"
#include "quillstore/calibration/corrections.hpp"
#include "quillstore/error.hpp"
#include "quillstore/export/csv.hpp"
#include "quillstore/export/file_sink.hpp"
#include "quillstore/result.hpp"

namespace quillstore::export_::csv {

// Writes the file of one chunk: the events of `indices` that can be read, parsed and corrected,
// in order. `InvalidPath` when the file cannot be opened; otherwise what the document writer
// reports. An existing file of that name is replaced whole.
template <class Event>
Result<void, ExportError> export_chunk(const acquisition::Acquisition& acquisition, const acquisition::Params& params,
                                       calibration::Corrections corrections, std::span<const std::uint64_t> indices,
                                       std::filesystem::path path) {
  auto file = BufferedFile::create(path);
  if (!file) return err(ExportError(ExportError::InvalidPath));
  std::vector<Event> events;
  calibration::Corrected<std::span<const std::uint64_t>::iterator, Event> corrected(
      std::move(corrections), indices.begin(), indices.end(), acquisition, params);
  while (auto item = corrected.next()) {
    if (*item) events.push_back(std::move(*item).value());
  }
  return export_csv(events, std::move(file).value(), params);
}

// Exports the events at `indices` (duplicates and indices past the end allowed) in chunks of
// `chunk_size` indices, chunk k into `out_dir` / "{name} (chunk {k}).csv". Failures:
// `AcquisitionAccess` (metadata unreadable; no file), `Parse` (unsupported model with indices
// to export; no file), `InvalidPath` (the acquisition has no name, or a file cannot be opened;
// earlier files stay), `CsvWrite` (writing failed; earlier files stay). A chunk_size of 0
// throws std::invalid_argument("chunk size must be non-zero") once the metadata is read.
Result<void, ExportError> export_csv_from_acq(acquisition::Acquisition acquisition,
                                              std::span<const std::uint64_t> indices,
                                              calibration::Corrections corrections, std::filesystem::path out_dir,
                                              std::uint64_t chunk_size);

}  // namespace quillstore::export_::csv
