/*
 * Merges the per-channel lists of window labels into one list: each pass picks a head label,
 * appends it unless it equals the last one appended, and advances every list whose head equals it.
 * A list whose first label is above its last counts as wrapping, and while one coexists with an
 * ascending list, the wrapping heads that are absent from that ascending rest go first. Example:
 * [254,255,0,1] and [0,1,2] give [254,255,0,1,2].
 */
#include <algorithm>
#include <optional>

#include "quillstore/export/csv.hpp"

namespace quillstore::export_::csv {

std::vector<std::uint16_t> merge_window_labels(const std::vector<std::vector<std::uint16_t>>& window_labels) {
  // The unconsumed rest of each channel's list, in channel order.
  struct Rest {
    const std::uint16_t* begin;
    const std::uint16_t* end;
    // A rest of one label neither wraps nor ascends, so it only takes part in the plain
    // smallest-head choice.
    bool wraps() const { return begin[0] > end[-1]; }
    bool ascends() const { return begin[0] < end[-1]; }
  };
  std::vector<Rest> lists;
  std::size_t total = 0;
  for (const auto& l : window_labels) {
    if (l.empty()) continue;
    lists.push_back({l.data(), l.data() + l.size()});
    total += l.size();
  }
  std::vector<std::uint16_t> result;
  result.reserve(total);
  for (;;) {
    // Each pass advances at least the list that supplied x, so lists run out, drop out here, and
    // the loop ends.
    std::erase_if(lists, [](const Rest& r) { return r.begin == r.end; });
    if (lists.empty()) return result;

    const Rest* ascending = nullptr;
    bool wrapping = false;
    for (const Rest& r : lists) {
      if (ascending == nullptr && r.ascends()) ascending = &r;
      wrapping = wrapping || r.wraps();
    }
    std::optional<std::uint16_t> x;
    if (wrapping && ascending != nullptr) {
      for (const Rest& r : lists) {
        if (!r.wraps() || std::find(ascending->begin, ascending->end, r.begin[0]) != ascending->end) continue;
        if (!x || r.begin[0] < *x) x = r.begin[0];
      }
    }
    if (!x) {
      for (const Rest& r : lists)
        if (!x || r.begin[0] < *x) x = r.begin[0];
    }
    if (result.empty() || result.back() != *x) result.push_back(*x);
    for (Rest& r : lists)
      if (r.begin[0] == *x) ++r.begin;
  }
}

}  // namespace quillstore::export_::csv
