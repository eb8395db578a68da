// The UDP receive loop of the connection reader (see connection_reader.hpp), on a dedicated
// thread: batched receives into a reused area, coalesced receives (UDP GRO) where the system
// offers them, the datagrams' payloads forwarded as one raw block per batch (split at losses and
// pauses), with the system's receive times, and the raw bound of the reader's buffer pool.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <cstddef>

#include "connection/connection.hpp"
#include "logging/log.hpp"
#include "runtime/channel.hpp"
#include "workers/connection_reader.hpp"
#include "workers/event_batch.hpp"

namespace quillon_backend::workers::connection {

// A raw block holds the payloads of one batch of receives: at most this many bytes.
inline constexpr std::size_t kRawBlockBytes = std::size_t{2} << 20;

// Has the system attach to each datagram that `fd` queues from now on its drop counter
// (SO_RXQ_OVFL) and its receive time (SO_TIMESTAMPNS), which `udp_loop` reads: done where the
// socket is made, so that the datagrams queued before the reader starts carry them too. True
// when the drop counter is on.
bool mark_receives(int fd);

// Receives on `socket` and forwards on `tx` until the reader ends (see `run_reader_impl`). It
// takes every datagram as it comes, also while the events of the data path are at `pool`'s cap
// (a packager drops them then); while the raw blocks out fill the room that the events leave
// under the cap and the pool's raw bound beyond it (the packager is behind,
// `BufferPool::over_raw_bound`), it drops what it receives instead of forwarding it. Those drops,
// the packager's, the kernel's (receive queue full; SO_RXQ_OVFL) and the tails of datagrams longer
// than the receive buffer (`kUdpBufferSize`) are reported once per second as one warning. The
// data after any of these losses starts a block marked `RawBlock::after_drop` (a datagram's first
// bytes are still forwarded before its lost tail's mark). A batch goes on as one block, split
// where bytes were lost and where two datagrams arrived more than `kArrivalGapLimit` apart. Each
// block carries the arrivals of its first and of its last datagram (`RawBlock::first_arrival`,
// `last_arrival`): the system's receive time of each (SO_TIMESTAMPNS, one for the datagrams the
// system joined into one message), converted to the steady clock once per batch and never later
// than the steady time read after the receive; that time for a datagram without one. Each
// receive that finds the socket empty publishes the steady time read before it on `pool`'s
// `EmptyReads` (everything received earlier was forwarded by then), as one reader for as long as
// the loop runs. No system call is added per datagram. The link's first data is marked
// `RawBlock::unknown_start` unless a receive that began more than `kArrivalGapLimit` after
// `opened` (when the socket was bound; none: never marked) found the socket empty before it, and
// the loop's last block, however it ends, is the link's end (`RawBlock::link_end`), sent while it
// still counts as reading. The first datagram that arrived after commands were written to the link
// (`writes`, the link's record of them; none: not looked at) starts a block marked with them
// (`RawBlock::after_commands`).
void udp_loop(const quillon_backend::connection::UdpSocket& socket, runtime::Sender<RawBlock>& tx,
              KeepAliveReceiver& keep_alive, const std::atomic<bool>& aborted, const logging::Span& span,
              BufferPool& pool, std::optional<std::chrono::steady_clock::time_point> opened = std::nullopt,
              quillon_backend::connection::CommandLog* writes = nullptr);

}  // namespace quillon_backend::workers::connection
