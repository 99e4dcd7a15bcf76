/*
 * Keeps secret bytes in a growable heap block and zeroes that block over its full capacity before
 * freeing it. Growth through append, resize or reserve ends in reallocate, and freeing goes
 * through release. The methods share one rule, that the bytes between size and capacity are zero,
 * so resize can grow in place without writing and clear need wipe only the used part. In builds
 * with test hooks, comparisons are counted and releases are shown to an observer.
 */
#include "tarnik/cpp/secret_buffer.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>

#if defined(HALCYX_TEST_HOOKS)
#include "tarnik/cpp/test_hooks.h"
#endif

namespace halcyx {
namespace tarnik {

void secure_wipe(void* data, size_t size) noexcept {
  // An empty SecretBuffer passes a null pointer with size 0, for instance from clear, so libsodium
  // is not called for it.
  if (size != 0) sodium_memzero(data, size);
}

bool secure_equal(const void* a, const void* b, size_t size) noexcept {
#if defined(HALCYX_TEST_HOOKS)
  test_hooks::count_compared_bytes(size);
#endif
  return size == 0 || sodium_memcmp(a, b, size) == 0;
}

namespace {

// Growing to the capacity never reallocates; it makes the bytes past the size
// part of the container, so they may be written.
template <typename Container>
void wipe_container(Container& c) noexcept {
  c.resize(c.capacity());
  if (!c.empty()) secure_wipe(&c[0], c.size());
  c.clear();
}

}  // namespace

void wipe_string(std::string* s) noexcept { wipe_container(*s); }
void wipe_bytes(std::vector<uint8_t>* v) noexcept { wipe_container(*v); }

SecretBuffer::SecretBuffer(size_t size) { resize(size); }

SecretBuffer::SecretBuffer(ByteSpan bytes) { append(bytes); }

SecretBuffer::SecretBuffer(std::string&& source) {
  // If the allocation throws, the caller's string still holds the secret, so it is wiped on that
  // path too before the exception goes on.
  try {
    append_text(source);
  } catch (...) {
    wipe_string(&source);
    throw;
  }
  wipe_string(&source);
}

SecretBuffer::SecretBuffer(std::vector<uint8_t>&& source) {
  try {
    append(ByteSpan(source));
  } catch (...) {
    wipe_bytes(&source);
    throw;
  }
  wipe_bytes(&source);
}

SecretBuffer SecretBuffer::from_text(std::string_view text) {
  SecretBuffer out;
  out.append_text(text);
  return out;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  // With a null block left behind, the destructor of `other` returns early and does not free the
  // block now owned here.
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  // On self-assignment, release would free the very block about to be taken over.
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { release(); }

void SecretBuffer::release() noexcept {
  if (data_ == nullptr) return;
  // The wipe comes before the observer, which is thus shown the zeroed block while it is still
  // allocated.
  secure_wipe(data_, capacity_);
#if defined(HALCYX_TEST_HOOKS)
  test_hooks::observe_release(data_, capacity_);
#endif
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretBuffer::reallocate(size_t capacity) {
  // Allocating before anything changes means that a throwing new leaves the buffer as it was. The
  // trailing () zeroes the block, which keeps the invariant for the bytes past size_.
  uint8_t* block = new uint8_t[capacity]();
  if (size_ != 0) std::memcpy(block, data_, size_);
  // Saved because release sets size_ to 0.
  const size_t size = size_;
  release();
  data_ = block;
  size_ = size;
  capacity_ = capacity;
}

void SecretBuffer::reserve(size_t capacity) {
  if (capacity > capacity_) reallocate(capacity);
}

void SecretBuffer::resize(size_t size) {
  // With size and capacity both 10, resize(11) allocates max(11, 20) = 20 bytes. A fresh buffer
  // has capacity 0 and gets exactly the size asked for.
  if (size > capacity_) {
    // Doubling keeps a run of appends linear; each move wipes the old block.
    reallocate(std::max(size, capacity_ <= SIZE_MAX / 2 ? capacity_ * 2 : size));
  } else if (size < size_) {
    // Without this wipe, a later growth within the capacity would bring the old bytes back instead
    // of zeros.
    secure_wipe(data_ + size, size_ - size);
  }
  // Bytes past the old size are zero by the invariant.
  size_ = size;
}

void SecretBuffer::clear() noexcept {
  secure_wipe(data_, size_);
  size_ = 0;
}

void SecretBuffer::append(ByteSpan bytes) {
  if (bytes.empty()) return;
  // Written as a subtraction because size_ + bytes.size() could wrap round and pass the check.
  if (bytes.size() > SIZE_MAX - size_) throw std::length_error("SecretBuffer: too long");
  const size_t offset = size_;
  resize(size_ + bytes.size());
  std::memcpy(data_ + offset, bytes.data(), bytes.size());
}

void SecretBuffer::append_text(std::string_view text) {
  append(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void SecretBuffer::push_back(uint8_t byte) { append(ByteSpan(&byte, 1)); }

bool operator==(const SecretBuffer& a, const SecretBuffer& b) noexcept {
  // Unequal sizes return early, so the byte comparison never runs past the shorter buffer.
  return a.size_ == b.size_ && secure_equal(a.data_, b.data_, a.size_);
}

std::ostream& operator<<(std::ostream& os, const SecretBuffer&) {
  return os << "SecretBuffer(redacted)";
}

#if defined(HALCYX_TEST_HOOKS)
namespace test_hooks {
namespace {
thread_local uint64_t t_compared_bytes = 0;
std::atomic<ReleaseObserver> g_release_observer{nullptr};
}  // namespace

uint64_t compared_bytes() noexcept { return t_compared_bytes; }
void count_compared_bytes(size_t size) noexcept { t_compared_bytes += size; }

ReleaseObserver set_release_observer(ReleaseObserver observer) noexcept {
  // The previous observer is returned, so a caller can put it back afterwards.
  return g_release_observer.exchange(observer, std::memory_order_acq_rel);
}

void observe_release(const uint8_t* block, size_t capacity) noexcept {
  // Loaded once, so the null check and the call use the same pointer even if another thread swaps
  // the observer in between.
  const ReleaseObserver observer = g_release_observer.load(std::memory_order_acquire);
  if (observer != nullptr) observer(block, capacity);
}
}  // namespace test_hooks
#endif

}  // namespace tarnik
}  // namespace halcyx
