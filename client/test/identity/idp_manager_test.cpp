#include "identity/idp_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/errors.h"
#include "support/foundation/recorders.h"

namespace halcyx {
namespace {

static_assert(std::is_base_of<IIdpManager, IdpManager>::value,
              "the user's context holds the manager as an IIdpManager");

// The manager sends nothing yet; a transport that is used fails the test.
class UnusedCurly : public ICurly {
 public:
  std::shared_ptr<AsyncValue<CurlyResponse>> Do(const CurlyHTTPRequest&) override {
    ADD_FAILURE() << "the manager sent a request";
    return nullptr;
  }
  std::shared_ptr<AsyncValue<std::vector<std::string>>> Do(
      const CurlyDNSTXTLookupRequest&) override {
    ADD_FAILURE() << "the manager looked a name up";
    return nullptr;
  }
};

class IdpManagerTest : public ::testing::Test {
 protected:
  IdpManagerTest() {
    gctx_.SetLog(&log_);
    gctx_.setUID(UserID("u1"));
  }

  std::unique_ptr<IdpManager> make(const std::string& proxy) {
    return std::make_unique<IdpManager>(&gctx_, curly_, proxy);
  }

  test::LockingLogger log_;
  UnusedCurly curly_;
  GlobalContext gctx_;
};

TEST_F(IdpManagerTest, TheAccessTokenFlagFollowsTheLastAccessToken) {
  const auto manager = make("proxy.example.test:3128");
  EXPECT_FALSE(manager->HasIdpAccessToken());
  manager->SetIdpIDToken("id-token");
  EXPECT_FALSE(manager->HasIdpAccessToken()) << "the ID token is not the access token";
  manager->SetIdpAccessToken("access-token");
  EXPECT_TRUE(manager->HasIdpAccessToken());
  manager->SetIdpIDToken("");
  EXPECT_TRUE(manager->HasIdpAccessToken());
  manager->SetIdpAccessToken("");
  EXPECT_FALSE(manager->HasIdpAccessToken());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(IdpManagerTest, TheProxyAddressIsKeptExactly) {
  for (const std::string proxy : {"", "proxy.example.test:3128", " http://p:1/ "}) {
    SCOPED_TRACE("'" + proxy + "'");
    const auto manager = make(proxy);
    EXPECT_EQ(manager->GetProxyAddress(), proxy);
    manager->SetIdpAccessToken("t");
    EXPECT_EQ(manager->GetProxyAddress(), proxy);
  }
}

// Reached through the interface, as the user's context holds the manager.
// VerifyIAT refuses the same way.
TEST_F(IdpManagerTest, OperationsNotBuiltYetRefuseByName) {
  const std::shared_ptr<IIdpManager> manager = make("p");
  const auto ctx = Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"ObtainAndPostAttestationDeviceKeyOnly",
       [&] {
         std::optional<IIdpManager::PostDetails> details;
         manager->ObtainAndPostAttestationDeviceKeyOnly(
             ctx, MeetingParticipant(), "isk", true, false, CachedIDPAttestationTypes(), &details);
         EXPECT_FALSE(details.has_value());
       }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    try {
      call.second();
      ADD_FAILURE() << "returned";
    } catch (const ClientException& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), 130);
      EXPECT_EQ(e.source_kind(), error_source::kClient);
      EXPECT_EQ(e.message(), call.first + ": " + call.first + " not implemented");
    }
  }
}

class IdpManagerThreadsTest : public IdpManagerTest {};

// The host's main thread sets the tokens while workers ask for them.
TEST_F(IdpManagerThreadsTest, TokensAreSetAndReadFromTwoThreads) {
  const auto manager = make("p");
  std::thread setter([&] {
    for (int i = 0; i < 200; ++i) {
      manager->SetIdpAccessToken(i % 2 == 0 ? "" : "token");
      manager->SetIdpIDToken(std::to_string(i));
    }
    manager->SetIdpAccessToken("final");
  });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      manager->HasIdpAccessToken();
      EXPECT_EQ(manager->GetProxyAddress(), "p");
    }
  });
  setter.join();
  reader.join();
  EXPECT_TRUE(manager->HasIdpAccessToken());
}

}  // namespace
}  // namespace halcyx
