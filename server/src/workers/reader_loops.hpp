// The two read loops of the connection reader, each run on a dedicated thread by
// run_reader_impl (connection_reader.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "logging/log.hpp"
#include "workers/connection_reader.hpp"
#include "workers/udp_reader.hpp"

namespace quillon_backend::workers::connection {

// The UDP receive loop: workers/udp_reader.hpp (udp_reader.cpp).

// The read loop of a serial, D2XX or D3XX link (device_reader.cpp), run on an io_context of the
// reading thread's own (runtime::run_on_this_thread): forwards every non-empty read until the raw data channel or the
// keep-alive closes. It reads on whatever the rest of the data path does: while the raw blocks
// out fill the room under `pool`'s cap and its raw bound (the packager is behind,
// `BufferPool::over_raw_bound`), it drops its reads instead. It reports those drops and the
// packager's once a second as a warning. Each block carries the time its read returned as its
// first and last arrival; each read that brings nothing publishes the time read before it on
// `pool`'s `EmptyReads`, as one reader for as long as the loop runs. The link's first data is
// marked `RawBlock::unknown_start` unless a read that began more than `kArrivalGapLimit` after
// `opened` (when the device was opened; none: never marked) found the link empty before it; the
// first data read after a purge of the device's input buffer (by any clone of the link) is marked
// `RawBlock::after_purge`; and the loop's last block, however it ends, is the link's end
// (`RawBlock::link_end`), sent while it still counts as reading. Told to stop, it reads on as
// `QuietEnd` says.
boost::asio::awaitable<void> device_loop(Link connection, runtime::Sender<RawBlock> tx, KeepAliveReceiver keep_alive,
                                         std::shared_ptr<BufferPool> pool,
                                         std::optional<std::chrono::steady_clock::time_point> opened = std::nullopt);

}  // namespace quillon_backend::workers::connection
