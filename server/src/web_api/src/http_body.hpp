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
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

namespace quillon_backend::web_api::detail {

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
        ec = out_of_memory();
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      const auto size = body_.size();
      const auto extra = boost::beast::buffer_bytes(buffers);
      if (extra > body_.max_size() - size) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      try {
        for (auto b : boost::beast::buffers_range_ref(buffers)) body_.append(static_cast<const char*>(b.data()), b.size());
      } catch (const std::bad_alloc&) {
        body_.resize(size);  // none of these bytes were taken
        ec = out_of_memory();
        return 0;
      }
      return extra;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    static boost::system::error_code out_of_memory() {
      return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    }

    value_type& body_;
  };
};

}  // namespace quillon_backend::web_api::detail
