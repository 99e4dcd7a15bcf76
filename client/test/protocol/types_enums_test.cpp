// The two enumerations of the shared value schema: names, look-ups and range
// checks, their printer, and the table of cached attestation types.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/halcyxd/v1/types.pb.h"
#include "protocol/types/cached_idp_attestation_types.h"
#include "protocol/types/enums.h"

namespace {

using halcyxd::v1::CachedIDPAttestationType;
using halcyxd::v1::SigchainToken;
using halcyxd::v1::SigchainToken_TokenType;

// Checks the helpers of two protobuf enumerations, the printer for token types, and a small table
// that remembers which of the four e-mail and name combinations are cached. Valid numbers go to a
// name and back to a number, while unknown numbers and names must be refused without side effects.
// The table takes either an enumeration value or a pair of flags, and both routes must reach the
// same state. A last test has several threads ask for names at once.
TEST(TypesEnums, TokenTypeNamesValuesAndBounds) {
  const char* names[] = {"VAK", "MEETING_TOKEN", "EMAIL_SENDER_TOKEN", "EMAIL_RECIPIENT_TOKEN",
                         "DEVICE_AUTH_TOKEN"};
  for (int v = 0; v < 5; ++v) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(halcyxd::v1::SigchainToken_TokenType_IsValid(v));
    const auto type = static_cast<SigchainToken_TokenType>(v);
    EXPECT_EQ(halcyxd::v1::SigchainToken_TokenType_Name(type), names[v]);
    // The target starts at a value other than the expected one, so a Parse that returned true
    // without storing anything would fail. The last value, 4, needs a different start for the same
    // reason.
    SigchainToken_TokenType parsed = SigchainToken::DEVICE_AUTH_TOKEN;
    if (v == 4) parsed = SigchainToken::VAK;
    EXPECT_TRUE(halcyxd::v1::SigchainToken_TokenType_Parse(names[v], &parsed));
    EXPECT_EQ(parsed, type);
    EXPECT_EQ(halcyx::to_string(type), names[v]);
  }
  EXPECT_EQ(SigchainToken::TokenType_MIN, SigchainToken::VAK);
  EXPECT_EQ(SigchainToken::TokenType_MAX, SigchainToken::DEVICE_AUTH_TOKEN);
  // ARRAYSIZE is the highest value plus one, here 4 + 1.
  EXPECT_EQ(SigchainToken::TokenType_ARRAYSIZE, 5);
  EXPECT_EQ(SigchainToken::VAK, 0);
  EXPECT_EQ(SigchainToken::DEVICE_AUTH_TOKEN, 4);
}

TEST(TypesEnums, OutOfRangeValues) {
  // 5 is the first number past the last token type. The lowest int is written as a subtraction
  // because 2147483648 does not fit in an int literal.
  for (int v : {5, -1, 100, -2147483647 - 1}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(halcyxd::v1::SigchainToken_TokenType_IsValid(v));
    EXPECT_EQ(halcyxd::v1::SigchainToken_TokenType_Name(static_cast<SigchainToken_TokenType>(v)),
              "");
  }
  for (int v : {4, -1}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(halcyxd::v1::CachedIDPAttestationType_IsValid(v));
    EXPECT_EQ(halcyxd::v1::CachedIDPAttestationType_Name(static_cast<CachedIDPAttestationType>(v)),
              "");
  }
  // Unlike Name, which gives an empty text for an unknown number, the printer keeps the number in
  // its output.
  EXPECT_EQ(halcyx::to_string(static_cast<SigchainToken_TokenType>(5)),
            "<Invalid TokenType value: 5>");
  EXPECT_EQ(halcyx::to_string(static_cast<SigchainToken_TokenType>(-1)),
            "<Invalid TokenType value: -1>");
}

TEST(TypesEnums, ParseIsExactAndLeavesTheTargetOnMiss) {
  // The entry with the embedded NUL is given an explicit length of 4; built from the literal alone
  // it would end at the NUL, become plain VAK and parse. The last entry is a valid name, but of
  // the other enumeration.
  const std::string misses[] = {
      "vak", "VAK ", " VAK", "", "VA", "VAKX", std::string("VAK\0", 4), "EMAIL_F_NAME_F"};
  for (const auto& name : misses) {
    SCOPED_TRACE(name);
    // The start value is neither the first nor the last of the enumeration, so a miss that reset
    // the target to zero would be noticed.
    SigchainToken_TokenType t = SigchainToken::EMAIL_SENDER_TOKEN;
    EXPECT_FALSE(halcyxd::v1::SigchainToken_TokenType_Parse(name, &t));
    EXPECT_EQ(t, SigchainToken::EMAIL_SENDER_TOKEN);
  }
  CachedIDPAttestationType c = halcyxd::v1::EMAIL_T_NAME_T;
  EXPECT_FALSE(halcyxd::v1::CachedIDPAttestationType_Parse("VAK", &c));
  EXPECT_EQ(c, halcyxd::v1::EMAIL_T_NAME_T);
}

TEST(TypesEnums, CachedAttestationTypeNamesSpellTheFlags) {
  // The number is made of the two flags, e-mail counting 2 and name counting 1: EMAIL_T_NAME_F is
  // 2 + 0, EMAIL_T_NAME_T is 2 + 1.
  struct Case {
    int value;
    const char* name;
  } cases[] = {
      {0, "EMAIL_F_NAME_F"}, {1, "EMAIL_F_NAME_T"}, {2, "EMAIL_T_NAME_F"}, {3, "EMAIL_T_NAME_T"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(halcyxd::v1::CachedIDPAttestationType_IsValid(c.value));
    EXPECT_EQ(
        halcyxd::v1::CachedIDPAttestationType_Name(static_cast<CachedIDPAttestationType>(c.value)),
        c.name);
    CachedIDPAttestationType parsed = halcyxd::v1::EMAIL_F_NAME_F;
    if (c.value == 0) parsed = halcyxd::v1::EMAIL_T_NAME_T;
    EXPECT_TRUE(halcyxd::v1::CachedIDPAttestationType_Parse(c.name, &parsed));
    EXPECT_EQ(parsed, c.value);
  }
}

TEST(CachedIDPAttestationTypes, AddSetAndRead) {
  halcyx::CachedIDPAttestationTypes t;
  for (bool email : {false, true}) {
    for (bool name : {false, true}) EXPECT_FALSE(t.IsCached(email, name));
  }
  EXPECT_EQ(t.printf(), "[]");

  // IsCached takes the e-mail flag first and the name flag second, so this value answers to (true,
  // false) and must leave the other three combinations alone.
  t.Add(halcyxd::v1::EMAIL_T_NAME_F);
  EXPECT_TRUE(t.IsCached(true, false));
  EXPECT_FALSE(t.IsCached(false, false));
  EXPECT_FALSE(t.IsCached(false, true));
  EXPECT_FALSE(t.IsCached(true, true));

  t.Add(halcyxd::v1::EMAIL_T_NAME_T);
  EXPECT_TRUE(t.IsCached(true, true));
  // Add can only mark a combination as cached; SetIsCached can also clear it again.
  t.SetIsCached(true, true, false);
  EXPECT_FALSE(t.IsCached(true, true));
  t.SetIsCached(false, true, true);
  // The printed order follows the enumeration's numbers, not the calls: value 1 comes before value
  // 2 although 2 was added first.
  EXPECT_EQ(t.printf(), "[email:false,name:true; email:true,name:false]");
}

TEST(CachedIDPAttestationTypes, ValuesOutsideTheEnumerationChangeNothing) {
  halcyx::CachedIDPAttestationTypes t;
  // As a value read from the wire and cast would arrive.
  for (int v : {4, 5, -1, 255}) t.Add(static_cast<CachedIDPAttestationType>(v));
  EXPECT_EQ(t, halcyx::CachedIDPAttestationTypes());
  EXPECT_EQ(t.printf(), "[]");
}

TEST(CachedIDPAttestationTypes, EqualityIgnoresTheOrderOfSetting) {
  halcyx::CachedIDPAttestationTypes a;
  // Both tables end up holding values 0 and 3, but each value goes in through Add on one side and
  // SetIsCached on the other, and in opposite order.
  a.Add(halcyxd::v1::EMAIL_F_NAME_F);
  a.SetIsCached(true, true, true);
  halcyx::CachedIDPAttestationTypes b;
  b.Add(halcyxd::v1::EMAIL_T_NAME_T);
  b.SetIsCached(false, false, true);
  EXPECT_EQ(a, b);
  b.SetIsCached(false, true, true);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.printf(), "[email:false,name:false; email:true,name:true]");
}

TEST(TypesEnumsThreads, FirstNameCallsMayRace) {
  // The name texts are built on first use; several threads making that first
  // call together must all see the full texts.
  constexpr int kThreads = 4;
  std::mutex mutex;
  std::condition_variable cv;
  // The threads wait on this flag so that their calls start close together. It also covers a
  // thread that reaches the wait after the notification: it finds the flag set and does not sleep.
  bool go = false;  // guarded by mutex
  // Atomic because several threads may count a mismatch at the same moment.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      {
        // The lock lives only in this inner block; held any longer, it would make the name calls
        // below run one after another.
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return go; });
      }
      if (halcyxd::v1::SigchainToken_TokenType_Name(SigchainToken::EMAIL_RECIPIENT_TOKEN) !=
          "EMAIL_RECIPIENT_TOKEN") {
        ++wrong;
      }
      if (halcyxd::v1::CachedIDPAttestationType_Name(halcyxd::v1::EMAIL_F_NAME_T) !=
          "EMAIL_F_NAME_T") {
        ++wrong;
      }
    });
  }
  {
    // Changing the flag under the mutex keeps the wake-up from falling between a thread's check of
    // the flag and its going to sleep.
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  cv.notify_all();
  // Joining comes before the count is read, and before the locals that the threads hold by
  // reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
