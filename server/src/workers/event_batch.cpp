#include "workers/event_batch.hpp"

#include <algorithm>

namespace quillon_backend::workers {

namespace {
// Vectors kept for reuse: at most this many, of at most this many bytes in all. Smaller
// vectors than kKeptBytes are freed: a small allocation costs little, and many small ones
// (device reads, single events) would crowd out the large ones whose reuse saves page faults.
constexpr std::size_t kFreeBuffers = 64;
constexpr std::size_t kFreeBytes = std::size_t{64} << 20;
constexpr std::size_t kKeptBytes = std::size_t{64} << 10;
}  // namespace

PooledBuffer::PooledBuffer(Bytes bytes, std::shared_ptr<BufferPool> pool)
    : bytes_(std::move(bytes)), pool_(std::move(pool)), counted_(bytes_.capacity()) {
  pool_->add(counted_);
}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::move(other.bytes_);
    pool_ = std::move(other.pool_);
    counted_ = other.counted_;
    other.bytes_.clear();
    other.counted_ = 0;
  }
  return *this;
}

void PooledBuffer::sync() {
  if (pool_ && bytes_.capacity() > counted_) {
    pool_->add(bytes_.capacity() - counted_);
    counted_ = bytes_.capacity();
  }
}

void PooledBuffer::release() {
  if (pool_) {
    pool_->give_back(std::move(bytes_), counted_);
    pool_.reset();
  }
  bytes_ = Bytes();
  counted_ = 0;
}

std::shared_ptr<BufferPool> BufferPool::create(std::size_t cap) {
  return std::shared_ptr<BufferPool>(new BufferPool(cap));
}

void BufferPool::add(std::size_t bytes) {
  const std::size_t now = in_flight_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

PooledBuffer BufferPool::take(std::size_t capacity) {
  Bytes bytes;
  {
    std::lock_guard lock(mutex_);
    // A vector that fits without wasting more than its own size.
    for (std::size_t i = free_.size(); i-- > 0;) {
      const std::size_t c = free_[i].capacity();
      if (c >= capacity && c <= 2 * std::max<std::size_t>(capacity, 4096)) {
        bytes = std::move(free_[i]);
        free_[i] = std::move(free_.back());
        free_.pop_back();
        free_bytes_ -= c;
        break;
      }
    }
  }
  if (bytes.capacity() < capacity) bytes.reserve(capacity);
  return PooledBuffer(std::move(bytes), shared_from_this());
}

PooledBuffer BufferPool::adopt(Bytes bytes) { return PooledBuffer(std::move(bytes), shared_from_this()); }

void BufferPool::give_back(Bytes bytes, std::size_t counted) {
  bytes.clear();
  {
    std::lock_guard lock(mutex_);
    if (bytes.capacity() >= kKeptBytes && free_.size() < kFreeBuffers &&
        free_bytes_ + bytes.capacity() <= kFreeBytes) {
      free_bytes_ += bytes.capacity();
      free_.push_back(std::move(bytes));
    }
    // Under the lock, so that a reader about to wait cannot miss the change.
    const std::size_t before = in_flight_.fetch_sub(counted, std::memory_order_relaxed);
    if (before >= cap_ && before - counted < cap_) below_cap_.notify_all();
  }
}

bool BufferPool::wait_below_cap(std::chrono::milliseconds timeout) {
  if (!at_cap()) return true;
  std::unique_lock lock(mutex_);
  return below_cap_.wait_for(lock, timeout, [&] { return !at_cap(); });
}

EventBatch::EventBatch(PooledBuffer single) : buffer_(std::move(single)) {
  ends_.push_back(static_cast<std::uint32_t>(buffer_.bytes().size()));
}

std::vector<Bytes> EventBatch::to_vectors() const {
  std::vector<Bytes> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i].begin(), (*this)[i].end());
  return out;
}

}  // namespace quillon_backend::workers
