// A new directory for a benchmark's files, removed with everything in it when the object is
// destroyed or, before that, when SIGINT (Ctrl+C) or SIGTERM ends the program: a run leaves
// nothing behind, also when it is cut short. While one exists it owns the process's SIGINT and
// SIGTERM dispositions; one at a time per process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace bench_support {

namespace detail {

// The write end of the pipe the signal handler writes the signal number to (-1: none).
inline std::atomic<int> signal_pipe{-1};

inline void forward_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  const int fd = signal_pipe.load();
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace detail

class ScratchDir {
 public:
  // Makes "<base>/<prefix>-XXXXXX"; ends the program with a message when it cannot.
  explicit ScratchDir(std::string_view prefix,
                      const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "pipe: %s\n", std::strerror(errno));
      std::exit(1);
    }
    read_fd_ = fds[0];
    detail::signal_pipe = fds[1];
    // Taken over before the directory exists: no signal finds it without its handler.
    struct sigaction sa {};
    sa.sa_handler = detail::forward_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "cannot make a directory in %s: %s\n", base.c_str(), std::strerror(errno));
      std::exit(1);
    }
    path_ = pattern;
    // Removing a tree is no work for a signal handler: the handler passes the signal on to a
    // thread of ours, which removes the directory and then ends the program by that signal.
    watcher_ = std::thread([this] {
      unsigned char sig = 0;
      ssize_t n;
      do n = ::read(read_fd_, &sig, 1);
      while (n < 0 && errno == EINTR);
      if (n != 1 || sig == 0) return;  // the destructor's wake-up
      remove();
      ::signal(sig, SIG_DFL);
      ::raise(sig);
    });
  }

  ~ScratchDir() {
    // A signal from here on is swallowed: the program is ending and removes the directory.
    const unsigned char wake = 0;
    [[maybe_unused]] ssize_t n = ::write(detail::signal_pipe.load(), &wake, 1);
    watcher_.join();
    remove();
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::close(detail::signal_pipe.exchange(-1));
    ::close(read_fd_);
  }

  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  void remove() const {
    // Threads still writing there may add a file while the tree is removed: try again.
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
      if (!ec && !std::filesystem::exists(path_, ec)) return;
    }
    std::fprintf(stderr, "could not remove %s\n", path_.c_str());
  }

  std::filesystem::path path_;
  int read_fd_ = -1;
  std::thread watcher_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace bench_support
