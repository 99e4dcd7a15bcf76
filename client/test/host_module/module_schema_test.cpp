#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_module/dru/dru_archive.h"
#include "host_module/module.h"
#include "support/host_module/bus_messages.h"

namespace VxObCryptoNS {
namespace {

using Dru::Archive::CDruArchiveServiceImp;
using halcyx::test::BusName;
using halcyx::test::BusNotification;
using halcyx::test::BusPayload;
using halcyx::test::kBusNotifications;

size_t Registered(const std::string& name) {
  const auto names = CDruArchiveServiceImp::GetImp()->TreeNames();
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

// Each test below uses kinds of its own, since the registrations are the
// process's: a kind delivered by one test is no longer new to the next.
// The first one takes these two.
const char* const kFirstTestsKinds[] = {".notifyClientRegistry", ".notifyAfterInit"};

TEST(ModuleSchemaTest, RegistersAKindsSchemaOnItsFirstDeliveryOnly) {
  VOBCryptoClient client;
  const std::string registry = BusName(kFirstTestsKinds[0]);
  const std::string after_init = BusName(kFirstTestsKinds[1]);
  const size_t trees = CDruArchiveServiceImp::GetImp()->TreeCount();

  const auto with_field = BusPayload(registry, "ClientID");
  EXPECT_EQ(client.HandleMessage(registry.c_str(), nullptr, with_field.get()), 0u);
  EXPECT_EQ(client.HandleMessage(registry.c_str(), nullptr, with_field.get()), 0u);
  // A first delivery that cannot be read still registers the schema.
  EXPECT_EQ(client.HandleMessage(after_init.c_str(), nullptr, nullptr), 7u);
  EXPECT_EQ(client.HandleMessage(after_init.c_str(), nullptr, nullptr), 7u);
  EXPECT_EQ(Registered(registry), 1u);
  EXPECT_EQ(Registered(after_init), 1u);
  EXPECT_EQ(CDruArchiveServiceImp::GetImp()->TreeCount(), trees + 2);

  // Unknown names register nothing.
  for (const std::string& name :
       {std::string(""), BusName(".notifyclientregistry"), std::string(".notifyClientRegistry")}) {
    EXPECT_EQ(client.HandleMessage(name.c_str(), nullptr, with_field.get()), 0u);
  }
  EXPECT_EQ(client.HandleMessage(nullptr, nullptr, with_field.get()), 4u);
  EXPECT_EQ(CDruArchiveServiceImp::GetImp()->TreeCount(), trees + 2);

  // The schema: the message's name, tree attribute 10000, a root of the
  // message's name with one essential, non-container text node of count 1
  // named by the field.
  const auto* tree = CDruArchiveServiceImp::GetImp()->FindTree(registry);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->TreeAttr(), 10000u);
  const auto* root = tree->RootNode();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Name().str(), registry);
  ASSERT_EQ(root->ChildCount(), 1u);
  const auto* field = root->Child(0);
  EXPECT_EQ(field->Name().str(), "ClientID");
  EXPECT_EQ(field->Container(), 0u);
  EXPECT_EQ(field->Essential(), 1u);
  EXPECT_EQ(field->CountAttr(), 1u);
  EXPECT_EQ(field->Data().kind(), Dru::CDruArchiveVarivant::Kind::kString);
  EXPECT_TRUE(field->Data().text().empty());
  EXPECT_EQ(root->ChildCount(), 1u);
}

// Several threads that deliver the first message of a kind at the same
// moment register its schema once between them.
TEST(ModuleSchemaThreadsTest, FirstDeliveriesRacingRegisterOnce) {
  // The kinds the first test leaves new.
  std::vector<BusNotification> kinds;
  for (const BusNotification& kind : kBusNotifications) {
    if (std::none_of(std::begin(kFirstTestsKinds), std::end(kFirstTestsKinds),
                     [&](const char* taken) { return std::string(taken) == kind.suffix; })) {
      kinds.push_back(kind);
    }
  }
  ASSERT_EQ(kinds.size(), 4u);
  VOBCryptoClient client;
  constexpr int kThreadsPerKind = 4;
  std::atomic<int> waiting{0};
  constexpr int kThreads = kThreadsPerKind * 4;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const BusNotification& kind : kinds) {
    for (int t = 0; t < kThreadsPerKind; ++t) {
      threads.emplace_back([&client, &waiting, &failures, kind] {
        const std::string name = BusName(kind.suffix);
        const auto payload = BusPayload(name, kind.field);
        // Start together, to make the first deliveries meet.
        waiting.fetch_add(1);
        while (waiting.load() < kThreads) std::this_thread::yield();
        if (client.HandleMessage(name.c_str(), nullptr, payload.get()) != 0) failures.fetch_add(1);
      });
    }
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (const BusNotification& kind : kinds) {
    EXPECT_EQ(Registered(BusName(kind.suffix)), 1u) << kind.suffix;
  }
}

}  // namespace
}  // namespace VxObCryptoNS
