// The UDP receive loop of the connection reader (see connection_reader.hpp), on a dedicated
// thread: batched receives into a reused area, coalesced receives (UDP GRO) where the system
// offers them, the datagrams' payloads forwarded as one raw block per batch, and the raw bound of
// the reader's buffer pool.
#pragma once

#include <atomic>
#include <cstddef>

#include "connection/connection.hpp"
#include "logging/log.hpp"
#include "runtime/channel.hpp"
#include "workers/connection_reader.hpp"
#include "workers/event_batch.hpp"

namespace quillon_backend::workers::connection {

// A raw block holds the payloads of one batch of receives: at most this many bytes.
inline constexpr std::size_t kRawBlockBytes = std::size_t{2} << 20;

// Receives on `socket` and forwards on `tx` until the reader ends (see `run_reader_impl`). It
// takes every datagram as it comes, also while the events of the data path are at `pool`'s cap
// (a packager drops them then); while the raw blocks out fill the room that the events leave
// under the cap and the pool's raw bound beyond it (the packager is behind,
// `BufferPool::over_raw_bound`), it drops what it receives instead of forwarding it. Those drops,
// the packager's and the kernel's (receive queue full; SO_RXQ_OVFL) are reported once per second
// as one warning. A block after either kind of drop is marked (`RawBlock::after_drop`): where
// the kernel's counter rises between two datagrams of a batch, the batch goes on as two blocks.
// Each block carries the time its batch was received (`RawBlock::arrival`).
void udp_loop(const quillon_backend::connection::UdpSocket& socket, runtime::Sender<RawBlock>& tx,
              KeepAliveReceiver& keep_alive, const std::atomic<bool>& aborted, const logging::Span& span,
              BufferPool& pool);

}  // namespace quillon_backend::workers::connection
