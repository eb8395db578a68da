// The storage worker: its handle `StorageWorker`, the command loop that owns the choice of
// output acquisition, and the blocking write loop that appends events to its chunk files.
// While no output is written, events are discarded as they arrive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/worker_error.hpp"
#include "logging/log.hpp"
#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/acquisition_lock.hpp"
#include "quillstore/acquisition/chunk.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "workers/event_batch.hpp"
#include "workers/settle.hpp"
#include "workers/util.hpp"

namespace quillon_backend::workers::storager {

inline constexpr std::string_view kTarget = "quillon_backend::workers::storager";
inline constexpr const char* kRequestFailed = "storage worker request failed; the channels were dropped";
// The write loop sleeps this long when no event is queued,
inline constexpr std::chrono::milliseconds kIdleSleep{5};
// flushes the open chunk after more than this without events,
inline constexpr std::chrono::milliseconds kFlushAfter{20};
// writes what it has taken at the latest this long after taking it (a steady stream that
// never pauses is readable that soon),
inline constexpr std::chrono::milliseconds kHoldLimit{20};
static_assert(kHoldLimit <= kFlushAfter, "an idle flush finds nothing held");
// and logs its speed at most once per this.
inline constexpr std::chrono::seconds kSpeedInterval{1};


// Choose the output acquisition (a name under the root), or clear it (none).
struct SetOutput {
  std::optional<std::string> name;
  // The caller waits for another's passing look itself: a choice that finds the acquisition's
  // lock kept by one (not by a holder) answers `PassingLook` at once and changes nothing.
  // Otherwise such a lock counts as held, and the choice is refused.
  bool waits_for_looks = false;
  // The acquisition's lock, taken by the caller while it waited for that look: used by the
  // choice when it still locks the directory of that name.
  quillstore::acquisition::AcquisitionLock lock;
};
// Ask for the output acquisition's name.
struct GetOutput {};
// End the worker; what is queued is dropped and counted once `after` has ended (the package
// worker's stop: no more events come).
struct Stop {
  StopAfter after;
};
using CommandInner = std::variant<SetOutput, GetOutput, Stop>;

// Reply to `GetOutput`: the output's name, or none.
struct OutputName {
  std::optional<std::string> name;
  friend bool operator==(const OutputName&, const OutputName&) = default;
};
// Reply to a successful `SetOutput` and to `Stop`.
struct None {
  friend bool operator==(const None&, const None&) = default;
};
// Reply to a `SetOutput` that `waits_for_looks`, when another's passing look keeps the lock of
// the acquisition, the directory `dir`: nothing changed.
struct PassingLook {
  std::filesystem::path dir;
  friend bool operator==(const PassingLook&, const PassingLook&) = default;
};
class ResponseInner : public std::variant<OutputName, None, PassingLook> {
 public:
  using std::variant<OutputName, None, PassingLook>::variant;
  // "OutputName(Some(\"a\"))", "OutputName(None)", "None", "PassingLook(\"/root/a\")"
  std::string debug() const;
};
using Response = Result<ResponseInner, error::StorageWorkerError>;
using Command = WorkerCommand<CommandInner>;

// Test seams of the write loop; the defaults are the real values.
struct StorageOptions {
  std::optional<std::uint64_t> chunk_capacity;  // none: the store's 500,000,000 bytes
  // Called by the write loop at the start of every pass, before it looks for events: tests
  // count passes, or hold the loop between passes, instead of waiting for time.
  std::function<void()> on_pass = {};
  // Called by the write loop before each write of events into a chunk, with their byte count:
  // tests stand in for a slow disk.
  std::function<void(std::uint64_t)> on_write = {};
};

// The packager's answer to an output change (`Settle`): the events it closed from data that
// arrived before the change, the previous output's, and what holds back those it closed after.
using Settled = packager::Settling::Settled;
// What an output change asks of the packager before the change takes effect (`at`: its time);
// the worker graph asks the packager task (`Settling::settle`).
using Settle = std::function<boost::asio::awaitable<Settled>(std::chrono::steady_clock::time_point at)>;

// Shared between the command loop and the thread that serves the events channel: one write
// loop (followed by discarding, should it end by itself), or discarding alone.
struct WriteLoopState {
  std::atomic<bool> stop{false};         // set by the command loop: end at the next pass
  std::atomic<bool> write_ended{false};  // the write loop ended by itself: its output is no longer written
  // Put here by the command loop before it sets `stop`: the events an output change settled
  // (`Settle`), which the loop writes as it ends, after what it had taken, or, discarding,
  // counts as arrived while no output was set.
  void hand_settled(std::vector<EventBatch> events);
  std::vector<EventBatch> take_settled();
  // Held by the write loop while it numbers and opens a chunk, and by the command loop while
  // it checks the numbering of the output being written: a chunk being opened has its .bin
  // before its .idx, like a half pair, while an open chunk counts as any stored one.
  std::mutex chunk_files;
  // The locks of the output, guarded by `chunk_files`. The command loop takes them before it
  // answers the choice (the acquisition's, marked as a holder's, then its last chunk's) and puts
  // them here before the write loop starts, which takes the chunk's over: from the answer on,
  // another writer (another server) neither chooses, deletes nor moves the acquisition, also
  // before its first chunk exists, nor takes its last chunk. The acquisition's lock is shared
  // with the next write loop when the output is chosen again. A write loop that ends puts its
  // last chunk's lock back here; one that ends by itself lets both go (the chunk's first), while
  // the command loop hands on or lets go those of a loop it stopped once that loop has finished.
  quillstore::acquisition::AcquisitionLock output_lock;
  quillstore::acquisition::chunk::ChunkLock last_chunk;  // ends before `output_lock`
  std::uint64_t last_chunk_number = 0;                    // the chunk `last_chunk` locks

 private:
  std::mutex settled_mutex_;
  std::vector<EventBatch> settled_;  // guarded by settled_mutex_
};

class StorageWorker {
 public:
  // `settle`: asked by each output change (none: nothing is asked).
  StorageWorker(std::filesystem::path root, runtime::Receiver<EventBatch> events_rx,
                StorageOptions options = {}, Settle settle = {});

  // Runs the command loop until it ends (after `Stop`, or when its channels close).
  boost::asio::awaitable<void> start(logging::Span parent = {}) const;
  // One exchange with the command loop; throws WorkerRequestFailed when there is no reply.
  boost::asio::awaitable<Response> request(CommandInner command) const;
  // The output acquisition's name, or none.
  boost::asio::awaitable<std::optional<std::string>> output() const;
  // Chooses (a name) or clears (none) the output acquisition; `InvalidPath` when the named
  // acquisition cannot be opened for writing, when its chunks are not numbered without gaps
  // (new events would then come before stored ones), or when another writer (another server)
  // has chosen it as its output or holds its last chunk, or when the system refuses a thread
  // for its write loop (taken before the previous loop is told to stop). Another server's
  // output is refused at once. A lock held only for another server's passing look is waited
  // for, up to `kPassingLook`, here, between two requests to the worker (on the blocking pool):
  // the worker goes on serving other commands meanwhile, and takes the lock over from the wait.
  // A refusal changes nothing: the output being written goes on (also when the name is its
  // own) with the events queued meanwhile, and what the choice took is let go.
  // While no output is written, the events are discarded on a thread of their own; while the
  // system refuses it that thread, they wait (within the data path's in-flight cap) and each
  // command drops them, counted, and tries again.
  // A choice that succeeds drops the events the previous output's loop has not taken, counted
  // in a WARN line ("Discarded N events (B bytes) queued for \"a\" when the output changed to
  // \"b\"", or "... when it was chosen again").
  // Once chosen, the acquisition and its last chunk are held (`WriteLoopState`) from before the
  // answer until the output is cleared or replaced, its write loop ends by itself, or the worker
  // stops; a clear answers once they are let go.
  // A change of output (a choice that succeeds, or a clear while an output is written) first asks
  // the packager for the events it closes from data that arrived before the change (`Settle`):
  // the SONDREL packager holds an event until a pause of more than 50 ms closes it. The change
  // waits for them (at most about 50 ms after the last data, when an event was in progress) and
  // has the previous output's write loop write them before it ends, after what it had taken;
  // with no output before, they are discarded as while no output is set.
  boost::asio::awaitable<Result<void, error::StorageWorkerError>> set_output(std::optional<std::string> name) const;
  // `set_output` for a caller that serialises its choices with `guard`: it is held across each
  // request to the worker, and let go while a passing look is waited for; `chosen` runs under
  // it once the worker has accepted the choice.
  boost::asio::awaitable<Result<void, error::StorageWorkerError>> set_output(std::optional<std::string> name,
                                                                            runtime::AsyncMutex* guard,
                                                                            std::function<void()> chosen) const;
  // Sends `Stop`; the reply and a failed request are ignored. The write loop writes what it has
  // taken; what is still queued once `after` has ended (nothing sends events any more, so that
  // no event comes after the count) is dropped, counted in a WARN line ("Discarded N events
  // (B bytes) queued for \"a\" when the server stopped"; while no output is written, the DEBUG
  // line of the events that arrived while no output was set) before the worker ends.
  boost::asio::awaitable<void> stop(StopAfter after = {}) const;

  std::string debug() const;

  std::filesystem::path root;
  runtime::Receiver<Command> command_rx;
  ResponseSender<Response> response_tx;
  runtime::Receiver<EventBatch> events_rx;
  WorkerResponseHandler<CommandInner, Response> response_handler;
  StorageOptions options;
  Settle settle;
};

// The command loop.
boost::asio::awaitable<void> run_storager_task_controller(std::filesystem::path root,
                                                          runtime::Receiver<Command> command_rx,
                                                          runtime::Receiver<EventBatch> events_rx,
                                                          ResponseSender<Response> response_tx,
                                                          StorageOptions options, logging::Span span,
                                                          Settle settle = {});

// The write loop (blocking): appends the events arriving on `events_rx` to new chunks of
// `acquisition`, numbered after the chunks it already holds, until `state->stop` is set, the
// channel closes, the metadata cannot be read when a chunk is due, or a chunk file lies beyond
// the chunks when the next one is due (its events would otherwise move). From its start to its
// end it holds the lock of the acquisition's last chunk (`ChunkLock`: the open chunk's, or the
// last one finalized), so two loops, in one process or two, never write one acquisition: one
// that finds the last chunk held by another writer, at its start or when a chunk is due, ends.
// That lock is normally taken by the claim of the output and handed over in
// `state->last_chunk` (the loop takes it from there, and puts its last one back when it ends).
// First it cuts the acquisition's last chunk back to its indexed events (`trim_chunk`). It
// takes at most one run (about 1 MiB) from the channel at a time and writes it before it looks
// at the flag again;
// when it ends it writes what it has taken (never what is still queued), then, told to stop, the
// events an output change settled for it (`WriteLoopState::take_settled`), and finalizes its open
// chunk: events whose entries the disk still refuses then are given up, counted as discarded,
// and the chunk is cut back to its last indexed event. A loop that ends by itself gives up what
// it has taken and not written, counted as discarded too (in the same WARN line); events that
// arrive afterwards are discarded as while no output is set.
// A chunk that refuses a write, or the flush and cut when the stream pauses, stays open, and a
// chunk that does not open leaves no file and keeps its number: either way the rest of that run
// and everything queued then are discarded (one ERROR line, and the count in a WARN line at most
// once a second and when writing works again), and the next try comes no sooner than
// `kIdleSleep` later, with what arrived meanwhile (a try of what the chunk holds alone, while the
// stream pauses, is logged at most once a second).
// A new chunk is opened only when the open one is full. When it ends by itself, after its last
// chunk is finalized, it lets go of the output's locks (`state->last_chunk`, then
// `state->output_lock`); when told to stop, it leaves them to whoever stopped it.
void run_storager_impl(runtime::Receiver<EventBatch> events_rx, quillstore::acquisition::Acquisition acquisition,
                       std::shared_ptr<WriteLoopState> state, StorageOptions options,
                       const logging::Span& parent);

// "InvalidPath (chunk {n} of \"{name}\" is held open by another writer)": why the acquisition
// `name` is not written, deleted or moved here while another writer (another server) holds its
// chunk `n` (for a server, which holds the acquisition too: its last chunk file, named from the
// listing); without a chunk, "InvalidPath (\"{name}\" is the output of another writer)": while
// another writer has chosen it as its output.
std::string held_text(const std::string& name, std::optional<std::uint64_t> n);

// "Storager speed={} KB/s, unwritten amount={} KB" for `bytes` taken in `elapsed`.
std::string speed_line(std::uint64_t bytes, std::chrono::nanoseconds elapsed, std::uint64_t unwritten);

// Whether an output name may be used: relative, without ".." components. The empty name is
// the root itself, which opens when it holds "metadata.yml".
bool is_valid_output_name(const std::string& name);

}  // namespace quillon_backend::workers::storager

namespace quillon_backend::workers {
using storager::StorageWorker;
}
