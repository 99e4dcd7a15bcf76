#include "meeting/meeting_crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace halcyx {
namespace aesgcm {
namespace {

TEST(StandaloneE2EEMeetingCryptoTest, ANewObjectHasNoKeyAndSealsNothing) {
  StandaloneE2EEMeetingCrypto crypto;
  EXPECT_EQ(crypto.GetEncryptGeneration(), 0u);
  EXPECT_EQ(crypto.GetLatestGeneration(), 0u);

  const unsigned char frame[3] = {1, 2, 3};
  const unsigned char sender[2] = {0, 'A'};
  unsigned char out[64] = {0x5A};
  size_t out_len = 77;
  EXPECT_FALSE(crypto.Encrypt(out, &out_len, frame, sizeof(frame), sender, sizeof(sender), 0, 2));
  EXPECT_FALSE(crypto.Decrypt(out, &out_len, frame, sizeof(frame), sender, sizeof(sender), 0, 2));
  EXPECT_EQ(out_len, 77u);
  EXPECT_EQ(out[0], 0x5A);
}

TEST(StandaloneE2EEMeetingCryptoTest, SetMeetingInfoReplacesBothStrings) {
  StandaloneE2EEMeetingCrypto crypto;
  const unsigned char a[] = {'1', '2', '3'};
  const unsigned char b[] = {'u', 0, 'v'};
  crypto.SetMeetingInfo(a, sizeof(a), b, sizeof(b));
  EXPECT_EQ(crypto.MeetingInfo1(), "123");
  EXPECT_EQ(crypto.MeetingInfo2(), std::string("u\0v", 3));
  crypto.SetMeetingInfo(nullptr, 0, a, 1);
  EXPECT_EQ(crypto.MeetingInfo1(), "");
  EXPECT_EQ(crypto.MeetingInfo2(), "1");
}

}  // namespace
}  // namespace aesgcm
}  // namespace halcyx
