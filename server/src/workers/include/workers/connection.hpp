// The connection worker: owns the one live board link, opens, replaces and closes links, hands
// out clones of the current one and writes commands to the board. Every link it opens gets a
// reader (`run_reader_impl`) that forwards the board's bytes on the raw data channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "connection/connection.hpp"
#include "error/worker_error.hpp"
#include "logging/log.hpp"
#include "runtime/channel.hpp"
#include "workers/connection_reader.hpp"
#include "workers/util.hpp"

namespace quillon_backend::workers::connection {

using Endpoint = boost::asio::ip::udp::endpoint;
using error::ConnectionWorkerError;

inline constexpr std::chrono::milliseconds kD3xxOpenTimeout{800};
// Receive buffer asked for on a UDP link (the system may grant less), so that the board's
// stream is not lost while the reader's thread waits for a processor on a busy machine.
inline constexpr int kUdpReceiveBuffer = 256 << 20;

// Commands.
struct ConnectUdp {
  Endpoint board;
  Endpoint receiver;
};
struct ConnectSerial {
  std::string port;
  std::uint32_t baud_rate;
};
struct ConnectD2xx {
  std::string serial;
  std::uint32_t baud_rate;
};
struct ConnectD3xx {
  std::string serial;
};
struct GetConnection {};
struct Disconnect {};
struct SendCommand {
  Bytes bytes;
};
struct Stop {};
using CommandInner =
    std::variant<ConnectUdp, ConnectSerial, ConnectD2xx, ConnectD3xx, GetConnection, Disconnect, SendCommand, Stop>;

// Replies: `Connection` (to GetConnection: a clone of the current link, or none) or `None`.
struct ResponseInner {
  enum class Kind : std::uint8_t { Connection, None };
  Kind kind = Kind::None;
  std::optional<Link> connection;

  static ResponseInner with_connection(std::optional<Link> link) { return {Kind::Connection, std::move(link)}; }
  static ResponseInner none() { return {Kind::None, std::nullopt}; }
};
using Response = Result<ResponseInner, ConnectionWorkerError>;
using Command = WorkerCommand<CommandInner>;

inline constexpr const char* kRequestFailed = "connection worker request failed; the channels were dropped";

// "Sending command: [AD, 00, 01, 0F]"
std::string sending_command_text(std::span<const std::uint8_t> bytes);

class ConnectionWorker {
 public:
  // `pool` counts the board data between the reader and the storage worker (by default a pool
  // of its own with the standard bounds): the readers keep to its bounds and report its drops.
  explicit ConnectionWorker(runtime::Sender<RawBlock> from_board_tx, std::shared_ptr<BufferPool> pool = nullptr);

  // Runs the command loop until it ends (after `Stop`, or when its channels close).
  boost::asio::awaitable<void> start(logging::Span parent = {}) const;
  // One exchange with the command loop; throws WorkerRequestFailed when there is no reply.
  boost::asio::awaitable<Response> request(CommandInner command) const;
  // Sends `Stop`; the reply and a failed request are ignored. The worker drops its link and
  // answers once the link's reader has ended (as a disconnect does), then ends.
  boost::asio::awaitable<void> stop() const;

  // A clone of the current link, or none.
  boost::asio::awaitable<std::optional<Link>> connection() const;
  boost::asio::awaitable<Result<void, ConnectionWorkerError>> connect_udp(Endpoint board, Endpoint receiver) const;
  boost::asio::awaitable<Result<void, ConnectionWorkerError>> connect_serial(std::string port,
                                                                            std::uint32_t baud_rate) const;
  boost::asio::awaitable<Result<void, ConnectionWorkerError>> connect_d2xx(std::string serial,
                                                                          std::uint32_t baud_rate) const;
  boost::asio::awaitable<Result<void, ConnectionWorkerError>> connect_d3xx(std::string serial) const;
  // A connect whose new link opened fails too (ConnectionFailed, an ERROR in the log) when the
  // system refuses a thread for its reader: the thread is taken before the old link is dropped,
  // so the worker keeps the old link as after a link that did not open (D3XX, whose old link
  // goes before the new one opens: none).

  // Drops the link and ends its reader. Answers once the reader and its read job have ended and
  // the worker's copy is gone, so that the receiver, port or device opens again at once (unless a
  // clone given out still holds it); a connect that replaces a link answers likewise.
  boost::asio::awaitable<Result<void, ConnectionWorkerError>> disconnect() const;
  boost::asio::awaitable<Result<void, ConnectionWorkerError>> send_command(Bytes bytes) const;

  // ConnectionWorker { command_rx: .., response_tx: .., from_board_tx: .., response_handler: .. }
  std::string debug() const;

  runtime::Receiver<Command> command_rx;
  ResponseSender<Response> response_tx;
  runtime::Sender<RawBlock> from_board_tx;
  std::shared_ptr<BufferPool> pool;
  WorkerResponseHandler<CommandInner, Response> response_handler;
};

// The command loop; `span` is its "run_connection_task_controller" span.
boost::asio::awaitable<void> run_connection_task_controller(runtime::Receiver<Command> command_rx,
                                                            ResponseSender<Response> response_tx,
                                                            runtime::Sender<RawBlock> from_board_tx,
                                                            logging::Span span,
                                                            std::shared_ptr<BufferPool> pool = nullptr);

}  // namespace quillon_backend::workers::connection

namespace quillon_backend::workers {
using connection::ConnectionWorker;
}
