// One cleartext HTTP/2 connection (prior knowledge): libnghttp2's server session fed from the
// socket by a read loop and drained to it by a write loop, each stream answered through the
// same router as HTTP/1.1 by a runtime task of its own.
//
// Everything here runs on the connection's strand: the two loops, the watchdog and the stream
// tasks (whose strands nest in it), so the nghttp2 session is only ever used from one place
// at a time and the handlers of one connection take turns, as on an HTTP/1.1 connection.
//
// What one client can cost is bounded by what it takes:
// - Work: a stream counts against the connection's 100 from its head until it is closed and its
//   handler has ended. A stream the client resets drops its handler at the next wait where the
//   route allows (`WhenClientGoes`), and one reset in the same read as its head never starts;
//   a handler that cannot be dropped still counts until it ends, and a new stream is refused
//   (REFUSED_STREAM, safe to retry) while 100 streams' work is in flight. The connection keeps
//   its descriptor until the last handler has ended.
// - Memory: the answers a client has not taken are counted against kHeldAnswerBudget, and so
//   are the shares reserved for answers being made: a handler starts once kAnswerShare is
//   reserved for it, and one whose answer may be larger reserves its size before it reads
//   (`AnswerBudget`). Reservations are granted in the order asked, while they fit (one larger
//   than the budget once nothing else is held); streams wait for them, not refused. So what a
//   connection holds stays within its budget (or one answer larger than it) however many
//   answers its client leaves untaken, beyond the small answers that handlers make without
//   reserving.
// - Time: an answer waiting for the client must see answer bytes taken within the write limit,
//   and a body the server waits for must see body bytes arrive: other frames (a PING) do not
//   keep a connection alive then. A connection without streams is closed at the idle limit
//   from its last stream's end (or its start), whatever other frames come.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <cctype>
#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>

#include "http_body.hpp"
#include "http_internal.hpp"
#include "logging/log.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "web_api/errors.hpp"

namespace quillon_backend::web_api::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Limits a robust server sets: streams open at once per connection, the request head size
// (as for HTTP/1.1), and the receive windows. A request body the handler has not asked for
// yet waits in at most one stream window; the connection window is always given back.
constexpr std::uint32_t kMaxConcurrentStreams = 100;
constexpr std::size_t kHeaderListLimit = 64 * 1024;
constexpr std::int32_t kStreamWindow = 256 * 1024;
constexpr std::int32_t kConnectionWindow = 1024 * 1024;
// The answer bytes a connection may hold for its client, taken or reserved: a client that reads
// gets through it at the pace it reads; one that never reads holds at most this (or one larger
// answer alone).
constexpr std::size_t kHeldAnswerBudget = 8 * 1024 * 1024;
// The share a handler starts with: answers up to this size need no reservation of their own,
// and 100 such streams fit in the budget together.
constexpr std::size_t kAnswerShare = 64 * 1024;
// Bytes gathered from the session into one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// One request stream.
struct Http2Stream {
  std::int32_t id = 0;
  HttpRequest request;
  std::size_t header_bytes = 0;
  bool head_done = false;  // the head is whole: the handler is started, or about to be
  // The handler: running until its task ends; dropped when the client goes if its route allows.
  bool running = false;
  bool settled = false;  // no longer counted as the connection's work
  runtime::TaskHandle handler;
  // Request body.
  std::string body;
  bool body_done = false;   // END_STREAM received
  bool body_wanted = false; // the handler asked for it: data is given back to the window at once
  bool taken = false;
  bool answered = false;     // the handler has answered: the rest of the body is dropped
  // Why the body could not be held (longer than a string or than memory takes); the rest of it
  // is dropped as it arrives.
  std::optional<std::string> body_error;
  std::optional<HttpResponse> held;  // the answer, until the body has ended
  std::size_t unconsumed = 0;
  runtime::Notify body_changed;
  // Set once the stream is gone (answered, reset by the peer, or the connection ended).
  bool closed = false;
  Clock::time_point owed_since{};  // when the server began to wait for the rest of the body
  // Answer.
  bool submitted = false;  // the answer is with the session
  bool sent = false;       // its last byte is
  Clock::time_point submitted_at{};
  std::string out;
  std::size_t out_offset = 0;
  std::vector<std::pair<std::string, std::string>> out_headers;
  // Its share of the connection's answer bytes: reserved while the handler makes the answer,
  // then the bytes of `held` and `out` not yet taken.
  std::size_t held_bytes = 0;
  // A reservation waiting for room (in the session's queue): the share it asks for.
  bool waiting = false;
  std::size_t wanted = 0;
  runtime::Notify room;  // the reservation was granted, or the stream closed
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(beast::tcp_stream& stream, beast::flat_buffer& buffer, std::shared_ptr<const SessionContext> context)
      : stream_(stream), buffer_(buffer), context_(std::move(context)), wake_(stream.get_executor()),
        watchdog_(stream.get_executor()) {}
  ~Http2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run();
  void drain();
  asio::awaitable<std::variant<std::string, std::string>> read_body(Http2Stream& stream);
  // `AnswerBudget::reserve` for the stream's answer: false once the stream is closed.
  asio::awaitable<bool> reserve(Http2Stream& stream, std::size_t bytes);

 private:
  bool start();
  // Hands received bytes to the session (a protocol error queues the GOAWAY that ends it), then
  // starts the handlers of the heads that came whole and were not reset in the same bytes.
  void feed(const std::uint8_t* data, std::size_t size);
  void kick() { wake_.cancel(); }
  void dispatch(const std::shared_ptr<Http2Stream>& stream);
  asio::awaitable<void> serve(std::shared_ptr<Http2Stream> stream);
  void handler_ended(Http2Stream& stream);
  // Once a stream is closed and its handler has ended, it is no longer the connection's work.
  void settle(Http2Stream& stream);
  void respond(Http2Stream& stream, HttpResponse response);
  void submit(Http2Stream& stream, HttpResponse response);
  // The answer bytes held or reserved for the client, counted per stream and for the
  // connection. What is released goes to the reservations waiting, in turn.
  void hold(Http2Stream& stream, std::size_t bytes);
  void release(Http2Stream& stream, std::size_t bytes);
  // The stream's share becomes its answer's size (more than reserved for a small answer made
  // without a reservation of its own).
  void set_share(Http2Stream& stream, std::size_t bytes);
  // Grants the waiting reservations in the order asked, as long as the first fits.
  void grant();
  void stop_waiting(Http2Stream& stream);
  void close_stream(std::int32_t id);
  // The stream is gone: its answer is dropped, a handler that may be dropped is.
  void forget(Http2Stream& stream);
  void end();
  // When the watchdog should look again: a write that makes no progress, an idle
  // connection, or a peer that owes us bytes and sends none.
  Clock::time_point deadline() const;
  void rearm_watchdog();

  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> watch();

  // nghttp2 callbacks.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user);
  static ssize_t read_answer(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void* user);

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  std::shared_ptr<const SessionContext> context_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;  // open streams
  std::vector<std::shared_ptr<Http2Stream>> heads_done_;  // whole heads of the bytes being fed
  // Streams open or with a handler running: at most kMaxConcurrentStreams.
  std::size_t work_ = 0;
  runtime::Notify work_done_;  // `work_` fell to 0
  std::size_t refused_ = 0;    // streams refused because `work_` was at its bound
  std::size_t held_bytes_ = 0;  // answer bytes held or reserved for the client, not yet taken
  std::deque<Http2Stream*> waiting_;  // reservations waiting for room, oldest first
  asio::steady_timer wake_;      // the write loop sleeps on it; `kick` wakes it
  asio::steady_timer watchdog_;  // fires at `deadline()`
  bool ended_ = false;
  bool goaway_ = false;
  bool writing_ = false;
  Clock::time_point write_started_{};
  Clock::time_point last_activity_ = Clock::now();  // the last bytes read or written
  // Since when the connection has had no stream: only a new stream ends its idleness (a PING
  // or any other frame does not), so that an idle connection is closed at its limit.
  Clock::time_point idle_since_ = Clock::now();
  Clock::time_point last_answer_taken_{};            // the last answer bytes written
  bool answer_in_batch_ = false;                     // the write being made carries answer bytes
  Clock::time_point last_body_data_{};               // the last request body bytes received
};

// The stream's share of the connection's answer budget, as the handler sees it.
class Http2Answers final : public AnswerBudget {
 public:
  Http2Answers(std::shared_ptr<Http2Session> session, std::shared_ptr<Http2Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}
  std::size_t share() const override { return stream_->held_bytes; }
  asio::awaitable<bool> reserve(std::size_t bytes) override { co_return co_await session_->reserve(*stream_, bytes); }

 private:
  std::shared_ptr<Http2Session> session_;
  std::shared_ptr<Http2Stream> stream_;
};

// The body of a request stream, as the handler reads it.
class Http2Body final : public BodySource {
 public:
  Http2Body(std::shared_ptr<Http2Session> session, std::shared_ptr<Http2Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}
  asio::awaitable<std::variant<std::string, std::string>> read_all() override {
    co_return co_await session_->read_body(*stream_);
  }

 private:
  std::shared_ptr<Http2Session> session_;
  std::shared_ptr<Http2Stream> stream_;
};

bool Http2Session::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderListLimit)},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

asio::awaitable<void> Http2Session::run() {
  // However the connection ends (also when its task is aborted), the streams learn it.
  struct End {
    Http2Session& session;
    ~End() { session.end(); }
  } end_guard{*this};
  if (!start()) co_return;
  // The preface and whatever came with it are already in the buffer.
  auto first = buffer_.data();
  feed(static_cast<const std::uint8_t*>(first.data()), first.size());
  buffer_.consume(buffer_.size());
  if (context_->registry->draining()) drain();
  rearm_watchdog();
  // The write loop ends the connection once the session has nothing more to read or say;
  // the read loop when the peer goes; the watchdog when a time limit runs out.
  co_await (read_loop() || write_loop() || watch());
  end();
  if (work_ > 0) {
    // The peer learns of the end now; the descriptor stays until the handlers that run to their
    // end have, so that the work a client leaves behind is bounded by the connections it holds.
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    while (work_ > 0) co_await work_done_.wait();
  }
}

void Http2Session::end() {
  if (ended_) return;
  ended_ = true;
  // Handlers still running answer into nothing; readers of a body learn it will not come.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) forget(*s);
  if (refused_ > 0) {
    QLOG_WARN(logging::Span(), kTarget,
              "Refused " + std::to_string(refused_) + " HTTP/2 streams of a connection that had " +
                  std::to_string(kMaxConcurrentStreams) + " streams' work in flight",
              {"reason", "streams it reset were still being served"});
  }
}

void Http2Session::feed(const std::uint8_t* data, std::size_t size) {
  last_activity_ = Clock::now();
  auto rv = nghttp2_session_mem_recv(session_, data, size);
  if (rv < 0) {
    // A protocol error: nghttp2 has queued a GOAWAY for it; it is sent before the end.
    QLOG_DEBUG(logging::Span(), kTarget, "HTTP/2 session failed", {"error", nghttp2_strerror(static_cast<int>(rv))});
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
  }
  // Only now, so that a stream whose reset came in the same bytes as its head costs nothing.
  auto heads = std::move(heads_done_);
  heads_done_.clear();
  for (auto& stream : heads) {
    if (!stream->closed && rv >= 0) dispatch(stream);
  }
  kick();
}

asio::awaitable<void> Http2Session::read_loop() {
  auto& socket = stream_.socket();
  std::array<std::uint8_t, kReadChunk> chunk;
  while (nghttp2_session_want_read(session_)) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kUseTuple);
    if (ec) co_return;
    feed(chunk.data(), n);
  }
  // Nothing more to read: the write loop says the rest and ends the connection.
  asio::steady_timer never(stream_.get_executor(), Clock::time_point::max());
  co_await never.async_wait(kUseTuple);
}

asio::awaitable<void> Http2Session::write_loop() {
  auto& socket = stream_.socket();
  std::string batch;
  for (;;) {
    batch.clear();
    while (batch.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) co_return;
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!batch.empty()) {
      writing_ = true;
      write_started_ = Clock::now();
      rearm_watchdog();
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(batch), kUseTuple);
      writing_ = false;
      last_activity_ = Clock::now();
      if (ec) co_return;
      if (std::exchange(answer_in_batch_, false)) last_answer_taken_ = last_activity_;
      rearm_watchdog();  // a limit the write put off (an idle connection's) may be nearer now
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
    wake_.expires_at(Clock::time_point::max());
    auto [ec] = co_await wake_.async_wait(kUseTuple);
    if (ec != asio::error::operation_aborted) co_return;
    // A cancelled wait is a kick, unless the whole task is being cancelled: then the next
    // co_await throws.
  }
}

Clock::time_point Http2Session::deadline() const {
  const auto& limits = context_->limits;
  if (writing_) return write_started_ + limits.io_step;
  if (streams_.empty()) return idle_since_ + limits.keep_alive;
  auto when = Clock::time_point::max();  // every stream is with its handler
  for (const auto& [id, s] : streams_) {
    // A stream that waits for the peer: for the rest of its head (nothing else may come
    // between its frames), for its body (body bytes must come), or for window to send its
    // answer (answer bytes must go: a reader that stops reading stops giving it, and a PING
    // or any other frame does not count).
    if (!s->head_done) when = std::min(when, last_activity_ + limits.io_step);
    if ((s->body_wanted || s->answered) && !s->body_done)
      when = std::min(when, std::max(s->owed_since, last_body_data_) + limits.io_step);
    if (s->submitted && !s->sent)
      when = std::min(when, std::max(s->submitted_at, last_answer_taken_) + limits.io_step);
  }
  return when;
}

void Http2Session::rearm_watchdog() {
  auto when = deadline();
  if (when < watchdog_.expiry()) watchdog_.expires_at(when);  // wakes `watch` to wait again
}

asio::awaitable<void> Http2Session::watch() {
  for (;;) {
    watchdog_.expires_at(deadline());
    auto [ec] = co_await watchdog_.async_wait(kUseTuple);
    if (ec && ec != asio::error::operation_aborted) co_return;
    if (!ec && Clock::now() >= deadline()) co_return;  // a limit ran out: the connection ends
  }
}

void Http2Session::drain() {
  if (!session_ || ended_ || goaway_) return;  // before the start, `run` looks at the drain
  goaway_ = true;
  // Streams up to the last one seen are answered; the peer may retry later ones elsewhere.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  kick();
}

int Http2Session::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (self->work_ >= kMaxConcurrentStreams) {
    // Streams the client reset are still being served: this one is not taken (the rest of
    // its head is decoded and dropped; the client may send it again).
    ++self->refused_;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto stream = std::make_shared<Http2Stream>();
  stream->id = frame->hd.stream_id;
  ++self->work_;
  self->streams_[stream->id] = stream;
  nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
  self->rearm_watchdog();
  return 0;
}

int Http2Session::on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                            void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* stream = static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!stream || stream->head_done) return 0;  // trailers are not passed on
  stream->header_bytes += namelen + valuelen + 32;
  if (stream->header_bytes > kHeaderListLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  auto& request = stream->request;
  if (n == ":method") {
    request.method = std::move(v);
  } else if (n == ":path") {
    request.target = origin_form(v);
  } else if (n == ":authority") {
    request.headers.emplace_back("host", std::move(v));
  } else if (!n.empty() && n[0] != ':') {
    request.headers.emplace_back(std::string(n), std::move(v));
  }
  return 0;
}

int Http2Session::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  auto stream = it->second;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    stream->body_done = true;
    stream->body_changed.notify_waiters();
    if (stream->held) {
      auto response = std::move(*stream->held);
      stream->held.reset();
      self->submit(*stream, std::move(response));
    }
  }
  if (frame->hd.type == NGHTTP2_HEADERS && !stream->head_done) {
    stream->head_done = true;
    self->heads_done_.push_back(stream);
  }
  (void)session;
  self->rearm_watchdog();
  return 0;
}

int Http2Session::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  self->last_body_data_ = Clock::now();
  // The connection window is given back at once; the stream's only once the handler reads.
  nghttp2_session_consume_connection(session, len);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  auto& stream = *it->second;
  if (stream.taken || stream.answered) {
    nghttp2_session_consume_stream(session, stream_id, len);
    return 0;
  }
  if (!stream.body_error) {
    // A body that cannot be held fails its read, as over HTTP/1.1.
    if (auto ec = append_body(stream.body, reinterpret_cast<const char*>(data), len)) {
      stream.body_error = ec.message();
      std::string().swap(stream.body);
      stream.body_changed.notify_waiters();
    }
  }
  if (stream.body_wanted || stream.body_error) {
    nghttp2_session_consume_stream(session, stream_id, len);
  } else {
    stream.unconsumed += len;
  }
  return 0;
}

int Http2Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  self->close_stream(stream_id);
  return 0;
}

void Http2Session::close_stream(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto stream = it->second;
  streams_.erase(it);
  if (streams_.empty()) idle_since_ = Clock::now();
  forget(*stream);
  rearm_watchdog();
}

void Http2Session::forget(Http2Stream& stream) {
  stream.closed = true;
  stream.body_changed.notify_waiters();
  stop_waiting(stream);
  stream.room.notify_one();  // a reservation waiting learns that it need not
  release(stream, stream.held_bytes);
  stream.held.reset();
  std::string().swap(stream.out);
  std::string().swap(stream.body);
  if (stream.running && context_->router->drops_when_client_goes(stream.request)) stream.handler.abort();
  settle(stream);
}

void Http2Session::settle(Http2Stream& stream) {
  if (stream.settled || !stream.closed || stream.running) return;
  stream.settled = true;
  if (--work_ == 0) work_done_.notify_one();
}

void Http2Session::dispatch(const std::shared_ptr<Http2Stream>& stream) {
  stream->running = true;
  auto self = shared_from_this();
  stream->handler = runtime::spawn(stream_.get_executor(), [self, stream] { return self->serve(stream); });
}

asio::awaitable<void> Http2Session::serve(std::shared_ptr<Http2Stream> stream) {
  // However the handler ends (also aborted, or dropped with the runtime), the stream learns it.
  struct Ended {
    Http2Session& session;
    Http2Stream& stream;
    ~Ended() { session.handler_ended(stream); }
  } ended{*this, *stream};
  // A client that has not taken what the connection holds for it gets no new answers made.
  auto start = reserve(*stream, kAnswerShare);
  if (!co_await std::move(start)) co_return;
  Http2Body body(shared_from_this(), stream);
  stream->request.body = &body;
  Http2Answers answers(shared_from_this(), stream);
  stream->request.answers = &answers;
  HttpResponse response;
  try {
    response = co_await context_->router->dispatch(context_->state, stream->request);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    response = into_response(RequestError::Unknown);
  } catch (const std::exception& e) {
    QLOG_ERROR(logging::Span(), kTarget, "Handler failed", {"error", e.what()});
    response = into_response(RequestError::Unknown);
  }
  stream->request.body = nullptr;
  stream->request.answers = nullptr;
  respond(*stream, std::move(response));
}

void Http2Session::handler_ended(Http2Stream& stream) {
  stream.running = false;
  stream.request.body = nullptr;
  stream.request.answers = nullptr;
  settle(stream);
}

void Http2Session::hold(Http2Stream& stream, std::size_t bytes) {
  stream.held_bytes += bytes;
  held_bytes_ += bytes;
}

void Http2Session::release(Http2Stream& stream, std::size_t bytes) {
  stream.held_bytes -= bytes;
  held_bytes_ -= bytes;
  if (bytes > 0) grant();
}

void Http2Session::set_share(Http2Stream& stream, std::size_t bytes) {
  if (bytes >= stream.held_bytes) {
    hold(stream, bytes - stream.held_bytes);
  } else {
    release(stream, stream.held_bytes - bytes);
  }
}

void Http2Session::grant() {
  while (!waiting_.empty()) {
    Http2Stream& next = *waiting_.front();
    const bool fits = held_bytes_ == 0 ||
                      (held_bytes_ < kHeldAnswerBudget && next.wanted <= kHeldAnswerBudget - held_bytes_);
    if (!fits) return;
    waiting_.pop_front();
    next.waiting = false;
    hold(next, next.wanted);
    next.room.notify_one();
  }
}

void Http2Session::stop_waiting(Http2Stream& stream) {
  if (!stream.waiting) return;
  stream.waiting = false;
  const bool first = waiting_.front() == &stream;
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &stream));
  if (first) grant();  // the next one may fit
}

asio::awaitable<bool> Http2Session::reserve(Http2Stream& stream, std::size_t bytes) {
  if (stream.closed || ended_) co_return false;
  if (bytes <= stream.held_bytes) {
    release(stream, stream.held_bytes - bytes);
    co_return true;
  }
  // Its own share goes back while it waits: two answers that each wait for the connection to
  // hold nothing else must not each keep a share the other waits for.
  release(stream, stream.held_bytes);
  stream.wanted = bytes;
  stream.waiting = true;
  waiting_.push_back(&stream);
  // However the wait ends (also when the handler is dropped), it leaves the queue.
  struct Leave {
    Http2Session& session;
    Http2Stream& stream;
    ~Leave() { session.stop_waiting(stream); }
  } leave{*this, stream};
  grant();
  while (stream.waiting && !stream.closed) co_await stream.room.wait();
  co_return !stream.closed;
}

asio::awaitable<std::variant<std::string, std::string>> Http2Session::read_body(Http2Stream& stream) {
  using Result = std::variant<std::string, std::string>;
  if (stream.taken) co_return Result(std::in_place_index<0>);
  if (!stream.body_wanted && !ended_ && !stream.closed) {
    stream.body_wanted = true;
    if (!stream.answered) stream.owed_since = Clock::now();
    if (stream.unconsumed > 0) nghttp2_session_consume_stream(session_, stream.id, stream.unconsumed);
    stream.unconsumed = 0;
    rearm_watchdog();
    kick();  // the window update
  }
  while (!stream.body_done && !stream.closed && !stream.body_error) co_await stream.body_changed.wait();
  if (stream.body_error) co_return Result(std::in_place_index<1>, *stream.body_error);
  if (!stream.body_done) co_return Result(std::in_place_index<1>, "the stream was closed before its body ended");
  stream.taken = true;
  co_return Result(std::in_place_index<0>, std::move(stream.body));
}

void Http2Session::respond(Http2Stream& stream, HttpResponse response) {
  if (ended_ || stream.closed) return;
  stream.answered = true;
  if (stream.body_done) {
    submit(stream, std::move(response));
    return;
  }
  // A body the handler left unread is read to its end and dropped, as HTTP/1.1 skips it;
  // the answer goes once it has ended (a reset instead would make some clients fail the
  // exchange, and others wait for it forever). What arrived goes back to the window now.
  if (stream.unconsumed > 0) nghttp2_session_consume_stream(session_, stream.id, stream.unconsumed);
  stream.unconsumed = 0;
  std::string().swap(stream.body);
  if (!stream.body_wanted) stream.owed_since = Clock::now();
  set_share(stream, response.body.size());
  stream.held = std::move(response);
  rearm_watchdog();
  kick();
}

void Http2Session::submit(Http2Stream& stream, HttpResponse response) {
  const bool head = stream.request.method == "HEAD";
  stream.out_headers.clear();
  stream.out_headers.emplace_back(":status", std::to_string(response.status));
  for (auto& [name, value] : response.headers) {
    auto n = lower(name);
    if (n == "connection" || n == "keep-alive" || n == "transfer-encoding" || n == "content-length") continue;
    stream.out_headers.emplace_back(std::move(n), std::move(value));
  }
  stream.out_headers.emplace_back("content-length", std::to_string(response.body.size()));
  stream.out = head ? std::string() : std::move(response.body);
  stream.out_offset = 0;
  std::vector<nghttp2_nv> nva;
  nva.reserve(stream.out_headers.size());
  for (auto& [n, v] : stream.out_headers) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_answer;
  stream.submitted = true;
  stream.submitted_at = Clock::now();
  stream.sent = stream.out.empty();
  set_share(stream, stream.out.size());
  nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), stream.out.empty() ? nullptr : &provider);
  rearm_watchdog();
  kick();
}

ssize_t Http2Session::read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                  std::uint32_t* data_flags, nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  auto& stream = *static_cast<Http2Stream*>(source->ptr);
  if (stream.closed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // its answer was dropped
  auto n = std::min(length, stream.out.size() - stream.out_offset);
  std::memcpy(buf, stream.out.data() + stream.out_offset, n);
  stream.out_offset += n;
  if (n > 0) {
    self->last_answer_taken_ = Clock::now();
    self->answer_in_batch_ = true;
  }
  self->release(stream, n);
  if (stream.out_offset == stream.out.size()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    stream.sent = true;
    std::string().swap(stream.out);  // all of it is in the session's frames now
  }
  return static_cast<ssize_t>(n);
}

asio::awaitable<void> Http2Handle::run() { co_await session->run(); }
void Http2Handle::drain() { session->drain(); }

Http2Handle make_http2_session(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               std::shared_ptr<const SessionContext> context) {
  return Http2Handle{std::make_shared<Http2Session>(stream, buffer, std::move(context))};
}

}  // namespace quillon_backend::web_api::detail
