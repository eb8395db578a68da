// The UDP receive loop of the connection reader (see connection_reader.hpp), on a dedicated
// thread: batched receives into a reused area, coalesced receives (UDP GRO) where the system
// offers them, the datagrams' payloads forwarded as one raw block per batch, and the in-flight
// cap of the reader's buffer pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include "connection/connection.hpp"
#include "logging/log.hpp"
#include "runtime/channel.hpp"
#include "workers/connection_reader.hpp"
#include "workers/event_batch.hpp"

namespace quillon_backend::workers::connection {

// Losses are reported at most this often, as one warning with the counts.
inline constexpr std::chrono::seconds kLossReportInterval{1};
// A raw block holds the payloads of one batch of receives: at most this many bytes.
inline constexpr std::size_t kRawBlockBytes = std::size_t{2} << 20;

// Receives on `socket` and forwards on `tx` until the reader ends (see `run_reader_impl`).
// While the bytes held by `pool` (raw blocks on `tx` among them) reach the pool's cap, it
// takes nothing from the socket: the kernel's receive buffer absorbs what it can and the rest
// is dropped by the kernel, counted (SO_RXQ_OVFL) and reported once per second as a warning.
void udp_loop(const quillon_backend::connection::UdpSocket& socket, runtime::Sender<RawBlock>& tx,
              KeepAliveReceiver& keep_alive, const std::atomic<bool>& aborted, const logging::Span& span,
              BufferPool& pool);

}  // namespace quillon_backend::workers::connection
