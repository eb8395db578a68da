// The acquisition endpoints that create and delete acquisitions and choose the output, and the
// routes of the whole group.
#include "web_api/acquisition.hpp"

#include <system_error>

#include "acquisition_internal.hpp"
#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/list_async.hpp"
#include "runtime/runtime.hpp"
#include "text/utf8.hpp"
#include "workers/storager.hpp"

namespace quillon_backend::web_api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quillstore::AcquisitionError;
using quillstore::acquisition::Acquisition;
using quillstore::acquisition::Metadata;
using namespace acquisition_detail;

bool is_contained_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  const fs::path p{std::string(name)};
  if (p.has_root_path()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

namespace acquisition_detail {

asio::awaitable<std::optional<fs::path>> output_lies_in(const ServerState& state, const fs::path& resolved_dir) {
  // The worker may have dropped the output by itself (its write loop failed).
  auto ask = state.workers.storage.output();
  std::optional<std::string> name = co_await std::move(ask);
  const auto& chosen = state.output_choice->path;
  if (!name || !chosen) co_return std::nullopt;
  auto output_dir = resolve(*chosen);
  if (!output_dir || !is_same_or_below(*output_dir, resolved_dir)) co_return std::nullopt;
  co_return output_dir;
}

}  // namespace acquisition_detail

asio::awaitable<HttpResponse> create(ServerState state, AcquisitionName query, AcquisitionMetadata body) {
  auto span = logging::Span::enter(logging::Span(), logging::Level::Info, kAcquisitionTarget, "create");
  if (!is_name_inside(state.root, query.name)) co_return fail(span, RequestError::InvalidAcquisitionName);
  const fs::path path = state.root / query.name;
  auto metadata = Metadata::try_from(std::move(body.metadata));
  if (!metadata) co_return fail(span, RequestError::InvalidArguments);
  auto created = Acquisition::create(path, *metadata, span);
  if (!created) {
    switch (created.error().kind()) {
      case AcquisitionError::AlreadyExists: co_return fail(span, RequestError::AlreadyExists);
      case AcquisitionError::InvalidPath: co_return fail(span, RequestError::InvalidAcquisitionName);
      // Metadata the store cannot write as it must be read back (too large, or nested deeper
      // than Python's reader goes once written): the request's fault.
      case AcquisitionError::InvalidMetadata: co_return fail(span, RequestError::InvalidArguments);
      default: co_return fail(span, RequestError::Unknown);
    }
  }
  co_return null_response();
}

asio::awaitable<HttpResponse> delete_acquisition(ServerState state, AcquisitionName query) {
  auto span = logging::Span::enter(logging::Span(), logging::Level::Info, kAcquisitionTarget, "delete",
                                   {{"state", state.debug_text()}, {"payload", query.debug_text()}});
  // A path ends at its first NUL byte: "a\0b" would name "a".
  if (query.name.find('\0') != std::string::npos) co_return fail(span, RequestError::InvalidAcquisitionName);
  // Nothing lies inside a root that does not resolve.
  auto root = resolve(state.root);
  if (!root) co_return fail(span, RequestError::NoSuchAcquisition);
  auto target = resolve(state.root / query.name);
  if (!target) co_return fail(span, RequestError::InvalidAcquisitionName);
  std::error_code ec;
  if (!fs::is_directory(*target, ec) || *target == *root || !is_same_or_below(*target, *root))
    co_return fail(span, RequestError::NoSuchAcquisition);

  // Held until the directory is gone, so that no output can be chosen inside it meanwhile.
  auto lock_op = state.output_choice->lock.lock();
  auto guard = co_await std::move(lock_op);
  // The writers' locks of every acquisition in the target, kept until it is gone: another writer
  // (another server) that has chosen one, or writes one, is left its acquisition, and none
  // chooses or starts on one meanwhile. Looked at on the blocking pool: a look waits for another
  // server's passing look to end.
  using quillstore::acquisition::util::HeldAcquisition;
  using quillstore::acquisition::util::WriterLocks;
  struct Look {
    WriterLocks locks;
    std::optional<HeldAcquisition> held;
  };
  // The acquisitions in `tree` but `except` (`whole`), or `tree` alone, added to `locks`.
  const auto look = [](fs::path tree, std::optional<fs::path> except, WriterLocks locks, bool whole) {
    return runtime::run_blocking([=, locks = std::move(locks)]() mutable {
      Look found{std::move(locks), std::nullopt};
      found.held = whole ? quillstore::acquisition::util::lock_writers_out(tree, found.locks, except)
                         : quillstore::acquisition::util::lock_writer_out(tree, found.locks);
      return found;
    });
  };
  const auto refuse_held = [&](const HeldAcquisition& held) {
    QLOG_ERROR(span, kAcquisitionTarget,
               "Could not delete acquisition: " +
                   workers::storager::held_text(name_within(query.name, *target, held.dir), held.chunk));
    return fail(span, RequestError::NoSuchAcquisition);
  };
  Look found;
  try {
    auto check = output_lies_in(state, *target);
    // This server's own output holds its locks until it is stopped: looked at once it is.
    std::optional<fs::path> own = co_await std::move(check);
    auto others = look(*target, own, {}, true);
    found = co_await std::move(others);
    if (found.held) co_return refuse_held(*found.held);
    if (own) {
      auto stop = state.workers.storage.set_output(std::nullopt);
      auto stopped = co_await std::move(stop);
      if (!stopped) co_return fail(span, RequestError::Unknown);
      state.output_choice->path.reset();
      auto mine = look(*own, std::nullopt, std::move(found.locks), false);
      found = co_await std::move(mine);
      if (found.held) co_return refuse_held(*found.held);
    }
  } catch (const workers::WorkerRequestFailed& failed) {
    co_return fail(span, worker_failure(failed));
  }
  auto remove = runtime::run_blocking([target = *target, locks = std::move(found.locks)]() mutable {
    locks.hold();  // for the whole removal: another server's looks are refused at once
    std::error_code removed;
    fs::remove_all(target, removed);
    return removed;
  });
  if (auto removed = co_await std::move(remove); removed) co_return fail(span, RequestError::Unknown);
  co_return null_response();
}

asio::awaitable<HttpResponse> set_output(ServerState state, OutputAcquisition query) {
  auto span = logging::Span::enter(logging::Span(), logging::Level::Info, kAcquisitionTarget, "set_output",
                                   {{"state", state.debug_text()}, {"query", query.debug_text()}});
  // A name outside the root is refused here, without a word to the worker.
  if (query.name && !is_name_inside(state.root, *query.name)) co_return fail(span, RequestError::NoSuchAcquisition);
  std::optional<fs::path> chosen;
  if (query.name) chosen = state.root / *query.name;
  // The choice is made under the output's lock, which is let go while the choice waits for
  // another server's passing look: this server's other requests go on meanwhile.
  auto& output = *state.output_choice;
  try {
    auto request = state.workers.storage.set_output(std::move(query.name), &output.lock,
                                                    [&output, chosen] { output.path = chosen; });
    auto result = co_await std::move(request);
    if (!result) co_return fail(span, RequestError::NoSuchAcquisition);
  } catch (const workers::WorkerRequestFailed& failed) {
    co_return fail(span, worker_failure(failed));
  }
  co_return null_response();
}

asio::awaitable<HttpResponse> get_output(ServerState state) {
  auto span = logging::Span::enter(logging::Span(), logging::Level::Info, kAcquisitionTarget, "get_output",
                                   {{"state", state.debug_text()}});
  OutputAcquisition answer;
  try {
    auto request = state.workers.storage.output();
    std::optional<std::string> name = co_await std::move(request);
    answer.name = std::move(name);
  } catch (const workers::WorkerRequestFailed& failed) {
    co_return fail(span, worker_failure(failed));
  }
  co_return json_response(answer.to_json());
}

asio::awaitable<HttpResponse> list(ServerState state, AnswerBudget& answers) {
  auto span = logging::Span::enter(logging::Span(), logging::Level::Info, kAcquisitionTarget, "list",
                                   {{"state", state.debug_text()}});
  // A link in the root that leads out of it is not one of its acquisitions.
  auto listing = quillstore::acquisition::util::list_acquisition_names_async(state.root, Reach::WithinRoot);
  const auto found = co_await std::move(listing);
  // A name that is not UTF-8 cannot be written as JSON text: such entries are left out.
  constexpr std::string_view kHead = "{\"acquisitions\":[", kTail = "]}";
  std::size_t size = kHead.size() + kTail.size();
  std::size_t named = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!::text::is_valid_utf8(found[i])) continue;
    size += json_string_size(found[i]) + (named++ > 0 ? 1 : 0);
  }
  // The answer's room before it is written: the names alone are no larger than it.
  if (size > answers.share()) {
    auto reserve = answers.reserve(size);
    if (!co_await std::move(reserve)) co_return into_response(RequestError::Unknown);
  }
  std::string text;
  text.reserve(size);
  text += kHead;
  named = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!::text::is_valid_utf8(found[i])) continue;
    if (named++ > 0) text += ',';
    append_json_string(text, found[i]);
  }
  text += kTail;
  co_return json_text_response(std::move(text));
}

namespace {

// A route whose handler takes the state, a query record and, when it asks for it, the
// request's answer budget.
template <class Query, class... Budget>
Handler with_query(asio::awaitable<HttpResponse> (*handler)(ServerState, Query, Budget&...)) {
  return [handler](ServerState state, HttpRequest& request) -> asio::awaitable<HttpResponse> {
    auto query = extract_query<Query>(request);
    if (auto* rejection = std::get_if<HttpResponse>(&query)) co_return std::move(*rejection);
    auto call = handler(std::move(state), std::get<Query>(std::move(query)),
                        static_cast<Budget&>(request.answer_budget())...);
    co_return co_await std::move(call);
  };
}

// A route whose handler takes the state, a query record and the body `read` takes from the request.
template <class Query, class Body>
Handler with_query_and_body(asio::awaitable<HttpResponse> (*handler)(ServerState, Query, Body),
                            asio::awaitable<Extracted<Body>> (*read)(HttpRequest&)) {
  return [handler, read](ServerState state, HttpRequest& request) -> asio::awaitable<HttpResponse> {
    auto query = extract_query<Query>(request);
    if (auto* rejection = std::get_if<HttpResponse>(&query)) co_return std::move(*rejection);
    auto read_body = read(request);
    auto body = co_await std::move(read_body);
    if (auto* rejection = std::get_if<HttpResponse>(&body)) co_return std::move(*rejection);
    auto call = handler(std::move(state), std::get<Query>(std::move(query)), std::get<Body>(std::move(body)));
    co_return co_await std::move(call);
  };
}

// A route whose handler takes the state and, when it asks for it, the request's answer budget.
template <class... Budget>
Handler with_state(asio::awaitable<HttpResponse> (*handler)(ServerState, Budget&...)) {
  return [handler](ServerState state, HttpRequest& request) -> asio::awaitable<HttpResponse> {
    auto call = handler(std::move(state), static_cast<Budget&>(request.answer_budget())...);
    co_return co_await std::move(call);
  };
}

}  // namespace

void add_acquisition_routes(Router& router) {
  router.route("POST", "/acq", with_query_and_body(&create, &extract_json<AcquisitionMetadata>));
  router.route("DELETE", "/acq", with_query<AcquisitionName>(&delete_acquisition));
  router.route("PUT", "/acq/output", with_query<OutputAcquisition>(&set_output));
  router.route("GET", "/acq/output", with_state(&get_output));
  router.route("GET", "/acq/event", with_query<EventLocator>(&event));
  router.route("GET", "/acq/show", with_query<AcquisitionShowParams>(&show));
  router.route("GET", "/acq/show-all", with_query<AcquisitionShowAllParams>(&show_all));
  router.route("GET", "/acq/list", with_state(&list));
  router.route("PUT", "/acq/move", with_query<AcquisitionMoveRequest>(&move_acquisition));
  router.route("GET", "/acq/misc-data", with_query<MiscDataLocator>(&misc_data));
  router.route("PUT", "/acq/misc-data", with_query_and_body(&set_misc_data, &extract_bytes));
}

}  // namespace quillon_backend::web_api
