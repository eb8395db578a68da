// The acquisition endpoints that read acquisitions (details, events, misc data), write misc
// data and move acquisitions. Their store calls run on the blocking pool.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <variant>

#include "acquisition_internal.hpp"
#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/util.hpp"
#include "runtime/runtime.hpp"
#include "web_api/acquisition.hpp"
#include "workers/storager.hpp"

namespace quillon_backend::web_api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quillstore::AcquisitionError;
using quillstore::Result;
using quillstore::acquisition::Acquisition;
using quillstore::acquisition::MiscDataKind;
using quillstore::acquisition::util::NameList;
using namespace acquisition_detail;

namespace {

// The details asked for, in the order path, metadata, len, chunk_count, total_size; the first
// failure ends it with kind 0. Blocking.
Result<AcquisitionDetails, RequestError> compute_details(const Acquisition& acquisition, const DetailFlags& flags) {
  using quillstore::err;
  AcquisitionDetails details;
  if (DetailFlags::wanted(flags.path)) details.path = acquisition.path.string();
  if (DetailFlags::wanted(flags.metadata)) {
    auto text = acquisition.metadata_str();
    if (!text) return err(RequestError::Unknown);
    details.metadata = std::move(text).value();
  }
  if (DetailFlags::wanted(flags.len)) {
    auto len = acquisition.len();
    if (!len) return err(RequestError::Unknown);
    details.len = len.value();
  }
  if (DetailFlags::wanted(flags.chunk_count)) details.chunk_count = acquisition.chunk_count();
  if (DetailFlags::wanted(flags.total_size)) {
    auto size = acquisition.total_size();
    if (!size) return err(RequestError::Unknown);
    details.total_size = size.value();
  }
  return details;
}

// Acquisitions per blocking job of `GET /acq/show-all`, and its jobs on the pool at once: one job
// per acquisition cost more in starting and waking threads than the details take.
constexpr std::size_t kDetailGroupSize = 20;
constexpr std::size_t kDetailGroupsInFlight = 8;

// Details JSON that cannot be written: the writer's message (a path that is not UTF-8, from a
// root that is not), answered as `json_response` answers it.
struct WriterFailure {
  std::string what;
};
// The entries `"name":{details}` of a group of acquisitions, joined by commas, or why the group
// has none.
using WrittenGroup = std::variant<std::string, RequestError, WriterFailure>;

// The entries of the answer of `GET /acq/show-all` for the acquisitions [first, end) of `names`
// (entries of `root`), in order. The first
// failing detail ends it; details that cannot be written are a failure only once every detail
// was computed (a failing detail further on is the answer then). A name that is not UTF-8 cannot
// be a JSON key: such entries are left out. Blocking.
WrittenGroup write_details(const fs::path& root, const NameList& names, std::size_t first, std::size_t end,
                           const DetailFlags& flags) {
  std::string text;
  std::optional<WriterFailure> unwritten;
  for (std::size_t i = first; i < end; ++i) {
    const Acquisition acquisition(root / names[i]);
    auto name = acquisition.name();
    if (!name) continue;
    auto details = compute_details(acquisition, flags);
    if (!details) return details.error();
    if (unwritten) continue;
    if (!text.empty()) text += ',';
    append_json_string(text, *name);
    text += ':';
    try {
      text += details->to_json().dump();
    } catch (const nlohmann::json::exception& failure) {
      unwritten = WriterFailure{failure.what()};
    }
  }
  if (unwritten) return std::move(*unwritten);
  return text;
}

// Runs `job` (returning Result<T, RequestError>) on the blocking pool; a job that does not
// finish gives kind 0.
template <class F>
auto on_blocking_pool(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    auto run = runtime::run_blocking(std::move(job));
    co_return co_await std::move(run);
  } catch (...) {
    co_return R(quillstore::err(RequestError::Unknown));
  }
}

HttpResponse answer(const Result<void, RequestError>& result) {
  return result ? null_response() : into_response(result.error());
}

// The limit of a read whose connection holds one answer at a time (HTTP/1.1): nothing to measure.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// What a read on the blocking pool found: the value when its answer fits the share the read
// was given, or else only the answer's size (nothing was read).
template <class T>
struct Fitted {
  std::optional<T> value;
  std::uint64_t size = 0;  // without `value`
};

// Runs `read(limit)` (returning Result<Fitted<T>, RequestError>) on the blocking pool with the
// answer's share as `limit`. An answer found larger is read once a share of its size is
// reserved, and again if it grew meanwhile. Kind 0 when the client went before the reservation
// (nothing is sent then).
template <class T, class Read>
asio::awaitable<Result<T, RequestError>> read_within(AnswerBudget& answers, Read read) {
  for (std::uint64_t limit = answers.share();;) {
    auto job = on_blocking_pool([read, limit] { return read(limit); });
    Result<Fitted<T>, RequestError> found = co_await std::move(job);
    if (!found) co_return quillstore::err(found.error());
    if (found->value) co_return std::move(*found->value);
    auto reserve = answers.reserve(found->size);
    if (!co_await std::move(reserve)) co_return quillstore::err(RequestError::Unknown);
    limit = found->size;
  }
}

// a + b, or the largest size when that does not fit.
std::uint64_t add_sizes(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// At most the JSON text of `text` bytes written as strings: a control character takes six.
std::uint64_t json_bound(std::uint64_t text) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max() / 6;
  return text > kMost ? std::numeric_limits<std::uint64_t>::max() : 6 * text;
}

// At most the JSON text of the details `flags` ask for, learnt from the sizes of what they
// hold before the metadata is read. Blocking.
std::uint64_t details_bound(const Acquisition& acquisition, const DetailFlags& flags) {
  constexpr std::uint64_t kFields = 256;  // the names, the numbers and their punctuation
  std::uint64_t text = 0;
  if (DetailFlags::wanted(flags.path)) text = acquisition.path.native().size();
  if (DetailFlags::wanted(flags.metadata)) {
    std::error_code ec;
    const auto size = fs::file_size(acquisition.path / quillstore::acquisition::kMetadataFile, ec);
    if (!ec) text = add_sizes(text, size);
  }
  return add_sizes(json_bound(text), kFields);
}

}  // namespace

asio::awaitable<HttpResponse> show(ServerState state, AcquisitionShowParams query, AnswerBudget& answers) {
  auto span = logging::Span::enter(logging::Span(), logging::Level::Info, kAcquisitionTarget, "show",
                                   {{"state", state.debug_text()}, {"query", query.debug_text()}});
  if (!is_name_inside(state.root, query.name)) co_return fail(span, RequestError::NoSuchAcquisition);
  auto opened = Acquisition::open(state.root / query.name);
  if (!opened) co_return fail(span, RequestError::NoSuchAcquisition);
  using Found = Result<Fitted<AcquisitionDetails>, RequestError>;
  auto job = read_within<AcquisitionDetails>(
      answers, [acquisition = std::move(opened).value(), flags = query.flags](std::uint64_t limit) -> Found {
        if (limit != kNoLimit) {
          const auto bound = details_bound(acquisition, flags);
          if (bound > limit) return Fitted<AcquisitionDetails>{std::nullopt, bound};
        }
        auto details = compute_details(acquisition, flags);
        if (!details) return quillstore::err(details.error());
        return Fitted<AcquisitionDetails>{std::move(details).value()};
      });
  auto details = co_await std::move(job);
  if (!details) co_return fail(span, details.error());
  co_return json_response(details->to_json());
}

asio::awaitable<HttpResponse> show_all(ServerState state, AcquisitionShowAllParams query, AnswerBudget& answers) {
  auto span = logging::Span::enter(logging::Span(), logging::Level::Info, kAcquisitionTarget, "show_all",
                                   {{"state", state.debug_text()}, {"query", query.debug_text()}});
  struct Found {
    NameList names;           // of the acquisitions' entries in the root
    std::uint64_t bound = 2;  // of the answer: "{}" and every entry
  };
  using Listing = Result<Found, RequestError>;
  auto listing_job = on_blocking_pool([root = state.root, flags = query.flags]() -> Listing {
    // A link in the root that leads out of it is not one of its acquisitions.
    Found found{quillstore::acquisition::util::list_acquisition_names(root, Reach::WithinRoot)};
    // Each one must still be there when the details start.
    for (std::size_t i = 0; i < found.names.size(); ++i) {
      auto acquisition = Acquisition::open(root / found.names[i]);
      if (!acquisition) return quillstore::err(RequestError::Unknown);
      const auto name = json_bound(found.names[i].size());
      found.bound = add_sizes(found.bound, add_sizes(name, details_bound(*acquisition, flags)));
    }
    return found;
  });
  Listing listed = co_await std::move(listing_job);
  if (!listed) co_return fail(span, listed.error());
  // Room for the whole answer before any metadata is read (the client has gone when none comes).
  if (listed->bound > answers.share()) {
    auto reserve = answers.reserve(listed->bound);
    if (!co_await std::move(reserve)) co_return into_response(RequestError::Unknown);
  }

  // The details are computed and written a group of acquisitions per job, a few groups at a
  // time, and the groups' text joined in list order: beyond its answer, the request holds only
  // the groups in flight, and a root of any size neither floods the blocking pool nor makes it
  // start threads by the hundred.
  const auto executor = co_await asio::this_coro::executor;
  auto names = std::make_shared<const NameList>(std::move(listed->names));
  std::deque<runtime::JobHandle<WrittenGroup>> groups;
  std::size_t next = 0;
  const auto start_groups = [&] {
    for (; next < names->size() && groups.size() < kDetailGroupsInFlight; next += kDetailGroupSize) {
      groups.push_back(runtime::spawn_blocking(executor, [root = state.root, names, first = next, flags = query.flags] {
        return write_details(root, *names, first, std::min(names->size(), first + kDetailGroupSize), flags);
      }));
    }
  };
  std::string text = "{";
  std::optional<WriterFailure> unwritten;
  start_groups();
  while (!groups.empty()) {
    auto job = std::move(groups.front());
    groups.pop_front();
    std::optional<WrittenGroup> written;
    try {
      auto join = job.join();
      written.emplace(co_await std::move(join));
    } catch (...) {
      co_return fail(span, RequestError::Unknown);  // the jobs in flight run on; their text is dropped
    }
    if (auto* error = std::get_if<RequestError>(&*written)) co_return fail(span, *error);
    start_groups();
    if (auto* refused = std::get_if<WriterFailure>(&*written)) {
      if (!unwritten) unwritten = std::move(*refused);
      std::string().swap(text);
    }
    if (unwritten) continue;  // the details go on: a failing one is the answer then
    const auto& entries = std::get<std::string>(*written);
    if (entries.empty()) continue;
    if (text.size() > 1) text += ',';
    text += entries;
  }
  if (unwritten) co_return text_response(500, std::move(unwritten->what));
  text += '}';
  co_return json_text_response(std::move(text));
}

asio::awaitable<HttpResponse> event(ServerState state, EventLocator query, AnswerBudget& answers) {
  if (!is_name_inside(state.root, query.acquisition)) co_return into_response(RequestError::NoSuchAcquisition);
  using Found = Result<Fitted<std::string>, RequestError>;
  auto job = read_within<std::string>(
      answers, [path = state.root / query.acquisition, index = query.index](std::uint64_t limit) -> Found {
        auto opened = Acquisition::open(path);
        if (!opened) return quillstore::err(RequestError::NoSuchAcquisition);
        auto event = opened->get_at_most(index, limit);
        if (!event) return quillstore::err(RequestError::EventIndexOutOfBounds);
        if (!event->bytes) return Fitted<std::string>{std::nullopt, event->length};
        return Fitted<std::string>{std::string(event->bytes->begin(), event->bytes->end())};
      });
  auto read = co_await std::move(job);
  if (!read) co_return into_response(read.error());
  co_return bytes_response(std::move(read).value());
}

asio::awaitable<HttpResponse> misc_data(ServerState state, MiscDataLocator query, AnswerBudget& answers) {
  auto kind = quillstore::acquisition::misc_data_kind_from_str(query.type);
  if (!kind) co_return into_response(RequestError::InvalidArguments);
  if (!is_name_inside(state.root, query.acquisition)) co_return into_response(RequestError::NoSuchAcquisition);
  using Found = Result<Fitted<std::string>, RequestError>;
  auto job = read_within<std::string>(
      answers, [path = state.root / query.acquisition, kind = kind.value()](std::uint64_t limit) -> Found {
        auto opened = Acquisition::open(path);
        if (!opened) return quillstore::err(RequestError::NoSuchAcquisition);
        // A record's size first: a longer one than the share is not read yet. What cannot be
        // measured (no file, not a regular one) is left to the read, which says why.
        if (limit != kNoLimit) {
          std::error_code ec;
          const auto size = fs::file_size(path / quillstore::acquisition::to_string(kind), ec);
          if (!ec && size > limit) return Fitted<std::string>{std::nullopt, size};
        }
        // Read once, straight into the answer's body.
        auto data = opened->misc_data_bytes(kind);
        if (!data) {
          return quillstore::err(data.error().kind() == AcquisitionError::NoSuchMiscData
                                     ? RequestError::InvalidArguments
                                     : RequestError::Unknown);
        }
        // Replaced by a longer record meanwhile: read again once its size is reserved.
        if (data->size() > limit) return Fitted<std::string>{std::nullopt, data->size()};
        return Fitted<std::string>{std::move(data).value()};
      });
  auto read = co_await std::move(job);
  if (!read) co_return into_response(read.error());
  co_return bytes_response(std::move(read).value());
}

asio::awaitable<HttpResponse> set_misc_data(ServerState state, MiscDataLocator query, std::string body) {
  auto kind = quillstore::acquisition::misc_data_kind_from_str(query.type);
  if (!kind) co_return into_response(RequestError::InvalidArguments);
  if (!is_name_inside(state.root, query.acquisition)) co_return into_response(RequestError::NoSuchAcquisition);
  auto job = on_blocking_pool([path = state.root / query.acquisition, kind = kind.value(),
                               body = std::move(body)]() mutable -> Result<void, RequestError> {
    auto opened = Acquisition::open(path);
    if (!opened) return quillstore::err(RequestError::NoSuchAcquisition);
    // More than a reader takes back: the client's to fix, nothing is written.
    if (body.size() > Acquisition::kMaxMiscDataBytes) return quillstore::err(RequestError::InvalidArguments);
    // Written from the body as it was received: the record is held once.
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    if (!opened->set_misc_data(kind, bytes)) return quillstore::err(RequestError::Unknown);
    return {};
  });
  auto written = co_await std::move(job);
  co_return answer(written);
}

asio::awaitable<HttpResponse> move_acquisition(ServerState state, AcquisitionMoveRequest query) {
  if (!is_name_inside(state.root, query.source_name) || !is_name_inside(state.root, query.dest_name))
    co_return into_response(RequestError::InvalidAcquisitionName);
  const fs::path source = state.root / query.source_name;
  const fs::path dest = state.root / query.dest_name;

  // Held across the rename, so that the output cannot be chosen inside the source meanwhile.
  auto lock_op = state.output_choice->lock.lock();
  auto guard = co_await std::move(lock_op);
  // Whether the chosen output is the source or lies inside it (resolved paths).
  auto check_job = on_blocking_pool([source, chosen = state.output_choice->path]() -> Result<bool, RequestError> {
    if (!Acquisition::open(source)) return quillstore::err(RequestError::InvalidAcquisitionName);
    if (!chosen) return false;
    auto resolved_source = resolve(source);
    auto output_dir = resolve(*chosen);
    return resolved_source && output_dir && is_same_or_below(*output_dir, *resolved_source);
  });
  auto holds_output = co_await std::move(check_job);
  if (!holds_output) co_return into_response(holds_output.error());
  if (holds_output.value()) {
    // A renamed output would lose the events still to come: refused while the worker writes it.
    try {
      auto ask = state.workers.storage.output();
      if (auto name = co_await std::move(ask)) co_return into_response(RequestError::InvalidArguments);
    } catch (const workers::WorkerRequestFailed& failed) {
      co_return into_response(worker_failure(failed));
    }
  }
  auto job = on_blocking_pool([source, dest, name = query.source_name]() -> Result<void, RequestError> {
    auto opened = Acquisition::open(source);
    if (!opened) return quillstore::err(RequestError::InvalidAcquisitionName);
    // An acquisition another writer (another server) has chosen or writes is left to it: moved,
    // it would be written on in its new place. The locks are kept across the rename, so that no
    // writer chooses or starts on the source meanwhile.
    quillstore::acquisition::util::WriterLocks locks;
    if (auto held = quillstore::acquisition::util::lock_writers_out(source, locks)) {
      QLOG_ERROR(logging::Span(), kAcquisitionTarget,
                 "Could not move acquisition: " +
                     workers::storager::held_text(name_within(name, source, held->dir), held->chunk));
      return quillstore::err(RequestError::InvalidArguments);
    }
    auto moved = opened->move_to(dest);
    if (moved) return {};
    switch (moved.error().kind()) {
      case AcquisitionError::InvalidPath:
      case AcquisitionError::AlreadyExists: return quillstore::err(RequestError::InvalidArguments);
      default: return quillstore::err(RequestError::Unknown);
    }
  });
  auto moved = co_await std::move(job);
  co_return answer(moved);
}

}  // namespace quillon_backend::web_api
