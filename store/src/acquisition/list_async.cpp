#include "quillstore/acquisition/list_async.hpp"

#include <dirent.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <runtime/runtime.hpp>

#include <cerrno>
#include <optional>

namespace quillstore::acquisition::util {

namespace fs = std::filesystem;

namespace {

// Entry paths in listing order, up to the first entry that cannot be read.
std::vector<fs::path> read_entries(const fs::path& root) {
  std::vector<fs::path> out;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return out;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;  // the end, or an entry that cannot be read
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(root / entry->d_name);
  }
  ::closedir(dir);
  return out;
}

// Waits for a job; empty when it did not finish. A cancellation of the waiting task itself
// is passed on.
template <class R>
boost::asio::awaitable<std::optional<R>> join_job(runtime::JobHandle<R>& job) {
  try {
    co_return co_await job.join();
  } catch (const runtime::JobCancelled&) {
    co_return std::nullopt;
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::nullopt;
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace

boost::asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(fs::path root, Reach reach) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto listing = runtime::spawn_blocking(ex, [root] { return read_entries(root); });
  auto paths = co_await join_job(listing);
  if (!paths) co_return std::vector<Acquisition>{};

  std::vector<runtime::JobHandle<std::vector<Acquisition>>> jobs;
  for (std::size_t start = 0; start < paths->size(); start += kListGroupSize) {
    const std::size_t end = std::min(paths->size(), start + kListGroupSize);
    std::vector<fs::path> group(paths->begin() + static_cast<std::ptrdiff_t>(start),
                                paths->begin() + static_cast<std::ptrdiff_t>(end));
    jobs.push_back(runtime::spawn_blocking(
        ex, [root, group = std::move(group), reach] { return open_acquisitions(root, group, reach); }));
  }

  std::vector<Acquisition> out;
  out.reserve(paths->size());
  for (auto& job : jobs) {
    auto found = co_await join_job(job);
    if (!found) continue;  // this group's job did not finish: leave it out
    for (auto& acquisition : *found) out.push_back(std::move(acquisition));
  }
  co_return out;
}

}  // namespace quillstore::acquisition::util
