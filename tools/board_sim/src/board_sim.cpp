/*
 * Implements the readout-board simulator: event byte patterns, answers to commands, and a
 * Simulator that owns one UDP socket and a receiver thread, plus threads for started and
 * command-started streams. The receiver thread records every datagram and learns the peer unless
 * one is fixed. It builds the answer and either sends it at once or, while streaming_ is set,
 * queues it for the stream. run_stream cuts events and queued answers into header-prefixed
 * datagrams, paced by rate and sent in batches through sendmmsg, optionally with UDP segmentation;
 * at its end it clears streaming_ and sends what is still queued directly. mutex_ guards the
 * shared state, while stop_stream_ and has_pending_ are atomics the send loop reads without it.
 */
#include "board_sim/board_sim.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

namespace board_sim {
namespace {

// Pool offsets lie in [0, kPoolSpan); the pool holds kPoolSpan plus one body of bytes, so a body
// copied from any offset stays inside it.
constexpr std::size_t kPoolSpan = 1 << 16;

// Reads errno when it throws, so nothing between the failing call and this one may change errno
// (the bind path saves and restores it around close).
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Parses an IPv4 or IPv6 literal with a port.
socklen_t make_address(const std::string& address, std::uint16_t port, sockaddr_storage& out) {
  // Zeroed first so fields not set below (padding, IPv6 flow and scope) are 0 in the address
  // handed to bind or sendto.
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  // IPv4 is tried first; a literal such as ::1 fails it and is parsed as IPv6. The returned length
  // is the size of the filled structure, not of sockaddr_storage.
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  // Only literals are taken: a host name fails both parses and lands here.
  throw std::invalid_argument("not an IP address: " + address);
}

// A byte is forbidden when it equals the first byte of either stop word; an empty stop word
// forbids nothing.
bool forbidden(std::uint8_t b, const StreamConfig& c) {
  return (!c.event_stop_word.empty() && b == c.event_stop_word[0]) ||
         (!c.answer_stop_word.empty() && b == c.answer_stop_word[0]);
}

// Moves up by one until the byte is allowed, wrapping 0xFF to 0x00; at most two values are
// forbidden, so this takes at most two steps.
std::uint8_t allowed(std::uint8_t b, const StreamConfig& c) {
  while (forbidden(b, c)) ++b;
  return b;
}

}  // namespace

// Checks sizes, then builds the byte pool and the 16 digit bytes once, so that write only copies.
// Example: event_size 1024 and a 2-byte stop word give a 1022-byte body and a pool of 65536 + 1022
// bytes.
EventPattern::EventPattern(const StreamConfig& config)
    : size_(config.event_size), stop_(config.event_stop_word), key_run_(config.key_run),
      index_at_(config.key_run > 0 ? 6 : 0) {
  if (size_ < stop_.size()) throw std::invalid_argument("event smaller than its stop word");
  // With a key the index starts at byte 6, so the event needs 6 + 16 bytes plus the stop word: 24
  // bytes with the default stop word.
  if (key_run_ > 0 && size_ < index_at_ + 16 + stop_.size())
    throw std::invalid_argument("event too small for its key and index");
  std::size_t body = size_ - stop_.size();
  pool_.resize(kPoolSpan + body);
  // A xorshift generator from a fixed seed, so two patterns built from equal configurations write
  // equal events.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : pool_) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Bits 24 to 31 of the state, moved past the forbidden bytes, so no body byte starts a stop
    // word.
    b = allowed(static_cast<std::uint8_t>(x >> 24), config);
  }
  // Digit bytes rise from 0x30, each skipping forbidden values, so the 16 are distinct; with the
  // default stop words they are 0x30 to 0x3F.
  std::uint8_t next = 0x30;
  for (auto& d : digits_) {
    d = allowed(next, config);
    next = static_cast<std::uint8_t>(d + 1);
  }
}

// Copies a body from the pool at an offset chosen by the index, then overwrites the key and index
// bytes and appends the stop word; out must hold event_size() bytes.
void EventPattern::write(std::uint64_t index, std::uint8_t* out) const {
  std::size_t body = size_ - stop_.size();
  // The product wraps modulo 2^64 before the remainder. Example: index 1 gives offset 2654435761 %
  // 65536 = 31153.
  std::size_t offset = static_cast<std::size_t>((index * 2654435761ull) % kPoolSpan);
  std::memcpy(out, pool_.data() + offset, body);
  if (key_run_ > 0) {
    // 0x30 to 0x3F: never the first byte of a stop word, as the digits.
    out[3] = static_cast<std::uint8_t>(0x30 | ((index / key_run_) & 0xF));
    out[4] = 0x30;
    out[5] = 0x30;
  }
  // Without a key, a body shorter than 16 bytes takes only the low digits, which index_of then
  // cannot read back.
  std::size_t digits = std::min<std::size_t>(16, body - index_at_);
  // Digit i is nibble i of the index, least significant first. Example with the default digits:
  // index 0x2A writes 3A, 32, then fourteen 30.
  for (std::size_t i = 0; i < digits; ++i) out[index_at_ + i] = digits_[(index >> (4 * i)) & 0xF];
  // The stop word goes after the body, so it ends every event.
  std::memcpy(out + body, stop_.data(), stop_.size());
}

// Reads 16 bytes from index_at_, mapping each back to its position in digits_; a single byte that
// is not a digit byte gives none.
std::optional<std::uint64_t> EventPattern::index_of(std::span<const std::uint8_t> bytes) const {
  if (bytes.size() < index_at_ + 16) return std::nullopt;
  std::uint64_t index = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const auto digit = std::find(digits_.begin(), digits_.end(), bytes[index_at_ + i]);
    if (digit == digits_.end()) return std::nullopt;
    index |= static_cast<std::uint64_t>(digit - digits_.begin()) << (4 * i);
  }
  return index;
}

Bytes EventPattern::event(std::uint64_t index) const {
  Bytes out(size_);
  write(index, out.data());
  return out;
}

std::optional<Bytes> answer_for(std::span<const std::uint8_t> command,
                                std::span<const std::uint8_t> answer_stop_word, bool answer_plain) {
  std::uint8_t first = answer_stop_word.empty() ? 0 : answer_stop_word[0];
  // XOR 0x40 turns a value byte equal to the stop word's first byte into another byte; only value
  // bytes pass through keep, not the echoed command bytes.
  auto keep = [first](std::uint8_t b) { return b == first ? static_cast<std::uint8_t>(b ^ 0x40) : b; };
  Bytes out;
  if (command.size() >= 4 && command[0] == 0xAD) {
    // Example with the default stop word: command AD 01 12 34 gives AD 01 00 00 12 34, four value
    // bytes, EB 0B.
    out = {0xAD, command[1], command.size() > 4 ? command[4] : std::uint8_t{0},
           command.size() > 5 ? command[5] : std::uint8_t{0}, command[2], command[3]};
    // A register value that depends on everything but the id.
    std::uint32_t h = 2166136261u;
    // FNV-1a over every command byte but 2 and 3, so the same read under another id gets the same
    // value.
    for (std::size_t i = 0; i < command.size(); ++i) {
      if (i == 2 || i == 3) continue;
      h = (h ^ command[i]) * 16777619u;
    }
    // The first value byte also differs from the stop word's second byte, so that an id whose
    // low byte is the stop word's first byte does not end the answer early.
    std::uint8_t second = answer_stop_word.size() > 1 ? answer_stop_word[1] : first;
    // The loop below steps past both excluded values, wrapping at 0xFF; since at most two bytes
    // are excluded, it takes at most two steps.
    std::uint8_t v0 = keep(static_cast<std::uint8_t>(h >> 24));
    while (v0 == first || v0 == second) v0 = static_cast<std::uint8_t>(v0 + 1);
    out.push_back(v0);
    // The other three value bytes are bits 16-23, 8-15 and 0-7 of the hash.
    for (int shift = 16; shift >= 0; shift -= 8) out.push_back(keep(static_cast<std::uint8_t>(h >> shift)));
  } else if (answer_plain) {
    // Example: command 01 02 with answer_plain gives 00 01 02 EB 0B; bytes past the seventh are
    // dropped.
    out.push_back(0x00);
    for (std::size_t i = 0; i < std::min<std::size_t>(7, command.size()); ++i) out.push_back(command[i]);
  } else {
    return std::nullopt;
  }
  // Both kinds end in the stop word; with an empty stop word the answer just ends.
  out.insert(out.end(), answer_stop_word.begin(), answer_stop_word.end());
  return out;
}

// Opens and binds the socket, then starts the receiver thread last, once fd_ and port_ are set.
Simulator::Simulator(Options options) : options_(std::move(options)) {
  sockaddr_storage addr;
  socklen_t len = make_address(options_.address, options_.port, addr);
  // The family follows the parsed address, so an IPv6 literal gives an IPv6 socket.
  fd_ = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw_errno("socket");
  // The same size is asked for both buffers; a refused size leaves the system's size and
  // construction goes on.
  int size = options_.receive_buffer;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Past the system's limit where the process may (as root): a burst of commands is not dropped
  // by a board that keeps up.
  int granted = 0;
  socklen_t granted_len = sizeof granted;
  // Only when the size read back is below the one asked for is the forced option tried, and its
  // result is not looked at.
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted, &granted_len) == 0 && granted < size)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  // errno is saved around close so the exception reports bind's error, not close's.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int e = errno;
    ::close(fd_);
    errno = e;
    throw_errno("bind");
  }
  sockaddr_storage bound;
  // Port 0 lets the system pick; getsockname reads back the port it chose.
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  port_ = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  receiver_ = std::thread([this] { receive_loop(); });
}

// Command streams end and their thread is joined first, then a stream from start_stream is stopped
// and joined, and only then the receiver, which sees stopping_ within one 50 ms poll. The socket
// closes last, since ending streams still send leftover answers through it.
Simulator::~Simulator() {
  stop_streaming_on_commands();
  stop_stream();
  if (streamer_.joinable()) streamer_.join();
  stopping_ = true;
  if (receiver_.joinable()) receiver_.join();
  ::close(fd_);
}

// An address with a colon is taken as IPv6 and bracketed: ::1 with port 5000 gives [::1]:5000.
std::string Simulator::endpoint() const {
  bool v6 = options_.address.find(':') != std::string::npos;
  return (v6 ? "[" + options_.address + "]" : options_.address) + ":" + std::to_string(port_);
}

// Parses before locking, so a bad literal throws without touching the current peer; peer_fixed_
// stops receive_loop from replacing it.
void Simulator::set_peer(const std::string& address, std::uint16_t port) {
  sockaddr_storage addr;
  socklen_t len = make_address(address, port, addr);
  std::lock_guard lock(mutex_);
  peer_ = addr;
  peer_len_ = len;
  peer_fixed_ = true;
}

// True once set_peer ran or any datagram arrived.
bool Simulator::has_peer() const {
  std::lock_guard lock(mutex_);
  return peer_len_ != 0;
}

void Simulator::set_mute(std::function<bool(const Bytes&)> predicate) {
  std::lock_guard lock(mutex_);
  mute_ = std::move(predicate);
}

void Simulator::set_answer_plain(bool on) {
  std::lock_guard lock(mutex_);
  options_.answer_plain = on;
}

// False with no peer yet, on a send error, or when fewer bytes went out than given.
bool Simulator::send_to_peer(std::span<const std::uint8_t> bytes) {
  // Called with mutex_ held.
  if (peer_len_ == 0) return false;
  ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer_),
                       peer_len_);
  return n == static_cast<ssize_t>(bytes.size());
}

bool Simulator::send_datagram(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  return send_to_peer(bytes);
}

// The options' header, then the payload, through the same locked send as send_datagram.
bool Simulator::send_payload(std::span<const std::uint8_t> payload) {
  Bytes datagram(options_.header.begin(), options_.header.end());
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  return send_datagram(datagram);
}

// has_pending_ lets the stream's refill skip the lock when the queue is empty.
void Simulator::queue_answer(Bytes bytes) {
  pending_answers_.push_back(std::move(bytes));
  has_pending_ = true;
}

// While a stream runs the answer is queued, so it goes between two events instead of into the
// middle of one; otherwise it goes alone after the options' header. answers_sent_ counts only
// these direct sends that succeed.
void Simulator::answer(Bytes bytes) {
  std::lock_guard lock(mutex_);
  if (streaming_) {
    queue_answer(std::move(bytes));
    return;
  }
  Bytes datagram(options_.header.begin(), options_.header.end());
  datagram.insert(datagram.end(), bytes.begin(), bytes.end());
  if (send_to_peer(datagram)) ++answers_sent_;
}

void Simulator::receive_loop() {
  // 64 KiB holds any UDP payload, so no datagram is cut.
  std::vector<std::uint8_t> buffer(1 << 16);
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the destructor waits for stopping_ to be seen.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage from;
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;  // ECONNREFUSED after a send to a closed port, EAGAIN, ...
    Bytes command(buffer.begin(), buffer.begin() + n);
    std::optional<Bytes> reply;
    {
      std::lock_guard lock(mutex_);
      // Without a fixed peer every sender becomes the peer, so streams and answers go to whoever
      // sent last.
      if (!peer_fixed_) {
        peer_ = from;
        peer_len_ = from_len;
      }
      // Recorded before the mute check, so received() also holds commands left unanswered.
      received_.push_back(command);
      // A start counts only before closing; a stop counts whenever it matches, even with no stream
      // running.
      const bool start = commanded_ && !commanded_->closing && command == commanded_->start;
      const bool stop = commanded_ && commanded_->stop && command == *commanded_->stop;
      // mute_ runs with mutex_ held, so it must not call Simulator methods that lock it.
      if (!mute_ || !mute_(command))
        reply = answer_for(command, options_.answer_stop_word, options_.answer_plain || start || stop);
      if (start && !streaming_) {
        // The stream is marked at once, so that what comes next (a stop, a read) meets it.
        streaming_ = true;
        stop_stream_ = false;
        // The start's answer is queued ahead of everything the stream sends, so it precedes the
        // first event.
        if (reply) queue_answer(std::move(*std::exchange(reply, std::nullopt)));
        commanded_->start_asked = true;
        // commanded_loop wakes and runs the stream, with streaming_ and stop_stream_ already set
        // for it.
        commanded_cv_.notify_one();
      } else if (stop && streaming_) {
        // After the event in progress: the stream takes queued answers at an event's end first.
        if (reply) queue_answer(std::move(*std::exchange(reply, std::nullopt)));
        stop_stream_ = true;
      }
    }
    // Waiters are woken after the lock is released.
    received_cv_.notify_all();
    // Any other reply goes through answer, which queues it while a stream runs and sends it
    // directly otherwise; a start while streaming and a stop while not end up here.
    if (reply) answer(std::move(*reply));
  }
}

std::vector<Bytes> Simulator::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t Simulator::received_count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

// True when count datagrams were recorded within the timeout; the count is rechecked under the
// lock on each wake.
bool Simulator::wait_received(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return received_cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

namespace {
// Limits of one segmented send: segments, and bytes of the whole (the largest UDP payload).
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65507;

// Reads the UDP_SEGMENT option; a system without segmentation refuses it.
bool segmentation_available(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &len) == 0;
}
}  // namespace

// Checks the configuration and the peer before marking streaming_, so a throw leaves the simulator
// as it was.
StreamStats Simulator::stream(const StreamConfig& config) {
  if (config.datagram_size <= kHeaderSize) throw std::invalid_argument("datagram too small");
  EventPattern check(config);  // throws for a configuration no stream can send
  {
    std::lock_guard lock(mutex_);
    if (peer_len_ == 0) throw std::runtime_error("the simulator has no peer to stream to");
    streaming_ = true;
  }
  // Cleared here, so a stop_stream call made before the stream began does not end it.
  stop_stream_ = false;
  return run_stream(config);
}

StreamStats Simulator::run_stream(const StreamConfig& config) {
  EventPattern pattern(config);
  // The peer is copied once: a set_peer or a new sender during the stream does not redirect it.
  sockaddr_storage peer;
  socklen_t peer_len;
  {
    std::lock_guard lock(mutex_);
    peer = peer_;
    peer_len = peer_len_;
  }

  const std::size_t payload_size = config.datagram_size - kHeaderSize;
  // Small batches at low rates keep bursts short; large ones at high rates save system calls.
  std::size_t batch = config.batch;
  if (config.rate_bits_per_second > 0) {
    // Datagrams the rate allows in 50 µs. Example: 1 Gbit/s with 1472-byte datagrams gives 6250
    // bytes, so 4 datagrams, then clamped to 1 through batch.
    double per_50us = config.rate_bits_per_second * 50e-6 / 8 / static_cast<double>(config.datagram_size);
    batch = std::clamp<std::size_t>(static_cast<std::size_t>(per_50us), 1, std::max<std::size_t>(config.batch, 1));
  }
  // The batch's datagrams lie at a stride of datagram_size, which lets a run of them go out as one
  // segmented buffer.
  std::vector<std::uint8_t> storage(batch * config.datagram_size);
  std::vector<iovec> iov(batch);
  std::vector<mmsghdr> msgs(batch);
  // With segmentation, a run of datagrams goes out as one message of at most this many.
  const std::size_t per_segment_send =
      std::min<std::size_t>(kMaxSegments, kMaxSegmentedBytes / config.datagram_size);
  // Example: 1472-byte datagrams give min(64, 65507 / 1472) = 44 per message; datagrams over 32753
  // bytes allow only one, which turns segmenting off.
  bool segmenting = config.segmentation && per_segment_send > 1 && segmentation_available(fd_);
  // Room for one control message carrying the 16-bit segment size, aligned as cmsghdr requires.
  struct SegmentControl {
    alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  std::vector<SegmentControl> controls(batch);
  std::vector<std::size_t> counts(batch);  // datagrams per message

  StreamStats stats;
  // segment holds the piece being cut into datagrams, an event or a queued answer; seg_pos is how
  // much of its seg_len bytes went out.
  Bytes segment(pattern.event_size());
  std::size_t seg_len = 0, seg_pos = 0;
  bool seg_is_event = false, ended = false;
  std::uint64_t next_event = config.first_event;
  const auto start = std::chrono::steady_clock::now();
  const double ns_per_byte = config.rate_bits_per_second > 0 ? 8e9 / config.rate_bits_per_second : 0;

  // Called when the current piece is used up. It counts a finished event, then prefers a queued
  // answer, so answers go in only between pieces, even after a stop. Next it ends the stream on a
  // stop, the event limit or the duration, or else writes the next event, so the duration is
  // checked only between events.
  auto refill = [&]() -> bool {
    if (seg_is_event) ++stats.events;
    seg_is_event = false;
    if (has_pending_.load(std::memory_order_relaxed)) {
      std::lock_guard lock(mutex_);
      if (!pending_answers_.empty()) {
        Bytes a = std::move(pending_answers_.front());
        pending_answers_.pop_front();
        has_pending_ = !pending_answers_.empty();
        // An answer may be longer than an event, so the buffer grows to fit it.
        if (segment.size() < a.size()) segment.resize(a.size());
        std::memcpy(segment.data(), a.data(), a.size());
        seg_len = a.size();
        seg_pos = 0;
        ++stats.answers;
        return true;
      }
    }
    if (stop_stream_.load(std::memory_order_relaxed)) return false;
    // The limit counts from first_event: with first_event 100 and events 10, events 100 to 109 are
    // sent.
    if (config.events && next_event - config.first_event >= config.events) return false;
    if (config.duration.count() && std::chrono::steady_clock::now() - start >= config.duration) return false;
    if (segment.size() < pattern.event_size()) segment.resize(pattern.event_size());
    pattern.write(next_event++, segment.data());
    seg_len = pattern.event_size();
    seg_pos = 0;
    seg_is_event = true;
    return true;
  };

  std::vector<std::size_t> lengths(batch);
  std::vector<std::uint64_t> firsts(batch);  // the number of each message's first datagram
  std::uint64_t datagram_number = 0;
  std::chrono::steady_clock::time_point previous_send{};  // when the send call before began
  while (!ended) {
    std::size_t count = 0;
    for (; count < batch && !ended; ++count) {
      std::uint8_t* d = storage.data() + count * config.datagram_size;
      std::memcpy(d, config.header.data(), kHeaderSize);
      if (config.number_datagrams)
        for (int i = 0; i < 8; ++i) d[8 + i] = static_cast<std::uint8_t>(datagram_number >> (56 - 8 * i));
      std::size_t filled = 0;
      // Pieces run across datagram boundaries: one datagram may end one event and begin the next,
      // or carry part of an answer.
      while (filled < payload_size) {
        if (seg_pos == seg_len && !refill()) {
          ended = true;
          break;
        }
        std::size_t take = std::min(payload_size - filled, seg_len - seg_pos);
        std::memcpy(d + kHeaderSize + filled, segment.data() + seg_pos, take);
        seg_pos += take;
        filled += take;
      }
      // A stream that ended at a datagram boundary sends no empty datagram; otherwise its last
      // datagram may be short.
      if (filled == 0) break;
      ++datagram_number;
      lengths[count] = kHeaderSize + filled;
    }
    if (count == 0) break;
    // The datagrams lie back to back in `storage`: group them into messages, a run of
    // full-size ones (and a short last one) per message when segmenting.
    std::size_t messages = 0;
    const std::uint64_t batch_first = datagram_number - count;
    for (std::size_t i = 0; i < count;) {
      std::size_t n = 1;
      if (segmenting)
        while (i + n < count && n < per_segment_send && lengths[i + n - 1] == config.datagram_size) ++n;
      std::size_t bytes = 0;
      for (std::size_t k = i; k < i + n; ++k) bytes += lengths[k];
      // One iovec spans the run's adjacent slots.
      iov[messages] = {storage.data() + i * config.datagram_size, bytes};
      mmsghdr& m = msgs[messages];
      m = {};
      m.msg_hdr.msg_name = &peer;
      m.msg_hdr.msg_namelen = peer_len;
      m.msg_hdr.msg_iov = &iov[messages];
      m.msg_hdr.msg_iovlen = 1;
      // Only multi-datagram messages carry the segment size, and the kernel cuts their bytes into
      // datagrams of datagram_size.
      if (n > 1) {
        m.msg_hdr.msg_control = controls[messages].bytes;
        m.msg_hdr.msg_controllen = sizeof controls[messages].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(config.datagram_size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      // firsts and counts tie a pause or a failed send to datagram numbers.
      firsts[messages] = batch_first + i;
      counts[messages++] = n;
      i += n;
    }
    if (ns_per_byte > 0) {
      auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(stats.datagram_bytes * ns_per_byte));
      for (auto now = std::chrono::steady_clock::now(); now < due; now = std::chrono::steady_clock::now()) {
        // Pacing goes by bytes sent since start, not per batch: at 1 Gbit/s (8 ns per byte) the
        // batch after 1,000,000 sent bytes is due 8 ms after start, so a late batch is followed by
        // no wait and the stream catches up in a burst. It sleeps while more than 200 µs ahead, to
        // about 100 µs before due, then spins.
        if (due - now > std::chrono::microseconds(200))
          std::this_thread::sleep_for(due - now - std::chrono::microseconds(100));
      }
    }
    std::size_t done = 0;
    // sendmmsg may take fewer messages than offered; the loop goes on from the first one not
    // taken.
    while (done < messages) {
      const auto call = std::chrono::steady_clock::now();
      int n = ::sendmmsg(fd_, msgs.data() + done, static_cast<unsigned>(messages - done), 0);
      // From the start of the call before to the end of this one: at least the pause between
      // the last datagram sent before and the first of this call.
      const auto gap = std::chrono::steady_clock::now() - previous_send;
      // No pause is reported before the first send, and a pause is tied to the first datagram of
      // this call.
      if (previous_send != std::chrono::steady_clock::time_point{} && gap > kReportedPause)
        stats.pauses.push_back({firsts[done], std::chrono::duration_cast<std::chrono::nanoseconds>(gap)});
      previous_send = call;
      if (n < 0) {
        // Interrupted before any message went, so the same call is retried.
        if (errno == EINTR) continue;
        if (errno == EIO && counts[done] > 1 && segmenting) {
          // The route cannot segment after all: from here on, one datagram per message.
          segmenting = false;
          // The rest of this batch is counted lost and not sent again; later batches go one
          // datagram per message.
          for (std::size_t k = done; k < messages; ++k)
            for (std::size_t j = 0; j < counts[k]; ++j) ++stats.send_errors;
          break;
        }
        stats.send_errors += counts[done];  // these datagrams are lost; go on with the next
        ++done;
        continue;
      }
      // msg_len counts the bytes the kernel took for a message, headers included.
      for (int i = 0; i < n; ++i) {
        stats.datagrams += counts[done + i];
        stats.datagram_bytes += msgs[done + i].msg_len;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  if (seg_is_event && seg_pos == seg_len) ++stats.events;
  stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // streaming_ is cleared and the queue taken under one lock, so an answer built afterwards is
  // sent directly and none stays stranded in the queue.
  std::deque<Bytes> left;
  {
    std::lock_guard lock(mutex_);
    streaming_ = false;
    left.swap(pending_answers_);
    has_pending_ = false;
  }
  // Answers queued after the last refill go out now, in order, each in a datagram of its own.
  for (auto& a : left) answer(std::move(a));
  return stats;
}

void Simulator::start_stream(const StreamConfig& config) {
  if (streamer_.joinable()) streamer_.join();
  // The thread gets its own copy of config; last_stats_ is written by it and read by join_stream
  // only after the join.
  streamer_ = std::thread([this, config] { last_stats_ = stream(config); });
}

StreamStats Simulator::join_stream() {
  if (streamer_.joinable()) streamer_.join();
  return last_stats_;
}

// Only sets the flag; the stream sees it at its next refill, at the end of the current event or
// answer.
void Simulator::stop_stream() { stop_stream_ = true; }

void Simulator::stream_on_commands(const StreamConfig& config, Bytes start, std::optional<Bytes> stop,
                                   std::function<void(const StreamStats&)> ended) {
  if (config.datagram_size <= kHeaderSize) throw std::invalid_argument("datagram too small");
  EventPattern check(config);
  std::lock_guard lock(mutex_);
  // commanded_ stays set after stop_streaming_on_commands, so a second call throws then too.
  if (commanded_) throw std::logic_error("the simulator already streams on commands");
  // next_event starts at first_event, and each stream's events move it on.
  commanded_.emplace(Commanded{config, std::move(start), std::move(stop), std::move(ended), config.first_event});
  commanded_thread_ = std::thread([this] { commanded_loop(); });
}

// Waits for a start or the close; each stream runs with the lock released so the receiver can
// queue answers and stops into it.
void Simulator::commanded_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    commanded_cv_.wait(lock, [&] { return commanded_->start_asked || commanded_->closing; });
    // A start that came before the close still runs (its answer is queued), and ends at once
    // when the close asked for it.
    if (!commanded_->start_asked) break;
    commanded_->start_asked = false;
    StreamConfig config = commanded_->config;
    // Numbering goes on from where the previous commanded stream ended.
    config.first_event = commanded_->next_event;
    lock.unlock();
    // run_stream is called directly: receive_loop already set streaming_ and cleared stop_stream_,
    // and a peer exists because the start command's arrival set one if none was fixed.
    const StreamStats stats = run_stream(config);
    lock.lock();
    // stats.events counts events whose bytes were all packed into datagrams, whether or not they
    // were sent.
    commanded_->next_event += stats.events;
    if (commanded_->ended) {
      lock.unlock();
      commanded_->ended(stats);  // the callback is never replaced: read without the lock
      lock.lock();
    }
  }
}

// Sets closing and asks a running stream to stop, then joins the thread outside the lock, which
// the stream needs. Returns at once when not streaming on commands or already closing.
void Simulator::stop_streaming_on_commands() {
  {
    std::lock_guard lock(mutex_);
    if (!commanded_ || commanded_->closing) return;
    commanded_->closing = true;
    stop_stream_ = true;
    commanded_cv_.notify_one();
  }
  commanded_thread_.join();
}

}  // namespace board_sim
