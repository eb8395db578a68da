#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <logging/capture.hpp>

#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/util.hpp"
#include "change_watch.hpp"
#include "test_util.hpp"

using namespace quillstore::acquisition;
using quillstore::AcquisitionError;
using quillstore::AcquisitionNameError;
using quillstore::MetadataError;
using store_test::read_bytes;
using store_test::TempDir;
using store_test::write_bytes;
using store_test::write_text;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

Metadata sample_metadata() {
  Metadata m;
  m.params.model = "sondrelv1_evalr2";
  m.params.channels = 8;
  m.params.windows = 4;
  m.params.samples = 64;
  m.params.extra.emplace_back("stop_word", "0xFFFF");
  m.registers = YamlValue::dict({{16, 5}});
  return m;
}

// Writes chunk `n` with events of the given sizes, event k filled with byte (first + k).
void write_chunk(const fs::path& dir, std::uint64_t n, std::vector<std::size_t> sizes, std::uint8_t first) {
  auto chunk = chunk::WriteChunkFileBuilder().metadata("meta").open(dir, n);
  ASSERT_TRUE(chunk.ok());
  for (std::size_t k = 0; k < sizes.size(); ++k)
    ASSERT_TRUE(chunk->write(Bytes(sizes[k], static_cast<std::uint8_t>(first + k))).ok());
}

// Appends one event to chunk `n` in place (same files), as its writer does.
void append_event(const fs::path& dir, std::uint64_t n, const Bytes& event) {
  const auto offset = static_cast<std::uint32_t>(fs::file_size(chunk::bin_path(dir, n)));
  const auto length = static_cast<std::uint32_t>(event.size());
  std::ofstream(chunk::bin_path(dir, n), std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(event.data()), static_cast<std::streamsize>(event.size()));
  char entry[8];
  for (int k = 0; k < 4; ++k) {
    entry[k] = static_cast<char>(offset >> (8 * k));
    entry[4 + k] = static_cast<char>(length >> (8 * k));
  }
  std::ofstream(chunk::idx_path(dir, n), std::ios::binary | std::ios::app).write(entry, sizeof entry);
}

// True once a handle relies on the files it keeps open in a directory whose change time is
// `ctime` (see `Acquisition::get`).
bool settled(const timespec& ctime) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const std::chrono::nanoseconds grain =
      ctime.tv_nsec == 0 ? Acquisition::kSettleTimeWholeSeconds : Acquisition::kSettleTime;
  auto ns = [](const timespec& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec); };
  return ns(now) - ns(ctime) > grain;
}

Acquisition make(const TempDir& dir, const std::string& name = "acq") {
  auto a = Acquisition::create(dir / name, sample_metadata());
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().debug_string());
  return std::move(a).value();
}

// The descriptors the process holds: the inotify instance, which stays for the process once a
// handle has been watched, apart from the others.
struct Descriptors {
  long others = 0;
  long inotify = 0;
};

Descriptors open_descriptors() {
  Descriptors d;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    ++(!ec && target == "anon_inode:inotify" ? d.inotify : d.others);
  }
  return d;
}

std::vector<std::string> names(const std::vector<Acquisition>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.path.filename().string());
  return out;
}

}  // namespace

TEST(AcquisitionCreate, FreshAcquisitionHoldsOnlyItsMetadata) {
  TempDir dir;
  logging::CaptureGuard capture;
  auto a = make(dir);
  EXPECT_EQ(a.path, dir / "acq");
  EXPECT_EQ(a.chunk_count(), 0u);
  EXPECT_EQ(a.len().value(), 0u);
  EXPECT_EQ(a.get(0).error(), AcquisitionError::IndexOutOfBounds);
  EXPECT_EQ(a.total_size().value(), fs::file_size(dir / "acq" / "metadata.yml"));
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir / "acq")) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"metadata.yml"});
  EXPECT_EQ(a.metadata().value(), sample_metadata());
  EXPECT_EQ(a.metadata_str().value(), sample_metadata().to_yaml().value());

  auto created = capture.find("Creating acquisition: " + logging::debug_path(dir / "acq"));
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].level, logging::Level::Debug);
  EXPECT_EQ(created[0].target, "quillstore::acquisition");
  ASSERT_EQ(created[0].spans.size(), 1u);
  EXPECT_EQ(created[0].spans[0].name, "create");
  EXPECT_EQ(created[0].spans[0].fields.at(0).name, "root");
  EXPECT_EQ(created[0].spans[0].fields.at(0).value, logging::debug_path(dir / "acq"));
}

TEST(AcquisitionCreate, Failures) {
  TempDir dir;
  write_text(dir / "file", "x");
  fs::create_directory(dir / "existing");
  write_text(dir / "existing" / "keep", "k");
  struct Case {
    fs::path path;
    AcquisitionError::Kind kind;
  };
  const Case cases[] = {
      {dir / "existing", AcquisitionError::AlreadyExists},
      {dir / "file", AcquisitionError::AlreadyExists},
      {dir / "missing" / "acq", AcquisitionError::InvalidPath},
      {dir / "file" / "acq", AcquisitionError::InvalidPath},
  };
  for (const auto& c : cases) {
    logging::CaptureGuard capture;
    auto a = Acquisition::create(c.path, sample_metadata());
    ASSERT_FALSE(a.ok()) << c.path;
    EXPECT_EQ(a.error(), c.kind) << c.path;
    auto errors = capture.events();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().level, logging::Level::Error);
    EXPECT_EQ(errors.back().field("error"), AcquisitionError(c.kind).to_string());
    EXPECT_EQ(errors.back().spans.at(0).name, "create");
  }
  EXPECT_FALSE(fs::exists(dir / "existing" / "metadata.yml"));

  Metadata bad = sample_metadata();
  bad.params.model = "\xff\xfe";
  auto invalid = Acquisition::create(dir / "bad", bad);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), AcquisitionError::InvalidMetadata);
  EXPECT_FALSE(fs::exists(dir / "bad"));
}

// Metadata the disk takes only in part leaves no acquisition behind (not one whose metadata
// cannot be read), and the name can be used again.
TEST(AcquisitionCreate, MetadataWrittenInPartLeavesNothing) {
  TempDir dir;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 10;  // shorter than the metadata
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto refused = Acquisition::create(dir / "acq", sample_metadata());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AcquisitionError::CreationError);
  EXPECT_FALSE(fs::exists(dir / "acq"));
  EXPECT_TRUE(Acquisition::create(dir / "acq", sample_metadata()).ok());
}

TEST(AcquisitionOpen, WhatCountsAsAnAcquisition) {
  TempDir dir;
  fs::create_directories(dir / "plain");
  fs::create_directories(dir / "dirmeta" / "metadata.yml");
  write_text(dir / "file", "x");
  make(dir, "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_directory(dir / "dangling_meta");
  fs::create_symlink(dir / "nowhere", dir / "dangling_meta" / "metadata.yml");
  struct Case {
    const char* name;
    bool is;
  };
  for (auto [name, is] : {Case{"plain", false}, Case{"dirmeta", true}, Case{"file", false}, Case{"real", true},
                          Case{"link", true}, Case{"missing", false}, Case{"dangling_meta", false}}) {
    EXPECT_EQ(util::is_acquisition(dir / name), is) << name;
    auto a = Acquisition::open(dir / name);
    EXPECT_EQ(a.ok(), is) << name;
    if (!is) {
      EXPECT_EQ(a.error(), AcquisitionError::InvalidPath);
    }
  }
  // "metadata.yml" as a directory opens, but cannot be read.
  auto a = Acquisition::open(dir / "dirmeta").value();
  EXPECT_EQ(a.metadata_str().error(), AcquisitionError::access_error("failed to read metadata"));
  EXPECT_EQ(a.metadata().error().kind(), MetadataError::Unreadable);
  // Invalid UTF-8 or broken YAML in "metadata.yml".
  auto real = Acquisition::open(dir / "real").value();
  write_bytes(dir / "real" / "metadata.yml", {'a', ':', ' ', 0xFF, '\n'});
  EXPECT_EQ(real.metadata_str().error().kind(), AcquisitionError::AccessError);
  EXPECT_EQ(real.metadata().error().kind(), MetadataError::Unreadable);
  write_text(dir / "real" / "metadata.yml", "params: [\n");
  EXPECT_EQ(real.metadata().error().kind(), MetadataError::Serialization);
}

TEST(AcquisitionName, LastNormalComponentOrAnError) {
  struct Case {
    const char* path;
    const char* name;  // nullptr: no name
    AcquisitionNameError::Kind kind;
  };
  const Case cases[] = {
      {"root/run1", "run1", {}},
      {"run1/", "run1", {}},
      {"run1/.", "run1", {}},
      {"/a/b/run1//", "run1", {}},
      {"./run1", "run1", {}},
      {"a/..", nullptr, AcquisitionNameError::NoName},
      {"..", nullptr, AcquisitionNameError::NoName},
      {"/", nullptr, AcquisitionNameError::NoName},
      {".", nullptr, AcquisitionNameError::NoName},
      {"", nullptr, AcquisitionNameError::NoName},
      {"root/bad\xff", nullptr, AcquisitionNameError::InvalidName},
  };
  for (const auto& c : cases) {
    Acquisition a{c.path};
    auto name = a.name();
    if (c.name) {
      ASSERT_TRUE(name.ok()) << c.path;
      EXPECT_EQ(name.value(), c.name) << c.path;
    } else {
      ASSERT_FALSE(name.ok()) << c.path;
      EXPECT_EQ(name.error(), c.kind) << c.path;
    }
  }
  EXPECT_EQ(quillstore::AcquisitionNameError(AcquisitionNameError::NoName).to_string(),
            "could not get acquisition name");
  EXPECT_EQ(quillstore::AcquisitionNameError(AcquisitionNameError::InvalidName).to_string(),
            "invalid acquisition name");
}

TEST(AcquisitionEvents, OverallIndexAcrossChunks) {
  TempDir dir;
  auto a = make(dir);
  write_chunk(a.path, 0, {1, 2, 3}, 10);
  write_chunk(a.path, 1, {4, 5}, 20);
  EXPECT_EQ(a.chunk_count(), 2u);
  EXPECT_EQ(a.len().value(), 5u);
  EXPECT_EQ(a.get(0).value(), Bytes(1, 10));
  EXPECT_EQ(a.get(2).value(), Bytes(3, 12));
  EXPECT_EQ(a.get(3).value(), Bytes(4, 20));
  EXPECT_EQ(a.get(4).value(), Bytes(5, 21));
  for (std::uint64_t past : {std::uint64_t{5}, std::uint64_t{1000}, ~std::uint64_t{0}})
    EXPECT_EQ(a.get(past).error(), AcquisitionError::IndexOutOfBounds) << past;
}

// An event longer than the caller can take is not read, only measured; a shorter one is read
// as `get` reads it; what `get` refuses (an index past the end, an entry past the end of its
// .bin, whatever length it claims) is refused the same, also once the handle keeps its files.
TEST(AcquisitionEvents, ReadAtMostALengthOrLearnIt) {
  TempDir dir;
  auto a = make(dir);
  write_chunk(a.path, 0, {0, 100, 1000}, 10);
  append_event(a.path, 0, Bytes(8, 1));
  // An entry that claims 4 GiB past the end of the .bin.
  std::ofstream(chunk::idx_path(a.path, 0), std::ios::binary | std::ios::app).write("\0\0\0\0\xff\xff\xff\xff", 8);
  constexpr auto kAny = ~std::uint64_t{0};
  struct Case {
    std::uint64_t index, max_length;
    std::optional<std::uint64_t> length;  // none: refused
    bool read;
  };
  const Case cases[] = {
      {0, 0, 0, true},     {1, 99, 100, false},         {1, 100, 100, true},         {2, 999, 1000, false},
      {2, kAny, 1000, true}, {3, 0, 8, false},           {4, 0, std::nullopt, false}, {4, kAny, std::nullopt, false},
      {5, kAny, std::nullopt, false},
  };
  for (int call = 0; call < 3; ++call) {  // the third call of a handle reads through its watch
    for (const auto& k : cases) {
      SCOPED_TRACE(::testing::Message() << "call " << call << ", index " << k.index << ", at most " << k.max_length);
      auto event = a.get_at_most(k.index, k.max_length);
      if (!k.length) {
        ASSERT_FALSE(event.ok());
        EXPECT_EQ(event.error(), AcquisitionError::IndexOutOfBounds);
        continue;
      }
      ASSERT_TRUE(event.ok()) << event.error().debug_string();
      EXPECT_EQ(event->length, *k.length);
      EXPECT_EQ(event->bytes.has_value(), k.read);
      if (k.read) {
        EXPECT_EQ(*event->bytes, a.get(k.index).value());
      }
    }
  }
}

TEST(AcquisitionEvents, GapsEmptyIndexesAndHalfPairs) {
  TempDir dir;
  auto a = make(dir);
  write_chunk(a.path, 0, {1, 1}, 1);
  write_chunk(a.path, 1, {}, 0);  // header only: an empty .idx
  write_chunk(a.path, 2, {2}, 5);
  write_chunk(a.path, 4, {3, 3, 3}, 7);  // after a gap: invisible
  EXPECT_EQ(fs::file_size(a.path / "1.idx"), 0u);
  EXPECT_EQ(a.chunk_count(), 3u);
  EXPECT_EQ(a.len().value(), 3u);
  EXPECT_EQ(a.get(2).value(), Bytes(2, 5));
  EXPECT_EQ(a.get(3).error(), AcquisitionError::IndexOutOfBounds);
  // An .idx without its .bin ends the chunk list exactly like a missing pair.
  fs::remove(a.path / "2.bin");
  EXPECT_EQ(a.chunk_count(), 2u);
  EXPECT_EQ(a.len().value(), 2u);
  EXPECT_EQ(a.get(2).error(), AcquisitionError::IndexOutOfBounds);
  // The invisible chunks still count in the total size.
  std::uint64_t files = 0;
  for (const auto& e : fs::directory_iterator(a.path)) files += fs::file_size(e.path());
  EXPECT_EQ(a.total_size().value(), files);
}

// Where a writer may add a chunk: after every readable chunk, and only when no chunk file lies
// beyond them (a half pair, or a chunk after a gap, whose events readers do not see yet).
TEST(AcquisitionChunks, NumberingFindsTheFirstFileReadersCannotReach) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // chunk files made (each .bin with .idx from a whole pair)
    std::uint64_t count;
    std::optional<std::string> unreachable;
  };
  const Case cases[] = {
      {"no chunks", {}, 0, std::nullopt},
      {"without gaps", {"0.bin", "0.idx", "1.bin", "1.idx"}, 2, std::nullopt},
      {"gap in the middle", {"0.bin", "0.idx", "2.bin", "2.idx"}, 1, "2.bin"},
      {"gap at the start", {"1.bin", "1.idx"}, 0, "1.bin"},
      {"half pair, .idx only", {"0.bin", "0.idx", "1.idx"}, 1, "1.idx"},
      {"half pair, .bin only", {"0.bin", "0.idx", "1.bin"}, 1, "1.bin"},
      {"half pair before a whole one", {"0.bin", "0.idx", "1.idx", "2.bin", "2.idx"}, 1, "1.idx"},
      {"far beyond", {"0.bin", "0.idx", "1.bin", "1.idx", "12.idx"}, 2, "12.idx"},
      {"lowest number first", {"0.bin", "0.idx", "10.bin", "10.idx", "3.idx", "9.bin"}, 1, "3.idx"},
      {"other names", {"0.bin", "0.idx", "01.bin", "1.bin.old", "x.idx", "2.dat"}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto a = make(dir);
    for (const std::string& file : c.files) {
      if (file.ends_with(".bin") || file.ends_with(".idx")) {
        // A whole chunk with one event, of which only this file is kept (its partner is written
        // again if it is listed too).
        const fs::path scratch = dir / "scratch";
        fs::remove_all(scratch);
        fs::create_directory(scratch);
        write_chunk(scratch, 0, {3}, 1);
        fs::copy_file(scratch / ("0" + file.substr(file.size() - 4)), a.path / file);
      } else {
        write_bytes(a.path / file, {1, 2, 3});
      }
    }
    auto numbering = a.chunk_numbering();
    ASSERT_TRUE(numbering.ok());
    EXPECT_EQ(numbering->count, c.count);
    EXPECT_EQ(numbering->count, a.chunk_count());
    EXPECT_EQ(numbering->unreachable, c.unreachable);
  }
  TempDir dir;
  Acquisition gone(dir / "gone");
  EXPECT_EQ(gone.chunk_numbering().error(), AcquisitionError::InvalidPath);
}

TEST(AcquisitionEvents, AcquisitionThatOutlivesItsDirectory) {
  TempDir dir;
  auto a = make(dir);
  write_chunk(a.path, 0, {1}, 1);
  fs::remove_all(a.path);
  EXPECT_EQ(a.get(0).error(), AcquisitionError::IndexOutOfBounds);
  EXPECT_EQ(a.len().value(), 0u);
  EXPECT_EQ(a.chunk_count(), 0u);
  EXPECT_EQ(a.metadata_str().error().kind(), AcquisitionError::AccessError);
  EXPECT_EQ(a.misc_data(MiscDataKind::ReadoutMetadata).error(), AcquisitionError::NoSuchMiscData);
  EXPECT_EQ(a.total_size().error(), AcquisitionError::access_error("failed to read acquisition"));
  EXPECT_EQ(a.set_misc_data({MiscDataKind::ReadoutMetadata, {1}}).error(), AcquisitionError::WriteError);
}

// One handle read again and again while the directory changes under it: every read must see
// the directory as it is then, whatever the handle kept open from earlier reads.
TEST(AcquisitionEvents, RepeatedReadsSeeTheDirectoryAsItIsNow) {
  const Descriptors start = open_descriptors();
  TempDir dir;
  auto a = make(dir);
  write_chunk(a.path, 0, {1, 2}, 10);
  ASSERT_EQ(a.get(1).value(), Bytes(2, 11));
  EXPECT_EQ(a.get(2).error(), AcquisitionError::IndexOutOfBounds);

  // The last chunk grows while it is written, then is followed by new chunks.
  {
    auto open = chunk::WriteChunkFileBuilder().metadata("meta").open(a.path, 1);
    ASSERT_TRUE(open.ok());
    ASSERT_TRUE(open->write(Bytes(3, 30)).ok());
    ASSERT_TRUE(open->truncate().ok());
    EXPECT_EQ(a.get(2).value(), Bytes(3, 30));
    EXPECT_EQ(a.get(3).error(), AcquisitionError::IndexOutOfBounds);
    ASSERT_TRUE(open->write(Bytes(4, 31)).ok());
    ASSERT_TRUE(open->truncate().ok());
    EXPECT_EQ(a.get(3).value(), Bytes(4, 31));
  }
  write_chunk(a.path, 2, {5}, 40);
  EXPECT_EQ(a.get(4).value(), Bytes(5, 40));
  EXPECT_EQ(a.get(0).value(), Bytes(1, 10));

  // More chunks than the handle keeps open: each is reopened when needed.
  for (std::uint64_t n = 3; n < 3 + 2 * Acquisition::kOpenChunkPairs; ++n)
    write_chunk(a.path, n, {1}, static_cast<std::uint8_t>(n));
  const std::uint64_t total = a.len().value();
  ASSERT_EQ(total, 5 + 2 * Acquisition::kOpenChunkPairs);
  for (int round = 0; round < 2; ++round)
    for (std::uint64_t i = 0; i < total; ++i) EXPECT_TRUE(a.get(total - 1 - i).ok()) << i;
  EXPECT_LE(open_descriptors().others - start.others, static_cast<long>(2 * Acquisition::kOpenChunkPairs));

  // A copy and a moved-to handle read the same events.
  Acquisition copy = a;
  EXPECT_EQ(copy.get(4).value(), Bytes(5, 40));
  Acquisition moved = std::move(copy);
  EXPECT_EQ(moved.get(4).value(), Bytes(5, 40));

  // The directory replaced by another acquisition of the same name.
  fs::rename(a.path, dir / "old");
  auto replacement = make(dir);
  write_chunk(replacement.path, 0, {7}, 70);
  EXPECT_EQ(a.get(0).value(), Bytes(7, 70));
  EXPECT_EQ(a.get(1).error(), AcquisitionError::IndexOutOfBounds);

  // A chunk removed; then the directory removed.
  fs::remove(a.path / "0.idx");
  EXPECT_EQ(a.get(0).error(), AcquisitionError::IndexOutOfBounds);
  fs::remove_all(a.path);
  EXPECT_EQ(a.get(0).error(), AcquisitionError::IndexOutOfBounds);

  // The handle pointed elsewhere.
  a.path = dir / "old";
  EXPECT_EQ(a.get(4).value(), Bytes(5, 40));
}

// A program that holds many handles and reads from each must not run out of file descriptors.
TEST(AcquisitionEvents, ManyHandlesKeepFewFilesOpen) {
  auto open_fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  TempDir dir;
  std::vector<Acquisition> handles;
  for (int k = 0; k < 100; ++k) {
    handles.push_back(make(dir, "acq" + std::to_string(k)));
    for (std::uint64_t n = 0; n < 3; ++n) write_chunk(handles.back().path, n, {1, 2}, static_cast<std::uint8_t>(k + n));
  }
  const auto before = open_fds();
  const Descriptors start = open_descriptors();
  for (int round = 0; round < 2; ++round)
    for (std::size_t k = 0; k < handles.size(); ++k)
      for (std::uint64_t i = 0; i < 6; ++i)
        ASSERT_EQ(handles[k].get(i).value(), Bytes(1 + i % 2, static_cast<std::uint8_t>(k + i / 2 + i % 2))) << k;
  EXPECT_LE(open_fds() - before, static_cast<long>(2 * (Acquisition::kKeptChunkPairsPerProcess + Acquisition::kOpenChunkPairs)));
  handles.clear();
  // All given back but the process's one inotify instance, which may stay.
  EXPECT_EQ(open_descriptors().others, start.others);
  EXPECT_LE(open_descriptors().inotify, 1);
}

TEST(AcquisitionEvents, ChunkCutShortByAnotherProcess) {
  TempDir dir;
  auto a = make(dir);
  write_chunk(a.path, 0, {100, 100}, 1);
  ASSERT_EQ(a.get(1).value(), Bytes(100, 2));
  fs::resize_file(a.path / "0.bin", fs::file_size(a.path / "0.bin") - 50);
  EXPECT_EQ(a.get(1).error(), AcquisitionError::IndexOutOfBounds);
  EXPECT_EQ(a.get(0).value(), Bytes(100, 1));
}

// How a handle learns of changes: the directory's watch, or (no watch to be had) the
// directory's change time and a look at the files on every call.
enum class Watch { kHad, kRefused };

// While it lives, every watch is refused, as when the per-user limit is reached.
struct NoWatches {
  explicit NoWatches(bool refuse = true) : refuse(refuse) { detail::ChangeWatch::instance().refuse_for_tests(refuse); }
  ~NoWatches() {
    if (refuse) detail::ChangeWatch::instance().refuse_for_tests(false);
  }
  bool refuse;
};

std::string watch_name(const ::testing::TestParamInfo<Watch>& info) {
  return info.param == Watch::kHad ? "Watched" : "WithoutWatch";
}

// Everything a handle answers: its event count, its chunk count and every event up to `upto`
// (or the error in its place).
void expect_same_answers(const Acquisition& mine, const Acquisition& fresh, std::uint64_t upto) {
  ASSERT_EQ(mine.len().ok(), fresh.len().ok());
  if (fresh.len().ok()) {
    EXPECT_EQ(mine.len().value(), fresh.len().value());
  }
  EXPECT_EQ(mine.chunk_count(), fresh.chunk_count());
  for (std::uint64_t i = 0; i <= upto; ++i) {
    auto ours = mine.get(i);
    auto theirs = fresh.get(i);
    if (ours.ok() != theirs.ok())
      ADD_FAILURE() << "index " << i << (ours.ok() ? " read" : " refused") << ", a new handle's "
                    << (theirs.ok() ? "read" : "refused");
    else if (theirs.ok())
      EXPECT_EQ(ours.value(), theirs.value()) << "index " << i;
    else
      EXPECT_EQ(ours.error(), theirs.error()) << "index " << i;
  }
}

class ChangedFiles : public ::testing::TestWithParam<Watch> {};

// One handle, read through, then the files changed by someone else between two of its calls:
// afterwards the handle must answer every index, its event count and its chunk count exactly
// as a new handle of the same path does, whatever it kept from its earlier calls. Chunk 0 holds
// 3 events and chunk 1 holds 2 before each change.
TEST_P(ChangedFiles, AnswerAsANewHandle) {
  NoWatches no_watches(GetParam() == Watch::kRefused);
  using Change = std::function<void(const fs::path& acq, const TempDir& dir)>;
  // The bytes of the two files of a chunk with events of these sizes (event k filled with
  // first + k), written beside the acquisition.
  auto chunk_files = [](const TempDir& dir, std::vector<std::size_t> sizes, std::uint8_t first) {
    const fs::path scratch = dir / "scratch";
    fs::remove_all(scratch);
    fs::create_directory(scratch);
    write_chunk(scratch, 0, std::move(sizes), first);
    return std::pair{read_bytes(scratch / "0.bin"), read_bytes(scratch / "0.idx")};
  };
  // Rewrites chunk `n` of `acq` in place: same files (inodes), new content.
  auto rewrite = [&](const fs::path& acq, const TempDir& dir, std::uint64_t n, std::vector<std::size_t> sizes,
                     std::uint8_t first) {
    auto [bin, idx] = chunk_files(dir, std::move(sizes), first);
    write_bytes(chunk::bin_path(acq, n), bin);
    write_bytes(chunk::idx_path(acq, n), idx);
  };
  auto rename_pair = [](const fs::path& from_dir, std::uint64_t from, const fs::path& to_dir, std::uint64_t to) {
    fs::rename(chunk::bin_path(from_dir, from), chunk::bin_path(to_dir, to));
    fs::rename(chunk::idx_path(from_dir, from), chunk::idx_path(to_dir, to));
  };
  struct Case {
    const char* name;
    Change change;
    std::uint64_t len_after;
    Change before = {};  // made before the handle first reads
  };
  const Case cases[] = {
      {"chunk 0 rewritten in place with 1 event", [&](auto& acq, auto& dir) { rewrite(acq, dir, 0, {7}, 70); }, 3},
      {"chunk 0 rewritten in place, same sizes, other bytes",
       [&](auto& acq, auto& dir) { rewrite(acq, dir, 0, {1, 2, 3}, 70); }, 5},
      {"chunk 0 rewritten in place with 4 events",
       [&](auto& acq, auto& dir) { rewrite(acq, dir, 0, {6, 5, 4, 3}, 70); }, 6},
      {"chunk 0 replaced by rename with 4 events",
       [&](auto& acq, auto& dir) {
         auto [bin, idx] = chunk_files(dir, {6, 5, 4, 3}, 70);
         write_bytes(dir / "new.bin", bin);
         write_bytes(dir / "new.idx", idx);
         fs::rename(dir / "new.bin", chunk::bin_path(acq, 0));
         fs::rename(dir / "new.idx", chunk::idx_path(acq, 0));
       },
       6},
      {"chunks 0 and 1 swapped by rename",
       [&](auto& acq, auto& dir) {
         rename_pair(acq, 0, dir.path(), 9);
         rename_pair(acq, 1, acq, 0);
         rename_pair(dir.path(), 9, acq, 1);
       },
       5},
      {"chunk 0's index cut to 1 entry", [](auto& acq, auto&) { fs::resize_file(chunk::idx_path(acq, 0), 8); }, 3},
      {"chunk 0's events cut short", [](auto& acq, auto&) { fs::resize_file(chunk::bin_path(acq, 0), 8 + 4 + 2); },
       5},
      {"chunk 0 grown by 1 event", [](auto& acq, auto&) { append_event(acq, 0, Bytes{1, 2, 3}); }, 6},
      {"last chunk grown by 2 events",
       [](auto& acq, auto&) {
         append_event(acq, 1, Bytes(6, 26));
         append_event(acq, 1, Bytes(7, 27));
       },
       7},
      {"last chunk deleted",
       [](auto& acq, auto&) {
         fs::remove(chunk::bin_path(acq, 1));
         fs::remove(chunk::idx_path(acq, 1));
       },
       3},
      {"last chunk deleted and written again with 1 event",
       [](auto& acq, auto&) {
         fs::remove(chunk::bin_path(acq, 1));
         fs::remove(chunk::idx_path(acq, 1));
         write_chunk(acq, 1, {9}, 90);
       },
       4},
      {"chunk 0's .bin deleted", [](auto& acq, auto&) { fs::remove(chunk::bin_path(acq, 0)); }, 0},
      {"a chunk added after the last", [](auto& acq, auto&) { write_chunk(acq, 2, {8}, 90); }, 6},
      {"a chunk added after a gap, then the gap closed",
       [](auto& acq, auto&) {
         write_chunk(acq, 3, {8}, 90);
         write_chunk(acq, 2, {1, 1}, 80);
       },
       8},
      {"chunk 1 written through the symbolic links it had from the start",
       [](auto& acq, auto& dir) { append_event(dir.path(), 7, Bytes(6, 66)); }, 6,
       [&](auto& acq, auto& dir) {
         rename_pair(acq, 1, dir.path(), 7);
         fs::create_symlink(chunk::bin_path(dir.path(), 7), chunk::bin_path(acq, 1));
         fs::create_symlink(chunk::idx_path(dir.path(), 7), chunk::idx_path(acq, 1));
       }},
      // Written through the other directory's entries: the acquisition's own see no write.
      {"chunk 1 written through other names it had from the start",
       [](auto& acq, auto& dir) { append_event(dir.path(), 7, Bytes(6, 66)); },
       6,
       [](auto& acq, auto& dir) {
         fs::create_hard_link(chunk::bin_path(acq, 1), chunk::bin_path(dir.path(), 7));
         fs::create_hard_link(chunk::idx_path(acq, 1), chunk::idx_path(dir.path(), 7));
       }},
      {"directory renamed", [](auto& acq, auto& dir) { fs::rename(acq, dir / "elsewhere"); }, 0},
      {"directory replaced by another acquisition",
       [](auto& acq, auto& dir) {
         fs::rename(acq, dir / "elsewhere");
         auto other = make(dir);
         write_chunk(other.path, 0, {9, 9}, 50);
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto a = make(dir);
    write_chunk(a.path, 0, {1, 2, 3}, 10);
    write_chunk(a.path, 1, {4, 5}, 20);
    if (c.before) c.before(a.path, dir);
    // Without a watch, kept files are relied on only once the directory has stood still for a
    // moment.
    struct stat st {};
    ASSERT_EQ(::stat(a.path.c_str(), &st), 0);
    ASSERT_TRUE(quill_test::eventually([&] { return settled(st.st_ctim); }));
    ASSERT_EQ(a.len().value(), 5u);
    ASSERT_EQ(a.chunk_count(), 2u);
    for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(a.get(i).ok()) << i;

    c.change(a.path, dir);
    const auto fresh = Acquisition(a.path);
    ASSERT_EQ(fresh.len().value(), c.len_after);
    expect_same_answers(a, fresh, std::max<std::uint64_t>(5, c.len_after));
    // And once more, with nothing changed in between.
    expect_same_answers(a, Acquisition(a.path), std::max<std::uint64_t>(5, c.len_after));
  }
}

INSTANTIATE_TEST_SUITE_P(AcquisitionEvents, ChangedFiles, ::testing::Values(Watch::kHad, Watch::kRefused),
                         watch_name);

// A chunk file that opens but is not a regular file (a directory, a FIFO, a device, or a link to
// one) has no size to count or events to read: `InvalidPath` where it would be sized (the .idx:
// `len`, and `get` of an event of its chunk or a later one) or read (the .bin: `get` of an event
// of its chunk), for every kind of handle, and with every answer that does not need it as
// before. A link to a regular file is a chunk file like any other; a file that does not open (a
// socket) ends the chunks. Chunk 1 of three (3, 2 and 1 events) is replaced after the kept
// handles have read everything.
TEST(AcquisitionEvents, ChunkFilesThatAreNotRegularFiles) {
  enum class Then { kRegular, kUnsizable, kUnreadable, kEnd };
  struct Kind {
    const char* name;
    std::function<void(const fs::path& file, const TempDir& dir)> make;
    bool opens;  // as a chunk file
    bool regular;
  };
  const Kind kinds[] = {
      {"a directory", [](const fs::path& file, const TempDir&) { fs::create_directory(file); }, true, false},
      {"a link to a directory",
       [](const fs::path& file, const TempDir& dir) {
         fs::create_directory(dir / "elsewhere");
         fs::create_symlink(dir / "elsewhere", file);
       },
       true, false},
      {"a link to a device", [](const fs::path& file, const TempDir&) { fs::create_symlink("/dev/null", file); },
       true, false},
      {"a FIFO without a writer", [](const fs::path& file, const TempDir&) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); },
       true, false},
      {"a link to a regular file",
       [](const fs::path& file, const TempDir& dir) {
         fs::copy_file(file.parent_path() / ("moved" + file.extension().string()), dir / "elsewhere");
         fs::create_symlink(dir / "elsewhere", file);
       },
       true, true},
      {"a socket",
       [](const fs::path& file, const TempDir&) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(s, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(file.native().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, file.c_str());
         ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(s);
       },
       false, false},
  };
  const auto answer = [](const quillstore::Result<Bytes, AcquisitionError>& r) {
    return r.ok() ? std::to_string(r.value().size()) + " bytes of " + std::to_string(r.value().at(0))
                  : r.error().debug_string();
  };
  // len, chunk_count and every event, one line each.
  const auto answers = [&](const std::function<const Acquisition&()>& handle) {
    std::vector<std::string> out;
    const auto len = handle().len();
    out.push_back("len " + (len.ok() ? std::to_string(len.value()) : len.error().debug_string()));
    out.push_back("chunks " + std::to_string(handle().chunk_count()));
    for (std::uint64_t i = 0; i <= 6; ++i) out.push_back(std::to_string(i) + ": " + answer(handle().get(i)));
    return out;
  };
  const auto expected = [](Then then) {
    const std::string invalid = AcquisitionError(AcquisitionError::InvalidPath).debug_string();
    const std::string past = AcquisitionError(AcquisitionError::IndexOutOfBounds).debug_string();
    std::vector<std::string> out = {
        "len 6",          "chunks 3",         "0: 1 bytes of 10", "1: 2 bytes of 11", "2: 3 bytes of 12",
        "3: 4 bytes of 20", "4: 5 bytes of 21", "5: 6 bytes of 30", "6: " + past};
    if (then == Then::kUnsizable) {
      out[0] = "len " + invalid;
      for (std::size_t i = 5; i < out.size(); ++i) out[i] = std::to_string(i - 2) + ": " + invalid;
    } else if (then == Then::kUnreadable) {
      out[5] = "3: " + invalid;
      out[6] = "4: " + invalid;
    } else if (then == Then::kEnd) {
      out[0] = "len 3";
      out[1] = "chunks 1";
      for (std::size_t i = 5; i < out.size(); ++i) out[i] = std::to_string(i - 2) + ": " + past;
    }
    return out;
  };
  for (const Kind& kind : kinds) {
    for (const std::string ext : {".idx", ".bin"}) {
      SCOPED_TRACE(std::string("1") + ext + " replaced by " + kind.name);
      TempDir dir;
      auto a = make(dir);
      write_chunk(a.path, 0, {1, 2, 3}, 10);
      write_chunk(a.path, 1, {4, 5}, 20);
      write_chunk(a.path, 2, {6}, 30);
      struct stat st {};
      ASSERT_EQ(::stat(a.path.c_str(), &st), 0);
      ASSERT_TRUE(quill_test::eventually([&] { return settled(st.st_ctim); }));
      const Acquisition watched(a.path), polled(a.path);
      const auto read_through = [&](const Acquisition& h) {
        ASSERT_EQ(h.len().value(), 6u);
        ASSERT_EQ(h.chunk_count(), 3u);
        for (std::uint64_t i = 0; i < 6; ++i) ASSERT_TRUE(h.get(i).ok()) << i;
      };
      read_through(watched);
      {
        NoWatches no_watches;
        read_through(polled);
      }

      const fs::path file = a.path / ("1" + ext);
      fs::rename(file, a.path / ("moved" + ext));
      kind.make(file, dir);
      const auto want = expected(!kind.opens     ? Then::kEnd
                                 : kind.regular  ? Then::kRegular
                                 : ext == ".idx" ? Then::kUnsizable
                                                 : Then::kUnreadable);
      // A writer counts the chunks the same way, and finds nothing beyond them but what ends them.
      const auto numbering = a.chunk_numbering();
      ASSERT_TRUE(numbering.ok());
      EXPECT_EQ(numbering->count, kind.opens ? 3u : 1u);
      EXPECT_EQ(numbering->unreachable, kind.opens ? std::nullopt : std::optional<std::string>("1.bin"));

      std::optional<Acquisition> fresh;
      EXPECT_EQ(answers([&]() -> const Acquisition& { return fresh.emplace(a.path); }), want) << "new handles";
      const Acquisition late(a.path);
      EXPECT_EQ(answers([&]() -> const Acquisition& { return late; }), want) << "a handle made after, first calls";
      EXPECT_EQ(answers([&]() -> const Acquisition& { return late; }), want) << "a handle made after, watched";
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(answers([&]() -> const Acquisition& { return watched; }), want) << "watched, round " << round;
        NoWatches no_watches;
        EXPECT_EQ(answers([&]() -> const Acquisition& { return polled; }), want) << "without a watch, round " << round;
      }
    }
  }
}

// More changes than a watch lists per chunk, or than the kernel queues, between two calls.
TEST(AcquisitionEvents, MoreChangesThanAWatchHoldsAnswerAsANewHandle) {
  struct Case {
    const char* name;
    std::uint64_t chunks;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"one event appended to each of 100 chunks", 100,
       [](const fs::path& acq) {
         for (std::uint64_t n = 0; n < 100; ++n) append_event(acq, n, Bytes(3, static_cast<std::uint8_t>(n)));
       }},
      // More than the kernel queues (16,384 by default): the change that counts comes last.
      {"20,000 writes to other files, then an event appended to the last chunk", 2,
       [](const fs::path& acq) {
         std::ofstream notes[2] = {std::ofstream(acq / "note-a"), std::ofstream(acq / "note-b")};
         for (int k = 0; k < 20'000; ++k) notes[k % 2].put('x').flush();
         append_event(acq, 1, Bytes(3, 33));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto a = make(dir);
    for (std::uint64_t n = 0; n < c.chunks; ++n) write_chunk(a.path, n, {1}, static_cast<std::uint8_t>(n));
    for (int k = 0; k < 3; ++k) ASSERT_EQ(a.len().value(), c.chunks);
    c.change(a.path);
    const auto fresh = Acquisition(a.path);
    expect_same_answers(a, fresh, fresh.len().value());
  }
}

// Programs hold many handles at once (a list of acquisitions, several handles of one): each
// keeps answering as a new handle does, with a bounded number of descriptors.
TEST(AcquisitionEvents, HundredsOfKeptHandlesAnswerAsNewOnesWithFewDescriptors) {
  auto open_fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  TempDir dir;
  constexpr int kAcquisitions = 200;
  std::vector<Acquisition> handles;  // two per acquisition
  for (int k = 0; k < kAcquisitions; ++k) {
    auto a = make(dir, "acq" + std::to_string(k));
    for (std::uint64_t n = 0; n < 3; ++n) write_chunk(a.path, n, {1, 2}, static_cast<std::uint8_t>(k + n));
    handles.push_back(a);
    handles.push_back(std::move(a));
  }
  const auto before = open_fds();
  const Descriptors start = open_descriptors();
  const long bound = 2 * (Acquisition::kKeptChunkPairsPerProcess + Acquisition::kOpenChunkPairs) + 1;  // + the watch
  auto read_all = [&] {
    for (const auto& h : handles) {
      const std::uint64_t n = h.len().value();
      for (std::uint64_t i = 0; i < n; ++i) ASSERT_TRUE(h.get(i).ok());
      EXPECT_LE(open_fds() - before, bound);
    }
  };
  read_all();
  read_all();
  // Some acquisitions change: a grown last chunk, a new chunk, a chunk rewritten in place.
  for (int k = 0; k < kAcquisitions; ++k) {
    const fs::path path = dir / ("acq" + std::to_string(k));
    if (k % 3 == 0) append_event(path, 2, Bytes(4, 44));
    if (k % 5 == 0) write_chunk(path, 3, {5}, 55);
    if (k % 7 == 0) fs::resize_file(chunk::idx_path(path, 0), 8);
  }
  for (const auto& h : handles) {
    SCOPED_TRACE(h.path.string());
    expect_same_answers(h, Acquisition(h.path), 8);
    EXPECT_LE(open_fds() - before, bound);
  }
  handles.clear();
  // All given back but the process's one inotify instance, which may stay.
  EXPECT_EQ(open_descriptors().others, start.others);
  EXPECT_LE(open_descriptors().inotify, 1);
}

// A script that reads a few events from each of many acquisitions in turn, dropping each handle
// before it makes the next: every handle is watched from its third read, and the one inotify
// instance serves them all, with nothing left queued for the watches given up.
TEST(AcquisitionEvents, HandlesWatchedAndDroppedInTurnShareOneInstance) {
  TempDir dir;
  constexpr int kAcquisitions = 300;
  for (int k = 0; k < kAcquisitions; ++k) write_chunk(make(dir, "acq" + std::to_string(k)).path, 0, {1, 2, 3}, 10);
  const Descriptors start = open_descriptors();
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < kAcquisitions; ++k) {
      {
        const Acquisition a(dir / ("acq" + std::to_string(k)));
        for (std::uint64_t i = 0; i < 3; ++i) ASSERT_EQ(a.get(i).value(), Bytes(1 + i, 10 + i)) << k;
      }
      const Descriptors now = open_descriptors();
      ASSERT_EQ(now.others, start.others) << k;
      ASSERT_EQ(now.inotify, 1) << k;
    }
  }
  int instance = -1;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == "anon_inode:inotify") instance = std::stoi(entry.path().filename());
  }
  int queued = -1;
  ASSERT_EQ(::ioctl(instance, FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
}

// Handles of one directory read from several threads while a writer appends: the watch's
// reports reach every handle, whichever thread took them from the kernel.
TEST(AcquisitionEvents, HandlesOfOneDirectoryReadFromSeveralThreadsWhileAWriterAppends) {
  TempDir dir;
  auto a = make(dir);
  write_chunk(a.path, 0, {1}, 1);
  constexpr int kReaders = 4;
  constexpr int kAppends = 300;
  std::vector<Acquisition> handles(kReaders, a);
  std::atomic<int> appended{0};
  std::vector<std::thread> readers;
  for (auto& h : handles)
    readers.emplace_back([&h, &appended] {
      while (appended.load() < kAppends) {
        const std::uint64_t n = h.len().value();
        if (n > 0) {
          EXPECT_TRUE(h.get(n - 1).ok());
        }
      }
    });
  for (int k = 0; k < kAppends; ++k) {
    append_event(a.path, k < kAppends / 2 ? 0 : 1, Bytes(2, static_cast<std::uint8_t>(k)));
    if (k == kAppends / 2 - 1) write_chunk(a.path, 1, {}, 0);
    appended.store(k + 1);
  }
  for (auto& t : readers) t.join();
  const Acquisition fresh(a.path);
  ASSERT_EQ(fresh.len().value(), 1u + kAppends);
  for (const auto& h : handles) expect_same_answers(h, fresh, 1 + kAppends);
}

// An index entry is checked against its chunk before anything is allocated for the event: one
// that claims 4 GiB of a 32-byte .bin costs no memory, and one of no bytes past the .bin's end
// is out of bounds like any other; entries that end at the .bin's end read. The same for a new
// handle, a kept one without a watch, a watched one, and the chunk reader.
TEST(AcquisitionEvents, DamagedIndexEntriesAreRefusedBeforeAnythingIsAllocated) {
  struct Entry {
    std::uint32_t offset, length;
    bool reads;
  };
  const Entry entries[] = {
      {0, 0xFFFFFFFF, false}, {0xFFFFFFFF, 0xFFFFFFFF, false}, {16, 0xFFFFFFF0, false}, {33, 0, false},
      {0xFFFFFFFF, 0, false}, {32, 0, true},  {0, 32, true},   {31, 1, true},  {31, 2, false},
  };
  TempDir dir;
  auto a = make(dir);
  Bytes bin(32), idx;
  for (std::size_t k = 0; k < bin.size(); ++k) bin[k] = static_cast<std::uint8_t>(k);
  for (const auto& e : entries)
    for (std::uint32_t v : {e.offset, e.length})
      for (int k = 0; k < 4; ++k) idx.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  write_bytes(chunk::bin_path(a.path, 0), bin);
  write_bytes(chunk::idx_path(a.path, 0), idx);
  const auto expect_entries = [&](const std::function<quillstore::Result<Bytes, AcquisitionError>(std::uint64_t)>& get,
                                  const char* reader) {
    for (std::uint64_t i = 0; i < std::size(entries); ++i) {
      SCOPED_TRACE(std::string(reader) + ", entry " + std::to_string(i));
      const auto event = get(i);
      if (!entries[i].reads) {
        ASSERT_FALSE(event.ok());
        EXPECT_EQ(event.error(), AcquisitionError::IndexOutOfBounds);
        continue;
      }
      ASSERT_TRUE(event.ok()) << event.error().debug_string();
      EXPECT_EQ(event.value(), Bytes(bin.begin() + entries[i].offset, bin.begin() + entries[i].offset + entries[i].length));
    }
  };
  const auto grown = store_test::peak_memory_growth([&] {
    expect_entries([&](std::uint64_t i) { return Acquisition(a.path).get(i); }, "new handles");
    {
      NoWatches no_watches;
      const Acquisition kept(a.path);
      for (int round = 0; round < 2; ++round) expect_entries([&](std::uint64_t i) { return kept.get(i); }, "kept, no watch");
    }
    const Acquisition watched(a.path);
    for (int round = 0; round < 3; ++round) expect_entries([&](std::uint64_t i) { return watched.get(i); }, "watched");
    auto file = chunk::ReadChunkFile::open_with_index(a.path, 0);
    ASSERT_TRUE(file.ok());
    expect_entries([&](std::uint64_t i) { return file->get(i); }, "chunk reader");
  });
  EXPECT_LT(grown, std::uint64_t{64} << 20);
}

// The removed files under `dir` (a resolved path) that the process holds open: their space is
// not free while it does.
int removed_files_held(const fs::path& dir) {
  int held = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).native();
    if (!ec && target.starts_with(dir.native() + "/") && target.ends_with(" (deleted)")) ++held;
  }
  return held;
}

// A handle that keeps chunk files open lets go of them at its next call of any kind once they,
// or its directory, were removed, so that their space is freed: a watched handle by what the
// watch queued (also when another handle's call took it from the kernel), one read once or twice
// (no watch yet) or one without a watch when the directory changed. Nothing runs between calls.
TEST(AcquisitionEvents, KeptHandlesLetGoOfRemovedFilesAtTheirNextCall) {
  struct Case {
    const char* name;
    int reads;
    bool watch;
    std::function<void(const Acquisition&)> call;
    bool another_handle_reads_first = false;  // a watched handle of the same directory
  };
  const auto get = [](const Acquisition& h) { (void)h.get(0); };
  const auto len = [](const Acquisition& h) { (void)h.len(); };
  const auto misc_data = [](const Acquisition& h) { (void)h.misc_data(MiscDataKind::PedestalsCalibration); };
  const Case cases[] = {
      {"watched, then get", 3, true, get},
      {"watched, then len", 3, true, len},
      {"watched, then metadata_str", 3, true, [](const Acquisition& h) { (void)h.metadata_str(); }},
      {"watched, then misc_data", 3, true, misc_data},
      {"watched, then set_misc_data",
       3, true, [](const Acquisition& h) { (void)h.set_misc_data({MiscDataKind::ReadoutMetadata, Bytes{1}}); }},
      {"watched, then chunk_numbering", 3, true, [](const Acquisition& h) { (void)h.chunk_numbering(); }},
      {"watched, then let_go_of_removed_files", 3, true, [](const Acquisition& h) { h.let_go_of_removed_files(); }},
      {"watched, another handle took the change, then misc_data", 3, true, misc_data, true},
      {"watched, another handle took the change, then get", 3, true, get, true},
      {"read once, then len", 1, true, len},
      {"read twice, then chunk_count", 2, true, [](const Acquisition& h) { (void)h.chunk_count(); }},
      {"read once, then metadata_str", 1, true, [](const Acquisition& h) { (void)h.metadata_str(); }},
      {"read twice, then misc_data", 2, true, misc_data},
      {"read once, then total_size", 1, true, [](const Acquisition& h) { (void)h.total_size(); }},
      {"read once, then let_go_of_removed_files", 1, true, [](const Acquisition& h) { h.let_go_of_removed_files(); }},
      {"without a watch, then len", 5, false, len},
      {"without a watch, then get", 5, false, get},
  };
  for (const bool whole : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (whole ? ", the directory removed" : ", chunk 0 removed"));
      TempDir dir;
      auto a = make(dir);
      const fs::path resolved = fs::canonical(a.path);
      write_chunk(a.path, 0, {4096, 4096}, 1);
      write_chunk(a.path, 1, {4096}, 3);
      NoWatches no_watches(!c.watch);
      const Acquisition h(a.path), other(a.path);
      for (int k = 0; k < c.reads; ++k) ASSERT_EQ(h.get(static_cast<std::uint64_t>(k % 3)).value().size(), 4096u);
      if (c.another_handle_reads_first) {
        for (int k = 0; k < 3; ++k) ASSERT_EQ(other.len().value(), 3u);
      }
      if (whole) {
        fs::remove_all(a.path);
      } else {
        fs::remove(chunk::bin_path(a.path, 0));
        fs::remove(chunk::idx_path(a.path, 0));
      }
      if (c.another_handle_reads_first) (void)other.len();  // takes the removal from the kernel
      c.call(h);
      EXPECT_EQ(removed_files_held(resolved), 0);
      // And it answers as a new handle.
      EXPECT_EQ(h.len().value(), 0u);
      EXPECT_EQ(h.get(0).error(), AcquisitionError::IndexOutOfBounds);
    }
  }
}

// Handles read from several threads until their directory is removed: whichever call was on
// when the removal was made, none keeps a removed file after one more call of its own.
TEST(AcquisitionEvents, HandlesReadInThreadsLetGoOfARemovedDirectory) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    auto a = make(dir);
    const fs::path resolved = fs::canonical(a.path);
    for (std::uint64_t n = 0; n < 4; ++n) write_chunk(a.path, n, {64, 64}, static_cast<std::uint8_t>(n));
    constexpr int kReaders = 4;
    std::vector<Acquisition> handles(kReaders, a);
    std::atomic<int> reading{0};
    std::atomic<bool> removed{false};
    std::vector<std::thread> readers;
    for (auto& h : handles)
      readers.emplace_back([&h, &reading, &removed] {
        bool counted = false;
        for (std::uint64_t i = 0; !removed.load(); i = (i + 1) % 8) {
          (void)h.get(i);
          if (i == 7 && !counted) {  // every chunk kept, and watched
            counted = true;
            reading.fetch_add(1);
          }
        }
        (void)h.get(0);  // the call after the removal
      });
    while (reading.load() < kReaders) std::this_thread::yield();
    fs::remove_all(a.path);
    removed.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(removed_files_held(resolved), 0) << "round " << round;
  }
}

// "metadata.yml" and the misc data files are read only as regular files: a FIFO without a
// writer (once waited for one for good), a device (/dev/zero once read until memory ran out), a
// socket or a directory in their place is unreadable at once, its memory untouched. A link to
// a regular file reads as that file.
TEST(AcquisitionFiles, MetadataAndMiscDataThatAreNotRegularFiles) {
  struct Kind {
    const char* name;
    std::function<void(const fs::path& file, const TempDir& dir)> make;
    std::optional<std::string> misc_error;  // none: read as a regular file
  };
  const Kind kinds[] = {
      {"a FIFO without a writer", [](const fs::path& f, const TempDir&) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); },
       "Not a regular file"},
      {"a link to /dev/zero", [](const fs::path& f, const TempDir&) { fs::create_symlink("/dev/zero", f); },
       "Not a regular file"},
      {"a link to /dev/null", [](const fs::path& f, const TempDir&) { fs::create_symlink("/dev/null", f); },
       "Not a regular file"},
      {"a socket",
       [](const fs::path& f, const TempDir&) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(s, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(f.native().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, f.c_str());
         ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(s);
       },
       "Not a regular file"},
      {"a directory", [](const fs::path& f, const TempDir&) { fs::create_directory(f); }, "Is a directory (os error 21)"},
      {"a link to a regular file",
       [](const fs::path& f, const TempDir& dir) {
         write_text(dir / "elsewhere", "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {}\n");
         fs::create_symlink(dir / "elsewhere", f);
       },
       std::nullopt},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    auto a = make(dir);
    const auto grown = store_test::peak_memory_growth([&] {
      fs::remove(a.path / kMetadataFile);
      kind.make(a.path / kMetadataFile, dir);
      const auto text = a.metadata_str();
      const auto metadata = a.metadata();
      if (kind.misc_error) {
        EXPECT_EQ(text.error(), AcquisitionError::access_error("failed to read metadata"));
        EXPECT_EQ(metadata.error().kind(), MetadataError::Unreadable);
      } else {
        EXPECT_TRUE(text.ok());
        EXPECT_TRUE(metadata.ok());
      }
      EXPECT_EQ(util::list_acquisitions(dir.path()).size(), 1u);  // an entry of any kind makes an acquisition

      for (MiscDataKind misc : {MiscDataKind::PedestalsCalibration, MiscDataKind::ReadoutMetadata}) {
        kind.make(a.path / to_string(misc), dir);
        const auto data = a.misc_data(misc);
        if (kind.misc_error) {
          EXPECT_EQ(data.error(), AcquisitionError::access_error(*kind.misc_error)) << to_string(misc);
        } else {
          EXPECT_TRUE(data.ok()) << to_string(misc);
        }
      }
    });
    EXPECT_LT(grown, std::uint64_t{64} << 20);
  }
}

// "metadata.yml" and the misc data files larger than their bounds are unreadable at once, from
// their size: sparse files (no blocks on disk) of any apparent size cost no memory. A reader's
// own bound for a misc data file holds to the byte.
TEST(AcquisitionFiles, FilesLargerThanTheirBoundsAreUnreadableBeforeAnythingIsAllocated) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  const auto too_large = AcquisitionError::access_error("File too large (os error 27)");
  struct Case {
    const char* name;
    std::string file;
    std::uint64_t size;
    std::function<void(const Acquisition&)> expect;
  };
  const auto unreadable_metadata = [](const Acquisition& a) {
    EXPECT_EQ(a.metadata_str().error(), AcquisitionError::access_error("failed to read metadata"));
    EXPECT_EQ(a.metadata().error().kind(), MetadataError::Unreadable);
  };
  const Case cases[] = {
      {"metadata one byte past its bound", std::string(kMetadataFile), Acquisition::kMaxMetadataBytes + 1,
       unreadable_metadata},
      {"metadata of 3 GiB", std::string(kMetadataFile), 3 * kGiB, unreadable_metadata},
      {"misc data one byte past its bound", "readout_metadata", Acquisition::kMaxMiscDataBytes + 1,
       [&](const Acquisition& a) { EXPECT_EQ(a.misc_data(MiscDataKind::ReadoutMetadata).error(), too_large); }},
      {"misc data of 3 GiB", "pedestals_calibration", 3 * kGiB,
       [&](const Acquisition& a) { EXPECT_EQ(a.misc_data(MiscDataKind::PedestalsCalibration).error(), too_large); }},
      {"misc data one byte past a reader's bound", "timing_calibration", 1001,
       [&](const Acquisition& a) { EXPECT_EQ(a.misc_data(MiscDataKind::TimingCalibration, 1000).error(), too_large); }},
      {"misc data at a reader's bound", "timing_calibration", 1000,
       [&](const Acquisition& a) { EXPECT_EQ(a.misc_data(MiscDataKind::TimingCalibration, 1000).value().data, Bytes(1000)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto a = make(dir);
    const fs::path file = a.path / c.file;
    { std::ofstream truncated(file, std::ios::binary | std::ios::trunc); }
    fs::resize_file(file, c.size);
    const auto grown = store_test::peak_memory_growth([&] {
      c.expect(a);
      EXPECT_EQ(names(util::list_acquisitions(dir.path())), std::vector<std::string>{"acq"});
    });
    EXPECT_LT(grown, std::uint64_t{64} << 20);
  }
}

// `create` writes no "metadata.yml" that readers would refuse: metadata whose text would pass the
// bound is invalid, and nothing is created.
TEST(AcquisitionCreate, MetadataPastItsBoundIsRefused) {
  TempDir dir;
  Metadata m = sample_metadata();
  m.params.extra.emplace_back("notes", std::string(Acquisition::kMaxMetadataBytes, 'x'));
  const auto created = Acquisition::create(dir / "big", m);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), AcquisitionError::InvalidMetadata);
  EXPECT_FALSE(fs::exists(dir / "big"));
}

// A child forked from a program reading an acquisition has a watch of its own: what it reads
// takes nothing from the parent's.
TEST(AcquisitionEvents, AForkedChildTakesNoChangeFromItsParent) {
  TempDir dir;
  auto a = make(dir);
  write_chunk(a.path, 0, {1, 2}, 10);
  for (int k = 0; k < 3; ++k) ASSERT_EQ(a.len().value(), 2u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    append_event(a.path, 0, Bytes(3, 30));
    const bool seen = a.len().ok() && a.len().value() == 3 && a.get(2).ok() && a.get(2).value() == Bytes(3, 30);
    ::_exit(seen ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child did not see its own change";
  EXPECT_EQ(a.len().value(), 3u);
  EXPECT_EQ(a.get(2).value(), Bytes(3, 30));
}

TEST(AcquisitionSize, CountsEntriesNotLinkTargetsAndPreallocatedChunks) {
  TempDir dir;
  auto a = make(dir);
  const auto meta = fs::file_size(a.path / "metadata.yml");
  write_bytes(dir / "big", Bytes(100'000, 1));
  fs::create_symlink(dir / "big", a.path / "link");
  fs::create_directories(a.path / "sub" / "deeper");
  write_bytes(a.path / "sub" / "deeper" / "f", Bytes(10, 2));
  struct stat st {};
  ASSERT_EQ(::lstat((a.path / "link").c_str(), &st), 0);
  EXPECT_EQ(a.total_size().value(), meta + static_cast<std::uint64_t>(st.st_size) + 10);
  EXPECT_EQ(util::dir_size(a.path).value(), a.total_size().value());
  EXPECT_FALSE(util::dir_size(dir / "missing").ok());

  auto chunk = chunk::WriteChunkFileBuilder().metadata("m").open(a.path, 0);
  ASSERT_TRUE(chunk->write(Bytes{1}).ok());
  EXPECT_EQ(a.total_size().value(), meta + static_cast<std::uint64_t>(st.st_size) + 10 + chunk::kChunkCapacity);
}

TEST(AcquisitionMiscData, ReadWriteAndErrors) {
  TempDir dir;
  auto a = make(dir);
  EXPECT_EQ(a.misc_data(MiscDataKind::PedestalsCalibration).error(), AcquisitionError::NoSuchMiscData);
  ASSERT_TRUE(a.set_misc_data({MiscDataKind::PedestalsCalibration, Bytes{1, 2, 3, 4}}).ok());
  ASSERT_TRUE(a.set_misc_data({MiscDataKind::PedestalsCalibration, Bytes{9}}).ok());
  EXPECT_EQ(a.misc_data(MiscDataKind::PedestalsCalibration).value(),
            (MiscData{MiscDataKind::PedestalsCalibration, Bytes{9}}));
  EXPECT_EQ(read_bytes(a.path / "pedestals_calibration"), Bytes{9});
  ASSERT_TRUE(a.set_misc_data({MiscDataKind::TimingCalibration, Bytes{}}).ok());
  EXPECT_EQ(a.misc_data(MiscDataKind::TimingCalibration).value().data, Bytes{});
  EXPECT_EQ(a.misc_data(MiscDataKind::ReadoutMetadata).error(), AcquisitionError::NoSuchMiscData);
  // A directory in place of the file: an access error with the system's text.
  fs::create_directory(a.path / "adc2mv_calibration");
  EXPECT_EQ(a.misc_data(MiscDataKind::Adc2mvCalibration).error(),
            AcquisitionError::access_error("Is a directory (os error 21)"));
  EXPECT_EQ(a.set_misc_data({MiscDataKind::Adc2mvCalibration, Bytes{1}}).error(), AcquisitionError::WriteError);
}

// A record is replaced whole: a reader running beside the writers only ever sees one of the
// contents written, and no temporary file is left behind.
TEST(AcquisitionMiscData, ReplacedWholeWhileRead) {
  TempDir dir;
  auto a = make(dir);
  const Bytes first(1 << 20, 0xAA), second(1 << 19, 0x55);
  ASSERT_TRUE(a.set_misc_data({MiscDataKind::ReadoutMetadata, first}).ok());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i)
      EXPECT_TRUE(a.set_misc_data({MiscDataKind::ReadoutMetadata, i % 2 ? first : second}).ok());
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    auto got = a.misc_data(MiscDataKind::ReadoutMetadata);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->data == first || got->data == second) << "a part of a record, " << got->data.size() << " bytes";
    ++reads;
  }
  writer.join();
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(a.path)) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"metadata.yml", "readout_metadata"}));
}

TEST(AcquisitionMove, Cases) {
  TempDir dir;
  {
    logging::CaptureGuard capture;
    auto a = make(dir, "a");
    ASSERT_TRUE(a.move_to(dir / "b").ok());
    EXPECT_EQ(a.path, dir / "b");
    EXPECT_EQ(a.name().value(), "b");
    EXPECT_EQ(Acquisition::open(dir / "a").error(), AcquisitionError::InvalidPath);
    EXPECT_TRUE(Acquisition::open(dir / "b").ok());
    auto moved = capture.find("Moved acquisition from " + logging::debug_path(dir / "a") + " to " +
                              logging::debug_path(dir / "b"));
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].level, logging::Level::Info);
    EXPECT_EQ(moved[0].target, "quillstore::acquisition");
  }
  {
    // Onto an empty directory: replaced.
    auto a = Acquisition::open(dir / "b").value();
    fs::create_directory(dir / "empty");
    ASSERT_TRUE(a.move_to(dir / "empty").ok());
    EXPECT_TRUE(util::is_acquisition(dir / "empty"));
  }
  {
    // Into a missing directory: Unknown with the error line.
    logging::CaptureGuard capture;
    auto a = Acquisition::open(dir / "empty").value();
    auto r = a.move_to(dir / "missing" / "x");
    EXPECT_EQ(r.error(), AcquisitionError::Unknown);
    EXPECT_EQ(a.path, dir / "empty");
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, logging::Level::Error);
    EXPECT_EQ(events[0].message.rfind("Failed to move acquisition from " + logging::debug_path(dir / "empty") +
                                          " to " + logging::debug_path(dir / "missing" / "x") + " due to ",
                                      0),
              0u)
        << events[0].message;
  }
  {
    // Onto a non-empty directory: the file system says EEXIST or ENOTEMPTY.
    logging::CaptureGuard capture;
    auto a = Acquisition::open(dir / "empty").value();
    fs::create_directory(dir / "full");
    write_text(dir / "full" / "x", "x");
    auto r = a.move_to(dir / "full");
    ASSERT_FALSE(r.ok());
    if (r.error() == AcquisitionError::AlreadyExists) {
      EXPECT_TRUE(capture.events().empty());
    } else {
      EXPECT_EQ(r.error(), AcquisitionError::Unknown);
      EXPECT_EQ(capture.events().size(), 1u);
    }
    EXPECT_TRUE(util::is_acquisition(dir / "empty"));
  }
  {
    // No longer an acquisition.
    auto a = Acquisition::open(dir / "empty").value();
    fs::remove(dir / "empty" / "metadata.yml");
    EXPECT_EQ(a.move_to(dir / "other").error(), AcquisitionError::InvalidPath);
    EXPECT_FALSE(fs::exists(dir / "other"));
  }
}

TEST(AcquisitionList, RootOf45EntriesInListingOrder) {
  TempDir dir;
  for (int i = 0; i < 45; ++i) {
    auto name = "entry" + std::to_string(i);
    if (i % 9 == 4) write_text(dir / name, "plain file");
    else make(dir, name);
  }
  std::vector<std::string> expected;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.is_directory()) expected.push_back(e.path().filename());
  ASSERT_EQ(expected.size(), 40u);
  EXPECT_EQ(names(util::list_acquisitions(dir.path())), expected);
  EXPECT_TRUE(util::list_acquisitions(dir / "missing").empty());
  EXPECT_TRUE(util::list_acquisitions(dir / "entry4").empty());  // a plain file
}

TEST(AcquisitionList, LinksAndDirectoriesWithoutMetadata) {
  TempDir root, elsewhere;
  make(elsewhere, "target");
  fs::create_directory_symlink(elsewhere / "target", root / "linked");
  fs::create_directory_symlink(elsewhere / "gone", root / "dangling");
  fs::create_directory(root / "chunks_only");
  write_bytes(root / "chunks_only" / "0.bin", Bytes{1});
  write_bytes(root / "chunks_only" / "0.idx", {});
  auto list = util::list_acquisitions(root.path());
  ASSERT_EQ(names(list), std::vector<std::string>{"linked"});
  EXPECT_EQ(list[0].path, root / "linked");
}
