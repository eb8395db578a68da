// A new directory for a benchmark's files, removed with everything in it when the object is
// destroyed, or, when the program ends before that (Ctrl+C, SIGTERM, a crash, SIGKILL), right
// after the program has ended: a run leaves nothing behind, also when it is cut short.
//
// The removal after an early end is done by a small watcher process started with the
// directory: it waits for the end of a pipe that only this program holds, so it sees the
// program's end whatever caused it. Removing the directory from inside the program on a signal
// would race with the program's own threads, which go on running meanwhile and fail on the
// missing files (ending with their own error instead of the signal). The program keeps the
// default disposition of every signal.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

extern char** environ;

namespace bench_support {

class ScratchDir {
 public:
  // Makes "<base>/<prefix>-XXXXXX"; ends the program with a message when it cannot.
  explicit ScratchDir(std::string_view prefix,
                      const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) fail(("cannot make a directory in " + base.string()).c_str());
    path_ = pattern;
    start_watcher();
  }

  ~ScratchDir() {
    remove();
    // The watcher finds the pipe closed and the directory gone.
    ::close(pipe_);
    int status = 0;
    while (::waitpid(watcher_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }
  // For a server of the run: makes its acquisition root, "root" in here, and has its log files
  // written in here too (XDG_DATA_HOME), not among the user's; returns the root.
  std::filesystem::path server_root() const {
    const std::filesystem::path root = path_ / "root";
    std::filesystem::create_directories(root);
    ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
    return root;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    if (!path_.empty()) remove();
    std::exit(1);
  }

  // `sh` reads the pipe until every write end is gone (this program's is close-on-exec, so
  // only this program holds one), then removes the directory. In a session of its own, so that
  // the Ctrl+C of the program's terminal does not reach it; without the program's other files.
  void start_watcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_adddup2(&files, fds[0], STDIN_FILENO);
    ::posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const std::string dir = path_.string();
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>("cat >/dev/null; exec rm -rf -- \"$0\""), const_cast<char*>(dir.c_str()),
                    nullptr};
    const int spawned = ::posix_spawn(&watcher_, "/bin/sh", &files, &attr, argv, environ);
    ::posix_spawn_file_actions_destroy(&files);
    ::posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    pipe_ = fds[1];
    if (spawned != 0) {
      errno = spawned;
      fail("cannot start the watcher of the scratch directory");
    }
  }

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
  int pipe_ = -1;     // write end; the watcher's input
  pid_t watcher_ = -1;
};

}  // namespace bench_support
