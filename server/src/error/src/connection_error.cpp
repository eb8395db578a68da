/*
 * Maps each ConnectionError kind to fixed text, which is used both by stream output and as the
 * message of ConnectionErrorException. throw_exception_from_error raises that exception for a kind
 * and ignores the source location.
 */
#include "error/connection_error.hpp"

#include <string>

namespace quillon_backend::error {

std::string_view to_string(ConnectionError error) {
  switch (error) {
    case ConnectionError::ConnectFailed:
      return "failed to connect";
    case ConnectionError::ConnectionDropped:
      return "cannot communicate because the connection was dropped";
    case ConnectionError::ConfigureFailed:
      return "failed to configure connection";
    case ConnectionError::Timeout:
      return "operation took too long";
    case ConnectionError::ListDevicesFailed:
      return "failed to list devices";
    case ConnectionError::Other:
      return "some other error";
  }
  // Reached only for a value outside the named kinds, such as a cast integer; it answers with the
  // same text as Other.
  return "some other error";
}

std::ostream& operator<<(std::ostream& out, ConnectionError error) { return out << to_string(error); }

// std::runtime_error cannot take a string_view, so the text is copied into a std::string first.
ConnectionErrorException::ConnectionErrorException(ConnectionError kind)
    : std::runtime_error(std::string(to_string(kind))), kind_(kind) {}

void throw_exception_from_error(ConnectionError const& error, boost::source_location const&) {
  throw ConnectionErrorException(error);
}

}  // namespace quillon_backend::error
