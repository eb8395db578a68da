/*
 * Counts the bytes of pooled vectors in flight, keeps some freed vectors for reuse, and tallies
 * dropped data. A PooledBuffer reports its capacity to its BufferPool when built and when `sync`
 * finds it grown, and hands the same count back on release. The pool keeps a raw count beside the
 * total, and treats the difference as event bytes. `admit` and `over_raw_bound` compare those
 * counts against `cap_` and `raw_bound_`. Drops sit behind their own lock, and
 * `take_unreported_drops` yields what has been added since its last call.
 */
#include "workers/event_batch.hpp"

#include <algorithm>

namespace quillon_backend::workers {

namespace {
// Vectors kept for reuse: at most this many, of at most this many bytes in all. Smaller
// vectors than kKeptBytes are freed: a small allocation costs little, and many small ones
// (device reads, single events) would crowd out the large ones whose reuse saves page faults.
constexpr std::size_t kFreeBuffers = 64;
// These are 64 MiB for all kept vectors together and 64 KiB for the smallest one kept.
constexpr std::size_t kFreeBytes = std::size_t{64} << 20;
constexpr std::size_t kKeptBytes = std::size_t{64} << 10;
}  // namespace

PooledBuffer::PooledBuffer(Bytes bytes, std::shared_ptr<BufferPool> pool, bool raw)
    : bytes_(std::move(bytes)), pool_(std::move(pool)), counted_(bytes_.capacity()), raw_(raw) {
  // `counted_` is exactly what the pool was told, and `give_back` later subtracts that same
  // amount, so the counts balance even if the capacity changes in between.
  pool_->add(counted_, raw_);
}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    // This buffer's own bytes and count go back to its pool first. The moved-from `other` keeps a
    // null pool and a zero count, so its own release gives nothing back.
    release();
    bytes_ = std::move(other.bytes_);
    pool_ = std::move(other.pool_);
    counted_ = other.counted_;
    raw_ = other.raw_;
    other.bytes_.clear();
    other.counted_ = 0;
  }
  return *this;
}

void PooledBuffer::sync() {
  // Only growth is counted. For example, with `counted_` at 4096 and a capacity grown to 8192,
  // 4096 more is added.
  if (pool_ && bytes_.capacity() > counted_) {
    pool_->add(bytes_.capacity() - counted_, raw_);
    counted_ = bytes_.capacity();
  }
}

void PooledBuffer::release() {
  if (pool_) {
    pool_->give_back(std::move(bytes_), counted_, raw_);
    pool_.reset();
  }
  bytes_ = Bytes();
  counted_ = 0;
}

std::shared_ptr<BufferPool> BufferPool::create(std::size_t cap, std::size_t raw_bound) {
  return std::shared_ptr<BufferPool>(new BufferPool(cap, raw_bound));
}

namespace {
// Adds `bytes` to `count` and raises `peak` to the new count.
void count_up(std::atomic<std::size_t>& count, std::atomic<std::size_t>& peak, std::size_t bytes) {
  const std::size_t now = count.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::size_t seen = peak.load(std::memory_order_relaxed);
  // On failure `seen` is reloaded with the current peak, and the loop ends once the peak is at
  // least `now`.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

void BufferPool::add(std::size_t bytes, bool raw) {
  if (raw) count_up(raw_in_flight_, raw_peak_, bytes);
  count_up(in_flight_, peak_, bytes);
}

Bytes BufferPool::reuse(std::size_t capacity) {
  Bytes bytes;
  {
    std::lock_guard lock(mutex_);
    // A vector that fits without wasting more than its own size.
    for (std::size_t i = free_.size(); i-- > 0;) {
      const std::size_t c = free_[i].capacity();
      // The lower bound on the fit is 4096 bytes. A request for 10000 takes a vector of 10000 to
      // 20000 bytes, and one for 100 takes 100 to 8192. Swapping with the last entry removes it
      // without shifting the others.
      if (c >= capacity && c <= 2 * std::max<std::size_t>(capacity, 4096)) {
        bytes = std::move(free_[i]);
        free_[i] = std::move(free_.back());
        free_.pop_back();
        free_bytes_ -= c;
        break;
      }
    }
  }
  // When no kept vector fits, a fresh allocation is reserved.
  if (bytes.capacity() < capacity) bytes.reserve(capacity);
  return bytes;
}

PooledBuffer BufferPool::take(std::size_t capacity) {
  return PooledBuffer(reuse(capacity), shared_from_this(), false);
}

PooledBuffer BufferPool::take_raw(std::size_t capacity) {
  return PooledBuffer(reuse(capacity), shared_from_this(), true);
}

PooledBuffer BufferPool::adopt(Bytes bytes) { return PooledBuffer(std::move(bytes), shared_from_this(), false); }

void BufferPool::give_back(Bytes bytes, std::size_t counted, bool raw) {
  bytes.clear();
  {
    std::lock_guard lock(mutex_);
    // A vector that is too small, or that finds the store full, is freed when `bytes` leaves
    // scope. The counts below are lowered either way.
    if (bytes.capacity() >= kKeptBytes && free_.size() < kFreeBuffers &&
        free_bytes_ + bytes.capacity() <= kFreeBytes) {
      free_bytes_ += bytes.capacity();
      free_.push_back(std::move(bytes));
    }
  }
  if (raw) raw_in_flight_.fetch_sub(counted, std::memory_order_relaxed);
  in_flight_.fetch_sub(counted, std::memory_order_relaxed);
}

std::size_t BufferPool::events_in_flight() const {
  // Two counts read one after the other: a raw block taken or given back in between puts the
  // difference off by its size for that moment (never below zero).
  const std::size_t raw = raw_in_flight();
  const std::size_t all = in_flight();
  return all > raw ? all - raw : 0;
}

bool BufferPool::admit(std::size_t bytes, std::uint64_t events) {
  // Only event bytes are held against `cap_`, and a refusal is recorded as a drop.
  if (events_in_flight() < cap_) return true;
  std::lock_guard lock(drops_mutex_);
  drops_.events += events;
  drops_.event_bytes += bytes;
  return false;
}

bool BufferPool::over_raw_bound() const {
  const std::size_t events = events_in_flight();
  const std::size_t room = events < cap_ ? cap_ - events : 0;
  // For example, with `cap_` 100, 60 event bytes and `raw_bound_` 10, `room` is 40, so raw data is
  // over the bound from 50 bytes on.
  return raw_in_flight() >= room + raw_bound_;
}

void BufferPool::drop_cut(std::uint64_t events, std::uint64_t bytes) {
  if (events == 0 && bytes == 0) return;
  std::lock_guard lock(drops_mutex_);
  drops_.cut_events += events;
  drops_.cut_bytes += bytes;
}

void BufferPool::drop_raw(std::size_t bytes) {
  std::lock_guard lock(drops_mutex_);
  ++drops_.raw_blocks;
  drops_.raw_bytes += bytes;
}

DropCounts BufferPool::drops() const {
  std::lock_guard lock(drops_mutex_);
  return drops_;
}

DropCounts BufferPool::take_unreported_drops() {
  std::lock_guard lock(drops_mutex_);
  // Each field is the growth since the last call, and storing the totals in `reported_` makes the
  // next call start from here.
  DropCounts since{drops_.events - reported_.events,         drops_.event_bytes - reported_.event_bytes,
                   drops_.raw_blocks - reported_.raw_blocks, drops_.raw_bytes - reported_.raw_bytes,
                   drops_.cut_events - reported_.cut_events, drops_.cut_bytes - reported_.cut_bytes};
  reported_ = drops_;
  return since;
}

DropCounts& DropCounts::operator+=(const DropCounts& other) {
  events += other.events;
  event_bytes += other.event_bytes;
  raw_blocks += other.raw_blocks;
  raw_bytes += other.raw_bytes;
  cut_events += other.cut_events;
  cut_bytes += other.cut_bytes;
  return *this;
}

EventBatch::EventBatch(PooledBuffer single) : buffer_(std::move(single)) {
  // The single end offset makes the whole buffer one event.
  ends_.push_back(static_cast<std::uint32_t>(buffer_.bytes().size()));
}

std::vector<Bytes> EventBatch::to_vectors() const {
  std::vector<Bytes> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i].begin(), (*this)[i].end());
  return out;
}

}  // namespace quillon_backend::workers
