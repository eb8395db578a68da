#include "workers/connection.hpp"

#include <sys/socket.h>

#include <chrono>
#include <sstream>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "workers/udp_reader.hpp"

namespace quillon_backend::workers::connection {

namespace asio = boost::asio;
using quillon_backend::connection::D2xxConnection;
using quillon_backend::connection::D3xxConnection;
using quillon_backend::connection::SerialConnection;
using quillon_backend::connection::UdpSocket;

std::string sending_command_text(std::span<const std::uint8_t> bytes) {
  std::string out = "Sending command: [";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{:02X}", bytes[i]);
  }
  out += ']';
  return out;
}

namespace {

std::string endpoint_text(const Endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;  // 127.0.0.1:5000, [::1]:5000
  return out.str();
}

// Asks for a large receive buffer; the system may grant less (or, with the right privilege,
// more than its usual limit). Failures change nothing.
void enlarge_receive_buffer(asio::ip::udp::socket& socket) {
  int fd = socket.native_handle();
  int size = kUdpReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  int granted = 0;
  socklen_t len = sizeof granted;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) == 0 && granted < size)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
}

// The loop's state: the current link with its reader and the reader's keep-alive sender,
// set and cleared together.
class LoopState {
 public:
  LoopState(runtime::Sender<RawBlock> from_board_tx, logging::Span span, std::shared_ptr<BufferPool> pool)
      : from_board_tx_(std::move(from_board_tx)), span_(std::move(span)), pool_(std::move(pool)) {}

  const std::optional<Link>& link() const { return link_; }

  // Ends the reader and drops the link: the reader is aborted (a UDP receive job stops) and its
  // keep-alive dropped (a read job stops at its next stop check), each once it has read long
  // enough to tell whether the link's last event was whole (`QuietEnd`, at most about 50 ms), then
  // it is waited for, then the link goes. Returns once the reader and its job hold no clone any
  // more, so that the socket or device is closed, and free to open again, unless a clone given
  // out (a board read) still holds it; and once the link's end is on the raw data channel, so
  // that nothing more of the link comes after.
  asio::awaitable<void> retire() {
    const ReaderHandle reader = std::exchange(reader_, {});
    // Aborted first: a UDP reader that finds its keep-alive closed first ends at once.
    if (reader.valid()) reader.abort();
    keep_alive_.reset();
    if (reader.valid()) co_await reader.ended();
    link_.reset();
  }

  // `opened`: when the link began to take the board's data (a socket bound, a device opened); its
  // reader marks its first data, which may begin inside a package, unless it found the link quiet
  // for more than 50 ms since then. `thread`: the reader's, reserved before the old link was
  // retired (`reserve_reader_thread`).
  void install(Link link, const asio::any_io_executor& executor, std::chrono::steady_clock::time_point opened,
               runtime::ReservedThread thread) {
    auto [keep_alive_tx, keep_alive_rx] = runtime::bounded_channel<KeepAlive>(1);
    reader_ = spawn_reader(executor, std::move(thread), link.clone(), from_board_tx_, std::move(keep_alive_rx), span_,
                           pool_, opened);
    keep_alive_ = std::move(keep_alive_tx);
    link_ = std::move(link);
  }

  // The end of the loop: the reader is let go without an abort; it ends once it sees its
  // keep-alive closed.
  void release() {
    keep_alive_.reset();
    link_.reset();
    reader_ = {};
  }

 private:
  runtime::Sender<RawBlock> from_board_tx_;
  logging::Span span_;
  std::shared_ptr<BufferPool> pool_;
  std::optional<Link> link_;
  std::optional<KeepAliveSender> keep_alive_;
  ReaderHandle reader_;
};

Response none() { return ResponseInner::none(); }

// The thread for the reader of a link just opened, taken before anything changes: when the
// system refuses it, the connect fails (logged) and the new link is dropped, so that the worker
// goes on as after a link that did not open.
std::optional<runtime::ReservedThread> reserve_reader_thread(const asio::any_io_executor& executor,
                                                             const logging::Span& span) {
  try {
    return runtime::reserve_thread(executor);
  } catch (const runtime::ThreadRefused& refused) {
    QLOG_ERROR(span, kTarget,
               fmt::format("Could not start a reader for the new link: the system refused a thread ({})",
                           refused.code().message()));
    return std::nullopt;
  }
}

asio::awaitable<Response> connect_udp(LoopState& state, const ConnectUdp& command, const logging::Span& span) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::ip::udp::socket>(executor);
  boost::system::error_code ec;
  socket->open(command.receiver.protocol(), ec);
  if (!ec) socket->bind(command.receiver, ec);
  if (ec) co_return err(ConnectionWorkerError::ConnectionFailed);
  const auto opened = std::chrono::steady_clock::now();  // the board's datagrams queue from here on
  enlarge_receive_buffer(*socket);
  // Each datagram carries the system's drop counter and receive time from the first one queued,
  // so that the reader sees a gap or a pause also among those that wait for it to start.
  (void)mark_receives(socket->native_handle());
  auto thread = reserve_reader_thread(executor, span);
  if (!thread) {
    boost::system::error_code ignored;
    socket->close(ignored);
    co_return err(ConnectionWorkerError::ConnectionFailed);
  }

  QLOG_DEBUG(span, kTarget, "Dropping existing connection in order to connect UDP");
  co_await state.retire();

  socket->connect(command.board, ec);
  if (ec) {
    QLOG_ERROR(span, kTarget, "Failed to connect UDP due to: " + logging::debug_io_error(ec));
    boost::system::error_code ignored;
    socket->close(ignored);
    co_return err(ConnectionWorkerError::ConnectionFailed);
  }
  QLOG_DEBUG(span, kTarget, fmt::format("Connected to board: {} via UDP", endpoint_text(command.board)));
  state.install(Link(UdpSocket(std::move(socket))), executor, opened, std::move(*thread));
  co_return none();
}

asio::awaitable<Response> handle(LoopState& state, CommandInner& command, const logging::Span& span) {
  auto executor = co_await asio::this_coro::executor;
  if (auto* c = std::get_if<ConnectUdp>(&command)) co_return co_await connect_udp(state, *c, span);

  if (auto* c = std::get_if<ConnectSerial>(&command)) {
    std::string port = c->port;
    auto link = co_await SerialConnection::create(std::move(port), c->baud_rate, span);
    if (!link) co_return err(ConnectionWorkerError::ConnectionFailed);
    const auto opened = std::chrono::steady_clock::now();
    auto thread = reserve_reader_thread(executor, span);
    if (!thread) co_return err(ConnectionWorkerError::ConnectionFailed);
    QLOG_DEBUG(span, kTarget, "Dropping existing connection in order to connect serial");
    co_await state.retire();
    state.install(Link(std::move(*link)), executor, opened, std::move(*thread));
    co_return none();
  }

  if (auto* c = std::get_if<ConnectD2xx>(&command)) {
    std::string serial = c->serial;
    auto link = co_await D2xxConnection::create(std::move(serial), c->baud_rate, span);
    if (!link) co_return err(ConnectionWorkerError::ConnectionFailed);
    const auto opened = std::chrono::steady_clock::now();
    auto thread = reserve_reader_thread(executor, span);
    if (!thread) co_return err(ConnectionWorkerError::ConnectionFailed);
    QLOG_DEBUG(span, kTarget, "Dropping existing connection in order to connect D2XX");
    co_await state.retire();
    state.install(Link(std::move(*link)), executor, opened, std::move(*thread));
    co_return none();
  }

  if (auto* c = std::get_if<ConnectD3xx>(&command)) {
    if (state.link()) {
      QLOG_DEBUG(span, kTarget, "Dropping existing connection in order to connect D3XX");
      co_await state.retire();
    }
    std::string serial = c->serial;
    auto link = co_await D3xxConnection::new_with_timeout(std::move(serial), kD3xxOpenTimeout, span);
    if (!link) co_return err(ConnectionWorkerError::ConnectionFailed);
    const auto opened = std::chrono::steady_clock::now();
    auto thread = reserve_reader_thread(executor, span);
    if (!thread) co_return err(ConnectionWorkerError::ConnectionFailed);
    state.install(Link(std::move(*link)), executor, opened, std::move(*thread));
    co_return none();
  }

  if (std::holds_alternative<GetConnection>(command)) {
    std::optional<Link> clone;
    if (state.link()) clone = state.link()->clone();
    co_return ResponseInner::with_connection(std::move(clone));
  }

  if (std::holds_alternative<Disconnect>(command)) {
    co_await state.retire();
    co_return none();
  }

  if (auto* c = std::get_if<SendCommand>(&command)) {
    QLOG_DEBUG(span, kTarget, sending_command_text(c->bytes));
    if (!state.link()) co_return err(ConnectionWorkerError::NoConnection);
    Link link = state.link()->clone();
    auto sent = co_await link.send(c->bytes);
    // A command written only in part has not reached the board as it was meant.
    if (!sent || *sent != c->bytes.size()) co_return err(ConnectionWorkerError::SendFailed);
    co_return none();
  }

  co_return none();  // Stop is handled by the loop itself
}

}  // namespace

asio::awaitable<void> run_connection_task_controller(runtime::Receiver<Command> command_rx,
                                                     ResponseSender<Response> response_tx,
                                                     runtime::Sender<RawBlock> from_board_tx, logging::Span span,
                                                     std::shared_ptr<BufferPool> pool) {
  LoopState state(std::move(from_board_tx), span, pool ? std::move(pool) : BufferPool::create());
  for (;;) {
    std::optional<Command> command = co_await command_rx.recv();
    if (!command) break;
    if (std::holds_alternative<Stop>(command->inner)) {
      // Answered once the reader has ended: what the stop drops is counted after it.
      co_await state.retire();
      (void)response_tx.send({command->id, none()});
      break;
    }
    Response result = co_await handle(state, command->inner, span);
    if (!response_tx.send({command->id, std::move(result)})) break;
  }
  state.release();
}

// ---------------------------------------------------------------------------------------------

ConnectionWorker::ConnectionWorker(runtime::Sender<RawBlock> from_board_tx_, std::shared_ptr<BufferPool> pool_)
    : from_board_tx(std::move(from_board_tx_)), pool(pool_ ? std::move(pool_) : BufferPool::create()),
      response_handler([this] {
        auto [ctx, crx] = runtime::unbounded_channel<Command>();
        auto [rtx, rrx] = response_channel<Response>();
        command_rx = std::move(crx);
        response_tx = std::move(rtx);
        return WorkerResponseHandler<CommandInner, Response>(std::move(ctx), std::move(rrx));
      }()) {}

asio::awaitable<void> ConnectionWorker::start(logging::Span parent) const {
  auto span = logging::Span::enter(parent, logging::Level::Info, kTarget, "run_connection_task_controller");
  co_await run_connection_task_controller(command_rx, response_tx, from_board_tx, span, pool);
}

asio::awaitable<Response> ConnectionWorker::request(CommandInner command) const {
  auto handler = response_handler;
  std::optional<Response> response = co_await handler.request(std::move(command));
  if (!response) throw WorkerRequestFailed(kRequestFailed);
  co_return std::move(*response);
}

asio::awaitable<void> ConnectionWorker::stop() const {
  try {
    CommandInner command = Stop{};
    (void)co_await request(std::move(command));
  } catch (const WorkerRequestFailed&) {
  }
}

asio::awaitable<std::optional<Link>> ConnectionWorker::connection() const {
  CommandInner command = GetConnection{};
  Response response = co_await request(std::move(command));
  if (!response || response->kind != ResponseInner::Kind::Connection) co_return std::nullopt;
  co_return std::move(response->connection);
}

namespace {
Result<void, ConnectionWorkerError> outcome(const Response& response) {
  if (!response) return err(response.error());
  return {};
}
}  // namespace

asio::awaitable<Result<void, ConnectionWorkerError>> ConnectionWorker::connect_udp(Endpoint board,
                                                                                  Endpoint receiver) const {
  CommandInner command = ConnectUdp{board, receiver};
  co_return outcome(co_await request(std::move(command)));
}

asio::awaitable<Result<void, ConnectionWorkerError>> ConnectionWorker::connect_serial(std::string port,
                                                                                     std::uint32_t baud_rate) const {
  CommandInner command = ConnectSerial{std::move(port), baud_rate};
  co_return outcome(co_await request(std::move(command)));
}

asio::awaitable<Result<void, ConnectionWorkerError>> ConnectionWorker::connect_d2xx(std::string serial,
                                                                                   std::uint32_t baud_rate) const {
  CommandInner command = ConnectD2xx{std::move(serial), baud_rate};
  co_return outcome(co_await request(std::move(command)));
}

asio::awaitable<Result<void, ConnectionWorkerError>> ConnectionWorker::connect_d3xx(std::string serial) const {
  CommandInner command = ConnectD3xx{std::move(serial)};
  co_return outcome(co_await request(std::move(command)));
}

asio::awaitable<Result<void, ConnectionWorkerError>> ConnectionWorker::disconnect() const {
  CommandInner command = Disconnect{};
  co_return outcome(co_await request(std::move(command)));
}

asio::awaitable<Result<void, ConnectionWorkerError>> ConnectionWorker::send_command(Bytes bytes) const {
  CommandInner command = SendCommand{std::move(bytes)};
  co_return outcome(co_await request(std::move(command)));
}

std::string ConnectionWorker::debug() const {
  return logging::DebugRecord("ConnectionWorker")
      .field("command_rx", "Receiver")
      .field("response_tx", "ResponseSender")
      .field("from_board_tx", "Sender")
      .field("response_handler", response_handler.debug())
      .str();
}

}  // namespace quillon_backend::workers::connection
