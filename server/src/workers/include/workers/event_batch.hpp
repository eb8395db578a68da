// Byte buffers on the data path and the batches of events that travel in them.
//
// The bytes between the link and the chunk file live in pooled buffers: a `BufferPool`
// hands out `PooledBuffer`s, takes them back (for reuse) when their owner drops them, and
// counts the bytes of every buffer that is out. Every reader (UDP, serial, D2XX, D3XX) stops
// taking from its link while that count is at the pool's cap, so the backlog between reader
// and storage stays bounded whatever the link and the packager.
// A `RawBlock` is the unit of the raw data channel: the bytes of one read (or one batch of
// datagrams). An `EventBatch` is the unit of the events channel: one buffer holding events
// back to back, with the end of each, handed from the packager to the storage worker without
// a copy per event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace quillon_backend::workers {

using Bytes = std::vector<std::uint8_t>;

// In-flight bytes allowed between the reader and the storage worker.
inline constexpr std::size_t kInFlightCap = std::size_t{1} << 30;

class BufferPool;

// A byte vector taken from a pool (or none). Move-only; its capacity counts as in flight until
// it is dropped, which gives the vector back to its pool.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  // Not counted by any pool.
  explicit PooledBuffer(Bytes bytes) : bytes_(std::move(bytes)) {}
  PooledBuffer(PooledBuffer&& other) noexcept
      : bytes_(std::move(other.bytes_)), pool_(std::move(other.pool_)), counted_(other.counted_) {
    other.bytes_.clear();
    other.counted_ = 0;
  }
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { release(); }

  Bytes& bytes() { return bytes_; }
  const Bytes& bytes() const { return bytes_; }
  // Counts a grown capacity as in flight (call after appending past the capacity taken).
  void sync();

 private:
  friend class BufferPool;
  PooledBuffer(Bytes bytes, std::shared_ptr<BufferPool> pool);
  void release();

  Bytes bytes_;
  std::shared_ptr<BufferPool> pool_;
  std::size_t counted_ = 0;  // bytes this buffer adds to its pool's in-flight count
};

// Hands out byte buffers and counts the bytes out. Thread-safe.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  static std::shared_ptr<BufferPool> create(std::size_t cap = kInFlightCap);

  // An empty buffer with room for at least `capacity` bytes: a vector given back earlier
  // when one of fitting size waits, a new one otherwise. Never refuses: the cap is enforced by
  // whoever takes bytes from outside (the readers), through `at_cap` and `wait_below_cap`.
  PooledBuffer take(std::size_t capacity);
  // Counts a vector made elsewhere (its capacity) until the buffer is dropped.
  PooledBuffer adopt(Bytes bytes);

  std::size_t cap() const { return cap_; }
  // Bytes of the buffers handed out and not yet given back.
  std::size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
  bool at_cap() const { return in_flight() >= cap_; }
  // Waits until fewer than `cap` bytes are out, at most `timeout`; true when they are.
  bool wait_below_cap(std::chrono::milliseconds timeout);
  // The most bytes ever out at once.
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  explicit BufferPool(std::size_t cap) : cap_(cap) {}
  friend class PooledBuffer;
  void add(std::size_t bytes);
  void give_back(Bytes bytes, std::size_t counted);

  const std::size_t cap_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> peak_{0};
  std::mutex mutex_;
  std::condition_variable below_cap_;
  std::vector<Bytes> free_;  // vectors kept for reuse, under mutex_
  std::size_t free_bytes_ = 0;
};

// The bytes of one read from the link (for UDP: the payloads of one batch of datagrams), on the
// raw data channel from a reader to the packager.
class RawBlock {
 public:
  RawBlock() = default;
  // Not counted by any pool (tests).
  explicit RawBlock(Bytes bytes) : buffer_(std::move(bytes)) {}
  RawBlock(PooledBuffer buffer, bool after_drop = false)  // NOLINT(google-explicit-constructor)
      : buffer_(std::move(buffer)), after_drop_(after_drop) {}

  Bytes& bytes() { return buffer_.bytes(); }
  const Bytes& bytes() const { return buffer_.bytes(); }
  // The reader dropped board bytes right before this block: the package they cut short is not
  // to be cut from what follows.
  bool after_drop() const { return after_drop_; }

 private:
  PooledBuffer buffer_;
  bool after_drop_ = false;
};

// Events back to back in one buffer. A batch made from one buffer holds that one event (a
// byte vector converts implicitly, uncounted by any pool: tests send whole vectors).
class EventBatch {
 public:
  EventBatch() = default;
  explicit EventBatch(PooledBuffer single);
  EventBatch(Bytes single) : EventBatch(PooledBuffer(std::move(single))) {}  // NOLINT(google-explicit-constructor)
  EventBatch(PooledBuffer buffer, std::vector<std::uint32_t> ends)
      : buffer_(std::move(buffer)), ends_(std::move(ends)) {}

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The bytes of event `i`.
  std::span<const std::uint8_t> operator[](std::size_t i) const {
    const std::uint32_t start = i == 0 ? 0 : ends_[i - 1];
    return {buffer_.bytes().data() + start, ends_[i] - start};
  }
  // Bytes of all events.
  std::size_t byte_size() const { return ends_.empty() ? 0 : ends_.back(); }
  // The events back to back, and the end of each in them.
  std::span<const std::uint8_t> bytes() const { return {buffer_.bytes().data(), byte_size()}; }
  std::span<const std::uint32_t> ends() const { return ends_; }
  // Each event as its own vector (tests).
  std::vector<Bytes> to_vectors() const;

 private:
  PooledBuffer buffer_;
  std::vector<std::uint32_t> ends_;  // end offset of each event in the buffer
};

}  // namespace quillon_backend::workers
