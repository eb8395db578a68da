// Helpers of the link tests: running a coroutine to its end and reading captured events.
#pragma once

#include <dlfcn.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "logging/capture.hpp"

namespace links_test {

// Runs the awaitable on `io` until it is done and returns its value.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  io.restart();
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Runs the awaitable on an io_context of its own.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run(io, std::move(task));
}

// "LEVEL message @ outer/inner error=..." for each captured event, in order.
inline std::vector<std::string> event_lines(const logging::CaptureGuard& capture) {
  static const char* kLevels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::vector<std::string> lines;
  for (const auto& event : capture.events()) {
    std::string path;
    for (const auto& span : event.spans) path += (path.empty() ? "" : "/") + span.name;
    std::string line = std::string(kLevels[static_cast<int>(event.level)]) +
                       (event.message.empty() ? "" : " " + event.message) + " @ " + path;
    if (!event.field("error").empty()) line += " error=" + event.field("error");
    lines.push_back(line);
  }
  return lines;
}

// Events whose field `error` holds `text`.
inline std::vector<logging::CapturedEvent> error_events(const logging::CaptureGuard& capture, std::string_view text) {
  std::vector<logging::CapturedEvent> found;
  for (auto& event : capture.events())
    if (event.field("error") == text) found.push_back(event);
  return found;
}

// The exported control function of a fake library already loaded from `path`.
template <class Fn>
Fn fake_control(const char* path, const char* name) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) handle = dlopen(path, RTLD_NOW);
  return handle != nullptr ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
}

}  // namespace links_test
