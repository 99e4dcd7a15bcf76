/*
 * Runs a whole buffer through zlib in either direction with one shared loop. Run feeds the full
 * input to a Stream, drains the result through a fixed stack chunk into a growing vector, and
 * returns only after zlib reports the end of the stream with no input left over. Deflating passes
 * a limit that cannot be reached, inflating the fixed cap on output.
 */
#include "foundation/compression.h"

#include <zlib.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "foundation/errors.h"

namespace halcyx {
namespace {

constexpr size_t kChunkSize = 16384;

enum class Direction { kDeflate, kInflate };

// Stream ends the zlib stream on every path, the throwing ones included.
class Stream {
 public:
  explicit Stream(Direction direction) : direction_(direction) {
    // The macros pass the version and struct size of the zlib headers we
    // were built with, so a mismatched runtime library refuses to start.
    const int rc = direction_ == Direction::kDeflate ? deflateInit(&z_, 9) : inflateInit(&z_);
    // A throw from the constructor skips the destructor, so end() is not called on a stream that
    // never opened.
    if (rc != Z_OK) {
      throw CompressionException("zlib init failed during " + name() +
                                 ", code=" + std::to_string(rc));
    }
  }
  ~Stream() { end(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  z_stream& z() { return z_; }
  int step() {
    return direction_ == Direction::kDeflate ? deflate(&z_, Z_FINISH) : inflate(&z_, Z_NO_FLUSH);
  }
  // Clearing open_ first makes a second call harmless: Run ends the stream early and the
  // destructor calls this again.
  void end() {
    if (!open_) return;
    open_ = false;
    if (direction_ == Direction::kDeflate) {
      deflateEnd(&z_);
    } else {
      inflateEnd(&z_);
    }
  }
  std::string name() const { return direction_ == Direction::kDeflate ? "deflate" : "inflate"; }

 private:
  Direction direction_;
  z_stream z_{};
  bool open_ = true;
};

std::vector<uint8_t> Run(Direction direction, const std::vector<uint8_t>& input, size_t limit) {
  // avail_in is a uInt, so without this check the cast below would drop the high bits and process
  // only part of the input.
  if (input.size() > std::numeric_limits<uInt>::max()) {
    throw std::length_error("zlib input does not fit in 32 bits");
  }
  Stream stream(direction);
  z_stream& z = stream.z();
  // zlib never writes through next_in; the cast only satisfies its old API.
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());

  std::vector<uint8_t> output;
  uint8_t chunk[kChunkSize];
  int rc = Z_OK;
  do {
    z.next_out = chunk;
    z.avail_out = kChunkSize;
    rc = stream.step();
    const size_t produced = kChunkSize - z.avail_out;
    // output.size() never exceeds limit, so the subtraction cannot wrap. With the 8388608-byte
    // cap, 512 full chunks of 16384 are accepted and one more byte throws before it is appended.
    if (produced > limit - output.size()) {
      stream.end();
      throw CompressionException("zlib output during " + stream.name() + " exceeds the limit of " +
                                 std::to_string(limit) + " bytes");
    }
    output.insert(output.end(), chunk, chunk + produced);
  } while (rc == Z_OK);

  const uInt leftover = z.avail_in;
  stream.end();
  // A cut-short stream ends here: once the input is used up, inflate can make no progress and
  // returns Z_BUF_ERROR, which leaves the loop.
  if (rc != Z_STREAM_END) {
    throw CompressionException("zlib failed during " + stream.name() +
                               ", code=" + std::to_string(rc));
  }
  if (leftover != 0) {
    throw CompressionException("zlib returned OK during " + stream.name() +
                               " but has leftover input (" + std::to_string(leftover) + ")");
  }
  return output;
}

}  // namespace

std::vector<uint8_t> zlibDeflate(const std::vector<uint8_t>& input) {
  return Run(Direction::kDeflate, input, std::numeric_limits<size_t>::max());
}

std::vector<uint8_t> zlibInflate(const std::vector<uint8_t>& input) {
  return Run(Direction::kInflate, input, kMaxInflatedSize);
}

}  // namespace halcyx
