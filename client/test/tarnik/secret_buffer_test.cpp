/*
 * Checks how SecretBuffer owns, moves, compares and prints its bytes. The static assertions fix at
 * compile time which conversions and copies are refused. The ReleaseLog tests install an observer
 * that is handed each block as a buffer gives it up, and they read the shared log to see which
 * blocks were released and how large they were. The remaining tests use the public interface
 * alone, apart from a counter of compared bytes that shows how much work an equality test did.
 */
#include "tarnik/cpp/secret_buffer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarnik/cpp/test_hooks.h"

namespace halcyx {
namespace tarnik {
namespace {

// The buffer converts to nothing plain and copies only through clone().
static_assert(!std::is_copy_constructible_v<SecretBuffer>);
static_assert(!std::is_copy_assignable_v<SecretBuffer>);
// With no copy to fall back on, std::vector keeps its strong guarantee while growing only if the
// element's move cannot throw.
static_assert(std::is_nothrow_move_constructible_v<SecretBuffer>);
static_assert(std::is_nothrow_move_assignable_v<SecretBuffer>);
static_assert(!std::is_convertible_v<SecretBuffer, std::string>);
static_assert(!std::is_convertible_v<SecretBuffer, std::string_view>);
static_assert(!std::is_convertible_v<SecretBuffer, std::vector<uint8_t>>);
// Reading takes an explicit span() or view(), so the places where a secret is exposed can be found
// in the calling code.
static_assert(!std::is_convertible_v<const SecretBuffer&, ByteSpan>);
static_assert(!std::is_convertible_v<std::string, SecretBuffer>);

// Records every block a buffer gives back and whether it was all zeros then.
class ReleaseLog : public ::testing::Test {
 protected:
  struct Release {
    size_t capacity;
    bool wiped;
  };

  void SetUp() override {
    releases().clear();
    // The observer is process-wide, so the one found here is kept and TearDown puts it back.
    previous_ = test_hooks::set_release_observer(&Record);
  }
  void TearDown() override { test_hooks::set_release_observer(previous_); }

  // Record is static and cannot reach a fixture object, so the log is static as well. It lives on
  // between tests, and SetUp has to empty it.
  static std::vector<Release>& releases() {
    static std::vector<Release> log;
    return log;
  }
  // Looks at the whole capacity and not only the used size, because bytes cut off by an earlier
  // resize may still lie in the spare part. The block must still be readable when the observer is
  // called.
  static void Record(const uint8_t* block, size_t capacity) {
    bool wiped = true;
    for (size_t i = 0; i < capacity; ++i) wiped = wiped && block[i] == 0;
    releases().push_back({capacity, wiped});
  }

  // Returning b adds nothing to the log: its block passes to the caller, and a moved-from buffer
  // has none to give back.
  static SecretBuffer Filled(size_t n, uint8_t value) {
    SecretBuffer b(n);
    for (size_t i = 0; i < n; ++i) b.data()[i] = value;
    return b;
  }

  test_hooks::ReleaseObserver previous_ = nullptr;
};

TEST_F(ReleaseLog, EveryBlockIsWipedWholeBeforeItIsFreed) {
  {
    // Destruction: a block with spare capacity past the size.
    SecretBuffer b = Filled(10, 0xA5);
    b.reserve(64);
    b.resize(3);  // the cut-off bytes are wiped at once
    for (size_t i = 3; i < 10; ++i) ASSERT_EQ(b.data()[i], 0) << i;
  }
  // Entry 0 is the block that held the 10 bytes, entry 1 the 64-byte block freed at the end of the
  // scope. Shrinking with resize(3) keeps the block and adds no entry.
  ASSERT_EQ(releases().size(), 2u);  // the first block went when reserve moved the bytes
  EXPECT_EQ(releases()[1].capacity, 64u);

  // Growth past the capacity moves the bytes and wipes the old block.
  SecretBuffer grown = Filled(8, 0x5A);
  // Cleared after the buffer is filled, so that entry 0 is the 8-byte block given up at the first
  // growth. After 20 appends the size is 8 + 20 = 28, with the last byte at index 27.
  releases().clear();
  for (int i = 0; i < 20; ++i) grown.push_back(0x77);
  ASSERT_FALSE(releases().empty());
  EXPECT_EQ(releases()[0].capacity, 8u);
  EXPECT_EQ(grown.size(), 28u);
  EXPECT_EQ(grown.data()[0], 0x5A);
  EXPECT_EQ(grown.data()[27], 0x77);

  // Assigning over a buffer gives its old block back.
  releases().clear();
  SecretBuffer target = Filled(16, 0x33);
  target = Filled(4, 0x44);
  // Only the old 16-byte block is released. The temporary's block now belongs to target, so the
  // temporary has nothing to free.
  ASSERT_EQ(releases().size(), 1u);
  EXPECT_EQ(releases()[0].capacity, 16u);
  EXPECT_EQ(target.size(), 4u);

  for (const Release& r : releases()) EXPECT_TRUE(r.wiped) << r.capacity;
}

TEST_F(ReleaseLog, AMovedFromBufferOwnsNothing) {
  SecretBuffer source = Filled(12, 0x11);
  const uint8_t* block = source.data();
  SecretBuffer moved(std::move(source));
  EXPECT_EQ(moved.data(), block) << "the block moves, no copy is made";
  EXPECT_EQ(source.data(), nullptr);  // NOLINT(bugprone-use-after-move): what is left
  EXPECT_EQ(source.size(), 0u);
  EXPECT_EQ(source.capacity(), 0u);

  SecretBuffer assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.data(), block);
  EXPECT_EQ(moved.capacity(), 0u);  // NOLINT(bugprone-use-after-move)
  // Both moves pass on the same block, and assigned was empty before, so nothing had to be
  // released.
  EXPECT_TRUE(releases().empty());
}

TEST(SecretBuffer, TakingOverAPlainContainerWipesIt) {
  std::string text = "a secret longer than the inline buffer of a string";
  text.resize(8);  // the rest still lies in the storage
  const size_t capacity = text.capacity();
  const SecretBuffer from_text(std::move(text));
  EXPECT_EQ(from_text.view(), "a secret");
  EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move): wiped, not moved
  // The string still has its own storage, so the buffer copied the bytes and did not take over the
  // block.
  EXPECT_EQ(text.capacity(), capacity);
  text.resize(capacity);
  EXPECT_EQ(text, std::string(capacity, '\0'));

  std::vector<uint8_t> bytes = {1, 2, 3, 4};
  const SecretBuffer from_bytes(std::move(bytes));
  EXPECT_EQ(from_bytes.size(), 4u);
  EXPECT_TRUE(bytes.empty());  // NOLINT(bugprone-use-after-move)
  bytes.resize(4);
  EXPECT_EQ(bytes, std::vector<uint8_t>(4, 0));

  // A copy from a view leaves the source as it is.
  const std::string kept = "kept";
  EXPECT_EQ(SecretBuffer(ByteSpan(kept)).view(), "kept");
  EXPECT_EQ(kept, "kept");
}

TEST(SecretBuffer, WipeStringClearsTheWholeStorage) {
  std::string field(40, 'k');
  field.resize(5);
  const size_t capacity = field.capacity();
  wipe_string(&field);
  EXPECT_TRUE(field.empty());
  EXPECT_EQ(field.capacity(), capacity) << "wiped in place, not reallocated";
  field.resize(capacity);
  EXPECT_EQ(field, std::string(capacity, '\0'));

  std::string empty;
  wipe_string(&empty);
  EXPECT_TRUE(empty.empty());
}

TEST(SecretBuffer, EqualityReadsEveryByteOfEqualSizes) {
  const SecretBuffer a = SecretBuffer::from_text("0123456789abcdef");
  const struct {
    const char* name;
    const char* other;
    bool equal;
  } kCases[] = {
      {"same", "0123456789abcdef", true},       {"first byte", "x123456789abcdef", false},
      {"last byte", "0123456789abcdex", false}, {"shorter", "0123456789abcde", false},
      {"longer", "0123456789abcdef0", false},   {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SecretBuffer b = SecretBuffer::from_text(c.other);
    // The counter is a running total, so only the difference counts. Both == and != run a
    // comparison, hence the halving: for two 16-byte values the counter grows by 32, which gives
    // 16 for each.
    const uint64_t before = test_hooks::compared_bytes();
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(a != b, !c.equal);
    const uint64_t compared = (test_hooks::compared_bytes() - before) / 2;
    // A difference in the first byte costs the same 16 bytes as one in the last, so the work done
    // does not tell where the values part. Unequal sizes are settled without reading a byte.
    EXPECT_EQ(compared, b.size() == a.size() ? a.size() : 0u);
  }
  EXPECT_EQ(SecretBuffer(), SecretBuffer());
  EXPECT_EQ(a, a.clone());
}

TEST(SecretBuffer, PrintsRedacted) {
  const SecretBuffer b = SecretBuffer::from_text("hunter2");
  std::ostringstream os;
  os << b;
  EXPECT_EQ(os.str(), "SecretBuffer(redacted)");
  // GoogleTest prints values this way in failure messages, so a failed comparison of two buffers
  // does not show their contents.
  EXPECT_EQ(::testing::PrintToString(b), "SecretBuffer(redacted)");
}

TEST(SecretBuffer, SizesAndAppends) {
  SecretBuffer b;
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), nullptr);
  b.append_text("U");
  b.push_back(' ');
  b.append(ByteSpan(std::vector<uint8_t>{'A', 'B'}));
  EXPECT_EQ(b.view(), "U AB");
  // Growing from 4 to 6 bytes adds zeros, while clear() below drops the size to 0 and keeps the
  // block for reuse.
  b.resize(6);
  EXPECT_EQ(b.span().to_vector(), (std::vector<uint8_t>{'U', ' ', 'A', 'B', 0, 0}));
  const size_t capacity = b.capacity();
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), capacity);
  EXPECT_EQ(SecretBuffer(3).span().to_vector(), std::vector<uint8_t>(3, 0));
}

}  // namespace
}  // namespace tarnik
}  // namespace halcyx
