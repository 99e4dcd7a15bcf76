// The replaced global allocation functions behind LiveAllocations. They
// count and pass every request on to malloc and free (which the sanitizers
// still watch).
#include "host_module/live_allocations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

// Atomic because blocks may be taken and returned on different threads; relaxed order is enough
// because no other data is published through the count. Its constant initializer makes it ready
// before static constructors allocate.
std::atomic<long> live{0};

void* Allocate(std::size_t size) {
  // malloc(0) may return null, which would look like a failed allocation, so an empty request
  // takes one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  const std::size_t a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment: 33 bytes at alignment 32
  // become (33 + 31) / 32 * 32 = 64, and an empty request becomes 32.
  const std::size_t rounded = ((size == 0 ? 1 : size) + a - 1) / a * a;
  void* p = std::aligned_alloc(a, rounded);
  if (p == nullptr) throw std::bad_alloc();
  live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

// Deleting null is legal and was not counted on the way in, so it must not lower the count. free
// takes blocks from malloc and aligned_alloc alike, so one function serves all the delete forms.
void Release(void* p) {
  if (p == nullptr) return;
  live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
// The nothrow forms must answer failure with null; an exception leaving a noexcept function would
// end the process.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
// free needs no size, so the sized forms ignore it.
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }

namespace VxObCryptoNS {
namespace test_support {

// Compare two readings rather than relying on one value, since the rest of the process holds
// blocks too.
long LiveAllocations() { return live.load(std::memory_order_relaxed); }

namespace {

// The count follows new and delete, so a test that compares counts
// compares what was really allocated.
TEST(LiveAllocationsTest, CountsBlocksInUse) {
  const long before = LiveAllocations();
  // Eight ints are one block, so the count rises by 1 and not by 8.
  auto block = std::make_unique<int[]>(8);
  EXPECT_EQ(LiveAllocations(), before + 1);
  block.reset();
  EXPECT_EQ(LiveAllocations(), before);
}

}  // namespace
}  // namespace test_support
}  // namespace VxObCryptoNS
