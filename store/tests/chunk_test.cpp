#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include <logging/capture.hpp>

#include "quillstore/acquisition/acquisition_lock.hpp"
#include "quillstore/acquisition/chunk.hpp"
#include "quillstore/acquisition/util.hpp"
#include "test_util.hpp"

using namespace quillstore::acquisition::chunk;
using quillstore::AcquisitionError;
using quillstore::acquisition::AcquisitionLock;
using quillstore::acquisition::Keeper;
using quillstore::acquisition::lock_acquisition;
using store_test::bytes_of;
using store_test::numbered_event;
using store_test::read_bytes;
using store_test::TempDir;
using quill_test::RefusedWrites;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

WriteChunkFile open_chunk(const fs::path& dir, std::uint64_t n, std::string_view metadata,
                          std::uint64_t capacity = kChunkCapacity) {
  auto file = WriteChunkFileBuilder().metadata(metadata).capacity(capacity).open(dir, n);
  EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error().debug_string());
  return std::move(file).value();
}

// One past the last byte of the event of entry `i` of the .idx bytes.
std::uint64_t entry_end(const Bytes& idx, std::uint64_t i) {
  std::uint64_t offset = 0, length = 0;
  for (int b = 3; b >= 0; --b) {
    offset = offset << 8 | idx.at(i * kIndexEntrySize + b);
    length = length << 8 | idx.at(i * kIndexEntrySize + 4 + b);
  }
  return offset + length;
}

std::uint64_t count_events(const fs::path& dir, std::uint64_t n) {
  auto reader = ReadChunkFile::open_with_index(dir, n);
  EXPECT_TRUE(reader.ok());
  auto len = reader->len();
  EXPECT_TRUE(len.ok());
  return *len;
}

}  // namespace

TEST(ChunkLayout, AbcMetadataAndTwoEvents) {
  TempDir dir;
  {
    auto chunk = open_chunk(dir.path(), 0, "abc");
    EXPECT_EQ(read_bytes(dir / "0.bin"), (Bytes{1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));
    EXPECT_EQ(chunk.last_event_offset(), 11u);
    ASSERT_TRUE(chunk.write(Bytes{1, 2, 3, 4, 5}).ok());
    ASSERT_TRUE(chunk.write(Bytes{6, 7}).ok());
    EXPECT_EQ(chunk.last_event_offset(), 18u);
    EXPECT_EQ(fs::file_size(dir / "0.bin"), kChunkCapacity);  // pre-allocated
    ASSERT_TRUE(chunk.truncate().ok());
    EXPECT_EQ(read_bytes(dir / "0.bin"),
              (Bytes{1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(read_bytes(dir / "0.idx"), (Bytes{0x0B, 0, 0, 0, 5, 0, 0, 0, 0x10, 0, 0, 0, 2, 0, 0, 0}));
    // Still writable after truncate; later events extend the file from the end of the data.
    ASSERT_TRUE(chunk.write(Bytes{9}).ok());
  }
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 19u);
  EXPECT_EQ(fs::file_size(dir / "0.idx"), 24u);
  auto reader = ReadChunkFile::open_with_index(dir.path(), 0);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(*reader->get(0), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(*reader->get(1), (Bytes{6, 7}));
  EXPECT_EQ(*reader->get(2), (Bytes{9}));
}

TEST(ChunkLayout, EmptyMetadataPutsTheFirstEventAtOffset8) {
  TempDir dir;
  {
    auto chunk = open_chunk(dir.path(), 7, "");
    ASSERT_TRUE(chunk.write(Bytes{0xAA}).ok());
  }
  EXPECT_EQ(read_bytes(dir / "7.bin"), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0xAA}));
  EXPECT_EQ(read_bytes(dir / "7.idx"), (Bytes{8, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(ChunkLayout, MetadataWrittenLaterAndOnlyOnce) {
  TempDir dir;
  auto opened = WriteChunkFileBuilder().open(dir.path(), 0);
  ASSERT_TRUE(opened.ok());
  auto chunk = std::move(opened).value();
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 0u);
  auto missing = chunk.write(Bytes{1});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), AcquisitionError::MetadataMissing);
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 0u);  // no pre-allocation on a refusal
  ASSERT_TRUE(chunk.write_metadata(bytes_of("xy")).ok());
  auto twice = chunk.write_metadata(bytes_of("zzzz"));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), AcquisitionError::MetadataAlreadyWritten);
  ASSERT_TRUE(chunk.truncate().ok());
  EXPECT_EQ(read_bytes(dir / "0.bin"), (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 'x', 'y'}));
}

TEST(ChunkLayout, ZeroLengthEventGetsAnEntryAndReadsBackEmpty) {
  TempDir dir;
  {
    auto chunk = open_chunk(dir.path(), 0, "m");
    ASSERT_TRUE(chunk.write(Bytes{}).ok());
    ASSERT_TRUE(chunk.write(Bytes{5}).ok());
  }
  EXPECT_EQ(read_bytes(dir / "0.idx"), (Bytes{9, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0}));
  auto reader = ReadChunkFile::open_with_index(dir.path(), 0);
  EXPECT_TRUE(reader->get(0)->empty());
  EXPECT_EQ(*reader->get(1), Bytes{5});
}

TEST(ChunkCapacity, AnEventMayNotEndExactlyAtCapacity) {
  // Metadata of 3 bytes: events start at 11; with capacity 1000 the largest accepted event
  // is 1000 - 9 - 3 = 988 bytes.
  TempDir dir;
  {
    auto chunk = open_chunk(dir.path(), 0, "abc", 1000);
    auto refused = chunk.write(Bytes(989, 1));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AcquisitionError::FullChunk);
    EXPECT_EQ(fs::file_size(dir / "0.bin"), 11u);  // no pre-allocation on a refusal
    EXPECT_FALSE(chunk.allocated());
    ASSERT_TRUE(chunk.write(Bytes(988, 2)).ok());
    EXPECT_EQ(chunk.last_event_offset(), 999u);
    auto full = chunk.write(Bytes{1});
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), AcquisitionError::FullChunk);
  }
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 999u);
  EXPECT_EQ(count_events(dir.path(), 0), 1u);
  // A zero-length event still fits at 999: it ends below the capacity.
  auto last = open_chunk(dir.path(), 1, "abc", 1000);
  ASSERT_TRUE(last.write(Bytes(988, 2)).ok());
  EXPECT_TRUE(last.write(Bytes{}).ok());
}

TEST(ChunkCapacity, DefaultsAndAllocationLogging) {
  WriteChunkFileBuilder builder;
  EXPECT_EQ(builder.capacity(), 500'000'000u);
  EXPECT_EQ(builder.buffering(), static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) * 256);
  EXPECT_FALSE(builder.metadata().has_value());

  TempDir dir;
  logging::CaptureGuard capture;
  {
    auto chunk = open_chunk(dir.path(), 0, "abc");
    ASSERT_TRUE(chunk.write(Bytes{1}).ok());
    ASSERT_TRUE(chunk.write(Bytes{2}).ok());
    ASSERT_TRUE(chunk.truncate().ok());
    ASSERT_TRUE(chunk.write(Bytes{3}).ok());
  }
  auto allocations = capture.find("Allocating chunk with capacity 500 MB");
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].level, logging::Level::Debug);
  EXPECT_EQ(allocations[0].target, "quillstore::acquisition::chunk");
  ASSERT_EQ(allocations[0].spans.size(), 1u);
  EXPECT_EQ(allocations[0].spans[0].name, "allocate");
  ASSERT_EQ(allocations[0].spans[0].fields.size(), 1u);
  EXPECT_EQ(allocations[0].spans[0].fields[0].name, "self");
  const auto& self = allocations[0].spans[0].fields[0].value;
  EXPECT_EQ(self.rfind("WriteChunkFile { allocated: false, bin_file: ", 0), 0u) << self;
  EXPECT_NE(self.find("buffering: " + std::to_string(builder.buffering()) +
                      ", capacity: 500000000, last_event_offset: 11, unwritten_amount: 0 }"),
            std::string::npos)
      << self;
  auto finals = capture.find("Finalizing chunk");
  ASSERT_EQ(finals.size(), 2u);  // the explicit truncate and the one at destruction
  EXPECT_EQ(finals[0].spans.at(0).name, "truncate");
}

TEST(ChunkReader, IndexBoundsAndPartialEntries) {
  TempDir dir;
  {
    auto chunk = open_chunk(dir.path(), 0, "");
    ASSERT_TRUE(chunk.write(Bytes{1, 1}).ok());
    ASSERT_TRUE(chunk.write(Bytes{2, 2, 2}).ok());
  }
  auto reader = ReadChunkFile::open_with_index(dir.path(), 0);
  ASSERT_TRUE(reader.ok());
  for (std::uint64_t i : {std::uint64_t{2}, std::uint64_t{1} << 61, std::numeric_limits<std::uint64_t>::max() / 8,
                          std::numeric_limits<std::uint64_t>::max()}) {
    auto r = reader->get(i);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.error(), AcquisitionError::IndexOutOfBounds) << i;
  }
  // A trailing partial entry is not an event.
  {
    std::ofstream idx(dir / "0.idx", std::ios::binary | std::ios::app);
    idx.write("\x01\x02\x03\x04", 4);
  }
  EXPECT_EQ(*reader->len(), 2u);
  EXPECT_EQ(*reader->get(1), (Bytes{2, 2, 2}));
  EXPECT_FALSE(reader->get(2).ok());
}

TEST(ChunkReader, EmptyIndexCountsNoEvents) {
  TempDir dir;
  { auto chunk = open_chunk(dir.path(), 0, "meta"); }
  EXPECT_EQ(fs::file_size(dir / "0.idx"), 0u);
  auto reader = ReadChunkFile::open_with_index(dir.path(), 0);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(*reader->len(), 0u);
  EXPECT_EQ(reader->get(0).error(), AcquisitionError::IndexOutOfBounds);
}

TEST(ChunkReader, MissingFilesAreInvalidPath) {
  TempDir dir;
  EXPECT_EQ(ReadChunkFile::open_with_index(dir.path(), 0).error(), AcquisitionError::InvalidPath);
  store_test::write_bytes(dir / "0.idx", {});
  EXPECT_EQ(ReadChunkFile::open_with_index(dir.path(), 0).error(), AcquisitionError::InvalidPath);
  EXPECT_EQ(WriteChunkFileBuilder().open(dir / "missing", 0).error(), AcquisitionError::InvalidPath);
}

TEST(ChunkReader, DirectoryWithOrWithoutTrailingSlash) {
  TempDir dir;
  { ASSERT_TRUE(open_chunk(dir.path(), 12, "m").write(Bytes{4, 2}).ok()); }
  for (const std::string& d : {dir.path().string(), dir.path().string() + "/", dir.path().string() + "//"}) {
    auto reader = ReadChunkFile::open_with_index(d, 12);
    ASSERT_TRUE(reader.ok()) << d;
    EXPECT_EQ(*reader->get(0), (Bytes{4, 2})) << d;
    EXPECT_EQ(ReadChunkFile::open_with_index(d, 1).error(), AcquisitionError::InvalidPath) << d;
  }
}

TEST(ChunkReader, EntryBeyondAShortenedBinIsAnErrorNotACrash) {
  TempDir dir;
  {
    auto chunk = open_chunk(dir.path(), 0, "");
    ASSERT_TRUE(chunk.write(Bytes(100, 7)).ok());
  }
  auto reader = ReadChunkFile::open_with_index(dir.path(), 0);
  ASSERT_TRUE(reader.ok());
  fs::resize_file(dir / "0.bin", 50);  // another process cuts the file while it is open
  EXPECT_EQ(reader->get(0).error(), AcquisitionError::IndexOutOfBounds);
  // An entry whose offset + length exceeds 32 bits is computed in 64 bits.
  store_test::write_bytes(dir / "0.idx", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(reader->get(0).error(), AcquisitionError::IndexOutOfBounds);
}

// A chunk file that opens but is not a regular file has no size and no events: `InvalidPath`
// where the reader sizes or reads it, and a writer does not write into it. A FIFO without a
// reader or writer holds up neither.
TEST(ChunkReader, FilesThatAreNotRegularHaveNoSizeOrEvents) {
  const std::pair<const char*, std::function<void(const fs::path&)>> kinds[] = {
      {"a directory", [](const fs::path& file) { fs::create_directory(file); }},
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
      {"a link to a device", [](const fs::path& file) { fs::create_symlink("/dev/null", file); }},
  };
  for (const auto& [kind, make] : kinds) {
    for (const std::string ext : {".idx", ".bin"}) {
      SCOPED_TRACE(std::string("0") + ext + " is " + kind);
      TempDir dir;
      { ASSERT_TRUE(open_chunk(dir.path(), 0, "m").write(Bytes{4, 2}).ok()); }
      fs::remove(dir / ("0" + ext));
      make(dir / ("0" + ext));
      {
        auto reader = ReadChunkFile::open_with_index(dir.path(), 0);
        ASSERT_TRUE(reader.ok());
        EXPECT_EQ(reader->get(0).error(), AcquisitionError::InvalidPath);
        if (ext == ".idx")
          EXPECT_EQ(reader->len().error(), AcquisitionError::InvalidPath);
        else
          EXPECT_EQ(reader->len().value(), 1u);
      }
      fs::rename(dir / ("0" + ext), dir / ("1" + ext));
      EXPECT_EQ(WriteChunkFileBuilder().metadata("m").open(dir.path(), 1).error(), AcquisitionError::InvalidPath);
      EXPECT_FALSE(fs::exists(dir / (ext == ".idx" ? "1.bin" : "1.idx")));  // nothing made beside it
    }
  }
}

TEST(ChunkWriter, ExistingPairIsRefusedAndKeepsItsEvents) {
  TempDir dir;
  {
    auto chunk = open_chunk(dir.path(), 0, "abc");
    ASSERT_TRUE(chunk.write(Bytes{1, 2, 3}).ok());
  }
  auto before_bin = read_bytes(dir / "0.bin");
  auto before_idx = read_bytes(dir / "0.idx");
  auto again = WriteChunkFileBuilder().metadata("other").open(dir.path(), 0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), AcquisitionError::AlreadyExists);
  EXPECT_EQ(read_bytes(dir / "0.bin"), before_bin);
  EXPECT_EQ(read_bytes(dir / "0.idx"), before_idx);
  // An empty pair left behind (say, by a failed header write) may be reused.
  store_test::write_bytes(dir / "1.bin", {});
  EXPECT_TRUE(WriteChunkFileBuilder().metadata("x").open(dir.path(), 1).ok());
}

// Half of a pair that holds data is refused like a whole one, and the missing half is not made:
// that would make the pair (and every chunk after it) visible to readers.
TEST(ChunkWriter, HalfPairIsRefusedAndNotCompleted) {
  TempDir dir;
  {
    auto chunk = open_chunk(dir.path(), 0, "abc");
    ASSERT_TRUE(chunk.write(Bytes{1, 2, 3}).ok());
  }
  const auto listing = [&] {
    std::vector<std::pair<std::string, Bytes>> files;
    for (const auto& e : fs::directory_iterator(dir / "half"))
      files.emplace_back(e.path().filename().string(), read_bytes(e.path()));
    std::sort(files.begin(), files.end());
    return files;
  };
  for (const std::string kept : {"0.bin", "0.idx"}) {
    SCOPED_TRACE(kept);
    fs::remove_all(dir / "half");
    fs::create_directory(dir / "half");
    fs::copy_file(dir / kept, dir / "half" / kept);
    const auto before = listing();
    auto opened = WriteChunkFileBuilder().metadata("other").open(dir / "half", 0);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), AcquisitionError::AlreadyExists);
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(before.size(), 1u);
  }
}

TEST(ChunkFileNames, NumberOnlyForTheNamesChunksAreGiven) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0.bin", 0},
      {"12.idx", 12},
      {"18446744073709551615.bin", ~std::uint64_t{0}},
      {"18446744073709551616.bin", std::nullopt},  // past 64 bits
      {"012.bin", std::nullopt},
      {"00.idx", std::nullopt},
      {"+1.bin", std::nullopt},
      {"-1.bin", std::nullopt},
      {" 1.bin", std::nullopt},
      {".bin", std::nullopt},
      {"1.bin.old", std::nullopt},
      {"1.BIN", std::nullopt},
      {"1.dat", std::nullopt},
      {"a1.idx", std::nullopt},
      {"metadata.yml", std::nullopt},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(chunk_file_number(name), number) << name;
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{123456789}}) {
    EXPECT_EQ(chunk_file_number(bin_path("d", n).filename().string()), n);
    EXPECT_EQ(chunk_file_number(idx_path("d", n).filename().string()), n);
  }
}

TEST(ChunkWriter, EntriesAppearOnlyOnceTheirBytesAreInTheFile) {
  TempDir dir;
  auto chunk = open_chunk(dir.path(), 0, "abc");
  auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
  ASSERT_TRUE(chunk.write(Bytes(100, 0x11)).ok());
  // Still in the write buffer: not indexed yet, so never read as zeros.
  EXPECT_EQ(*reader.len(), 0u);
  EXPECT_EQ(chunk.unwritten_amount(), 100u);
  // A large event pushes the buffer out, and the entries follow.
  ASSERT_TRUE(chunk.write(Bytes(kWriteBufferSize - 100, 0x22)).ok());
  ASSERT_TRUE(chunk.write(Bytes(10, 0x33)).ok());
  EXPECT_EQ(*reader.len(), 2u);
  EXPECT_EQ(*reader.get(0), Bytes(100, 0x11));
  EXPECT_EQ(*reader.get(1), Bytes(kWriteBufferSize - 100, 0x22));
  // An event at least as large as the buffer goes straight to the file, after the buffer.
  ASSERT_TRUE(chunk.write(Bytes(kWriteBufferSize, 0x44)).ok());
  EXPECT_EQ(chunk.unwritten_amount(), 0u);
  EXPECT_EQ(*reader.len(), 4u);
  EXPECT_EQ(*reader.get(2), Bytes(10, 0x33));
  EXPECT_EQ(*reader.get(3), Bytes(kWriteBufferSize, 0x44));
  ASSERT_TRUE(chunk.write(Bytes(3, 0x55)).ok());
  ASSERT_TRUE(chunk.truncate().ok());
  EXPECT_EQ(*reader.len(), 5u);
  EXPECT_EQ(*reader.get(4), Bytes(3, 0x55));
}

// Small events wait in the buffer until more than kWriteBufferSize bytes are there; the buffer
// then goes out up to the next multiple of kWriteBufferSize in the file, its entries with it,
// and the bytes past that offset stay buffered.
TEST(ChunkWriter, SmallEventsGoOutInWholeAlignedBuffers) {
  TempDir dir;
  auto chunk = open_chunk(dir.path(), 0, "abc");  // events start at 11
  auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
  constexpr std::size_t kLen = 1000;
  auto check_indexed = [&](std::uint64_t expected) {
    ASSERT_EQ(*reader.len(), expected);
    for (std::uint64_t k = 0; k < expected; ++k) ASSERT_EQ(*reader.get(k), numbered_event(k, kLen)) << k;
  };
  std::uint64_t i = 0, indexed = 0;
  for (std::uint64_t boundary : {std::uint64_t{kWriteBufferSize}, std::uint64_t{2 * kWriteBufferSize}}) {
    // Nothing new is indexed until the write that sends the buffer out.
    while (chunk.last_event_offset() - chunk.unwritten_amount() < boundary) {
      ASSERT_EQ(*reader.len(), indexed) << i;
      ASSERT_TRUE(chunk.write(numbered_event(i++, kLen)).ok());
    }
    EXPECT_EQ(chunk.last_event_offset() - chunk.unwritten_amount(), boundary);
    EXPECT_GT(chunk.unwritten_amount(), 0u);  // the event that did not fit, at least
    EXPECT_LE(chunk.unwritten_amount(), kLen + kDirectWriteSize);
    indexed = (boundary - 11) / kLen;  // every event that ends by the boundary
    check_indexed(indexed);
  }
  ASSERT_TRUE(chunk.truncate().ok());
  EXPECT_EQ(chunk.unwritten_amount(), 0u);
  check_indexed(i);
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 11 + i * kLen);
}

// An event shorter than kDirectWriteSize is buffered; one of that size goes out right behind
// the buffer, and every entry up to its own is in the .idx when `write` returns.
TEST(ChunkWriter, EventsFromTheDirectSizeOnAreIndexedAtOnce) {
  TempDir dir;
  auto chunk = open_chunk(dir.path(), 0, "");
  auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
  struct Case {
    std::size_t length;
    std::uint64_t indexed;   // events in the .idx after the write
    std::uint64_t buffered;  // bytes in the buffer after the write
  };
  const Case cases[] = {
      {kDirectWriteSize - 1, 0, kDirectWriteSize - 1},
      {0, 0, kDirectWriteSize - 1},
      {kDirectWriteSize, 3, 0},
      {1, 3, 1},
      {3 * kDirectWriteSize + 1, 5, 0},
      {0, 5, 0},  // empty, at the offset already handed out: its entry waits for `truncate`
  };
  std::uint64_t i = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(chunk.write(numbered_event(i, c.length)).ok()) << i;
    EXPECT_EQ(*reader.len(), c.indexed) << i;
    EXPECT_EQ(chunk.unwritten_amount(), c.buffered) << i;
    ++i;
  }
  ASSERT_TRUE(chunk.truncate().ok());
  ASSERT_EQ(*reader.len(), i);
  for (std::uint64_t k = 0; k < i; ++k) EXPECT_EQ(*reader.get(k), numbered_event(k, cases[k].length)) << k;
}

// The .idx refuses writes (its descriptor swapped for a read-only one): an event whose entry
// cannot be written is refused and forgotten, entries of events already out wait, and once
// the .idx takes writes again every accepted event is indexed exactly once.
TEST(ChunkWriter, FailedIndexWriteForgetsTheEventAndKeepsEarlierEntries) {
  TempDir dir;
  const auto idx = fs::canonical(dir.path()) / "0.idx";
  auto chunk = open_chunk(dir.path(), 0, "m");  // events start at 9
  RefusedWrites refused_idx(idx);
  ASSERT_TRUE(refused_idx.active());

  ASSERT_TRUE(chunk.write(numbered_event(0, 100)).ok());
  ASSERT_TRUE(chunk.write(numbered_event(1, 200)).ok());
  auto refused = chunk.write(numbered_event(2, kDirectWriteSize));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AcquisitionError::WriteError);
  EXPECT_EQ(chunk.last_event_offset(), 9u + 300u);
  EXPECT_EQ(chunk.unwritten_amount(), 0u);  // the buffer itself went out
  auto truncated = chunk.truncate();
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error(), AcquisitionError::WriteError);
  EXPECT_EQ(fs::file_size(idx), 0u);

  refused_idx.allow();
  ASSERT_TRUE(chunk.write(numbered_event(3, kDirectWriteSize + 5)).ok());
  ASSERT_TRUE(chunk.truncate().ok());
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 9u + 300u + kDirectWriteSize + 5u);
  auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
  ASSERT_EQ(*reader.len(), 3u);
  EXPECT_EQ(*reader.get(0), numbered_event(0, 100));
  EXPECT_EQ(*reader.get(1), numbered_event(1, 200));
  EXPECT_EQ(*reader.get(2), numbered_event(3, kDirectWriteSize + 5));
}

namespace {

// Events given by their lengths, numbered from `first`, back to back, with the end of each.
struct OwnedRun {
  Bytes bytes;
  std::vector<std::uint32_t> ends;
  std::vector<Bytes> events;
};
OwnedRun make_run(std::uint64_t first, const std::vector<std::size_t>& lengths) {
  OwnedRun run;
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    Bytes e = numbered_event(first + k, lengths[k]);
    run.bytes.insert(run.bytes.end(), e.begin(), e.end());
    run.ends.push_back(static_cast<std::uint32_t>(run.bytes.size()));
    run.events.push_back(std::move(e));
  }
  return run;
}

}  // namespace

// Events cut into runs of `group` events each (the last one shorter), numbered from `first`.
std::vector<OwnedRun> make_runs(std::uint64_t first, const std::vector<std::size_t>& lengths, std::size_t group) {
  std::vector<OwnedRun> runs;
  for (std::size_t k = 0; k < lengths.size(); k += group) {
    const auto from = lengths.begin() + static_cast<std::ptrdiff_t>(k);
    const auto to = from + static_cast<std::ptrdiff_t>(std::min(group, lengths.size() - k));
    runs.push_back(make_run(first + k, {from, to}));
  }
  return runs;
}

std::vector<EventRun> views(const std::vector<OwnedRun>& runs) {
  std::vector<EventRun> out;
  for (const OwnedRun& run : runs) out.push_back({run.bytes, run.ends});
  return out;
}

// Runs of events read back as the same events, in order, whichever call wrote them and
// whichever path (buffered or direct) each run takes, between single events; `write_runs`
// hands its runs and every buffered event before them to the file and the index at once, in
// pieces of any number; runs that do not fit are refused whole.
TEST(ChunkWriter, RunsOfEventsReadBackAsTheirEvents) {
  TempDir dir;
  constexpr std::uint64_t kCapacity = 1 << 20;
  auto chunk = open_chunk(dir.path(), 0, "m", kCapacity);
  auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
  enum How { kRun, kSingle, kRuns };  // write_run, write per event, write_runs
  struct Case {
    std::vector<std::size_t> lengths;
    How how;
    std::size_t group = 1;  // events per run for write_runs
  };
  const std::vector<Case> cases = {
      {{100, 0, 200}, kRun},                              // buffered, an empty event inside
      {{1024, 1024, 0, 1024, 1024, 1024, 1024, 1024, 1024}, kRun},  // direct (8 KiB and more)
      {{5}, kSingle},
      {{kDirectWriteSize * 3}, kRun},                     // one large event
      {{0}, kRun},                                        // a run of one empty event
      {std::vector<std::size_t>(300, 1000), kRun},        // 300 KB
      {{kDirectWriteSize - 1}, kSingle},
      {{3000, 3000, 3000, 3000, 3000}, kRuns, 2},
      {{7, 7, 7}, kSingle},                               // buffered, then out before the runs
      {std::vector<std::size_t>(1500, 10), kRuns},        // more pieces than one system call takes
      {{0, 50, 0, 0}, kRuns},                             // runs without bytes among them
      {{}, kRuns},                                        // none: nothing to do
  };
  std::vector<Bytes> expected;
  std::uint64_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lengths.size() << " events, way " << c.how);
    const std::size_t group = c.how == kRuns ? c.group : std::max<std::size_t>(c.lengths.size(), 1);
    std::vector<OwnedRun> runs = make_runs(next, c.lengths, group);
    next += c.lengths.size();
    for (const OwnedRun& run : runs) {
      if (c.how == kSingle) {
        for (const Bytes& e : run.events) ASSERT_TRUE(chunk.write(e).ok());
      } else if (c.how == kRun) {
        ASSERT_TRUE(chunk.write_run(run.bytes, run.ends).ok());
      }
      expected.insert(expected.end(), run.events.begin(), run.events.end());
    }
    if (c.how == kRuns) {
      ASSERT_TRUE(chunk.write_runs(views(runs)).ok());
      if (!c.lengths.empty()) {
        EXPECT_EQ(chunk.unwritten_amount(), 0u);
        EXPECT_EQ(*reader.len(), expected.size());
      }
    }
    EXPECT_EQ(chunk.last_event_offset(), 9u + [&] {
      std::uint64_t sum = 0;
      for (const Bytes& e : expected) sum += e.size();
      return sum;
    }());
  }
  // More than the room left: refused, nothing written, in one run or in several.
  const std::uint64_t before = chunk.last_event_offset();
  const std::vector<std::size_t> too_big(static_cast<std::size_t>((kCapacity - before) / 1000 + 1), 1000);
  OwnedRun one = make_run(next, too_big);
  auto refused = chunk.write_run(one.bytes, one.ends);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AcquisitionError::FullChunk);
  refused = chunk.write_runs(views(make_runs(next, too_big, 10)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AcquisitionError::FullChunk);
  EXPECT_EQ(chunk.last_event_offset(), before);

  ASSERT_TRUE(chunk.truncate().ok());
  ASSERT_EQ(*reader.len(), expected.size());
  for (std::uint64_t k = 0; k < expected.size(); ++k) ASSERT_EQ(*reader.get(k), expected[k]) << k;
  EXPECT_EQ(fs::file_size(dir / "0.bin"), before);
}

// Runs written with kWholeBuffers go out up to the last multiple of kWriteBufferSize in the
// file, their entries with them; the bytes past it wait in the buffer. A write of no runs with
// kAll then sends the rest and keeps the pre-allocated length.
TEST(ChunkWriter, RunsGoOutInWholeAlignedBuffers) {
  TempDir dir;
  auto chunk = open_chunk(dir.path(), 0, "abc");  // events start at 11
  auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
  ASSERT_TRUE(chunk.write(numbered_event(0, 500)).ok());  // buffered: goes out before the runs
  std::vector<std::size_t> lengths{500};
  std::uint64_t next = 1;
  while (chunk.last_event_offset() < 3 * kWriteBufferSize) {
    std::vector<std::size_t> more;
    for (int k = 0; k < 150; ++k) more.push_back(1 + (next + k) * 389 % 2000);
    ASSERT_TRUE(chunk.write_runs(views(make_runs(next, more, 50)), WriteOut::kWholeBuffers).ok());
    next += more.size();
    lengths.insert(lengths.end(), more.begin(), more.end());
    const std::uint64_t out = chunk.last_event_offset() - chunk.unwritten_amount();
    const std::uint64_t whole = chunk.last_event_offset() / kWriteBufferSize * kWriteBufferSize;
    EXPECT_EQ(out, whole == 0 ? 11 : whole);
    // Indexed: exactly the events that end by `out`.
    std::uint64_t end = 11, indexed = 0;
    while (indexed < lengths.size() && end + lengths[indexed] <= out) end += lengths[indexed++];
    ASSERT_EQ(*reader.len(), indexed) << next;
  }
  ASSERT_TRUE(chunk.write_runs({}, WriteOut::kAll).ok());
  EXPECT_EQ(chunk.unwritten_amount(), 0u);
  EXPECT_EQ(fs::file_size(dir / "0.bin"), kChunkCapacity);  // flushed, not cut back
  ASSERT_EQ(*reader.len(), lengths.size());
  for (std::uint64_t k = 0; k < lengths.size(); ++k) ASSERT_EQ(*reader.get(k), numbered_event(k, lengths[k])) << k;
}

// Direct runs whose entries cannot be written are not stored, whether written alone or several
// in one call: the next bytes take their place, and the buffered event before them stays.
TEST(ChunkWriter, RunWhoseEntriesFailIsForgotten) {
  for (const std::size_t group : {std::size_t{20}, std::size_t{3}}) {
    SCOPED_TRACE(testing::Message() << "runs of " << group << " events");
    TempDir dir;
    const auto idx = fs::canonical(dir.path()) / "0.idx";
    auto chunk = open_chunk(dir.path(), 0, "m");
    RefusedWrites refused_idx(idx);
    ASSERT_TRUE(refused_idx.active());

    ASSERT_TRUE(chunk.write(numbered_event(0, 100)).ok());
    const auto runs = make_runs(1, std::vector<std::size_t>(20, 1000), group);
    auto refused = runs.size() == 1 ? chunk.write_run(runs[0].bytes, runs[0].ends) : chunk.write_runs(views(runs));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AcquisitionError::WriteError);
    EXPECT_EQ(chunk.last_event_offset(), 9u + 100u);

    refused_idx.allow();
    OwnedRun next = make_run(21, std::vector<std::size_t>(10, 1000));
    ASSERT_TRUE(chunk.write_run(next.bytes, next.ends).ok());
    ASSERT_TRUE(chunk.truncate().ok());
    auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
    ASSERT_EQ(*reader.len(), 11u);
    EXPECT_EQ(*reader.get(0), numbered_event(0, 100));
    for (std::uint64_t k = 0; k < 10; ++k) EXPECT_EQ(*reader.get(k + 1), next.events[k]) << k;
    EXPECT_EQ(fs::file_size(dir / "0.bin"), 9u + 100u + 10'000u);
  }
}

namespace {

std::size_t chunk_errors(const logging::CaptureGuard& capture) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) n += e.level == logging::Level::Error && e.target == kLogTarget ? 1 : 0;
  return n;
}

}  // namespace

// The .idx refuses while the events' bytes are out (a full disk where the .bin writes into its
// reserved blocks, or an immutable .idx): each `truncate` still cuts the .bin back to its data
// and keeps the entries waiting (logged once, not per try); meanwhile no event is taken, by any
// path, and nothing is written; once the .idx takes data, the waiting entries go first and the
// chunk goes on after them.
TEST(ChunkWriter, EntriesTheIndexRefusedWaitWhileTheBinIsCutBackAndNoEventIsTaken) {
  TempDir dir;
  auto chunk = open_chunk(dir.path(), 0, "m");  // events start at 9
  constexpr std::uint64_t kData = 9 + 100 + 200;
  ASSERT_TRUE(chunk.write(numbered_event(0, 100)).ok());
  ASSERT_TRUE(chunk.write(numbered_event(1, 200)).ok());
  logging::CaptureGuard capture;
  RefusedWrites idx(dir / "0.idx");
  ASSERT_TRUE(idx.active());
  for (int k = 0; k < 3; ++k) {
    auto refused = chunk.truncate();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AcquisitionError::WriteError);
  }
  EXPECT_EQ(fs::file_size(dir / "0.bin"), kData);
  EXPECT_EQ(fs::file_size(dir / "0.idx"), 0u);
  EXPECT_EQ(chunk.unwritten_amount(), 0u);
  EXPECT_EQ(chunk.unindexed(), 2u);
  EXPECT_EQ(chunk_errors(capture), 1u);

  const OwnedRun small = make_run(10, {50, 60});
  const OwnedRun large = make_run(20, {5000, kDirectWriteSize});
  const std::vector<OwnedRun> runs = make_runs(30, std::vector<std::size_t>(4, 3000), 2);
  struct Case {
    const char* path;
    std::function<quillstore::Result<void, AcquisitionError>()> write;
  };
  const Case cases[] = {
      {"a small event", [&] { return chunk.write(numbered_event(2, 50)); }},
      {"a direct event", [&] { return chunk.write(numbered_event(2, kDirectWriteSize)); }},
      {"a small run", [&] { return chunk.write_run(small.bytes, small.ends); }},
      {"a direct run", [&] { return chunk.write_run(large.bytes, large.ends); }},
      {"runs, all out", [&] { return chunk.write_runs(views(runs), WriteOut::kAll); }},
      {"runs, whole buffers", [&] { return chunk.write_runs(views(runs), WriteOut::kWholeBuffers); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = c.write();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AcquisitionError::WriteError);
    EXPECT_EQ(chunk.last_event_offset(), kData);
    EXPECT_EQ(chunk.unwritten_amount(), 0u);
    EXPECT_EQ(chunk.unindexed(), 2u);
    EXPECT_EQ(fs::file_size(dir / "0.bin"), kData);
  }

  idx.allow();
  ASSERT_TRUE(chunk.write(numbered_event(3, 40)).ok());
  ASSERT_TRUE(chunk.truncate().ok());
  EXPECT_EQ(fs::file_size(dir / "0.bin"), kData + 40);
  auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
  ASSERT_EQ(*reader.len(), 3u);
  EXPECT_EQ(*reader.get(0), numbered_event(0, 100));
  EXPECT_EQ(*reader.get(1), numbered_event(1, 200));
  EXPECT_EQ(*reader.get(2), numbered_event(3, 40));
}

// Runs whose entries the .idx refuses are forgotten also when their bytes are still in the
// buffer (here behind a buffer that went out up to its last whole MiB): only the entries of
// events taken before wait, so memory stays bounded however long the .idx refuses.
TEST(ChunkWriter, RunsRefusedByTheIndexAreForgottenAlsoWhileBuffered) {
  TempDir dir;
  auto chunk = open_chunk(dir.path(), 0, "m");
  // Small events up to just past the first MiB of the file: all still buffered.
  std::vector<Bytes> before;
  while (chunk.last_event_offset() < kWriteBufferSize + 1000) {
    ASSERT_TRUE(chunk.write(before.emplace_back(numbered_event(before.size(), 1000))).ok());
  }
  const std::uint64_t start = chunk.last_event_offset();
  ASSERT_EQ(chunk.unwritten_amount(), start - 9);
  RefusedWrites idx(dir / "0.idx");
  ASSERT_TRUE(idx.active());
  const OwnedRun run = make_run(5000, {100, 100});
  auto refused = chunk.write_runs(views({run}), WriteOut::kWholeBuffers);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AcquisitionError::WriteError);
  EXPECT_EQ(chunk.last_event_offset(), start);
  EXPECT_EQ(chunk.unwritten_amount(), start - kWriteBufferSize);  // the earlier events' bytes past the MiB
  EXPECT_EQ(chunk.unindexed(), before.size());

  idx.allow();
  ASSERT_TRUE(chunk.truncate().ok());
  EXPECT_EQ(fs::file_size(dir / "0.bin"), start);
  auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
  ASSERT_EQ(*reader.len(), before.size());
  for (std::uint64_t k = 0; k < before.size(); ++k) ASSERT_EQ(*reader.get(k), before[k]) << k;
}

// A chunk finalized while the .idx still refuses gives up the events whose entries wait (the
// caller counts them) and is cut back to the end of its last indexed event: no pre-allocated
// tail stays, and no byte an entry points at goes. Closed, or destroyed.
TEST(ChunkWriter, FinalizedWhileTheIndexRefusesCutsBackToTheIndexedEvents) {
  struct Case {
    const char* name;
    std::vector<std::size_t> indexed;  // lengths of the events indexed before the refusal
    std::vector<std::size_t> waiting;  // then of the small events whose entries wait
  };
  const Case cases[] = {
      {"none indexed", {}, {100, 200}},
      {"some indexed", {kDirectWriteSize + 10, 30}, {100, 200, 0}},
      {"none waiting", {300, kDirectWriteSize}, {}},
  };
  for (const bool destroyed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (destroyed ? ", destroyed" : ", closed"));
      TempDir dir;
      std::optional<WriteChunkFile> chunk = open_chunk(dir.path(), 0, "m");
      std::uint64_t indexed_end = 9, waiting_bytes = 0;
      std::uint64_t k = 0;
      for (std::size_t len : c.indexed) {
        ASSERT_TRUE(chunk->write(numbered_event(k++, len)).ok());
        indexed_end += len;
      }
      ASSERT_TRUE(chunk->truncate().ok());
      for (std::size_t len : c.waiting) {
        ASSERT_TRUE(chunk->write(numbered_event(k++, len)).ok());
        waiting_bytes += len;
      }
      RefusedWrites idx(dir / "0.idx");
      ASSERT_TRUE(idx.active());
      (void)chunk->truncate();  // the waiting entries' bytes go out
      if (destroyed) {
        chunk.reset();
      } else {
        const Unstored lost = chunk->close();
        EXPECT_EQ(lost.events, c.waiting.size());
        EXPECT_EQ(lost.bytes, waiting_bytes);
        EXPECT_EQ(chunk->unindexed(), 0u);
        EXPECT_EQ(chunk->close().events, 0u);  // closed once
      }
      EXPECT_EQ(fs::file_size(dir / "0.bin"), indexed_end);
      auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
      ASSERT_EQ(*reader.len(), c.indexed.size());
      for (std::uint64_t i = 0; i < c.indexed.size(); ++i) EXPECT_EQ(*reader.get(i), numbered_event(i, c.indexed[i]));
    }
  }
}

// `trim_chunk` cuts away only what no entry covers: the tail a killed writer, or a refused
// cut, left behind a finished chunk; never the header or an indexed event, never lengthening.
TEST(ChunkWriter, TrimCutsOnlyTheTailNoEntryCovers) {
  struct Case {
    const char* name;
    std::vector<std::size_t> events;
    std::function<void(const fs::path& dir)> damage;  // done to the finalized pair
    std::uint64_t cut;                                 // bytes `trim_chunk` removes
    std::uint64_t size;                                // the .bin's length then
  };
  const auto grow_to = [](std::uint64_t length) {
    return [length](const fs::path& dir) { fs::resize_file(dir / "0.bin", length); };
  };
  constexpr std::uint64_t kData = 9 + 100 + 9000;
  const Case cases[] = {
      {"pre-allocated tail", {100, 9000}, grow_to(kChunkCapacity), kChunkCapacity - kData, kData},
      {"header only", {}, grow_to(kChunkCapacity), kChunkCapacity - 9, 9},
      {"already cut", {100, 9000}, [](const fs::path&) {}, 0, kData},
      {"an entry past the end", {100, 9000}, grow_to(kData - 1), 0, kData - 1},
      {"a partial entry after the last",
       {100, 9000},
       [&](const fs::path& dir) {
         grow_to(kData + 500)(dir);
         std::ofstream(dir / "0.idx", std::ios::binary | std::ios::app) << "\x01\x02\x03\x04";
       },
       500, kData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto chunk = open_chunk(dir.path(), 0, "m");
      for (std::uint64_t k = 0; k < c.events.size(); ++k) ASSERT_TRUE(chunk.write(numbered_event(k, c.events[k])).ok());
    }
    c.damage(dir.path());
    auto cut = trim_chunk(dir.path(), 0);
    ASSERT_TRUE(cut.ok());
    EXPECT_FALSE(cut->held);
    EXPECT_EQ(cut->cut, c.cut);
    EXPECT_EQ(fs::file_size(dir / "0.bin"), c.size);
    auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
    for (std::uint64_t k = 0; k < c.events.size() && c.size >= kData; ++k)
      EXPECT_EQ(*reader.get(k), numbered_event(k, c.events[k]));
  }
  TempDir empty;
  EXPECT_EQ(trim_chunk(empty.path(), 0).error(), AcquisitionError::InvalidPath);
}

TEST(ChunkWriter, MovedFromChunkRefusesEventsAndTheNewOwnerKeepsThem) {
  TempDir dir;
  auto first = open_chunk(dir.path(), 0, "m");
  ASSERT_TRUE(first.write(Bytes{1, 2}).ok());
  WriteChunkFile second = std::move(first);
  EXPECT_EQ(first.write(Bytes{3}).error(), AcquisitionError::MetadataMissing);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(second.unwritten_amount(), 2u);
  ASSERT_TRUE(second.write(Bytes{4}).ok());
  ASSERT_TRUE(second.truncate().ok());
  auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
  ASSERT_EQ(*reader.len(), 2u);
  EXPECT_EQ(*reader.get(1), Bytes{4});
}

// A writer killed mid-stream, with events waiting in its buffer: every indexed event reads
// back exactly as it was sent.
TEST(ChunkWriter, SigkillMidStreamLeavesEveryIndexedEventIntact) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto file = WriteChunkFileBuilder().metadata("crash test").open(dir.path(), 0);
    if (!file.ok()) ::_exit(2);
    std::mt19937 rng(42);
    for (std::uint64_t i = 0;; ++i) {
      std::size_t len = (i % 7 == 0) ? 9000 + rng() % 3000 : rng() % 2000;
      if (!file->write(numbered_event(i, len)).ok()) ::_exit(3);
      // Event 3000 and the three before it are small: they sit in the write buffer.
      if (i == 3000) {
        (void)!::write(ready[1], "x", 1);
        ::pause();
      }
    }
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own: " << status;

  EXPECT_EQ(fs::file_size(dir / "0.bin"), kChunkCapacity);  // never truncated
  auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
  const auto count = *reader.len();
  ASSERT_GE(count, 2997u);  // up to the last event that went straight to the file
  const auto check_events = [&] {
    std::mt19937 rng(42);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::size_t len = (i % 7 == 0) ? 9000 + rng() % 3000 : rng() % 2000;
      auto event = reader.get(i);
      ASSERT_TRUE(event.ok()) << i;
      ASSERT_EQ(*event, numbered_event(i, len)) << "event " << i << " of " << count;
    }
  };
  check_events();

  // Its lock went with it: the tail no entry covers is cut away, the events stay.
  const std::uint64_t end = entry_end(read_bytes(dir / "0.idx"), count - 1);
  auto trimmed = trim_chunk(dir.path(), 0);
  ASSERT_TRUE(trimmed.ok());
  EXPECT_FALSE(trimmed->held);
  EXPECT_EQ(trimmed->cut, kChunkCapacity - end);
  EXPECT_EQ(fs::file_size(dir / "0.bin"), end);
  check_events();
}

// One chunk written by another writer (a second open of it in this process, or a child process)
// that holds it open with events in its write buffer, one of them with its first bytes already in
// the file and its entry waiting: the .bin's tail past the last entry is that writer's. Neither a
// cut nor an open touches the pair meanwhile, and once the writer has closed it every event it
// wrote reads back exactly.
TEST(ChunkLock, AChunkAnotherWriterHoldsIsNeitherCutNorOpened) {
  constexpr std::uint64_t kCapacity = 4'000'000;
  constexpr std::uint64_t kBefore = 1500, kAll = 2500;  // events written before and after the looks
  const auto length = [](std::uint64_t i) -> std::size_t { return 1000 + (i * 37) % 500; };
  // Events [from, to) into `chunk`; false on a refusal.
  const auto write = [&](WriteChunkFile& chunk, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t i = from; i < to; ++i)
      if (!chunk.write(numbered_event(i, length(i))).ok()) return false;
    return true;
  };
  struct Holder {
    const char* name;
    bool child;  // the writer is a child process; otherwise an open in this process
  };
  for (const Holder h : {Holder{"this process", false}, Holder{"a child process", true}}) {
    SCOPED_TRACE(h.name);
    TempDir dir;
    std::optional<WriteChunkFile> here;
    pid_t child = -1;
    int ready[2] = {-1, -1}, go[2] = {-1, -1};
    if (!h.child) {
      here.emplace(open_chunk(dir.path(), 0, "held", kCapacity));
      ASSERT_TRUE(write(*here, 0, kBefore));
    } else {
      ASSERT_EQ(::pipe(ready), 0);
      ASSERT_EQ(::pipe(go), 0);
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto file = WriteChunkFileBuilder().metadata("held").capacity(kCapacity).open(dir.path(), 0);
        if (!file.ok() || !write(*file, 0, kBefore)) ::_exit(2);
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(3);
        if (!write(*file, kBefore, kAll)) ::_exit(4);
        file->close();
        ::_exit(0);
      }
      ::close(ready[1]);
      ::close(go[0]);
      char c;
      ASSERT_EQ(::read(ready[0], &c, 1), 1);
    }
    const auto bin = read_bytes(dir / "0.bin");
    const auto idx = read_bytes(dir / "0.idx");
    ASSERT_EQ(bin.size(), kCapacity);  // reserved
    ASSERT_LT(idx.size(), kBefore * kIndexEntrySize);  // the buffered events wait for their entries
    ASSERT_GE(idx.size(), kIndexEntrySize);
    // An event's first bytes lie past the last entry's end, in the file: out up to a whole buffer.
    ASSERT_NE(entry_end(idx, idx.size() / kIndexEntrySize - 1) % kWriteBufferSize, 0u);

    auto trimmed = trim_chunk(dir.path(), 0);
    ASSERT_TRUE(trimmed.ok());
    EXPECT_TRUE(trimmed->held);
    EXPECT_EQ(trimmed->cut, 0u);
    auto lock = lock_chunk(dir.path(), 0);
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE(lock->has_value());
    auto opened = WriteChunkFileBuilder().metadata("other").open(dir.path(), 0);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), AcquisitionError::AlreadyExists);
    EXPECT_EQ(read_bytes(dir / "0.bin"), bin);
    EXPECT_EQ(read_bytes(dir / "0.idx"), idx);

    if (!h.child) {
      ASSERT_TRUE(write(*here, kBefore, kAll));
      here.reset();
    } else {
      char c = 'g';
      ASSERT_EQ(::write(go[1], &c, 1), 1);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ::close(ready[0]);
      ::close(go[1]);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
    ASSERT_EQ(*reader.len(), kAll);
    for (std::uint64_t i = 0; i < kAll; ++i) ASSERT_EQ(*reader.get(i), numbered_event(i, length(i))) << "event " << i;
    // Closed: free again, and nothing left to cut.
    trimmed = trim_chunk(dir.path(), 0);
    ASSERT_TRUE(trimmed.ok());
    EXPECT_FALSE(trimmed->held);
    EXPECT_EQ(trimmed->cut, 0u);
    lock = lock_chunk(dir.path(), 0);
    ASSERT_TRUE(lock.ok());
    EXPECT_TRUE(lock->has_value());
  }
}

// A .bin another writer has just made and locked, before it made the .idx: an open of the same
// chunk refuses it, makes no .idx and leaves the .bin as it is (removing it would make the
// other writer write into a file no one can find).
TEST(ChunkLock, AnOpenRefusesABinAnotherWriterHasJustLocked) {
  TempDir dir;
  { std::ofstream(dir / "0.bin"); }
  auto held = lock_chunk(dir.path(), 0);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held->has_value());
  auto opened = WriteChunkFileBuilder().metadata("other").open(dir.path(), 0);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), AcquisitionError::AlreadyExists);
  EXPECT_TRUE(fs::exists(dir / "0.bin"));
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 0u);
  EXPECT_FALSE(fs::exists(dir / "0.idx"));
  // Let go, the chunk opens; its writer holds the lock in turn, and a share of it outlives it.
  held->reset();
  auto chunk = WriteChunkFileBuilder().metadata("m").open(dir.path(), 0);
  ASSERT_TRUE(chunk.ok());
  EXPECT_FALSE(lock_chunk(dir.path(), 0)->has_value());
  ChunkLock shared = chunk->share_lock();
  EXPECT_TRUE(shared.holds());
  chunk->close();
  EXPECT_FALSE(lock_chunk(dir.path(), 0)->has_value());
  shared = ChunkLock();
  EXPECT_TRUE(lock_chunk(dir.path(), 0)->has_value());
  EXPECT_EQ(lock_chunk(dir.path(), 1).error(), AcquisitionError::InvalidPath);
}

// The last chunk's lock, as a writer holds it, found by its number or, when the writer has gone
// on to the next chunk meanwhile, by that chunk's .bin; kept by whoever takes it.
TEST(ChunkLock, TheLastChunksLockIsFoundAlsoWhenItsWriterHasGoneOnToTheNextChunk) {
  struct Case {
    const char* name;
    std::uint64_t chunks;               // closed chunk pairs 0, 1, ...
    std::optional<std::uint64_t> held;  // the chunk another writer holds
    bool next_bin;                      // the writer has made and locked chunk `chunks`'s .bin only
  };
  const Case cases[] = {
      {"no chunk", 0, std::nullopt, false},
      {"none held", 3, std::nullopt, false},
      {"the last held", 3, 2, false},
      {"gone on to the next", 3, 3, true},
      {"the first .bin of a writer", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (std::uint64_t n = 0; n < c.chunks; ++n) open_chunk(dir.path(), n, "m").close();
    if (c.next_bin) std::ofstream(dir / (std::to_string(c.chunks) + ".bin")) << "";
    std::optional<ChunkLock> writer;
    if (c.held) writer.emplace(std::move(**lock_chunk(dir.path(), *c.held)));

    auto last = lock_last_chunk(dir.path(), c.chunks);
    EXPECT_EQ(last.held, c.held);
    if (c.held) {
      EXPECT_TRUE(last.locks.empty());
      continue;
    }
    if (c.chunks == 0) {
      EXPECT_TRUE(last.locks.empty());  // nothing to hold
      continue;
    }
    EXPECT_EQ(last.locks.size(), 1u);
    // Kept: no writer takes the last chunk on meanwhile.
    EXPECT_FALSE(lock_chunk(dir.path(), c.chunks - 1)->has_value());
    last.locks.clear();
    EXPECT_TRUE(lock_chunk(dir.path(), c.chunks - 1)->has_value());
  }
}

// An acquisition's lock is held against every other open of its directory, in this process too,
// until its last share goes; a path that is no directory has none.
TEST(AcquisitionLock, HeldAgainstEveryOtherOpenUntilItsLastShareGoes) {
  TempDir dir;
  auto first = lock_acquisition(dir.path());
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_FALSE(lock_acquisition(dir.path())->has_value());
  AcquisitionLock shared = (*first)->share();
  EXPECT_TRUE(shared.holds());
  **first = AcquisitionLock();
  EXPECT_FALSE(lock_acquisition(dir.path())->has_value());
  shared = AcquisitionLock();
  EXPECT_TRUE(lock_acquisition(dir.path())->has_value());
  std::ofstream(dir.path() / "file") << "x";
  for (const char* name : {"missing", "file"})
    EXPECT_EQ(lock_acquisition(dir.path() / name).error().kind(), AcquisitionError::InvalidPath) << name;
}

// A look waits for a holder that lets the acquisition go (another server's passing look holds it
// for the milliseconds it looks), and is refused once its patience has run out while the holder
// keeps it (a server that has chosen it).
TEST(AcquisitionLock, APassingHolderIsWaitedForAndAKeptOneRefusedAfterThePatience) {
  TempDir dir;
  std::optional<AcquisitionLock> passing(std::move(**lock_acquisition(dir.path())));
  std::atomic<bool> looking{false};
  std::optional<AcquisitionLock> taken;
  std::thread look([&] {
    looking.store(true);
    auto got = lock_acquisition(dir.path(), std::chrono::seconds(60));  // bounds a broken run only
    if (got.ok() && got->has_value()) taken.emplace(std::move(**got));
  });
  while (!looking.load()) std::this_thread::yield();
  passing.reset();
  look.join();
  ASSERT_TRUE(taken.has_value());

  constexpr std::chrono::milliseconds kPatience{50};
  const auto start = std::chrono::steady_clock::now();
  auto refused = lock_acquisition(dir.path(), kPatience);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kPatience);
  taken.reset();
  EXPECT_TRUE(lock_acquisition(dir.path(), kPatience)->has_value());
}

namespace {
// Who keeps the lock of `dir`, as a look finds it; none when the look could take it (and let it go).
std::optional<Keeper> keeper_of(const std::filesystem::path& dir) {
  auto look = quillstore::acquisition::try_lock_acquisition(dir);
  EXPECT_TRUE(look.ok());
  if (const auto* keeper = std::get_if<Keeper>(&*look)) return *keeper;
  return std::nullopt;
}
}  // namespace

// A hold is a look's until it is marked as a holder's; from then on a look is refused at once,
// whatever its patience, also one that began to wait before the mark. The mark is the lock's,
// carried by every share, and goes with the last of them.
TEST(AcquisitionLock, AMarkedHoldIsToldFromALookAndRefusedWithoutAWait) {
  TempDir dir;
  AcquisitionLock held = std::move(**lock_acquisition(dir.path()));
  EXPECT_EQ(keeper_of(dir.path()), Keeper::kLook);
  const std::size_t before = quill_test::descriptors_on(dir.path());
  auto waiting = std::async(std::launch::async, [&] { return lock_acquisition(dir.path(), std::chrono::hours(1)); });
  ASSERT_TRUE(quill_test::eventually([&] { return quill_test::descriptors_on(dir.path()) > before; }));
  ASSERT_TRUE(held.hold());
  const bool answered = waiting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;  // a broken run only
  if (!answered) held = AcquisitionLock();  // lets the look end before the test does
  ASSERT_TRUE(answered) << "a look waited for a marked hold";
  auto refused = waiting.get();
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ(keeper_of(dir.path()), Keeper::kHolder);

  AcquisitionLock shared = held.share();
  held = AcquisitionLock();
  EXPECT_EQ(keeper_of(dir.path()), Keeper::kHolder);
  shared = AcquisitionLock();
  EXPECT_EQ(keeper_of(dir.path()), std::nullopt);
  // A new hold carries no mark of the last one.
  held = std::move(**lock_acquisition(dir.path()));
  EXPECT_EQ(keeper_of(dir.path()), Keeper::kLook);
  EXPECT_FALSE(AcquisitionLock().hold());
}

// A look that removes or renames an acquisition (`lock_writer_out`) takes the acquisition's lock
// before any chunk's. Held by a server (the lock of its output), the acquisition is refused with
// no chunk lock tried, its chunk named from the listing: a chunk lock taken even for a moment
// could make that server's write loop fail to go on. Free, it is taken whole: its lock, then its
// last chunk's, which a writer that is no server may hold alone.
TEST(WriterLocks, AServersAcquisitionIsRefusedWithoutATouchOfItsChunks) {
  namespace util = quillstore::acquisition::util;
  struct Case {
    const char* name;
    std::uint64_t chunks;                      // whole pairs 0..chunks-1
    bool next_bin;                             // and chunk `chunks`'s .bin alone
    bool server;                               // a server holds the acquisition's lock
    std::optional<std::uint64_t> writer;       // a writer that is no server holds this chunk
    bool refused;
    std::optional<std::uint64_t> named;        // the chunk the refusal names
  };
  const Case cases[] = {
      {"a server's output with chunks", 2, false, true, std::nullopt, true, 1},
      {"a server's output making its first chunk", 0, true, true, std::nullopt, true, 0},
      {"a server's output without a chunk", 0, false, true, std::nullopt, true, std::nullopt},
      {"a server writing its last chunk", 2, false, true, 1, true, 1},
      {"a chunk of a writer that is no server", 2, false, false, 1, true, 1},
      {"free", 2, false, false, std::nullopt, false, std::nullopt},
      {"free without a chunk", 0, false, false, std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (std::uint64_t n = 0; n < c.chunks; ++n) open_chunk(dir.path(), n, "m").close();
    if (c.next_bin) std::ofstream(dir / (std::to_string(c.chunks) + ".bin")) << "";
    std::optional<AcquisitionLock> server;
    if (c.server) {
      server.emplace(std::move(**lock_acquisition(dir.path())));
      ASSERT_TRUE(server->hold());  // as a server marks its output
    }
    std::optional<ChunkLock> writer;
    if (c.writer) writer.emplace(std::move(**lock_chunk(dir.path(), *c.writer)));

    util::WriterLocks locks;
    auto held = util::lock_writer_out(dir.path(), locks);
    ASSERT_EQ(held.has_value(), c.refused);
    if (c.server) {
      EXPECT_EQ(held->chunk, c.named);
      EXPECT_TRUE(locks.acquisitions.empty());
      EXPECT_TRUE(locks.chunks.empty());  // not one tried
      EXPECT_EQ(util::held_chunk(dir.path()), c.named);
      continue;
    }
    ASSERT_EQ(locks.acquisitions.size(), 1u);  // taken first, the caller lets it go
    if (c.refused) {
      EXPECT_EQ(held->chunk, c.named);
      EXPECT_TRUE(locks.chunks.empty());
      continue;
    }
    EXPECT_EQ(locks.chunks.size(), c.chunks > 0 ? 1u : 0u);
    // Kept: no writer chooses the acquisition or takes its last chunk on meanwhile.
    EXPECT_FALSE(lock_acquisition(dir.path())->has_value());
    if (c.chunks > 0) {
      EXPECT_FALSE(lock_chunk(dir.path(), c.chunks - 1)->has_value());
    }
    locks = util::WriterLocks();
    EXPECT_TRUE(lock_acquisition(dir.path())->has_value());
  }
}

// A child forked while this process holds chunk locks (an open chunk's, a share of one kept past
// its chunk's close, one taken with `lock_chunk`) keeps none of them: once this process lets them
// go, the chunks are free although the child still runs. Nor does the child write through its
// copy of the open chunk: closed there after this process wrote more, it neither writes its
// stale buffer nor cuts the file back. A child that runs another program keeps none either.
TEST(ChunkLock, AChildKeepsNoLockOfItsParent) {
  constexpr std::uint64_t kBuffered = 40, kLater = 60;  // events of the open chunk before and after the fork
  const auto length = [](std::uint64_t i) -> std::size_t { return 200 + (i * 37) % 300; };
  struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    }
    bool put() { return ::write(fds[1], "\n", 1) == 1; }
    bool take() {
      char c;
      return ::read(fds[0], &c, 1) == 1;
    }
  };
  for (const bool exec : {false, true}) {
    SCOPED_TRACE(exec ? "a child that runs another program" : "a forked child");
    TempDir dir;
    WriteChunkFile shared_chunk = open_chunk(dir.path(), 0, "m");
    ASSERT_TRUE(shared_chunk.write(numbered_event(0, 10)).ok());
    ChunkLock shared = shared_chunk.share_lock();
    shared_chunk.close();
    open_chunk(dir.path(), 1, "m").close();
    ChunkLock locked = std::move(**lock_chunk(dir.path(), 1));
    WriteChunkFile open = open_chunk(dir.path(), 2, "m");
    for (std::uint64_t i = 0; i < kBuffered; ++i) ASSERT_TRUE(open.write(numbered_event(i, length(i))).ok());
    ASSERT_GT(open.unwritten_amount(), 0u);
    AcquisitionLock chosen = std::move(**lock_acquisition(dir.path()));
    ASSERT_TRUE(chosen.hold());

    Pipe go, done, end, started;
    pid_t child = -1;
    if (!exec) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Only the parent writes `go` and `end`: should it end early, the child reads their end.
        ::close(go.fds[1]);
        ::close(end.fds[1]);
        if (!go.take()) ::_exit(2);
        (void)open.close();  // the copy this process had at the fork
        if (!done.put() || !end.take()) ::_exit(3);
        ::_exit(0);
      }
    } else {
      posix_spawn_file_actions_t actions;
      ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
      ASSERT_EQ(::posix_spawn_file_actions_adddup2(&actions, end.fds[0], STDIN_FILENO), 0);
      ASSERT_EQ(::posix_spawn_file_actions_adddup2(&actions, started.fds[1], STDOUT_FILENO), 0);
      char sh[] = "sh", flag[] = "-c", script[] = "echo; read x";
      char* argv[] = {sh, flag, script, nullptr};
      ASSERT_EQ(::posix_spawn(&child, "/bin/sh", &actions, nullptr, argv, environ), 0);
      ::posix_spawn_file_actions_destroy(&actions);
      // The program runs: the exec has closed what it closes. (posix_spawn returns once the child
      // has left this process's memory, which may come before that.)
      ASSERT_TRUE(started.take());
    }

    for (std::uint64_t i = kBuffered; i < kBuffered + kLater; ++i)
      ASSERT_TRUE(open.write(numbered_event(i, length(i))).ok());
    ASSERT_TRUE(open.truncate().ok());
    if (!exec) {
      ASSERT_TRUE(go.put());
      ASSERT_TRUE(done.take());
    }
    auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 2)).value();
    ASSERT_EQ(*reader.len(), kBuffered + kLater);
    for (std::uint64_t i = 0; i < kBuffered + kLater; ++i) {
      auto event = reader.get(i);
      ASSERT_TRUE(event.ok()) << "event " << i;
      ASSERT_EQ(*event, numbered_event(i, length(i))) << "event " << i;
    }

    shared = ChunkLock();
    locked = ChunkLock();
    open.close();
    chosen = AcquisitionLock();
    for (std::uint64_t n = 0; n < 3; ++n) EXPECT_TRUE(lock_chunk(dir.path(), n)->has_value()) << "chunk " << n;
    EXPECT_EQ(keeper_of(dir.path()), std::nullopt);  // neither the lock nor its mark

    ASSERT_TRUE(end.put());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A file system that runs full: failed writes are refused, nothing indexed points at the
// wrong bytes, and once space is back the chunk goes on with every accepted event intact.
class FullFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=256k") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  // Takes most of the space (160 of 256 KiB) with a file named "filler".
  void fill() const {
    std::ofstream filler(dir_.path() / "filler", std::ios::binary);
    std::vector<char> block(4096, 'f');
    for (int i = 0; i < 40; ++i) filler.write(block.data(), block.size());
  }
  TempDir dir_;
  bool mounted_ = false;
};

TEST_F(FullFileSystem, FailedWritesLeaveTheChunkConsistent) {
  const auto& root = dir_.path();
  auto chunk = open_chunk(root, 0, "full", 100'000'000);
  fill();  // so that the chunk runs out soon
  std::vector<std::pair<std::uint64_t, std::size_t>> accepted;  // event number, length
  std::uint64_t failures = 0;
  auto try_write = [&](std::uint64_t i) {
    std::size_t len = (i % 5 == 0) ? 9000 + (i * 37) % 4000 : 1 + (i * 131) % 3000;
    if (chunk.write(numbered_event(i, len)).ok()) accepted.emplace_back(i, len);
    else ++failures;
  };
  auto check = [&](std::uint64_t expected_at_least) {
    auto reader = std::move(ReadChunkFile::open_with_index(root, 0)).value();
    auto count = *reader.len();
    ASSERT_LE(count, accepted.size());
    ASSERT_GE(count, expected_at_least);
    for (std::uint64_t k = 0; k < count; ++k) {
      auto [i, len] = accepted[k];
      auto event = reader.get(k);
      ASSERT_TRUE(event.ok()) << k;
      ASSERT_EQ(*event, numbered_event(i, len)) << "entry " << k;
    }
  };
  std::uint64_t i = 0;
  for (; i < 200 && failures < 10; ++i) try_write(i);
  ASSERT_GE(failures, 1u) << "the file system never ran full";
  check(0);
  (void)chunk.truncate();  // may fail too while the file system is full
  check(0);

  fs::remove(root / "filler");
  for (std::uint64_t end = i + 20; i < end; ++i) try_write(i);
  ASSERT_TRUE(chunk.truncate().ok());
  check(accepted.size());
  EXPECT_EQ(fs::file_size(root / "0.bin"), chunk.last_event_offset());
}

// A chunk opened on a full file system: its header does not go out, the open is refused, and
// no file of the pair is left (an empty pair would count as a chunk); with space back, the same
// number opens.
TEST_F(FullFileSystem, AnOpenWhoseHeaderIsRefusedLeavesNoFile) {
  const auto& root = dir_.path();
  {
    std::ofstream filler(root / "filler", std::ios::binary);
    const std::vector<char> block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  auto refused = WriteChunkFileBuilder().metadata("params: {}").open(root, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AcquisitionError::CreationError);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"filler"});

  fs::remove(root / "filler");
  auto chunk = open_chunk(root, 0, "params: {}");
  ASSERT_TRUE(chunk.write(Bytes{1, 2, 3}).ok());
  ASSERT_TRUE(chunk.truncate().ok());
  EXPECT_EQ(count_events(root, 0), 1u);
}

// Runs cut short by a full file system: of each call's events, exactly those that end by the
// chunk's `last_event_offset` afterwards are stored, each intact; the next call goes on from
// there, and once space is back everything stored reads back in order.
TEST_F(FullFileSystem, RunsCutShortKeepWholeEventsOnly) {
  const auto& root = dir_.path();
  auto chunk = open_chunk(root, 0, "full", 100'000'000);
  fill();
  std::vector<Bytes> stored;
  std::uint64_t next = 0, failures = 0;
  auto try_runs = [&](std::size_t calls) {
    for (std::size_t c = 0; c < calls; ++c) {
      std::vector<std::size_t> lengths;
      for (int k = 0; k < 12; ++k) lengths.push_back(1 + (next + k) * 977 % 5000);
      const auto runs = make_runs(next, lengths, 4);
      next += lengths.size();
      const std::uint64_t start = chunk.last_event_offset();
      if (!chunk.write_runs(views(runs)).ok()) ++failures;
      std::uint64_t end = start;
      for (const OwnedRun& run : runs)
        for (const Bytes& e : run.events)
          if ((end += e.size()) <= chunk.last_event_offset()) stored.push_back(e);
    }
  };
  try_runs(40);
  ASSERT_GE(failures, 1u) << "the file system never ran full";
  fs::remove(root / "filler");
  try_runs(2);
  ASSERT_TRUE(chunk.truncate().ok());
  auto reader = std::move(ReadChunkFile::open_with_index(root, 0)).value();
  ASSERT_EQ(*reader.len(), stored.size());
  for (std::uint64_t k = 0; k < stored.size(); ++k) ASSERT_EQ(*reader.get(k), stored[k]) << k;
  EXPECT_EQ(fs::file_size(root / "0.bin"), chunk.last_event_offset());
}

// A reader polling while the writer runs never meets an entry whose bytes are not there,
// whichever call wrote the event.
TEST(ChunkWriter, ConcurrentReaderOnlySeesCompleteEvents) {
  TempDir dir;
  auto chunk = open_chunk(dir.path(), 0, "live");
  constexpr std::uint64_t kEvents = 20'000;
  auto length_of = [](std::uint64_t i) -> std::size_t { return i % 11 == 0 ? 8192 + i % 500 : 1 + (i * 53) % 1500; };
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> checked{0};
  std::string failure;
  std::thread reader([&] {
    auto r = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
    std::uint64_t next = 0;
    while (failure.empty()) {
      const bool last_pass = done.load();
      const auto count = *r.len();
      for (; next < count; ++next) {
        auto event = r.get(next);
        if (!event.ok() || *event != numbered_event(next, length_of(next))) {
          failure = "event " + std::to_string(next) + " did not read back";
          break;
        }
      }
      checked = next;
      if (last_pass) break;
    }
  });
  for (std::uint64_t i = 0; i < kEvents;) {
    if (i % 50 == 1) {
      // Ten events in runs of three, behind what is buffered, in one call.
      std::vector<std::size_t> lengths;
      for (std::uint64_t k = i; k < i + 10; ++k) lengths.push_back(length_of(k));
      ASSERT_TRUE(chunk.write_runs(views(make_runs(i, lengths, 3))).ok());
      i += 10;
    } else {
      ASSERT_TRUE(chunk.write(numbered_event(i, length_of(i))).ok());
      ++i;
    }
    // Pause now and then with events in the buffer, so the reader looks at that state.
    if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  ASSERT_TRUE(chunk.truncate().ok());
  done = true;
  reader.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(checked.load(), kEvents);
}

// The pre-allocation sets the length to the capacity on every file system. On a disk with
// room for the chunk twice over it also reserves the chunk's blocks (writes into them cost
// less); where a reservation could bring the disk near full, or the file system lives in
// memory, it reserves nothing. Either way the file reads as zeros past the data, and a
// truncate gives back what lies past it.
TEST(ChunkWriter, PreallocationReservesBlocksOnlyWhereTheDiskHasRoom) {
  struct Case {
    const char* name;
    bool memory_fs;       // on a tmpfs mounted for the test (needs root)
    bool beyond_half;     // a capacity beyond half the free space
    bool reserved;        // blocks of the whole capacity taken at the first event
  };
  const Case cases[] = {
      {"disk with room", false, false, true},
      {"capacity beyond half the free space", false, true, false},
      {"memory file system", true, false, false},
  };
  const std::uint64_t kCapacity = 64 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    struct Unmount {
      const fs::path& at;
      bool mounted = false;
      ~Unmount() {
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
      }
    } unmount{dir.path()};
    if (c.memory_fs) {
      if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=256m") != 0) {
        std::printf("skipped %s: cannot mount a tmpfs here (needs root)\n", c.name);
        continue;
      }
      unmount.mounted = true;
    }
    struct statfs fs_info {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &fs_info), 0);
    const std::uint64_t free_bytes = std::uint64_t{fs_info.f_bavail} * static_cast<std::uint64_t>(fs_info.f_bsize);
    if (!c.memory_fs && (fs_info.f_type == TMPFS_MAGIC || free_bytes < 4 * kCapacity)) {
      std::printf("skipped %s: the temporary directory is not on a disk with %llu MiB free\n", c.name,
                  static_cast<unsigned long long>(4 * kCapacity >> 20));
      continue;
    }
    const std::uint64_t capacity = c.beyond_half ? free_bytes : kCapacity;
    const auto bin = dir.path() / "0.bin";
    const auto reserved_bytes = [&] {
      struct stat st {};
      EXPECT_EQ(::stat(bin.c_str(), &st), 0);
      return static_cast<std::uint64_t>(st.st_blocks) * 512;
    };
    {
      auto chunk = open_chunk(dir.path(), 0, "m", capacity);
      ASSERT_TRUE(chunk.write(Bytes(100, 7)).ok());
      EXPECT_TRUE(chunk.allocated());
      EXPECT_EQ(fs::file_size(bin), capacity);
      if (c.reserved) {
        EXPECT_GE(reserved_bytes(), capacity);
      } else {
        EXPECT_LT(reserved_bytes(), std::uint64_t{1} << 20);
      }
      // Past the event (still in the write buffer) the file reads as zeros.
      std::ifstream in(bin, std::ios::binary);
      in.seekg(9);
      std::vector<char> head(4096);
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](char b) { return b == 0; }));
      ASSERT_TRUE(chunk.write(Bytes(20'000, 8)).ok());
      ASSERT_TRUE(chunk.truncate().ok());
      EXPECT_EQ(fs::file_size(bin), 9u + 100 + 20'000);
      EXPECT_LT(reserved_bytes(), std::uint64_t{1} << 20);
    }
    auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
    EXPECT_EQ(*reader.get(0), Bytes(100, 7));
    EXPECT_EQ(*reader.get(1), Bytes(20'000, 8));
  }
}

// A pre-allocation that fails is reported and retried by the next write.
TEST(ChunkWriter, FailedPreallocationIsRetried) {
  TempDir dir;
  auto chunk = open_chunk(dir.path(), 0, "m", 1'000'000);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;  // the file may not grow to the chunk capacity
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  logging::CaptureGuard capture;
  auto refused = chunk.write(Bytes{1, 2, 3});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AcquisitionError::WriteError);
  EXPECT_FALSE(chunk.allocated());
  EXPECT_EQ(chunk.last_event_offset(), 9u);
  auto errors = capture.events();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().level, logging::Level::Error);
  EXPECT_EQ(errors.back().field("error"), "failed to write data");
  EXPECT_EQ(errors.back().spans.at(0).name, "allocate");

  ASSERT_TRUE(chunk.write(Bytes{4, 5}).ok());
  EXPECT_TRUE(chunk.allocated());
  EXPECT_EQ(capture.find("Allocating chunk with capacity 1 MB").size(), 2u);
  ASSERT_TRUE(chunk.truncate().ok());
  auto reader = std::move(ReadChunkFile::open_with_index(dir.path(), 0)).value();
  EXPECT_EQ(*reader.len(), 1u);
  EXPECT_EQ(*reader.get(0), (Bytes{4, 5}));
}
