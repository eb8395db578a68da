// ConnectionError: the one error of every link operation, of the device listing and of the
// link descriptions. Six kinds without payload; the display text is its only text form.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <fmt/format.h>

namespace quillon_backend::error {

enum class ConnectionError : std::uint8_t {
  ConnectFailed = 0,
  ConnectionDropped = 1,
  ConfigureFailed = 2,
  Timeout = 3,
  ListDevicesFailed = 4,
  Other = 5,
};

// "failed to connect", "operation took too long", ...
std::string_view to_string(ConnectionError error);
std::ostream& operator<<(std::ostream& out, ConnectionError error);

// Thrown only when a caller takes `.value()` of a failed result.
class ConnectionErrorException : public std::runtime_error {
 public:
  explicit ConnectionErrorException(ConnectionError kind);
  ConnectionError kind() const { return kind_; }

 private:
  ConnectionError kind_;
};

[[noreturn]] void throw_exception_from_error(ConnectionError const& error,
                                             boost::source_location const& location);

// A value or a ConnectionError.
template <class T>
using ConnectionResult = boost::system::result<T, ConnectionError>;

}  // namespace quillon_backend::error

template <>
struct fmt::formatter<quillon_backend::error::ConnectionError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(quillon_backend::error::ConnectionError error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillon_backend::error::to_string(error), ctx);
  }
};
