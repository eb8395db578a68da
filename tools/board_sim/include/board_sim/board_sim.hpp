// A readout board on a UDP socket, for tests and benchmarks.
//
// The simulator binds one UDP socket (the board's address). Everything it sends goes from that
// socket to its peer: the address given with `set_peer`, or else the sender of the last datagram
// it received. It
//   - streams events: a continuous byte stream of events, each ending in the event stop word,
//     cut into datagrams that start with a 16-byte header, at a given rate;
//   - answers register reads: a command that starts with 0xAD and has at least 4 bytes gets the
//     answer `answer_for(command)`, which repeats the command id (bytes 2-3) in bytes 4-5 and
//     ends in the answer stop word. While a stream runs, answers go into the stream between two
//     events, so that they stay whole packages;
//   - records every datagram it receives (the board's command log);
//   - streams on command, as a board started and stopped with a register write does
//     (`stream_on_commands`).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace board_sim {

using Bytes = std::vector<std::uint8_t>;
using Header = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kHeaderSize = 16;
// The default stop words. Kept as arrays: g++ 12 warns, wrongly, that an initializer list's
// bytes "may be used uninitialized" where a vector made from one is inlined.
inline constexpr std::array<std::uint8_t, 2> kEventStopWord{0xFA, 0x5A};
inline constexpr std::array<std::uint8_t, 2> kAnswerStopWord{0xEB, 0x0B};

// What a stream sends.
struct StreamConfig {
  Bytes event_stop_word = Bytes(kEventStopWord.begin(), kEventStopWord.end());
  // Only used to keep event bodies free of its first byte.
  Bytes answer_stop_word = Bytes(kAnswerStopWord.begin(), kAnswerStopWord.end());
  std::size_t event_size = 1024;     // bytes per event, the stop word included
  std::size_t datagram_size = 1472;  // bytes per datagram, the header included
  Header header{};                   // template of every datagram header
  bool number_datagrams = true;      // write the datagram number into header bytes 8..15 (BE)
  double rate_bits_per_second = 0;   // datagram bytes on the wire; 0 sends as fast as it can
  std::uint64_t events = 0;          // stop after this many events (0: no limit)
  std::chrono::nanoseconds duration{0};  // stop after this time (0: no limit), at an event end
  std::uint64_t first_event = 0;     // index of the first event sent
  // With N > 0 each event is a package of a "sondrelv1_evalr2" board: bytes 3 to 5 carry a key
  // (0x3G, 0x30, 0x30: key G * 4096 + 0x30) that is the same for N events in a row and then moves
  // on by 4096 (G cycles through 0 to 15), so that runs of N events form the board's events; the
  // index is spelled from byte 6 on. Events need room for 22 bytes and the stop word then.
  std::size_t key_run = 0;
  std::size_t batch = 64;            // datagrams per sendmmsg call (at most; smaller when paced)
  // Hand the kernel runs of equal datagrams as one send each (UDP generic segmentation), when
  // the system offers it: the receiver still gets one datagram per `datagram_size` bytes, and
  // the sender's cost per datagram drops several-fold.
  bool segmentation = true;
};

// A pause in a stream: the sender's thread did not send for `gap` (at most; a busy machine holds
// it up) before datagram number `datagram` (counted from 0 in the stream, the payload bytes before
// it being `datagram` times the datagram's payload size when no answer went into the stream).
struct Pause {
  std::uint64_t datagram;
  std::chrono::nanoseconds gap;
};

struct StreamStats {
  std::uint64_t datagrams = 0;
  std::uint64_t datagram_bytes = 0;  // headers included
  std::uint64_t events = 0;          // complete events sent
  std::uint64_t answers = 0;         // answers sent inside the stream
  std::uint64_t send_errors = 0;     // datagrams the system refused
  double seconds = 0;
  // Every pause of more than kReportedPause between two sends: a board would not pause inside an
  // event, but a thread on a busy machine may (tests whose rules go by pauses in the data look
  // here).
  std::vector<Pause> pauses;
};
inline constexpr std::chrono::milliseconds kReportedPause{20};

// The bytes of event `index` for a stream configuration: 16 bytes that spell the index (a nibble
// each, least significant first; from byte 6 on, after a key, with `key_run`), then a fixed
// pseudo-random body, then the event stop word. No body byte equals the first byte of either
// stop word, so neither can occur inside an event.
class EventPattern {
 public:
  explicit EventPattern(const StreamConfig& config);
  std::size_t event_size() const { return size_; }
  void write(std::uint64_t index, std::uint8_t* out) const;  // writes event_size() bytes
  Bytes event(std::uint64_t index) const;
  // The index that `bytes` spell where an event spells its index, or none when they spell none
  // (too short, or other bytes there). Says nothing about the rest of the bytes.
  std::optional<std::uint64_t> index_of(std::span<const std::uint8_t> bytes) const;

 private:
  std::size_t size_;
  Bytes stop_;
  Bytes pool_;                         // allowed body bytes, long enough for any offset
  std::array<std::uint8_t, 16> digits_{};
  std::size_t key_run_ = 0;
  std::size_t index_at_ = 0;  // where the index is spelled
};

// The board's answer to a command (including the answer stop word), or none for a command the
// board does not answer. A read command (0xAD, at least 4 bytes) is answered with
//   AD, cmd[1], cmd[4] or 0, cmd[5] or 0, cmd[2], cmd[3], then 4 value bytes, then the stop word.
// Other commands are answered only when `answer_plain` is set: 0x00, then the first (at most 7)
// bytes of the command, then the stop word; such an answer carries no id.
std::optional<Bytes> answer_for(std::span<const std::uint8_t> command,
                                std::span<const std::uint8_t> answer_stop_word, bool answer_plain);

struct Options {
  std::string address = "127.0.0.1";  // IPv4 or IPv6 literal
  std::uint16_t port = 0;              // 0: any free port
  Bytes answer_stop_word{0xEB, 0x0B};
  Header header{};                     // header of answer datagrams sent outside a stream
  bool answer_plain = false;           // also answer commands that carry no id
  int receive_buffer = 4 << 20;        // SO_RCVBUF / SO_SNDBUF asked for
};

class Simulator {
 public:
  explicit Simulator(Options options = {});  // binds and starts answering; throws on failure
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return options_.address; }
  // "127.0.0.1:5000" or "[::1]:5000".
  std::string endpoint() const;

  void set_peer(const std::string& address, std::uint16_t port);
  bool has_peer() const;

  // Commands the board leaves unanswered (a board that misses a read).
  void set_mute(std::function<bool(const Bytes&)> predicate);
  void set_answer_plain(bool on);

  // Runs one stream in the calling thread and returns when it is over.
  StreamStats stream(const StreamConfig& config);
  // The same in a thread of its own; join_stream waits for it.
  void start_stream(const StreamConfig& config);
  StreamStats join_stream();
  void stop_stream();  // ends a running stream at the end of its current event

  // From now on a received command equal to `start` starts a stream of `config` in a thread of
  // its own, its events numbered on from the last stream's (`config.first_event` for the
  // first), and one equal to `stop` (none: no command stops it) ends the running stream at the
  // end of its current event. Both are answered as plain commands (`answer_for` with
  // `answer_plain`, unless muted): the start's answer goes before the stream's first event, the
  // stop's after its last. A start while a stream runs, or a stop while none does, is only
  // answered. `ended` is called on the stream's thread with each stream's figures as it ends.
  // Once only, and not beside `start_stream`. Throws std::invalid_argument for a configuration
  // `stream` would refuse.
  void stream_on_commands(const StreamConfig& config, Bytes start, std::optional<Bytes> stop,
                          std::function<void(const StreamStats&)> ended = {});
  // No command starts a stream from here on; a running one ends at the end of its current event.
  // Returns once it has ended.
  void stop_streaming_on_commands();

  // One datagram to the peer exactly as given (no header added).
  bool send_datagram(std::span<const std::uint8_t> bytes);
  // One datagram: the options' header, then the payload.
  bool send_payload(std::span<const std::uint8_t> payload);

  // Datagrams received so far, in arrival order.
  std::vector<Bytes> received() const;
  std::size_t received_count() const;
  bool wait_received(std::size_t count, std::chrono::milliseconds timeout) const;
  std::uint64_t answers_sent() const { return answers_sent_.load(); }

 private:
  // The streams started and stopped by commands.
  struct Commanded {
    StreamConfig config;
    Bytes start;
    std::optional<Bytes> stop;
    std::function<void(const StreamStats&)> ended;
    std::uint64_t next_event = 0;  // the first event of the next stream
    bool start_asked = false;      // a start command came while no stream ran
    bool closing = false;          // stop_streaming_on_commands was called
  };

  void receive_loop();
  // Runs a stream whose start `stream` or a start command has marked (`streaming_`).
  StreamStats run_stream(const StreamConfig& config);
  void commanded_loop();
  bool send_to_peer(std::span<const std::uint8_t> bytes);
  void answer(Bytes answer);
  // Queues an answer to go into the running stream between two events. With mutex_ held.
  void queue_answer(Bytes answer);

  Options options_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread receiver_;

  mutable std::mutex mutex_;  // peer, queue, streaming, mute, received
  mutable std::condition_variable received_cv_;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
  bool peer_fixed_ = false;
  bool streaming_ = false;
  std::deque<Bytes> pending_answers_;
  std::atomic<bool> has_pending_{false};
  std::function<bool(const Bytes&)> mute_;
  std::vector<Bytes> received_;
  std::atomic<std::uint64_t> answers_sent_{0};

  std::atomic<bool> stop_stream_{false};
  std::thread streamer_;
  StreamStats last_stats_;

  std::optional<Commanded> commanded_;  // guarded by mutex_
  std::condition_variable commanded_cv_;
  std::thread commanded_thread_;
};

}  // namespace board_sim
