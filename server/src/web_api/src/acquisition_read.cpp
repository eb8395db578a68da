// The acquisition endpoints that read acquisitions (details, events, misc data), write misc
// data and move acquisitions. Their store calls run on the blocking pool.
#include <exception>
#include <system_error>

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
using quillstore::acquisition::MiscData;
using quillstore::acquisition::MiscDataKind;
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

}  // namespace

asio::awaitable<HttpResponse> show(ServerState state, AcquisitionShowParams query) {
  auto span = logging::Span::enter(logging::Span(), logging::Level::Info, kAcquisitionTarget, "show",
                                   {{"state", state.debug_text()}, {"query", query.debug_text()}});
  if (!is_name_inside(state.root, query.name)) co_return fail(span, RequestError::NoSuchAcquisition);
  auto opened = Acquisition::open(state.root / query.name);
  if (!opened) co_return fail(span, RequestError::NoSuchAcquisition);
  auto job = on_blocking_pool([acquisition = std::move(opened).value(), flags = query.flags] {
    return compute_details(acquisition, flags);
  });
  auto details = co_await std::move(job);
  if (!details) co_return fail(span, details.error());
  co_return json_response(details->to_json());
}

asio::awaitable<HttpResponse> show_all(ServerState state, AcquisitionShowAllParams query) {
  auto span = logging::Span::enter(logging::Span(), logging::Level::Info, kAcquisitionTarget, "show_all",
                                   {{"state", state.debug_text()}, {"query", query.debug_text()}});
  using Listing = Result<std::vector<Acquisition>, RequestError>;
  auto listing_job = on_blocking_pool([root = state.root]() -> Listing {
    // A link in the root that leads out of it is not one of its acquisitions.
    auto found = quillstore::acquisition::util::list_acquisitions(root, Reach::WithinRoot);
    // Each one must still be there when the details start.
    for (const auto& acquisition : found) {
      if (!Acquisition::open(acquisition.path)) return quillstore::err(RequestError::Unknown);
    }
    return found;
  });
  Listing listed = co_await std::move(listing_job);
  if (!listed) co_return fail(span, listed.error());

  // One job per acquisition, all started before the first is awaited. A name that is not
  // UTF-8 cannot be a JSON key: such entries are left out.
  const auto executor = co_await asio::this_coro::executor;
  std::vector<std::pair<std::string, runtime::JobHandle<Result<AcquisitionDetails, RequestError>>>> jobs;
  jobs.reserve(listed->size());
  for (auto& acquisition : listed.value()) {
    auto name = acquisition.name();
    if (!name) continue;
    jobs.emplace_back(std::move(name).value(),
                      runtime::spawn_blocking(executor, [acquisition = std::move(acquisition), flags = query.flags] {
                        return compute_details(acquisition, flags);
                      }));
  }
  AllAcquisitionDetails all;
  all.entries.reserve(jobs.size());
  for (auto& [name, job] : jobs) {
    std::optional<Result<AcquisitionDetails, RequestError>> details;
    try {
      auto join = job.join();
      auto got = co_await std::move(join);
      details.emplace(std::move(got));
    } catch (...) {
      co_return fail(span, RequestError::Unknown);  // the other jobs run on; their results are dropped
    }
    if (!*details) co_return fail(span, details->error());
    all.entries.emplace_back(std::move(name), std::move(*details).value());
  }
  co_return json_response(all.to_json());
}

asio::awaitable<HttpResponse> event(ServerState state, EventLocator query) {
  if (!is_name_inside(state.root, query.acquisition)) co_return into_response(RequestError::NoSuchAcquisition);
  using Event = Result<std::string, RequestError>;
  auto job = on_blocking_pool([path = state.root / query.acquisition, index = query.index]() -> Event {
    auto opened = Acquisition::open(path);
    if (!opened) return quillstore::err(RequestError::NoSuchAcquisition);
    auto bytes = opened->get(index);
    if (!bytes) return quillstore::err(RequestError::EventIndexOutOfBounds);
    return std::string(bytes->begin(), bytes->end());
  });
  auto read = co_await std::move(job);
  if (!read) co_return into_response(read.error());
  co_return bytes_response(std::move(read).value());
}

asio::awaitable<HttpResponse> misc_data(ServerState state, MiscDataLocator query) {
  auto kind = quillstore::acquisition::misc_data_kind_from_str(query.type);
  if (!kind) co_return into_response(RequestError::InvalidArguments);
  if (!is_name_inside(state.root, query.acquisition)) co_return into_response(RequestError::NoSuchAcquisition);
  using Read = Result<std::string, RequestError>;
  auto job = on_blocking_pool([path = state.root / query.acquisition, kind = kind.value()]() -> Read {
    auto opened = Acquisition::open(path);
    if (!opened) return quillstore::err(RequestError::NoSuchAcquisition);
    auto data = opened->misc_data(kind);
    if (!data) {
      return quillstore::err(data.error().kind() == AcquisitionError::NoSuchMiscData ? RequestError::InvalidArguments
                                                                                    : RequestError::Unknown);
    }
    return std::string(data->data.begin(), data->data.end());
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
    MiscData record{kind, std::vector<std::uint8_t>(body.begin(), body.end())};
    std::string().swap(body);
    if (!opened->set_misc_data(record)) return quillstore::err(RequestError::Unknown);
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
