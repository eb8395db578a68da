// Reads, parses and corrects a list of events one at a time.
#pragma once

#include <optional>
#include <utility>

#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/calibration/corrections.hpp"
#include "quillstore/parsing/parse.hpp"

namespace quillstore::calibration {

// An iterator over the events at the indices [first, last), in that order, parsed as `Event`
// with the borrowed `params` and, when `corrections` holds a table, corrected with the
// parameters of `corrections`. An event that cannot be read or parsed is skipped without a
// trace; a correction failure is an item of its own. Single pass; it owns its corrections and
// must not outlive the borrowed acquisition and parameters. Nothing is read ahead.
template <class I, class Event>
class Corrected {
 public:
  Corrected(Corrections corrections, I first, I last, const acquisition::Acquisition& acquisition,
            const acquisition::Params& params)
      : corrections_(std::move(corrections)),
        next_(std::move(first)),
        last_(std::move(last)),
        acquisition_(&acquisition),
        params_(&params) {}

  // Nothing at the end; otherwise the next event, or `CorrectionError` for an event that the
  // table does not cover (it is dropped).
  std::optional<Result<Event, CorrectionError>> next() {
    while (next_ != last_) {
      const std::uint64_t index = *next_;
      ++next_;
      auto raw = acquisition_->get(index);
      if (!raw) continue;
      auto event = parsing::parse_into<Event>(std::move(raw).value(), *params_);
      if (!event) continue;
      if (corrections_.pedestals) {
        if (auto corrected = corrections_.pedestals->correct(*event, corrections_.params); !corrected)
          return Result<Event, CorrectionError>(err(CorrectionError{}));
      }
      return Result<Event, CorrectionError>(std::move(event).value());
    }
    return std::nullopt;
  }

 private:
  Corrections corrections_;
  I next_;
  I last_;
  const acquisition::Acquisition* acquisition_;
  const acquisition::Params* params_;
};

}  // namespace quillstore::calibration
