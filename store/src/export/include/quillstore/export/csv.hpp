// One CSV document of parsed events of one board model: a header record, then per event a
// block of `samples` rows per label of the event's merged window sequence, with the columns
// acq_num, evt_num and per channel windnum_ch{c}, data_ch{c}, time_ch{c} (and timing_ch{c}
// for events that carry timing values). Runs in the calling thread; keeps nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillstore/acquisition/metadata.hpp"
#include "quillstore/error.hpp"
#include "quillstore/export/csv_writer.hpp"
#include "quillstore/result.hpp"

namespace quillstore::export_::csv {

// Events whose records carry one timing value per window get a fourth column per channel.
template <class Event>
concept HasTiming = requires(const Event& e) { e.timing[0][0]; };

// The channels that carry data in any event, ascending.
template <class Events>
std::vector<std::size_t> channels(const Events& events) {
  std::vector<bool> seen;
  for (const auto& event : events) {
    if (seen.size() < event.data.size()) seen.resize(event.data.size(), false);
    for (std::size_t c = 0; c < event.data.size(); ++c)
      if (!event.data[c].empty()) seen[c] = true;
  }
  std::vector<std::size_t> out;
  for (std::size_t c = 0; c < seen.size(); ++c)
    if (seen[c]) out.push_back(c);
  return out;
}

// The order of an event's window blocks, merged from the label lists of all its channels:
// repeatedly the smallest first label, preferring, while some list wraps (first label above
// its last) and some ascends, the first labels of wrapping lists that the first ascending list
// does not hold.
std::vector<std::uint16_t> merge_window_labels(const std::vector<std::vector<std::uint16_t>>& window_labels);

template <class Sink, class Events>
Result<void, ExportError> write_header(CsvWriter<Sink>& writer, const Events& events,
                                       const std::vector<std::size_t>& channel_list) {
  using Event = std::ranges::range_value_t<Events>;
  const bool timing = HasTiming<Event> && !std::ranges::empty(events);
  std::vector<std::string> fields{"acq_num", "evt_num"};
  for (std::size_t c : channel_list) {
    fields.push_back(fmt::format("windnum_ch{}", c));
    fields.push_back(fmt::format("data_ch{}", c));
    fields.push_back(fmt::format("time_ch{}", c));
    if (timing) fields.push_back(fmt::format("timing_ch{}", c));
  }
  if (auto r = writer.write_text_record(fields); !r) return err(ExportError::csv_write(std::move(r).error()));
  return {};
}

// Writes the rows of one event. An event that breaks the layout the parsers guarantee (a
// listed channel with data but without its labels or times, too few labels, times or timing
// values for its data, or `samples` 0 with data) is `ExportError::InvalidFormat`, found before
// any of its rows is written. A channel run that reaches past the merged windows (a channel
// that repeats a label) gets rows of its own after them: every sample has its row.
template <class Sink, class Event>
Result<void, ExportError> write_event(CsvWriter<Sink>& writer, const acquisition::Params& params, const Event& event,
                                      const std::vector<std::size_t>& channel_list, std::size_t counter) {
  constexpr bool kTiming = HasTiming<Event>;
  const std::uint64_t samples = params.samples;
  const std::vector<std::uint16_t> merged = merge_window_labels(event.window_labels);

  struct Run {
    std::size_t channel;
    std::uint64_t first_row;  // p × samples
    std::size_t length;       // samples of the channel in this event; 0: no data
  };
  std::vector<Run> runs;
  runs.reserve(channel_list.size());
  // Rows: the merged windows, and further rows where a run goes on past them.
  unsigned __int128 rows = static_cast<unsigned __int128>(merged.size()) * samples;
  for (std::size_t c : channel_list) {
    const std::size_t n = c < event.data.size() ? event.data[c].size() : 0;
    if (n == 0) {
      runs.push_back({c, 0, 0});
      continue;
    }
    if (samples == 0 || c >= event.window_labels.size() || event.window_labels[c].empty() ||
        c >= event.time.size() || event.time[c].size() < n)
      return err(ExportError(ExportError::InvalidFormat));
    const std::uint64_t windows = (n - 1) / samples + 1;
    if (event.window_labels[c].size() < windows) return err(ExportError(ExportError::InvalidFormat));
    if constexpr (kTiming) {
      if (c >= event.timing.size() || event.timing[c].size() < windows)
        return err(ExportError(ExportError::InvalidFormat));
    }
    const auto at = std::find(merged.begin(), merged.end(), event.window_labels[c][0]);
    const std::uint64_t first_row = static_cast<std::uint64_t>(at - merged.begin()) * samples;
    runs.push_back({c, first_row, n});
    rows = std::max<unsigned __int128>(rows, static_cast<unsigned __int128>(first_row) + n);
  }

  char counter_text[kMaxCellText];
  const std::string_view evt(counter_text,
                             static_cast<std::size_t>(format_cell(static_cast<float>(counter), counter_text) - counter_text));
  auto fail = [](std::string e) { return err(ExportError::csv_write(std::move(e))); };
  for (unsigned __int128 row128 = 0; row128 < rows; ++row128) {
    const auto row = static_cast<std::uint64_t>(row128);
    if (auto r = writer.plain_field("0"); !r) return fail(std::move(r).error());
    if (auto r = writer.plain_field(evt); !r) return fail(std::move(r).error());
    for (const Run& run : runs) {
      if (run.length == 0 || row < run.first_row || row - run.first_row >= run.length) {
        for (int k = 0; k < (kTiming ? 4 : 3); ++k)
          if (auto r = writer.empty_field(); !r) return fail(std::move(r).error());
        continue;
      }
      const std::size_t j = static_cast<std::size_t>(row - run.first_row);
      const std::size_t w = static_cast<std::size_t>(j / samples);
      if (auto r = writer.float_field(static_cast<float>(event.window_labels[run.channel][w])); !r)
        return fail(std::move(r).error());
      if (auto r = writer.float_field(static_cast<float>(event.data[run.channel][j])); !r)
        return fail(std::move(r).error());
      if (auto r = writer.float_field(static_cast<float>(event.time[run.channel][j])); !r)
        return fail(std::move(r).error());
      if constexpr (kTiming) {
        if (auto r = writer.float_field(static_cast<float>(event.timing[run.channel][w])); !r)
          return fail(std::move(r).error());
      }
    }
    if (auto r = writer.end_record(); !r) return fail(std::move(r).error());
  }
  return {};
}

// Writes the document of `events` (a collection that can be traversed more than once) into
// `sink`, then closes the sink. The first failure stops the writing; what was written before
// it stays in the sink. A failure to hand on the last buffered bytes or to close the sink is
// `ExportError::CsvWrite` like any other write failure.
template <class Events, class Sink>
Result<void, ExportError> export_csv(const Events& events, Sink sink, const acquisition::Params& params) {
  CsvWriter<Sink> writer(std::move(sink));
  const std::vector<std::size_t> channel_list = channels(events);
  Result<void, ExportError> result = write_header(writer, events, channel_list);
  std::size_t counter = 0;
  if (result) {
    for (const auto& event : events) {
      result = write_event(writer, params, event, channel_list, counter);
      if (!result) break;
      ++counter;
    }
  }
  auto finished = writer.finish();
  if (result && !finished) return err(ExportError::csv_write(std::move(finished).error()));
  return result;
}

}  // namespace quillstore::export_::csv
