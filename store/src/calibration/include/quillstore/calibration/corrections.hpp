// The corrections applied to each event while an acquisition is read for export.
#pragma once

#include <optional>
#include <utility>

#include "quillstore/acquisition/metadata.hpp"
#include "quillstore/calibration/pedestals.hpp"

namespace quillstore::calibration {

// Owns its parameters and its table; a copy copies both, table included.
class Corrections {
 public:
  // The acquisition's parameters; correction reads `channels` and `samples`.
  acquisition::Params params;
  // The table to subtract; none means no pedestal correction.
  std::optional<Pedestals> pedestals;

  // Corrections with these parameters and no table.
  explicit Corrections(acquisition::Params p) : params(std::move(p)) {}

  // Replaces the table (also with none, which frees a table held before).
  Corrections with_pedestals(std::optional<Pedestals> table) && {
    pedestals = std::move(table);
    return std::move(*this);
  }
};

}  // namespace quillstore::calibration
