#include "quillstore/acquisition/acquisition.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "read_cache.hpp"
#include "quillstore/acquisition/util.hpp"
#include "text/utf8.hpp"

namespace quillstore::acquisition {

namespace {

namespace fs = std::filesystem;
using logging::Level;

// The failure of `read_file` for a file that is neither regular nor a directory.
constexpr int kNotRegular = -1;

// Reads a whole regular file of at most `max_bytes` into `Bytes` (a byte vector or a string):
// no more than the size it has when opened (a file cut meanwhile reads short). A FIFO, a socket
// or a device (a link to one too) is refused before it is opened, and again once open, so that
// neither a read that waits for a writer nor one that never ends (/dev/zero) can begin; a
// directory gives EISDIR, as reading it would. A file larger than `max_bytes` gives EFBIG before
// anything is allocated for it: its size says nothing of what it holds (a sparse file has no
// blocks). The errno of the first failure otherwise, or `kNotRegular`.
template <class Bytes>
Result<Bytes, int> read_file(const fs::path& path, std::uint64_t max_bytes) {
  const auto refused = [&](const struct stat& st) {
    // Opening some devices does something of its own (a watchdog starts counting, a tape rewinds).
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return kNotRegular;
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return EFBIG;
    return 0;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(errno);
  if (const int e = refused(st)) return err(e);
  int fd;
  // Not blocking: the name may lead to a FIFO by the time it is opened.
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(errno);
  const auto fail = [&](int e) {
    ::close(fd);
    return err(e);
  };
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (const int e = refused(st)) return fail(e);
  Bytes out(static_cast<std::size_t>(st.st_size), 0);
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

// Replaces `path` at once with a file holding exactly these bytes: they are written to a new
// file in the same directory, synced, and renamed over `path`, so a reader sees the old or the
// new content, never a part, and concurrent writers each leave one whole content. The errno of
// the first failure otherwise (the new file is removed then, `path` is untouched).
Result<void, int> replace_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  static std::atomic<std::uint64_t> counter{0};
  fs::path temp = path;
  temp.replace_filename(fmt::format(".{}.{}-{}.tmp", path.filename().native(), ::getpid(), counter++));
  int fd;
  do fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(errno);
  auto give_up = [&](int e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return err(e);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return err(e);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return err(e);
  }
  return {};
}

// The operating system's description of an error number, as "<text> (os error <n>)".
std::string os_error_text(int e) {
  if (e == kNotRegular) return "Not a regular file";
  return fmt::format("{} (os error {})", std::strerror(e), e);
}

}  // namespace

Result<Acquisition, AcquisitionError> Acquisition::open(fs::path path) {
  if (!util::is_acquisition(path)) return err(AcquisitionError(AcquisitionError::InvalidPath));
  return Acquisition(std::move(path));
}

Result<Acquisition, AcquisitionError> Acquisition::create(const fs::path& root, const Metadata& metadata,
                                                          const logging::Span& parent) {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "create", {{"root", logging::debug_path(root)}});
  auto fail = [&](AcquisitionError error) {
    QLOG_ERROR(span, kLogTarget, "", {"error", error.to_string()});
    return err(std::move(error));
  };
  QLOG_DEBUG(span, kLogTarget, fmt::format("Creating acquisition: {}", logging::debug_path(root)));
  // Never a metadata.yml that readers would refuse (the writer stops once past the bound).
  auto text = metadata.to_yaml(kMaxMetadataBytes);
  if (!text) return fail(AcquisitionError::InvalidMetadata);
  if (::mkdir(root.c_str(), 0777) != 0)
    return fail(errno == EEXIST ? AcquisitionError::AlreadyExists : AcquisitionError::InvalidPath);
  const auto& yaml = text.value();
  // Whole or not at all, also when the process dies meanwhile: a metadata.yml cut short would
  // make an acquisition whose metadata cannot be read. A failure takes the new directory back.
  if (!replace_file(root / kMetadataFile,
                    std::span(reinterpret_cast<const std::uint8_t*>(yaml.data()), yaml.size()))) {
    ::rmdir(root.c_str());
    return fail(AcquisitionError::CreationError);
  }
  auto opened = open(root);
  if (!opened) return fail(std::move(opened).error());
  return opened;
}

Result<std::string, AcquisitionNameError> Acquisition::name() const {
  std::vector<fs::path> parts(path.begin(), path.end());
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  if (parts.empty() || parts.back() == ".." || parts.back() == path.root_directory() ||
      parts.back() == path.root_name())
    return err(AcquisitionNameError(AcquisitionNameError::NoName));
  std::string name = parts.back().native();
  if (!text::is_valid_utf8(name)) return err(AcquisitionNameError(AcquisitionNameError::InvalidName));
  return name;
}

Result<std::string, AcquisitionError> Acquisition::metadata_str() const {
  let_go_of_removed_files();
  auto text = read_file<std::string>(path / kMetadataFile, kMaxMetadataBytes);
  if (!text || !::text::is_valid_utf8(*text)) return err(AcquisitionError::access_error("failed to read metadata"));
  return std::move(text).value();
}

Result<Metadata, MetadataError> Acquisition::metadata() const {
  auto text = metadata_str();
  if (!text) return err(MetadataError(MetadataError::Unreadable));
  return Metadata::try_from(std::move(text).value());
}

namespace {

// A misc data record's file read whole into `Bytes`, or why it cannot be.
template <class Bytes>
Result<Bytes, AcquisitionError> read_misc_data(const fs::path& file, std::uint64_t max_bytes) {
  auto bytes = read_file<Bytes>(file, max_bytes);
  if (!bytes) {
    if (bytes.error() == ENOENT) return err(AcquisitionError(AcquisitionError::NoSuchMiscData));
    return err(AcquisitionError::access_error(os_error_text(bytes.error())));
  }
  return std::move(bytes).value();
}

}  // namespace

Result<MiscData, AcquisitionError> Acquisition::misc_data(MiscDataKind kind, std::uint64_t max_bytes) const {
  let_go_of_removed_files();
  auto bytes = read_misc_data<std::vector<std::uint8_t>>(path / to_string(kind), max_bytes);
  if (!bytes) return err(bytes.error());
  return MiscData{kind, std::move(bytes).value()};
}

Result<std::string, AcquisitionError> Acquisition::misc_data_bytes(MiscDataKind kind, std::uint64_t max_bytes) const {
  let_go_of_removed_files();
  return read_misc_data<std::string>(path / to_string(kind), max_bytes);
}

Result<void, AcquisitionError> Acquisition::set_misc_data(const MiscData& misc_data) const {
  return set_misc_data(misc_data.kind, misc_data.data);
}

Result<void, AcquisitionError> Acquisition::set_misc_data(MiscDataKind kind, std::span<const std::uint8_t> bytes) const {
  let_go_of_removed_files();
  // Never a file that readers would refuse.
  if (bytes.size() > kMaxMiscDataBytes) return err(AcquisitionError(AcquisitionError::WriteError));
  if (!replace_file(path / to_string(kind), bytes)) return err(AcquisitionError(AcquisitionError::WriteError));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Event reads

Acquisition& Acquisition::operator=(const Acquisition& other) {
  if (this != &other) {
    path = other.path;
    delete cache_.exchange(nullptr);
  }
  return *this;
}

Acquisition::Acquisition(Acquisition&& other) noexcept
    : path(std::move(other.path)), cache_(other.cache_.exchange(nullptr)) {}

Acquisition& Acquisition::operator=(Acquisition&& other) noexcept {
  if (this != &other) {
    path = std::move(other.path);
    delete cache_.exchange(other.cache_.exchange(nullptr));
  }
  return *this;
}

Acquisition::~Acquisition() { delete cache_.load(); }

detail::EventReadCache& Acquisition::cache() const {
  detail::EventReadCache* cache = cache_.load(std::memory_order_acquire);
  if (cache == nullptr) {
    auto fresh = std::make_unique<detail::EventReadCache>();
    if (cache_.compare_exchange_strong(cache, fresh.get(), std::memory_order_acq_rel)) cache = fresh.release();
  }
  return *cache;
}

Result<std::vector<std::uint8_t>, AcquisitionError> Acquisition::get(std::uint64_t index) const {
  auto event = get_at_most(index, std::numeric_limits<std::uint64_t>::max());
  if (!event) return err(std::move(event).error());
  return std::move(*event->bytes);
}

Result<BoundedEvent, AcquisitionError> Acquisition::get_at_most(std::uint64_t index, std::uint64_t max_length) const {
  return cache().call([&](detail::EventReadCache& cache) { return cache.get(path.native(), index, max_length); });
}

void Acquisition::let_go_of_removed_files() const {
  if (auto* cache = cache_.load(std::memory_order_acquire))
    cache->call([&](detail::EventReadCache& c) { c.let_go_of_removed(path.native()); });
}

namespace {

// The chunks walked as a new handle walks them.
Result<std::uint64_t, AcquisitionError> walk_len(const fs::path& path) {
  std::uint64_t total = 0;
  for (std::uint64_t n = 0;; ++n) {
    auto chunk = chunk::ReadChunkFile::open_with_index(path, n);
    if (!chunk) return total;
    auto count = chunk->len();
    if (!count) return err(std::move(count).error());
    total += count.value();
  }
}

std::uint64_t walk_chunk_count(const fs::path& path) {
  std::uint64_t n = 0;
  while (chunk::ReadChunkFile::open_with_index(path, n).ok()) ++n;
  return n;
}

}  // namespace

Result<std::uint64_t, AcquisitionError> Acquisition::len() const {
  return cache().call([&](detail::EventReadCache& cache) {
    auto kept = cache.len(path.native());
    return kept ? std::move(*kept) : walk_len(path);
  });
}

std::uint64_t Acquisition::chunk_count() const {
  return cache().call([&](detail::EventReadCache& cache) {
    auto kept = cache.chunk_count(path.native());
    return kept ? *kept : walk_chunk_count(path);
  });
}

Result<ChunkNumbering, AcquisitionError> Acquisition::chunk_numbering() const {
  let_go_of_removed_files();
  ChunkNumbering numbering;
  // Walked afresh: a writer checks the directory as it is, and sets up nothing to watch it.
  numbering.count = walk_chunk_count(path);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return err(AcquisitionError(AcquisitionError::InvalidPath));
  std::optional<std::pair<std::uint64_t, std::string>> first;  // lowest (number, name) at or past count
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    const auto n = chunk::chunk_file_number(name);
    if (!n || *n < numbering.count) continue;
    std::pair<std::uint64_t, std::string> found{*n, std::string(name)};
    if (!first || found < *first) first = std::move(found);  // "n.bin" sorts before "n.idx"
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return err(AcquisitionError(AcquisitionError::InvalidPath));
  if (first) numbering.unreachable = std::move(first->second);
  return numbering;
}

Result<std::uint64_t, AcquisitionError> Acquisition::total_size() const {
  let_go_of_removed_files();
  auto size = util::dir_size(path);
  if (!size) return err(AcquisitionError::access_error("failed to read acquisition"));
  return size.value();
}

Result<void, AcquisitionError> Acquisition::move_to(const fs::path& dest) {
  let_go_of_removed_files();
  if (!util::is_acquisition(path)) return err(AcquisitionError(AcquisitionError::InvalidPath));
  if (::rename(path.c_str(), dest.c_str()) != 0) {
    const int e = errno;
    if (e == EEXIST) return err(AcquisitionError(AcquisitionError::AlreadyExists));
    QLOG_ERROR(logging::Span(), kLogTarget,
               fmt::format("Failed to move acquisition from {} to {} due to {}", logging::debug_path(path),
                           logging::debug_path(dest), logging::debug_io_error(std::error_code(e, std::system_category()))));
    return err(AcquisitionError(AcquisitionError::Unknown));
  }
  QLOG_INFO(logging::Span(), kLogTarget,
            fmt::format("Moved acquisition from {} to {}", logging::debug_path(path), logging::debug_path(dest)));
  path = dest;
  return {};
}

// ---------------------------------------------------------------------------------------------
// util

namespace util {

bool is_acquisition(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::stat((path / kMetadataFile).c_str(), &st) == 0;
}

namespace {

Result<std::uint64_t, std::error_code> dir_size_at(int dir_fd, const fs::path& path) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    auto ec = std::error_code(errno, std::system_category());
    ::close(dir_fd);
    return err(ec);
  }
  std::uint64_t total = 0;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        auto ec = std::error_code(errno, std::system_category());
        ::closedir(dir);
        return err(ec);
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      auto ec = std::error_code(errno, std::system_category());
      ::closedir(dir);
      return err(ec);
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        auto ec = std::error_code(errno, std::system_category());
        ::closedir(dir);
        return err(ec);
      }
      auto size = dir_size_at(sub, path / entry->d_name);
      if (!size) {
        ::closedir(dir);
        return size;
      }
      total += size.value();
    } else {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  ::closedir(dir);
  return total;
}

}  // namespace

Result<std::uint64_t, std::error_code> dir_size(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(std::error_code(errno, std::system_category()));
  return dir_size_at(fd, path);
}

bool is_same_or_below(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (const auto& part : outer) {
    if (part.empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != part) return false;
    ++i;
  }
  return true;
}

std::optional<HeldAcquisition> lock_writer_out(const fs::path& dir, WriterLocks& locks) {
  auto chosen = lock_acquisition(dir, kPassingLook);
  if (chosen.ok() && !chosen->has_value()) return HeldAcquisition{dir, held_chunk(dir)};
  if (chosen.ok()) locks.acquisitions.push_back(std::move(**chosen));
  // No server holds the acquisition now; a writer that is no server may still hold a chunk.
  auto numbering = Acquisition(dir).chunk_numbering();
  auto last = chunk::lock_last_chunk(dir, numbering.ok() ? numbering->count : 0);
  if (last.held) return HeldAcquisition{dir, *last.held};
  for (auto& lock : last.locks) locks.chunks.push_back(std::move(lock));
  return std::nullopt;
}

std::optional<std::uint64_t> held_chunk(const fs::path& dir) {
  const std::uint64_t count = walk_chunk_count(dir);
  if (count > 0) return count - 1;
  struct stat st {};
  if (::stat(chunk::bin_path(dir, 0).c_str(), &st) == 0) return 0;
  return std::nullopt;
}

std::optional<HeldAcquisition> lock_writers_out(const fs::path& tree, WriterLocks& locks,
                                                const std::optional<fs::path>& except) {
  const auto look = [&](const fs::path& dir) -> std::optional<HeldAcquisition> {
    if (except && dir == *except) return std::nullopt;
    return lock_writer_out(dir, locks);
  };
  if (auto held = look(tree)) return held;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tree, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    if (auto held = look(it->path())) return held;
  }
  return std::nullopt;
}

std::optional<fs::path> listing_scope(const fs::path& root, Reach reach) {
  if (reach == Reach::Anywhere) return fs::path();
  std::error_code ec;
  auto resolved = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  return resolved;
}

bool is_listed(const fs::path& path, Reach reach, const fs::path& scope) {
  if (!is_acquisition(path)) return false;
  if (reach == Reach::Anywhere) return true;
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  return !ec && is_same_or_below(resolved, scope);
}

NameList list_acquisition_names(const fs::path& root, Reach reach) {
  NameList out;
  const auto scope = listing_scope(root, reach);
  if (!scope) return out;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (is_listed(root / name, reach, *scope)) out.push_back(name);
  }
  ::closedir(dir);
  return out;
}

std::vector<Acquisition> list_acquisitions(const fs::path& root, Reach reach) {
  const NameList names = list_acquisition_names(root, reach);
  std::vector<Acquisition> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out.emplace_back(root / names[i]);
  return out;
}

}  // namespace util

}  // namespace quillstore::acquisition
