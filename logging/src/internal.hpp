// State shared by the logging sources.
#pragma once

#include <atomic>
#include <string_view>

namespace logging {
class Subscriber;
}

namespace logging::detail {

// The installed subscriber; set once, never freed.
extern std::atomic<const Subscriber*> g_subscriber;
// Number of live CaptureGuards.
extern std::atomic<int> g_capture_count;

// Writes all of `data`, retrying after interruptions and partial writes. False on failure.
bool write_all(int fd, std::string_view data);

}  // namespace logging::detail
