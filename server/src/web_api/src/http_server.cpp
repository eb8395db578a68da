// The listener side of the server task: bind, accept loop, interrupt handling and drain.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "http_internal.hpp"
#include "logging/log.hpp"
#include "web_api/http_accept_failures.hpp"
#include "web_api/mod.hpp"
#include "web_api/router.hpp"

namespace quillon_backend::web_api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

tcp::endpoint to_endpoint(const SocketAddress& a) {
  if (!a.v6) {
    asio::ip::address_v4::bytes_type b{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]};
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
  return {asio::ip::address_v6(b, a.scope_id), a.port};
}

// Awaits a group of operations; when several of them failed (as all do when the group is
// cancelled), the first failure is the group's, so a cancellation stays a cancellation.
template <class T>
asio::awaitable<void> first_failure(asio::awaitable<T> group) {
  try {
    co_await std::move(group);
  } catch (const asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());
  }
}

asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// Watches SIGINT while alive. When the last watch of the process ends, the handler goes back:
// the one that was there before the first watch, or the one somebody installed over ours in
// the meantime (a host program's own).
class InterruptWatch {
 public:
  explicit InterruptWatch(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex());
    auto& shared = state();
    if (shared.watches == 0) ::sigaction(SIGINT, nullptr, &shared.before);
    signals_.emplace(executor);
    boost::system::error_code ec;
    signals_->add(SIGINT, ec);
    installed_ok_ = !ec;
    if (shared.watches++ == 0) ::sigaction(SIGINT, nullptr, &shared.ours);
  }
  ~InterruptWatch() {
    std::lock_guard lock(mutex());
    auto& shared = state();
    if (--shared.watches > 0) {
      signals_.reset();
      return;
    }
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    bool replaced = handler_of(now) != handler_of(shared.ours);
    signals_.reset();  // the library sets the default handler when it lets go of the signal
    ::sigaction(SIGINT, replaced ? &now : &shared.before, nullptr);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool installed() const { return installed_ok_; }
  asio::signal_set& signals() { return *signals_; }

 private:
  struct Shared {
    int watches = 0;
    struct sigaction before {};
    struct sigaction ours {};
  };
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static Shared& state() {
    static Shared s;
    return s;
  }
  static void* handler_of(const struct sigaction& sa) {
    return (sa.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(sa.sa_sigaction)
                                      : reinterpret_cast<void*>(sa.sa_handler);
  }
  std::optional<asio::signal_set> signals_;
  bool installed_ok_ = false;
};

// Completes after SIGINT once the workers have been stopped; the HTTP server then drains.
asio::awaitable<void> shutdown_handler(ServerState state) {
  InterruptWatch watch(co_await asio::this_coro::executor);
  if (!watch.installed()) {
    QLOG_WARN(logging::Span(), kTarget, "Could not watch the interrupt signal; Ctrl+C will not stop the server");
    co_await wait_forever();
  }
  co_await watch.signals().async_wait(asio::use_awaitable);
  QLOG_WARN(logging::Span(), kTarget, "Interrupted. Cleaning up...");
  auto stop = state.workers.stop();
  co_await std::move(stop);
  QLOG_DEBUG(logging::Span(), kTarget, "Cleanup successful");
}

// The listener's failed accepts to the log (AcceptFailures): a line that is due later is
// written by a timer at its due time, and what is counted when the listener ends, then.
class AcceptFailureLog {
 public:
  explicit AcceptFailureLog(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}
  ~AcceptFailureLog() {
    state_->timer.cancel();
    write(state_->failures.take(AcceptFailures::Clock::now()));
  }
  AcceptFailureLog(const AcceptFailureLog&) = delete;
  AcceptFailureLog& operator=(const AcceptFailureLog&) = delete;

  void failed(const boost::system::error_code& ec) {
    auto& st = *state_;
    if (auto line = st.failures.failed(AcceptFailures::Clock::now(), ec.message())) {
      write(line);
      return;
    }
    if (st.armed) return;
    st.armed = true;
    st.timer.expires_at(*st.failures.due());
    // On the listener's executor, as the failures are counted; the state outlives the listener.
    st.timer.async_wait([state = state_](const boost::system::error_code& ec) {
      state->armed = false;
      if (!ec) write(state->failures.take(AcceptFailures::Clock::now()));
    });
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    AcceptFailures failures;
    asio::steady_timer timer;
    bool armed = false;
  };
  static void write(const std::optional<AcceptFailures::Line>& line) {
    if (line) QLOG_WARN(logging::Span(), kTarget, AcceptFailures::message(*line), {"error", line->error});
  }
  std::shared_ptr<State> state_;
};

// The listener: accepts connections and hands each to a session of its own.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const detail::SessionContext> context) {
  auto& io = static_cast<asio::io_context&>(asio::query(acceptor.get_executor(), asio::execution::context));
  asio::steady_timer backoff(acceptor.get_executor());
  AcceptFailureLog failures(acceptor.get_executor());
  while (true) {
    tcp::socket socket(asio::make_strand(io.get_executor()));
    auto [ec] = co_await acceptor.async_accept(socket, kUseTuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than end the server.
      failures.failed(ec);
      backoff.expires_after(AcceptFailures::kRetry);
      co_await backoff.async_wait(asio::use_awaitable);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    detail::spawn_connection(std::move(socket), context);
  }
}

asio::awaitable<void> run_http(tcp::acceptor& acceptor, std::shared_ptr<const Router> router, ServerState state,
                               ConnectionLimits limits, bool handle_interrupt) {
  auto registry = std::make_shared<detail::ConnectionRegistry>();
  auto context = std::make_shared<const detail::SessionContext>(
      detail::SessionContext{std::move(router), state, registry, limits});
  // Either way the listener ends (an interrupt, or the task cancelled), no new connection is
  // taken, idle connections close now, heads still arriving get a short allowance, and
  // requests in flight finish (HTTP/2 connections get GOAWAY). Only the interrupt waits for
  // them here (the last connection to end wakes the wait); a cancelled task leaves them to
  // their own tasks.
  auto stop_accepting = [&] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    registry->drain();
  };
  try {
    if (handle_interrupt) {
      co_await first_failure(accept_loop(acceptor, context) || shutdown_handler(state));
    } else {
      co_await accept_loop(acceptor, context);
    }
  } catch (...) {
    stop_accepting();
    throw;
  }
  stop_accepting();
  co_await registry->wait_empty();
}

asio::awaitable<void> open_docs_step(bool open_docs, SocketAddress addr) {
  if (!open_docs) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await timer.async_wait(asio::use_awaitable);
  std::string command = "xdg-open 'http://" + addr.to_string() + "/api' >/dev/null 2>&1 &";
  if (std::system(command.c_str()) != 0) {
    QLOG_WARN(logging::Span(), kTarget, "Could not open the browser");
  }
}

}  // namespace

asio::awaitable<void> serve_forever(SocketAddress addr, std::filesystem::path output, bool open_docs,
                                    ServeOptions options) {
  std::error_code canon_ec;
  auto root = std::filesystem::canonical(output, canon_ec);
  if (canon_ec) root = output;

  QLOG_INFO(logging::Span(), kTarget, "Creating server");
  ServerState state(root, options.storage);
  auto router = std::make_shared<const Router>(options.routes());

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  auto endpoint = to_endpoint(addr);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(1024, ec);
  if (ec) {
    QLOG_ERROR(logging::Span(), kTarget, "Failed to bind " + addr.to_string() + ": " + ec.message());
    if (options.on_bound) options.on_bound(std::error_code(ec.value(), std::system_category()));
    co_return;
  }
  if (options.on_bound) options.on_bound({});
  QLOG_INFO(logging::Span(), kTarget, "Running server on " + addr.to_string());

  // The HTTP server, the workers' command loops and the open-docs step, side by side in this
  // task. Cancelling the task cancels all three; the command loops then let go of their
  // write loop and reader, which finish (the last chunk finalized) on their own threads.
  auto http = run_http(acceptor, router, state, options.limits, options.handle_interrupt);
  auto loops = state.workers.run();
  auto docs = open_docs_step(open_docs, addr);
  auto all = first_failure(std::move(http) && std::move(loops) && std::move(docs));
  co_await std::move(all);
}

}  // namespace quillon_backend::web_api
