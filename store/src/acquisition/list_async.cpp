#include "quillstore/acquisition/list_async.hpp"

#include <dirent.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <runtime/runtime.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

namespace quillstore::acquisition::util {

namespace fs = std::filesystem;

namespace {

// The root's entries, read a batch at a time on the blocking pool, one read after another.
class RootReader {
 public:
  RootReader(fs::path root, Reach reach) : root_(std::move(root)), reach_(reach) {}
  ~RootReader() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  RootReader(const RootReader&) = delete;
  RootReader& operator=(const RootReader&) = delete;

  struct Batch {
    NameList names;
    bool last = false;  // nothing comes after it
  };

  // The names of the next `count` entries, fewer at the end of the directory or at the first
  // entry that cannot be read; the batch after that is the last, and empty. Opens the directory
  // (and finds the listing's scope) at the first call. Blocking.
  Batch next(std::size_t count) {
    Batch batch;
    if (!opened_) {
      opened_ = true;
      scope_ = listing_scope(root_, reach_);
      if (scope_) dir_ = ::opendir(root_.c_str());
    }
    while (dir_ != nullptr && batch.names.size() < count) {
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) {  // the end, or an entry that cannot be read
        ::closedir(dir_);
        dir_ = nullptr;
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      batch.names.push_back(name);
    }
    batch.last = dir_ == nullptr;
    return batch;
  }

  const fs::path& root() const { return root_; }
  // Set by the first `next`, which the checks come after.
  const fs::path& scope() const { return *scope_; }

 private:
  const fs::path root_;
  const Reach reach_;
  std::optional<fs::path> scope_;
  bool opened_ = false;
  DIR* dir_ = nullptr;
};

// Which of the names [first, first + count) of `names` the listing keeps, one bit each.
using Kept = std::uint32_t;
static_assert(kListGroupSize <= 32);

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

boost::asio::awaitable<NameList> list_acquisition_names_async(fs::path root, Reach reach) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto reader = std::make_shared<RootReader>(root, reach);
  constexpr std::size_t kBatch = kListGroupSize * kListGroupsInFlight;
  const auto read_next = [&] { return runtime::spawn_blocking(ex, [reader] { return reader->next(kBatch); }); };

  NameList out;
  auto read = read_next();
  for (;;) {
    auto batch = co_await join_job(read);
    if (!batch) co_return out;  // the read did not finish: the listing ends there
    auto names = std::make_shared<const NameList>(std::move(batch->names));
    // The next batch is read while this one's groups are checked.
    if (!batch->last) read = read_next();
    std::vector<runtime::JobHandle<Kept>> groups;
    for (std::size_t first = 0; first < names->size(); first += kListGroupSize) {
      groups.push_back(runtime::spawn_blocking(ex, [reader, names, first, reach] {
        const std::size_t end = std::min(names->size(), first + kListGroupSize);
        Kept kept = 0;
        for (std::size_t i = first; i < end; ++i)
          if (is_listed(reader->root() / (*names)[i], reach, reader->scope())) kept |= Kept{1} << (i - first);
        return kept;
      }));
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      auto kept = co_await join_job(groups[g]);
      if (!kept) continue;  // this group's job did not finish: leave it out
      for (std::size_t i = 0; i < kListGroupSize; ++i)
        if (*kept & (Kept{1} << i)) out.push_back((*names)[g * kListGroupSize + i]);
    }
    if (batch->last) co_return out;
  }
}

boost::asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(fs::path root, Reach reach) {
  auto listing = list_acquisition_names_async(root, reach);
  const NameList names = co_await std::move(listing);
  std::vector<Acquisition> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out.emplace_back(root / names[i]);
  co_return out;
}

}  // namespace quillstore::acquisition::util
