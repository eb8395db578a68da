#include "workers/packager.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace quillon_backend::workers::packager {
namespace {

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// First position p >= from at which `word` lies wholly inside data[0, n).
std::size_t find_word(const std::uint8_t* data, std::size_t n, std::size_t from,
                      const Bytes& word) {
  const std::size_t len = word.size();
  if (len == 0) return from;
  if (len > n) return kNotFound;
  const std::size_t last = n - len;
  const std::uint8_t first = word[0];
  std::size_t p = from;
  while (p <= last) {
    const void* hit = std::memchr(data + p, first, last - p + 1);
    if (hit == nullptr) return kNotFound;
    p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
    if (std::memcmp(data + p + 1, word.data() + 1, len - 1) == 0) return p;
    ++p;
  }
  return kNotFound;
}

// The scan behind `packages`. `on_package(start, end, is_event)` is called for each package in
// stream order; returns the end of the last package. `before`: bytes of the package pending at
// the front that lie before `data` (dropped; `kUnknownLength`: any number), counted in its length,
// so that once it is longer than any answer only the event stop word is looked for until it ends.
template <class OnPackage>
std::size_t scan(std::span<const std::uint8_t> data, const PackagerConfig& config,
                 std::size_t resume, std::size_t before, OnPackage&& on_package) {
  const std::uint8_t* d = data.data();
  const std::size_t n = data.size();
  const Bytes& event_word = config.event_stop_word;
  const Bytes& answer_word = config.answer_stop_word;
  const std::size_t e_len = event_word.size();
  const std::size_t a_len = answer_word.size();
  const std::size_t overlap = config.longest_stop_word();

  std::size_t i = resume > overlap ? resume - overlap : 0;
  std::size_t last_end = 0;
  while (i < n) {
    // Length of the package from last_end if an answer stop word started here; inside the
    // stop word that ended the previous package it is the answer stop word's own length.
    const std::size_t span = i + a_len - std::min(last_end, i);
    const bool event_region = before > kMaxAnswerLength || span + before > kMaxAnswerLength;
    if (event_region) {
      // The span only grows from here on until the next match, so every position up to the
      // next event stop word is an event position.
      const std::size_t j = find_word(d, n, i, event_word);
      if (j == kNotFound) break;
      const std::size_t end = j + e_len;
      if (end >= last_end) {
        on_package(last_end, end, true);
        last_end = end;
        before = 0;
      }
      i = j + 1;  // the scan goes on after the start of the match, not after its end
    } else {
      if (i + a_len <= n && (a_len == 0 || std::memcmp(d + i, answer_word.data(), a_len) == 0)) {
        const std::size_t end = i + a_len;
        if (end >= last_end) {  // an answer stop word inside the event stop word is no cut
          on_package(last_end, end, false);
          last_end = end;
          before = 0;
        }
      }
      ++i;
    }
  }
  return last_end;
}

}  // namespace

std::string PackagerConfig::debug() const {
  return logging::DebugRecord("PackagerConfig")
      .field("model", logging::debug_str(model))
      .field("event_stop_word", logging::debug_bytes(event_stop_word))
      .field("answer_stop_word", logging::debug_bytes(answer_stop_word))
      .str();
}

CutResult packages(std::span<const std::uint8_t> data, const PackagerConfig& config,
                   std::size_t resume) {
  CutResult result;
  result.consumed = scan(data, config, resume, 0,
                         [&](std::size_t start, std::size_t end, bool is_event) {
                           auto& list = is_event ? result.packages.events : result.packages.answers;
                           list.emplace_back(data.begin() + start, data.begin() + end);
                         });
  return result;
}

void UncutBytes::start(std::optional<CutPackage> pending, std::span<const std::uint8_t> tail) {
  pending_ = pending;
  tail_.assign(tail.begin(), tail.end());
}

void UncutBytes::add(std::span<const std::uint8_t> bytes, bool after_loss, const PackagerConfig& config) {
  if (bytes.empty()) return;
  if (after_loss) start(CutPackage{false, kUnknownLength}, {});
  // The bytes kept of the package pending go first, so that a stop word split between blocks is
  // found; those before them count in the package's length.
  Bytes data = std::move(tail_);
  data.insert(data.end(), bytes.begin(), bytes.end());
  const std::size_t kept = data.size() - bytes.size();
  std::size_t before = 0;
  if (pending_) before = pending_->before == kUnknownLength ? kUnknownLength : pending_->before - kept;
  const std::size_t end = scan(data, config, 0, before, [](std::size_t, std::size_t, bool) {});
  std::size_t length = data.size() - end;
  if (end > 0) {
    pending_.reset();  // a package ended in them
  } else if (pending_) {
    length = pending_->before == kUnknownLength ? kUnknownLength : pending_->before + bytes.size();
  }
  if (data.size() > end) {
    if (!pending_) pending_ = CutPackage{false, length};
    pending_->before = length;
  }
  const std::size_t keep = std::min(data.size() - end, config.longest_stop_word());
  tail_.assign(data.end() - static_cast<std::ptrdiff_t>(keep), data.end());
}

void UncutBytes::start(const StreamCutter& cutter) {
  const Bytes& held = cutter.buffer();
  const auto tail = std::span<const std::uint8_t>(held).last(std::min(held.size(), cutter.config().longest_stop_word()));
  start(held.empty() ? std::nullopt : std::optional<CutPackage>(cutter.pending_cut()), tail);
}

std::optional<CutPackage> UncutBytes::take() {
  tail_.clear();
  return std::exchange(pending_, std::nullopt);
}

StreamCutter::StreamCutter(PackagerConfig config, std::size_t cap)
    : config_(std::move(config)), cap_(cap) {}

std::optional<bool> StreamCutter::answered() const {
  const std::size_t from = answer_check_->at;
  const Bytes& word = config_.answer_stop_word;
  // The package that begins at `from` is an answer when the answer stop word ends it within 16
  // bytes (the cutting rule, with `from` as the end of the package before).
  for (std::size_t i = from; i + word.size() - from <= kMaxAnswerLength; ++i) {
    if (i + word.size() > buffer_.size()) return std::nullopt;
    if (std::equal(word.begin(), word.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(i))) {
      const std::span<const std::uint8_t> package(buffer_.data() + from, i + word.size() - from);
      return answer_check_->commands.answered_by(package);
    }
  }
  return false;
}

void StreamCutter::drop_front(std::size_t n) {
  if (n == 0) return;
  // A package of its own (one whose start came after a seam too); the rest of a package already
  // counted (after a loss) adds its bytes only, a runaway package (dropped at the cap) nothing.
  if (!oversize_) ++cut_.cut_events;
  if (!oversize_ || cut_open_) cut_.cut_bytes += n;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
}

void StreamCutter::begin_at_boundary() {
  resume_ = 0;
  oversize_ = false;
  lost_before_ = 0;
  cut_open_ = false;
  unknown_start_ = false;
  seam_fragment_ = false;
  answer_check_.reset();
}

void StreamCutter::start_at_answer() {
  // What came before the answer, after the seam, is dropped as at a link's end: never joined to it.
  drop_front(answer_check_->at);
  gap_after_ = false;  // the board sent nothing more of the package the link cut short
  begin_at_boundary();
  answer_start_ = true;
}

void StreamCutter::expect_answer(const quillon_backend::connection::CommandsWritten& commands) {
  if (!awaits_boundary() || answer_check_ || commands.empty()) return;
  answer_check_ = AnswerCheck{buffer_.size(), commands};
}

template <class OnPackage>
void StreamCutter::cut_with(const logging::Span& span, OnPackage&& on_package) {
  if (answer_check_) {
    const std::optional<bool> answer = answered();
    if (!answer) return;  // nothing is cut before it is known
    if (*answer) start_at_answer();
    answer_check_.reset();
  }
  bool drop_fragment = oversize_;
  const std::span<const std::uint8_t> data(buffer_);
  const std::size_t consumed =
      scan(data, config_, resume_, oversize_ ? lost_before_ : 0, [&](std::size_t start, std::size_t end, bool is_event) {
        if (drop_fragment) {  // the rest of a package whose start was dropped
          drop_fragment = false;
          if (cut_open_) cut_.cut_bytes += end - start;
          if (std::exchange(gap_after_, false)) ++cut_.cut_events;
          cut_open_ = false;
          seam_fragment_ = false;
          if (std::exchange(unknown_start_, false)) seam_cut_ = true;
          return;
        }
        if (unknown_start_ && is_event) {  // the first event package after a seam: perhaps a tail
          unknown_start_ = false;
          ++cut_.cut_events;
          cut_.cut_bytes += end - start;
          seam_cut_ = true;
          return;
        }
        on_package(start, end, is_event);
      });
  if (consumed > 0) {
    oversize_ = false;
    lost_before_ = 0;
    seam_fragment_ = false;
  }
  // Done with the scanned bytes before they move.
  on_package.finish(data);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
  resume_ = buffer_.size();

  if (buffer_.size() > cap_) {
    const std::size_t keep =
        std::min(buffer_.size(),
                 config_.longest_stop_word());
    if (!oversize_) {
      QLOG_WARN(span, kTarget,
                fmt::format("No stop word within {} bytes: dropping the oldest unmatched data "
                            "(does the data format fit the board?)",
                            cap_));
    }
    buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<std::ptrdiff_t>(keep));
    oversize_ = true;
    lost_before_ = kUnknownLength;
    resume_ = buffer_.size();
    if (std::exchange(gap_after_, false)) ++cut_.cut_events;
    seam_fragment_ = false;
  }
}

void StreamCutter::drop_pending() {
  if (!buffer_.empty() && !oversize_) ++cut_.cut_events;  // cut at its end
  if (std::exchange(gap_after_, false)) ++cut_.cut_events;  // a link's end cut it short before
  ++cut_.cut_events;                                     // the package that ends next, cut at its start
  cut_open_ = true;
  cut_.cut_bytes += buffer_.size();
  buffer_.clear();
  resume_ = 0;
  oversize_ = true;
  lost_before_ = kUnknownLength;
  unknown_start_ = false;  // the loss's fragment is the package after the seam too
  seam_fragment_ = false;  // ... and a loss tells nothing of where the data after it begins
  answer_check_.reset();
}

void StreamCutter::end_source() {
  drop_front(buffer_.size());
  // The rest of a package that a link's end cut short, which will never end now.
  if (std::exchange(gap_after_, false)) ++cut_.cut_events;
  begin_at_boundary();
}

std::optional<CutPackage> StreamCutter::end_link() {
  std::optional<CutPackage> cut;
  // Bytes the board sent while no link was open may lie between it and the next link's data: the
  // package that ends next is another event cut short, as after a loss (`drop_pending`).
  if (!buffer_.empty()) cut = CutPackage{true, pending_cut().before, true};  // counted here
  end_source();
  return cut;
}

void StreamCutter::start_unknown() {
  end_source();
  unknown_start_ = true;
}

void StreamCutter::paused() {
  if (buffer_.empty() && !oversize_) unknown_start_ = false;
}

void StreamCutter::continue_cut(CutPackage cut) {
  end_source();
  if (!cut.counted) ++cut_.cut_events;
  cut_open_ = true;
  oversize_ = true;
  lost_before_ = cut.before;
  seam_fragment_ = true;
  gap_after_ = cut.gap_after;
}

CutPackage StreamCutter::pending_cut() const {
  if (!oversize_) return {false, buffer_.size()};
  // Its start was dropped before (by a loss, at the cap, or by a task before this one); the rest of
  // a package that a link's end cut short is still to be counted as an event of its own.
  return {true, lost_before_ == kUnknownLength ? kUnknownLength : lost_before_ + buffer_.size(), gap_after_};
}

DropCounts StreamCutter::take_cut() { return std::exchange(cut_, DropCounts{}); }

Packages StreamCutter::cut(const logging::Span& span) {
  Packages out;
  struct Collect {
    Packages& out;
    std::span<const std::uint8_t> data;
    void operator()(std::size_t start, std::size_t end, bool is_event) {
      auto& list = is_event ? out.events : out.answers;
      list.emplace_back(data.begin() + start, data.begin() + end);
    }
    void finish(std::span<const std::uint8_t>) {}
  } collect{out, std::span<const std::uint8_t>(buffer_)};
  cut_with(span, collect);
  return out;
}

BatchCut StreamCutter::cut_batch(const logging::Span& span, BufferPool& pool) {
  BatchCut out;
  event_ranges_.clear();
  struct Collect {
    BatchCut& out;
    std::vector<Range>& ranges;
    BufferPool& pool;
    std::span<const std::uint8_t> data;
    void operator()(std::size_t start, std::size_t end, bool is_event) {
      if (is_event)
        ranges.push_back({start, end});
      else
        out.answers.emplace_back(data.begin() + start, data.begin() + end);
    }
    void finish(std::span<const std::uint8_t> d) {
      if (ranges.empty()) return;
      std::size_t total = 0;
      for (const Range& r : ranges) total += r.end - r.start;
      if (!pool.admit(total, ranges.size())) return;
      PooledBuffer buffer = pool.take(total);
      Bytes& bytes = buffer.bytes();
      std::vector<std::uint32_t> ends;
      ends.reserve(ranges.size());
      std::size_t at = 0;
      // Events that follow each other in the stream go over in one copy.
      for (std::size_t i = 0; i < ranges.size();) {
        std::size_t j = i + 1;
        while (j < ranges.size() && ranges[j].start == ranges[j - 1].end) ++j;
        bytes.insert(bytes.end(), d.begin() + static_cast<std::ptrdiff_t>(ranges[i].start),
                     d.begin() + static_cast<std::ptrdiff_t>(ranges[j - 1].end));
        for (std::size_t k = i; k < j; ++k) {
          at += ranges[k].end - ranges[k].start;
          ends.push_back(static_cast<std::uint32_t>(at));
        }
        i = j;
      }
      out.events = EventBatch(std::move(buffer), std::move(ends));
    }
  } collect{out, event_ranges_, pool, std::span<const std::uint8_t>(buffer_)};
  cut_with(span, collect);
  return out;
}

}  // namespace quillon_backend::workers::packager
