// D3xxError: the error of everything in ft60x. It has no text of its own; callers map it to
// their own errors. `debug()` gives its structured form for logs and test messages.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace ft60x {

class D3xxError {
 public:
  enum class Kind : std::uint8_t {
    Status,         // the library returned a documented failure status, 1 to 32
    Library,        // the dynamic loader failed: library not opened or symbol not found
    Io,             // a file system operation failed
    AlreadyLoaded,  // a load was asked for while a library is already loaded
    NotLoaded,      // an entry point was called before any library was loaded
    UnknownStatus,  // the library returned a status outside the documented range
  };

  // Default value required by result<>::error() of a success; not produced by ft60x.
  D3xxError() : kind_(Kind::NotLoaded) {}

  static D3xxError status(std::uint64_t value);  // 1..32 gives Status, else UnknownStatus
  static D3xxError library(std::string message);
  static D3xxError io(std::error_code error);
  static D3xxError already_loaded() { return D3xxError(Kind::AlreadyLoaded); }
  static D3xxError not_loaded() { return D3xxError(Kind::NotLoaded); }

  Kind kind() const { return kind_; }
  // The status value of Status and UnknownStatus, 0 otherwise.
  std::uint64_t status_value() const { return status_; }
  const std::string& message() const { return message_; }
  std::error_code io_error() const { return io_; }

  // Status(6), Library("..."), Io(Os { ... }), AlreadyLoaded, NotLoaded, UnknownStatus(99)
  std::string debug() const;

  friend bool operator==(const D3xxError& a, const D3xxError& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_ && a.message_ == b.message_ && a.io_ == b.io_;
  }

 private:
  explicit D3xxError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint64_t status_ = 0;
  std::string message_;
  std::error_code io_;
};

std::ostream& operator<<(std::ostream& out, const D3xxError& error);

class D3xxException : public std::runtime_error {
 public:
  explicit D3xxException(D3xxError error);
  const D3xxError& error() const { return error_; }

 private:
  D3xxError error_;
};

[[noreturn]] void throw_exception_from_error(D3xxError const& error,
                                             boost::source_location const& location);

template <class T>
using D3xxResult = boost::system::result<T, D3xxError>;

}  // namespace ft60x
