/*
 * Tests a length-prefixed binary archive down to its exact bytes. A one-field message is
 * serialised, compared with a fixed byte string and parsed back; damaged copies of that string
 * then feed the refusal tests. The rest covers field access through the helper, the package tree,
 * and a shared service that several threads fill with trees.
 */
#include "host_module/dru/dru_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Dru {
namespace {

using Message = Archive::DruMessageTemplate_1<CString>;
using std::string_literals::operator""s;

// "DRU1", id 20003, name "n", one field "F" = "a\0b".
const std::string kOneFieldMessage =
    "DRU1"
    "\x00\x00\x4e\x23"
    "\x00\x00\x00\x01n"
    "\x00\x00\x00\x01"
    "\x00\x00\x00\x01"
    "F"
    "\x00\x00\x00\x03"
    "a\x00"
    "b"s;

TEST(DruArchiveTest, SerialisesAndParsesOneFieldByteForByte) {
  Message out("n", 20003, "F");
  // The s suffix makes a std::string of length 3, so the zero byte in the middle counts as data.
  out.value() = CString("a\0b"s);
  const auto message = out.Serialize();
  ASSERT_NE(message, nullptr);
  // Numbers take four bytes, highest first: 0x4e23 is 78 * 256 + 35 = 20003. With a length before
  // the name, the field and the value, the whole message is 29 bytes.
  EXPECT_EQ(message->bytes(), kOneFieldMessage);

  Message in("n", 20003, "F");
  EXPECT_NE(in.Parse(message.get()), 0u);
  EXPECT_EQ(in.value().str(), "a\0b"s);

  // An explicit id replaces the stored one; a message without a name has no
  // bus form.
  const auto other_id = out.Serialize(7);
  ASSERT_NE(other_id, nullptr);
  // The id is read back from the serialised bytes by a separate helper, so the check does not
  // depend on what the sending object holds.
  EXPECT_EQ(CDruArchiveObjHelper(other_id->GetBytes(), other_id->GetLength()).MessageId(), 7u);
  EXPECT_EQ(Message("", 1, "F").Serialize(), nullptr);
}

TEST(DruArchiveTest, ParseRefusesWhatIsNotExactlyOneArchiveWithTheField) {
  std::string wrong_magic = kOneFieldMessage;
  wrong_magic[3] = '2';
  const std::string huge_count = kOneFieldMessage.substr(0, 17) + "\xff\xff\xff\xff"s;
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"empty", ""},
      {"wrong magic", wrong_magic},
      {"one byte short", kOneFieldMessage.substr(0, kOneFieldMessage.size() - 1)},
      {"one byte long", kOneFieldMessage + "x"},
      {"field count beyond the bytes", huge_count},
      {"another field",
       "DRU1\x00\x00\x00\x01\x00\x00\x00\x01n\x00\x00\x00\x01"
       "\x00\x00\x00\x01G\x00\x00\x00\x00"s},
      {"no field", "DRU1\x00\x00\x00\x01\x00\x00\x00\x01n\x00\x00\x00\x00"s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Message in("n", 20003, "F");
    // A value set beforehand shows that a refused parse leaves the old content in place.
    in.value() = CString("before");
    const CDruMessage message(c.bytes);
    EXPECT_EQ(in.Parse(&message), 0u);
    EXPECT_EQ(in.value().str(), "before");
  }
  Message in("n", 20003, "F");
  EXPECT_EQ(in.Parse(nullptr), 0u);
}

TEST(DruArchiveTest, EveryFlippedByteParsesSafely) {
  for (size_t i = 0; i < kOneFieldMessage.size(); ++i) {
    // The masks change the lowest bit, the highest bit and all eight bits. Flipping the low bit of
    // the value length, for example, turns 3 into 2 and leaves one byte over, so the archive no
    // longer fits exactly.
    for (const char flip : {'\x01', '\x80', '\xff'}) {
      std::string bytes = kOneFieldMessage;
      bytes[i] = static_cast<char>(bytes[i] ^ flip);
      const CDruMessage message(bytes);
      Message in("n", 20003, "F");
      if (in.Parse(&message) != 0) {
        // Only the value's own bytes (or the id's) can change and still
        // leave a whole archive holding field "F".
        EXPECT_EQ(in.value().size(), 3u);
      }
    }
  }
}

TEST(DruArchiveTest, FieldsNeedANameAndAValidArchive) {
  CDruArchiveObjHelper archive(CString("n"));
  // The result is 0 for a refused write and 1 for a stored field; a null name and an empty one are
  // both refused.
  EXPECT_EQ(archive.WriteString(nullptr, CString("v")), 0u);
  EXPECT_EQ(archive.WriteString("", CString("v")), 0u);
  EXPECT_EQ(archive.WriteString("F", CString("v")), 1u);
  CString value;
  EXPECT_EQ(archive.ReadString("F", nullptr), 0u);
  EXPECT_EQ(archive.ReadString(nullptr, &value), 0u);
  EXPECT_EQ(archive.ReadString("F", &value), 1u);
  EXPECT_EQ(value.str(), "v");

  // A helper built over no bytes is invalid: it takes no fields and yields no message.
  CDruArchiveObjHelper invalid(nullptr, 0);
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_EQ(invalid.WriteString("F", CString("v")), 0u);
  EXPECT_EQ(CDruMessageHelper::FlatternToMsg(invalid, 1), nullptr);
}

TEST(DruArchiveTest, APackageTreeHasARootOnlyOnceNamed) {
  Archive::CDruArchivePackageTree tree;
  EXPECT_EQ(tree.GetRootNode(), nullptr);
  tree.SetName(CString("n"));
  Archive::CDruArchiveTreeNode* root = tree.GetRootNode();
  ASSERT_NE(root, nullptr);
  // Asking again returns the same node, so children appended through an earlier pointer stay in
  // the tree.
  EXPECT_EQ(tree.GetRootNode(), root);
  root->AppendChild(nullptr);
  EXPECT_EQ(root->ChildCount(), 0u);

  CDruArchiveVarivant data;
  EXPECT_EQ(data.kind(), CDruArchiveVarivant::Kind::kNone);
  data.SetString();
  EXPECT_EQ(data.kind(), CDruArchiveVarivant::Kind::kString);
  EXPECT_TRUE(data.text().empty());
}

// Trees added from several threads at once are all kept, none twice.
TEST(DruArchiveServiceThreadsTest, KeepsEveryTreeAddedConcurrently) {
  auto* service = Archive::CDruArchiveServiceImp::GetImp();
  ASSERT_EQ(service, Archive::CDruArchiveServiceImp::GetImp());
  service->AddPackageTree(nullptr);
  // The service may already hold trees, so the final count is checked against this one: 4 * 50 =
  // 200 more.
  const size_t before = service->TreeCount();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads
    // still run.
    threads.emplace_back([service, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto tree = std::make_unique<Archive::CDruArchivePackageTree>();
        tree->SetName(CString("archive-test." + std::to_string(t) + "." + std::to_string(i)));
        service->AddPackageTree(std::move(tree));
      }
    });
  }
  // Every thread must finish before the totals are read, and destroying an unjoined std::thread
  // would end the process.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(service->TreeCount(), before + kThreads * kPerThread);
  const auto names = service->TreeNames();
  for (int t = 0; t < kThreads; ++t) {
    // The last tree of each thread stands for its batch, such as "archive-test.2.49".
    const std::string name = "archive-test." + std::to_string(t) + ".49";
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    const auto* tree = service->FindTree(name);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->Name().str(), name);
  }
  EXPECT_EQ(service->FindTree("archive-test.none"), nullptr);
}

}  // namespace
}  // namespace Dru
