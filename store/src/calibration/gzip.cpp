/*
 * Decompresses the first gzip member of a byte span, capping the output at a caller's limit. The
 * Inflater guard ends the zlib stream on every return after a successful init. The loop feeds
 * input in pieces no larger than a uInt, grows the output toward the limit and inflates into the
 * new space. Once the output has reached the limit, it asks for one more byte to tell a member
 * that ends exactly there from one that runs over.
 */
#include "quillstore/calibration/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace quillstore::calibration {

namespace {

// Owns an inflate stream for the duration of one call.
struct Inflater {
  z_stream stream{};
  // Set only once inflateInit2 succeeds, so the destructor never ends a stream that was not set
  // up.
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
};

}  // namespace

Result<std::vector<std::uint8_t>, std::string> gunzip_first_member(std::span<const std::uint8_t> input,
                                                                   std::size_t limit) {
  Inflater inf;
  // 16 + window bits: gzip framing only, with its CRC-32 and length checked by zlib.
  if (inflateInit2(&inf.stream, 16 + MAX_WBITS) != Z_OK) return err(std::string("inflateInit2 failed"));
  inf.ready = true;

  // avail_in and avail_out are uInt, so no single feed or growth step may exceed this.
  constexpr std::size_t kMaxFeed = std::numeric_limits<uInt>::max();
  std::vector<std::uint8_t> out;
  std::size_t consumed = 0;
  for (;;) {
    if (inf.stream.avail_in == 0 && consumed < input.size()) {
      const std::size_t n = std::min(kMaxFeed, input.size() - consumed);
      inf.stream.next_in = const_cast<Bytef*>(input.data() + consumed);
      inf.stream.avail_in = static_cast<uInt>(n);
      consumed += n;
    }
    if (out.size() == limit) {
      // The member may end exactly here; anything further is over the limit.
      std::uint8_t probe = 0;
      inf.stream.next_out = &probe;
      inf.stream.avail_out = 1;
      const int rc = inflate(&inf.stream, Z_NO_FLUSH);
      if (rc == Z_STREAM_END && inf.stream.avail_out == 1) return out;
      if (inf.stream.avail_out == 0) return err(std::string("decompressed data over the size limit"));
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR && inf.stream.avail_in == 0 && consumed == input.size())
        return err(std::string("truncated gzip stream"));
      return err(std::string(inf.stream.msg ? inf.stream.msg : "corrupt gzip stream"));
    }
    const std::size_t old = out.size();
    // The new space doubles the output, is at least 64 KiB and never passes the limit: with a
    // limit of 100 KiB the first pass offers 64 KiB and the second 36 KiB.
    const std::size_t grow = std::min({std::max<std::size_t>(old, 64 * 1024), limit - old, kMaxFeed});
    out.resize(old + grow);
    inf.stream.next_out = out.data() + old;
    inf.stream.avail_out = static_cast<uInt>(grow);
    const int rc = inflate(&inf.stream, Z_NO_FLUSH);
    // Trims the unwritten tail so that out holds exactly the bytes produced so far.
    out.resize(old + grow - inf.stream.avail_out);
    if (rc == Z_STREAM_END) return out;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && inf.stream.avail_in == 0 && consumed == input.size())
      return err(std::string("truncated gzip stream"));
    // With input still unfed, this only means no progress was possible; the next pass refills
    // avail_in.
    if (rc == Z_BUF_ERROR) continue;
    return err(std::string(inf.stream.msg ? inf.stream.msg : "corrupt gzip stream"));
  }
}

}  // namespace quillstore::calibration
