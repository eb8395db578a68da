// Cutting the board's byte stream into event and answer packages at the stop words of the
// data format. Pure code: the package worker's loops (package_worker.hpp, sondrel.hpp) drive it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "workers/event_batch.hpp"

namespace quillon_backend::workers::packager {

inline constexpr std::string_view kTarget = "quillon_backend::workers::packager";

using Bytes = std::vector<std::uint8_t>;

// The longest answer package, stop word included.
inline constexpr std::size_t kMaxAnswerLength = 16;
// The most unmatched bytes kept while waiting for a stop word.
inline constexpr std::size_t kDefaultBufferCap = std::size_t{64} << 20;
// The model whose events are assembled by the SONDREL packager.
inline constexpr std::string_view kSondrelModel = "sondrelv1_evalr2";

// The data format.
struct PackagerConfig {
  std::string model;
  Bytes event_stop_word;
  Bytes answer_stop_word;

  // PackagerConfig { model: "m", event_stop_word: [1, 2], answer_stop_word: [3] }
  std::string debug() const;
  // The longer stop word's length: a scan starts this far back, so that a stop word split between
  // blocks is found.
  std::size_t longest_stop_word() const { return std::max(event_stop_word.size(), answer_stop_word.size()); }
  friend bool operator==(const PackagerConfig&, const PackagerConfig&) = default;
};

// One cut of the stream; every package ends with its stop word.
struct Packages {
  std::vector<Bytes> events;
  std::vector<Bytes> answers;
};

// One cut with its events in one batch: what the default loop hands on.
struct BatchCut {
  EventBatch events;
  std::vector<Bytes> answers;
};

// A package of which the bytes before those a cutter takes next were dropped (`StreamCutter::
// continue_cut`): how many (`kUnknownLength`: any number), whether it was counted as an event
// cut short already, and whether bytes may have been lost after it (its link ended: the package
// that ends next is the rest of another event, counted as cut short of its own when it is dropped).
inline constexpr std::size_t kUnknownLength = static_cast<std::size_t>(-1);
struct CutPackage {
  bool counted = false;
  std::size_t before = kUnknownLength;
  bool gap_after = false;
};

struct CutResult {
  Packages packages;
  std::size_t consumed = 0;  // bytes at the front of the data that the packages cover
};

// Cuts `data` at the stop words of `config`, scanning from `resume` minus the longer stop
// word's length (so a stop word split between blocks is found). A package counted from the
// end of the previous one through an answer stop word is an answer when it is at most 16
// bytes long; otherwise only the event stop word ends a package. A match that would end
// before the end of the previous package (an answer stop word inside the event stop word)
// is skipped.
CutResult packages(std::span<const std::uint8_t> data, const PackagerConfig& config,
                   std::size_t resume);

class StreamCutter;

// Where bytes dropped uncut (the raw blocks a restart drops) leave the stream: at a package boundary,
// or inside a package, of which they hold how many bytes. Each block is scanned once for the stop
// words; only the last bytes of the package pending are kept (where a stop word split from the
// next block may begin). Not thread-safe.
class UncutBytes {
 public:
  // After what a task held: the package it left pending (none: it ended at a package boundary),
  // whose last bytes are `tail`.
  void start(std::optional<CutPackage> pending, std::span<const std::uint8_t> tail);
  // After what `cutter` holds (`StreamCutter::pending_cut`).
  void start(const StreamCutter& cutter);
  // Dropped bytes that follow, cut by `config`'s stop words; `after_loss`: bytes were lost right
  // before them.
  void add(std::span<const std::uint8_t> bytes, bool after_loss, const PackagerConfig& config);
  // A link ended after them: what they leave pending is never carried over to the next link's data.
  void end_link() { start(std::nullopt, {}); }
  // The package they leave pending, for the task that takes over (`StreamCutter::continue_cut`);
  // none after it.
  std::optional<CutPackage> take();

 private:
  std::optional<CutPackage> pending_;
  Bytes tail_;
};

// The packager's buffer: the bytes received and not yet cut, with the resume point of the
// next scan. The unmatched tail is capped: past `cap` bytes without a package the oldest
// bytes are dropped (one WARN per runaway package), keeping the tail where a split stop
// word may start; the package that ends afterwards is a fragment and is dropped too.
class StreamCutter {
 public:
  explicit StreamCutter(PackagerConfig config, std::size_t cap = kDefaultBufferCap);

  const PackagerConfig& config() const { return config_; }
  Bytes& buffer() { return buffer_; }
  const Bytes& buffer() const { return buffer_; }
  std::size_t resume() const { return resume_; }

  void append(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  // The package pending (the unmatched tail) from its first byte; empty when there is none, its
  // start was dropped (a fragment, see `drop_pending`) or is not known (`start_unknown`).
  std::span<const std::uint8_t> pending() const {
    return oversize_ || unknown_start_ ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(buffer_);
  }
  // Board bytes were dropped before those appended next: the unmatched tail (the start of a
  // package they cut short) is dropped, and so is the next package to end (the rest of one).
  // Stop words alone cannot tell whether the dropped bytes held the end of the one and the start
  // of the other, so they count as two events cut short: the package pending (when it had bytes
  // of its own, not those of a package already counted) and the package that ends after the drop.
  void drop_pending();
  // The source ended (a link's end, a new source without one): the unmatched tail, a package that
  // will never end, is dropped and counted as an event cut short when it has bytes of its own;
  // it is never joined to what a later source brings.
  void end_source();
  // The link ended (`end_source`): what was pending, if anything, as the package that the next
  // link's first data goes on with (`continue_cut`). The package that ends there counts as an
  // event cut short of its own, as after a loss (the board may have sent bytes while no link was
  // open), unless the board's answer shows the data beginning at a package boundary
  // (`expect_answer`).
  std::optional<CutPackage> end_link();
  // A seam before the bytes appended next, which may begin inside a package (a link's first data
  // not known to follow 50 ms of quiet, the first data of a restarted packager). What is pending is
  // dropped (`end_source`). Answers cut before the first event package are kept, but tell nothing
  // of where packages start (an event may hold the answer stop word): the first event package is
  // dropped and counted as an event cut short (it may be a package's tail), unless the data paused
  // at a package boundary before it (`paused`).
  void start_unknown();
  // The data paused for more than 50 ms after the bytes appended so far. When they ended at a
  // package boundary (nothing pending), the data after the pause starts a package: a seam's rule
  // (`start_unknown`) ends there.
  void paused();
  // Whether the rule of `start_unknown` holds for the bytes appended next (not yet ended).
  bool seam_pending() const { return unknown_start_; }
  // Whether a seam's rule holds for the bytes appended next: that of `start_unknown`, or that of
  // `continue_cut`, not yet ended. The board's answer can end it (`expect_answer`).
  bool awaits_boundary() const { return unknown_start_ || seam_fragment_; }
  // The bytes appended next continue a package whose first `cut.before` bytes are gone (what a
  // packager task held when it ended, or what a link left unfinished at its end): that package,
  // which ends at an answer stop word when it is no longer than an answer with those bytes, else
  // at the event stop word, is dropped, and counted as an event cut short unless `cut.counted` (it
  // was counted so already; with `cut.gap_after` it counts as another event when it is dropped).
  void continue_cut(CutPackage cut);
  // The bytes appended next are the first data after `commands` were written to the board. While
  // a seam's rule holds (`awaits_boundary`; else nothing changes), they are looked at before they
  // are cut: when they begin with a package of at most 16 bytes through the answer stop word that
  // answers one of the commands (`CommandsWritten::answered_by`), the board was between its
  // events when it sent it. That answer then ends the seam's rule: what the cutter holds from
  // before it is dropped and counted as at a link's end (never joined to it), and the answer and
  // what follows are cut as a stream that begins at a package boundary (`take_answer_start`).
  // Otherwise the rule goes on. Nothing is cut while fewer than 16 of those bytes have come and no
  // answer stop word: which it is cannot be told yet. A check already waiting for its bytes stays;
  // any seam after it (a loss, a link's end, a restart's rule) ends it.
  void expect_answer(const quillon_backend::connection::CommandsWritten& commands);
  // Whether a seam's rule ended at the board's answer (`expect_answer`), since the last call.
  bool take_answer_start() { return std::exchange(answer_start_, false); }
  // The package pending, for a task that takes over its rest (`continue_cut`): its bytes so far,
  // and whether it was counted as cut short already (or, a runaway one, is never counted).
  CutPackage pending_cut() const;
  // Whether the first event package after `start_unknown` was dropped, since the last call.
  bool take_seam_cut() { return std::exchange(seam_cut_, false); }
  // The events cut short by dropped board bytes and the bytes of them dropped here, since the
  // last call (`DropCounts::cut_events`, `cut_bytes`; the rest of the counts are 0).
  DropCounts take_cut();
  // Cuts the buffer, removes the consumed bytes and enforces the cap.
  Packages cut(const logging::Span& span);
  // The same cut, with the events copied once into one buffer of `pool` (no vector per event).
  // While `pool` is at its in-flight cap the events are dropped instead (`BufferPool::admit`).
  BatchCut cut_batch(const logging::Span& span, BufferPool& pool);

 private:
  PackagerConfig config_;
  std::size_t cap_;
  Bytes buffer_;
  std::size_t resume_ = 0;
  bool oversize_ = false;  // the pending package began in bytes dropped (here, or by the reader)
  std::size_t lost_before_ = 0;  // while `oversize_`: how many (kUnknownLength: any number)
  bool cut_open_ = false;  // ... by the reader: its bytes count as those of an event cut short
  bool unknown_start_ = false;  // the data from the buffer's start may begin inside a package
  bool seam_cut_ = false;       // the first event package after `start_unknown` was dropped
  bool seam_fragment_ = false;  // `oversize_` by `continue_cut`, not by a loss or the cap
  bool gap_after_ = false;      // ... and the fragment counts as an event cut short when dropped
  bool answer_start_ = false;   // a seam's rule ended at the board's answer (`take_answer_start`)
  // The bytes from `at` on are the first after `commands` (`expect_answer`).
  struct AnswerCheck {
    std::size_t at;
    quillon_backend::connection::CommandsWritten commands;
  };
  std::optional<AnswerCheck> answer_check_;
  DropCounts cut_;         // events cut short and their bytes dropped, not yet taken
  struct Range {
    std::size_t start, end;
  };
  std::vector<Range> event_ranges_;  // reused by cut_batch

  // The package that begins where `answer_check_` points is an answer to its commands: true, it
  // is not: false, not known yet: none.
  std::optional<bool> answered() const;
  // The seam's rule ends at the answer that `answer_check_` points to.
  void start_at_answer();
  // Drops the first `n` bytes (those of the package pending, or what came before an answer),
  // counted as an event cut short when they are a package's own.
  void drop_front(std::size_t n);
  // The bytes appended next begin at a package boundary; no seam's rule holds.
  void begin_at_boundary();
  // Scans, hands each package of the cut to `on_package`, removes the consumed bytes and
  // enforces the cap.
  template <class OnPackage>
  void cut_with(const logging::Span& span, OnPackage&& on_package);
};

}  // namespace quillon_backend::workers::packager

namespace quillon_backend::workers {
using packager::PackagerConfig;
using packager::Packages;
}  // namespace quillon_backend::workers
