// Whole-buffer zlib compression of chain links and other large values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halcyx {

// kMaxInflatedSize bounds what zlibInflate produces. Its inputs come from
// other participants, and a few kilobytes of deflate data can expand to
// gigabytes; 8 MiB is far above the largest chain link.
constexpr size_t kMaxInflatedSize = 8u * 1024u * 1024u;

// zlibDeflate returns the zlib stream (RFC 1950) of the whole input at the
// highest compression level. Throws CompressionException when zlib fails and
// std::length_error for an input longer than 4294967295 bytes.
std::vector<uint8_t> zlibDeflate(const std::vector<uint8_t>& input);

// zlibInflate returns what the one complete zlib stream in `input`
// decompresses to. Throws CompressionException "CompressionException: " +
// "zlib failed during inflate, code=<zlib result>" for a damaged or cut-short
// stream (a cut-short one gives -5), "zlib returned OK during inflate but has
// leftover input (<n>)" for bytes after the stream, and "zlib output during
// inflate exceeds the limit of 8388608 bytes" once the output would pass
// kMaxInflatedSize; std::length_error for an input longer than 4294967295
// bytes. No partial output is returned.
std::vector<uint8_t> zlibInflate(const std::vector<uint8_t>& input);

}  // namespace halcyx
