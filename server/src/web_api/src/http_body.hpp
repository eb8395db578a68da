// The body type HTTP/1.1 request parsers read into: a std::string that grows with the bytes
// that arrive. Beast's own string body reserves the length the head declares before any byte
// is there, so one header ("Content-Length: 100111111111111") would cost that much memory, or
// an allocation failure outside the body's error path. A reader belongs to one parser; no
// thread safety beyond that.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

namespace quillon_backend::web_api::detail {

// Appends `size` bytes at `data` to a request body, or leaves the body as it was and says why
// it cannot hold them: longer than a string can be (buffer_overflow), or more than memory takes
// (not_enough_memory). Never throws: the HTTP/1.1 reader below and the HTTP/2 session (inside
// nghttp2's C callbacks) both fail the body's read with it, answered 400.
inline boost::system::error_code append_body(std::string& body, const char* data, std::size_t size) {
  if (size > body.max_size() - body.size()) return boost::beast::http::error::buffer_overflow;
  try {
    body.append(data, size);
  } catch (const std::bad_alloc&) {
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }
  return {};
}

struct GrowingStringBody {
  using value_type = std::string;

  // At most this much is reserved up front from the declared length: a normal body is held in
  // one allocation, and a larger one doubles as its bytes come.
  static constexpr std::size_t kFirstReservation = 1024 * 1024;

  // A body longer than a string can hold, or one the memory cannot take while it arrives,
  // fails the read with an error (the request is then answered 400), never with an exception.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.max_size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return;
      }
      try {
        body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kFirstReservation)));
      } catch (const std::bad_alloc&) {
        ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      const auto size = body_.size();
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        ec = append_body(body_, static_cast<const char*>(b.data()), b.size());
        if (ec) {
          body_.resize(size);  // none of these bytes were taken
          return 0;
        }
      }
      return body_.size() - size;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace quillon_backend::web_api::detail
