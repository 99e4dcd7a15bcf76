/*
 * Checks the functions that translate between the library's records and the host's, mostly by
 * converting one filled record in each direction and comparing field by field. Two rules run
 * through the tests: texts stop at their first zero byte while raw bytes cross whole, and a number
 * outside the known range becomes a fixed fallback value. The inputs therefore carry zero bytes on
 * purpose, and proxy records are the exception whose texts are not cut. The last group tests the
 * string class, the code page converter and the folder look-up beneath these functions.
 */
#include "host_module/type_bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "foundation/records.h"
#include "host/host_interfaces.h"
#include "host_module/dru/dru_convert.h"
#include "host_module/host_records.h"
#include "support/foundation/scoped_env.h"

namespace VxObCryptoNS {
namespace {

using namespace std::string_literals;

using halcyx::BulletinBoardItem;
using halcyx::ErrorDesc;
using halcyx::MeetingDesc;
using halcyx::MeetingParticipant;
using halcyx::MeetingUserID;
using halcyx::ParticipantInfo;
using halcyx::ParticipantInfoUser;
using halcyx::ParticipantInfoUserIdentity;
using halcyx::ParticipantVerificationStatus;
using halcyx::protoBytesToBytes;
using halcyx::VxObProxyServer;
using halcyx::test::ScopedEnv;

// `muid` is a byte string that may contain zeros. It goes through protoBytesToBytes, while the
// other texts are stored as given, tails included, so that the cut is left to the function under
// test.
MeetingParticipant Participant(const std::string& muid, uint64_t uqid, const std::string& hwid,
                               const std::string& name, uint64_t opt) {
  MeetingParticipant p;
  p.u = MeetingUserID(protoBytesToBytes(muid));
  p.uqid = uqid;
  p.hwid = hwid;
  p.profile.un = name;
  p.profile.opt = opt;
  return p;
}

// The key, device and flag values are fillers. Tests that care about the identity change it
// afterwards through mutable_identity().
ParticipantInfoUser InfoUser(
    const std::string& uid, const MeetingParticipant& p,
    ParticipantVerificationStatus status = ParticipantVerificationStatus::VERIFIED) {
  ParticipantInfoUserIdentity identity;
  identity.set_verification_status(status);
  return ParticipantInfoUser(halcyx::UserID(uid), p, "pkp", "ab12", true, halcyx::HXDeviceID("dev"),
                             identity);
}

// --- error codes --------------------------------------------------------------

TEST(TypeBridgeTest, ErrorCodesMapToTheHostsAndKeepTheLibrarysBeside) {
  // Pairs of library code and expected host code. The neighbours of listed codes are there because
  // the table has gaps: 3003 gives 100 although 3002 and 3004 have entries.
  struct Case {
    int32_t library;
    uint32_t host;
  };
  // clang-format off
  const Case cases[] = {
      {1, 16},       {2, 5},        {1001, 17},    {1002, 6},     {1003, 7},     {1004, 8},
      {1005, 9},     {1006, 10},    {2001, 11},    {2002, 18},    {3001, 19},    {3002, 20},
      {3004, 21},    {3005, 12},    {3006, 22},    {5001, 13},    {6001, 23},    {6002, 24},
      {7001, 14},    {7002, 25},    {7003, 26},    {7004, 15},    {20004, 1000}, {20005, 1001},
      {20006, 1002},
      // Unlisted codes, the neighbours of listed ones among them.
      {0, 100},      {3, 100},      {1000, 100},   {1007, 100},   {3003, 100},   {20003, 100},
      {20007, 100},  {-5, 100},     {-1, 100},     {99999, 100},  {INT32_MIN, 100},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    EXPECT_EQ(hostCodeOf(c.library), c.host);
    const HostError error = hostErrorCode(ErrorDesc{c.library, "op: failed", nullptr});
    EXPECT_EQ(error.host_code, c.host);
    // The library code crosses as an unsigned number, so -1 arrives as 4294967295. It is kept for
    // unlisted codes too, where the host code is 100 for all of them and tells nothing more.
    EXPECT_EQ(error.library_code, static_cast<uint32_t>(c.library));
    EXPECT_EQ(error.message.str(), "op: failed");
  }
}

TEST(TypeBridgeTest, ErrorMessageIsConvertedAndEndsAtItsFirstZeroByte) {
  // The s suffix matters here: a plain literal would already end at the zero, and the cut would
  // not be tested.
  EXPECT_EQ(hostErrorCode(ErrorDesc{5001, "curl error: x\0tail"s, nullptr}).message.str(),
            "curl error: x");
  EXPECT_EQ(hostErrorCode(ErrorDesc{5001, "", nullptr}).message.str(), "");
  EXPECT_EQ(hostErrorCode(ErrorDesc{5001, "\0tail"s, nullptr}).message.str(), "");
}

// --- texts and bytes ------------------------------------------------------------

// Converted texts end at their first zero byte, bytes cross whole.
TEST(TypeBridgeTest, ConvertedTextsEndAtTheFirstZeroByteAndBytesCrossWhole) {
  // `bytes` is the input and also what the byte functions must return; `cut` is what the text
  // functions must return.
  struct Case {
    std::string bytes;
    std::string cut;
  };
  // Covers a zero at the front, in the middle and at the end, UTF-8 letters, and bytes that are
  // not valid UTF-8. The last two must pass unchanged, as the conversion neither recodes nor
  // rejects them.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"ab\0cd"s, "ab"},
      {"\0lead"s, ""},
      {"trail\0"s, "trail"},
      {"\0\0"s, ""},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
      {"\xff\xfe\x01", "\xff\xfe\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const CString host(c.bytes.data(), c.bytes.size());
    // Makes sure that the host string holds the whole input. If it had been cut already, the
    // checks of the text functions below would pass for the wrong reason.
    ASSERT_EQ(host.size(), c.bytes.size());
    // The text functions cut and the byte functions keep. For "ab\0cd" the first two give "ab" and
    // the others all five bytes.
    EXPECT_EQ(toLibraryText(host), c.cut);
    EXPECT_EQ(toHostText(c.bytes).str(), c.cut);
    EXPECT_EQ(toHostBytes(c.bytes).str(), c.bytes);
    EXPECT_EQ(toHostBytes(protoBytesToBytes(c.bytes)).str(), c.bytes);
    EXPECT_EQ(fromHostBytes(host), c.bytes);
    EXPECT_EQ(fromHostByteVector(host), protoBytesToBytes(c.bytes));
  }
}

// --- records ---------------------------------------------------------------------

TEST(TypeBridgeTest, MeetingKeyTypesOutsideOneAndTwoBecomeZeroBothWays) {
  struct Case {
    int64_t type;
    uint32_t out;
  };
  // Values 1 and 2 pass and everything else becomes 0. The signed column allows -1, which as an
  // unsigned host value is 0xffffffff.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {7, 0}, {-1, 0}, {0x7fffffff, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    MeetingDesc desc;
    desc.meeting_number = "9123\0x"s;
    desc.mid = "mid-1\0y"s;
    // Forces a number into the enumeration that may have no name there, as a peer or a newer
    // library could deliver it.
    desc.type = static_cast<halcyx::MeetingType>(c.type);
    const HostMeetingKey key = toHostMeetingKey(desc);
    EXPECT_EQ(key.meeting_number.str(), "9123");
    EXPECT_EQ(key.mid.str(), "mid-1");
    EXPECT_EQ(key.type, c.out);

    HostMeetingKey from;
    from.meeting_number = CString("42\0z"s);
    from.mid = CString("m\0w"s);
    // The way back is clamped separately, so a host that sends an odd type cannot bring it into
    // the library's record.
    from.type = static_cast<uint32_t>(c.type);
    const MeetingDesc back = fromHostMeetingKey(from);
    EXPECT_EQ(back.meeting_number, "42");
    EXPECT_EQ(back.mid, "m");
    EXPECT_EQ(static_cast<uint32_t>(back.type), c.out);
  }
}

TEST(TypeBridgeTest, ParticipantTextsAreCutWhileTheMeetingUserIdCrossesWhole) {
  // Six bytes: zero, u, zero, i, d, zero. Cutting at the first zero would leave nothing, so a
  // wrong treatment of the id cannot go unnoticed.
  const std::string muid = "\0u\0id\0"s;
  const HostParticipant host =
      toHostParticipant(Participant(muid, 77, "hw\0rest"s, "Ann\0Other"s, 0xfedcba9876543210));
  EXPECT_EQ(host.uqid, 77u);
  EXPECT_EQ(host.hwid.str(), "hw");
  EXPECT_EQ(host.meeting_user_id.str(), muid);
  EXPECT_EQ(host.user_name.str(), "Ann");
  EXPECT_EQ(host.opt, 0xfedcba9876543210u);
  // The identity fields keep their defaults: toHostParticipantInfo fills them.
  const HostParticipant defaults;
  EXPECT_EQ(host.verification_status, defaults.verification_status);
  // The default status is 1 and not 0. A bare participant therefore does not look the same as one
  // whose status was converted from 0.
  EXPECT_EQ(host.verification_status, 1u);
  EXPECT_EQ(host.has_idp_attestation, 0u);
  // Walks over pointers to the fields, so that five checks fit in one loop without copying the
  // strings.
  for (const CString* text : {&host.idp_type, &host.name, &host.email, &host.iss, &host.adn}) {
    EXPECT_TRUE(text->empty());
  }

  HostParticipant in;
  in.uqid = 5;
  in.hwid = CString("hw\0x"s);
  in.meeting_user_id = CString(muid);
  in.user_name = CString("Bo\0b"s);
  in.opt = 9;
  const MeetingParticipant bare = fromHostParticipant(in);
  EXPECT_EQ(bare.u, MeetingUserID(protoBytesToBytes(muid)));
  EXPECT_EQ(bare.uqid, 5u);
  EXPECT_EQ(bare.hwid, "hw");
  EXPECT_EQ(bare.profile.un, "Bo");
  EXPECT_EQ(bare.profile.opt, 9u);

  // The identity fields are not read.
  in.verification_status = 3;
  in.has_idp_attestation = 1;
  in.idp_type = in.name = in.email = in.iss = in.adn = CString("x");
  const MeetingParticipant with_identity = fromHostParticipant(in);
  EXPECT_EQ(with_identity, bare);
  // The profile is compared on its own as well, so the result does not hang on whether comparing
  // two participants covers it.
  EXPECT_EQ(with_identity.profile, bare.profile);

  // Empty fields stay empty.
  const MeetingParticipant empty = fromHostParticipant(HostParticipant{});
  EXPECT_TRUE(empty.u.empty());
  EXPECT_TRUE(empty.hwid.empty());
  EXPECT_TRUE(empty.profile.un.empty());
  const HostParticipant empty_host = toHostParticipant(MeetingParticipant{});
  EXPECT_TRUE(empty_host.meeting_user_id.empty());
  EXPECT_TRUE(empty_host.hwid.empty());
}

TEST(TypeBridgeTest, ParticipantInfoCarriesTheVerifiedIdentityWithTheStatusClamped) {
  struct Case {
    int32_t status;
    uint32_t out;
    bool attested;
  };
  // Statuses 0 to 3 keep their value and anything else becomes 1, the same value as the record's
  // default. The attested flag varies independently: status 5 is clamped to 1 while its flag stays
  // true.
  const Case cases[] = {{0, 0, false}, {1, 1, true}, {2, 2, false}, {3, 3, true},
                        {4, 1, false}, {5, 1, true}, {-1, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ParticipantInfoUser user = InfoUser("uid\0x"s, Participant("m\0u"s, 3, "hw", "Cy", 4),
                                        static_cast<ParticipantVerificationStatus>(c.status));
    ParticipantInfoUserIdentity* identity = user.mutable_identity();
    identity->set_has_idp_attestation(c.attested);
    // All five texts carry a tail after a zero, since each is converted separately and each must
    // be cut. The host's name, e-mail, adn, iss and idp_type come from this record.
    identity->set_identity_attestation_data(halcyx::VerifiedIdentityAttestationData{
        "Name\0a"s, "e@x\0b"s, "adn\0c"s, "iss\0d"s, "idp\0e"s});
    // Not carried: the identity's own e-mail and adn.
    identity->set_email("other@x");
    identity->set_adn("other adn");

    const HostParticipantInfo host = toHostParticipantInfo(user);
    EXPECT_EQ(host.verification_status, c.out);
    EXPECT_EQ(host.has_idp_attestation, c.attested ? 1u : 0u);
    EXPECT_EQ(host.name.str(), "Name");
    EXPECT_EQ(host.email.str(), "e@x");
    EXPECT_EQ(host.adn.str(), "adn");
    EXPECT_EQ(host.iss.str(), "iss");
    EXPECT_EQ(host.idp_type.str(), "idp");
    EXPECT_EQ(host.uid.str(), "uid");
    EXPECT_TRUE(host.extra.empty());
    // The meeting user id keeps its zero byte while the uid two lines up has lost its tail: one is
    // bytes, the other is text.
    EXPECT_EQ(host.meeting_user_id.str(), "m\0u"s);
    EXPECT_EQ(host.uqid, 3u);
    EXPECT_EQ(host.hwid.str(), "hw");
    EXPECT_EQ(host.user_name.str(), "Cy");
    EXPECT_EQ(host.opt, 4u);
  }
}

TEST(TypeBridgeTest, ParticipantListKeepsEachListInOrderAndNothingElse) {
  ParticipantInfo empty;
  // The own entry and the lock flag are set although the lists are empty. Neither may turn up in
  // the result, so a participant list says nothing about the local user unless one of the three
  // lists does.
  empty.own = InfoUser("me", Participant("me", 1, "hw", "Me", 0));
  empty.is_locked = true;
  const HostParticipantList none = toHostParticipantList(empty);
  EXPECT_TRUE(none.keyed.empty());
  EXPECT_TRUE(none.left.empty());
  EXPECT_TRUE(none.kicked.empty());

  // Starts from the record with the own entry, so "me" would show in the comparison below if it
  // slipped into a list.
  ParticipantInfo info = empty;
  for (const char* uid : {"k1", "k2", "k3"}) {
    info.keyed.push_back(InfoUser(uid, Participant(uid, 1, "hw", uid, 0)));
  }
  info.left.push_back(InfoUser("l1", Participant("l1", 2, "hw", "l1", 0),
                               ParticipantVerificationStatus::FAILED_VERIFICATION));
  info.kicked.push_back(InfoUser("x1", Participant("x1", 3, "hw", "x1", 0)));
  info.kicked.push_back(InfoUser("x2", Participant("x2", 4, "hw", "x2", 0)));
  info.reserved = 3;
  const HostParticipantList list = toHostParticipantList(info);

  // Joins the uid with the meeting user id, so a mix-up between two entries shows even when each
  // list has the right length.
  auto uids = [](const std::vector<HostParticipantInfo>& infos) {
    std::vector<std::string> out;
    for (const auto& i : infos) out.push_back(i.uid.str() + "/" + i.meeting_user_id.str());
    return out;
  };
  EXPECT_EQ(uids(list.keyed), (std::vector<std::string>{"k1/k1", "k2/k2", "k3/k3"}));
  EXPECT_EQ(uids(list.left), std::vector<std::string>{"l1/l1"});
  EXPECT_EQ(uids(list.kicked), (std::vector<std::string>{"x1/x1", "x2/x2"}));
  // FAILED_VERIFICATION arrives as 2, which also shows that the status belongs to the entry and is
  // not a default.
  EXPECT_EQ(list.left[0].verification_status, 2u);
  EXPECT_EQ(list.kicked[1].uqid, 4u);
}

TEST(TypeBridgeTest, BoardItemPayloadCrossesWholeAndTheTrailingFieldStaysBehind) {
  // Begins and ends with a zero, so both a cut at the front and a lost last byte would show.
  const std::string payload = "\0p\0ay\0"s;
  BulletinBoardItem item(Participant("s\0u"s, 8, "hw\0z"s, "Sue\0z"s, 2), "ist\0junk"s,
                         protoBytesToBytes(payload));
  // Has no field in the host's record, so a round trip loses it: 42 here, 0 in `back` below.
  item.reserved = 42;
  const HostBoardItem host = toHostBoardItem(item);
  EXPECT_EQ(host.kind.str(), "ist");
  EXPECT_EQ(host.payload.str(), payload);
  EXPECT_EQ(host.sender.meeting_user_id.str(), "s\0u"s);
  EXPECT_EQ(host.sender.hwid.str(), "hw");
  EXPECT_EQ(host.sender.user_name.str(), "Sue");
  EXPECT_EQ(host.sender.uqid, 8u);
  EXPECT_EQ(host.sender.opt, 2u);
  // A sender is converted as a bare participant, without an identity, so the status is the
  // record's default.
  EXPECT_EQ(host.sender.verification_status, 1u);

  // The first conversion has already cut these texts, so new tails are added to show that the way
  // back cuts them too.
  HostBoardItem from = host;
  from.kind = CString("ist\0more"s);
  from.sender.hwid = CString("hw\0z"s);
  const BulletinBoardItem back = fromHostBoardItem(from);
  EXPECT_EQ(back.reserved, 0u);
  EXPECT_EQ(back.category, "ist");
  EXPECT_EQ(back.payload, protoBytesToBytes(payload));
  EXPECT_EQ(back.sender.u, MeetingUserID(protoBytesToBytes("s\0u"s)));
  EXPECT_EQ(back.sender.hwid, "hw");
  EXPECT_EQ(back.sender.profile.un, "Sue");
  EXPECT_EQ(back.sender.uqid, 8u);
  EXPECT_EQ(back.sender.profile.opt, 2u);

  const BulletinBoardItem empty = fromHostBoardItem(HostBoardItem{});
  EXPECT_TRUE(empty.category.empty());
  EXPECT_TRUE(empty.payload.empty());
  EXPECT_EQ(empty.reserved, 0u);
}

TEST(TypeBridgeTest, ProxyTypesOutsideOneToFourBecomeZeroAndTextsCrossUnchanged) {
  struct Case {
    int64_t type;
    uint32_t out;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {4, 4}, {5, 0}, {-1, 0}};
  // Unlike the texts of the other records, those of a proxy keep their zero bytes in both
  // directions. Text after the zero must still be there on the other side.
  const std::string host_text = "proxy\0.example"s;
  const std::string text_1 = "us\0er"s;
  const std::string text_2 = "\0pw"s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The clamp is tested by itself and then through both conversions, so a conversion that forgot
    // to use it would fail.
    EXPECT_EQ(clampProxyType(c.type), c.out);

    HostProxyServer host;
    host.type = static_cast<uint32_t>(c.type);  // -1 arrives as 0xffffffff
    host.host = CString(host_text);
    // The highest port number, to show that it is not cut down to a signed or smaller type.
    host.port = 65535;
    host.text_1 = CString(text_1);
    host.text_2 = CString(text_2);
    const VxObProxyServer library = fromHostProxyServer(host);
    EXPECT_EQ(static_cast<uint32_t>(library.type), c.out);
    EXPECT_EQ(library.host, host_text);
    EXPECT_EQ(library.port, 65535u);
    EXPECT_EQ(library.text_1, text_1);
    EXPECT_EQ(library.text_2, text_2);

    VxObProxyServer out;
    out.type = static_cast<halcyx::VxObProxyType>(c.type);
    out.host = host_text;
    out.port = 8080;
    out.text_1 = text_1;
    out.text_2 = text_2;
    const HostProxyServer back = toHostProxyServer(out);
    EXPECT_EQ(back.type, c.out);
    EXPECT_EQ(back.host.str(), host_text);
    EXPECT_EQ(back.port, 8080u);
    EXPECT_EQ(back.text_1.str(), text_1);
    EXPECT_EQ(back.text_2.str(), text_2);
  }
}

// --- the host framework's text layer --------------------------------------------

TEST(DruStringTest, StringKeepsWhatItIsGiven) {
  // The cast picks the constructor for a C text; a bare null pointer could fit several. Null gives
  // an empty string.
  EXPECT_TRUE(Dru::CString(static_cast<const char*>(nullptr)).empty());
  EXPECT_EQ(Dru::CString("ab\0cd").str(), "ab");  // a C text ends at its zero byte
  EXPECT_EQ(Dru::CString("ab\0cd", 5).str(), "ab\0cd"s);
  EXPECT_EQ(Dru::CString("\0\0\0", 3).size(), 3u);
  // A null pointer with a length is not read: the length is ignored and the string is empty.
  EXPECT_TRUE(Dru::CString(nullptr, 3).empty());
  EXPECT_TRUE(Dru::CString("abc", 0).empty());
  EXPECT_EQ(Dru::CString("x\0y"s).str(), "x\0y"s);

  Dru::CString s("abc");
  s.assign("q\0r", 3);
  EXPECT_EQ(s.str(), "q\0r"s);
  // Assigning null clears the old contents and does not leave "q\0r" behind.
  s.assign(nullptr, 2);
  EXPECT_TRUE(s.empty());

  // Copies are independent values.
  Dru::CString a("one\0two", 7);
  Dru::CString b = a;
  // str() gives access to the stored text itself, so this writes into `b`. `a` must not change,
  // which would happen if the two shared a buffer.
  b.str()[0] = 'O';
  EXPECT_EQ(a.str(), "one\0two"s);
  EXPECT_NE(a, b);
  Dru::CString c = std::move(b);
  EXPECT_EQ(c.str(), "One\0two"s);
}

TEST(DruStringTest, ConversionEndsAtTheFirstZeroByteBothWays) {
  struct Case {
    const char* text;
    std::string out;
  };
  const Case cases[] = {
      {nullptr, ""},    {"", ""},    {"abc", "abc"},
      {"ab\0cd", "ab"}, {"\0x", ""}, {"\xe2\x82\xac\xc3\xa9", "\xe2\x82\xac\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    // The extra parentheses are needed: without them the comma between the template arguments
    // would split the macro's argument in two.
    EXPECT_EQ((Dru::A2Dru<Dru::kCodePageDefault, Dru::kCodePageUtf8>(c.text).str()), c.out);
    EXPECT_EQ((Dru::A2Dru<Dru::kCodePageUtf8, Dru::kCodePageDefault>(c.text).str()), c.out);
  }
}

TEST(DruStringTest, ConverterWritesAtMostTheCapacityAndNothingForNullPointers) {
  struct Case {
    std::string in;
    // At most 16, the size of the buffer that the loop below hands over.
    uint32_t capacity;
    std::string written;
  };
  const Case cases[] = {
      {"abcdef", 16, "abcdef"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 3, "abc"},
      {"abcdef", 0, ""},
      {"", 8, ""},
      {"a\0b\0"s, 16, "a\0b\0"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    // Filled with a marker, so that any byte written beyond the reported count can be seen.
    std::string out(16, '#');
    const uint32_t n =
        Dru::dru_str_convert(Dru::kCodePageDefault, &out[0], c.capacity, Dru::kCodePageUtf8,
                             c.in.data(), static_cast<uint32_t>(c.in.size()));
    EXPECT_EQ(n, c.written.size());
    EXPECT_EQ(out.substr(0, n), c.written);
    // With "abcdef" and a capacity of 3, the result is "abc" followed by thirteen untouched
    // markers. The converter adds no closing zero, so a caller has to use the returned count.
    EXPECT_EQ(out.substr(n), std::string(16 - n, '#'));  // nothing past what it wrote
  }
  char out[4] = {'#', '#', '#', '#'};
  // A null pointer on either side gives 0, whatever length or capacity comes with it, and the
  // other buffer is left as it was.
  EXPECT_EQ(Dru::dru_str_convert(0, nullptr, 4, 65001, "abc", 3), 0u);
  EXPECT_EQ(Dru::dru_str_convert(0, out, 4, 65001, nullptr, 3), 0u);
  EXPECT_EQ(std::string(out, 4), "####");
}

TEST(DruStringTest, AppDataFolderIsAnAbsoluteDataHomeOrTheHomeShareFolder) {
  // An unset variable, as opposed to one that is set to an empty text. The table has cases for
  // both.
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> data_home;
    int folder;
    bool ok;
    std::string path;
  };
  // An absolute data home wins, even when there is no home. A relative or empty one is ignored in
  // favour of the home folder with /.local/share added, and that home must be absolute too. If
  // neither will do, or another folder number is asked for, the look-up fails with an empty path.
  const Case cases[] = {
      {"absolute data home", std::string("/home/u"), std::string("/data/x"), 5, true, "/data/x"},
      {"data home without home", none, std::string("/data/x"), 5, true, "/data/x"},
      {"relative data home", std::string("/home/u"), std::string("rel/x"), 5, true,
       "/home/u/.local/share"},
      {"empty data home", std::string("/home/u"), std::string(""), 5, true, "/home/u/.local/share"},
      {"home only", std::string("/home/u"), none, 5, true, "/home/u/.local/share"},
      {"no home", none, none, 5, false, ""},
      {"relative home", std::string("home/u"), none, 5, false, ""},
      {"empty home", std::string(""), std::string("rel"), 5, false, ""},
      {"other folder", std::string("/home/u"), std::string("/data/x"), 4, false, ""},
      {"folder 0", std::string("/home/u"), none, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables the special folder reads, put back after each case.
    const ScopedEnv env{"HOME", "XDG_DATA_HOME"};
    // These calls must come after `env` is constructed, which is when the caller's values are
    // saved. An empty optional removes the variable.
    ScopedEnv::Set("HOME", c.home);
    ScopedEnv::Set("XDG_DATA_HOME", c.data_home);
    Dru::CFileName name;
    name.str() = "stale";  // a failed look-up leaves no old name behind
    EXPECT_EQ(name.GetSpecialDirectory(c.folder, 1), c.ok);
    EXPECT_EQ(name.str(), c.path);
    // getHostAppDataPath takes no folder number, so it can be compared only in the cases that ask
    // for the application data folder. Where the look-up fails, it returns an empty path.
    if (c.folder == Dru::CFileName::kFolderAppData) {
      EXPECT_EQ(getHostAppDataPath(), c.path);
    }
  }
}

}  // namespace
}  // namespace VxObCryptoNS
