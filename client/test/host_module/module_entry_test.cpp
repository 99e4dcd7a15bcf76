#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_module/conf_api.h"
#include "host_module/dru/dru_archive.h"
#include "host_module/dru/dru_bus.h"
#include "host_module/exports.h"
#include "host_module/live_allocations.h"
#include "host_module/module_entry.h"
#include "support/foundation/thread_count.h"
#include "support/host_module/bus_messages.h"

namespace VxObCryptoNS {
namespace {

using halcyx::test::BusName;
using halcyx::test::BusNotification;
using halcyx::test::BusPayload;
using halcyx::test::kBusNotifications;
using halcyx::test::ThreadCount;
using std::string_literals::operator""s;

// The loadable module, opened as the host opens it, and its two entry
// functions found by their C names.
class ModuleEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = dlopen(HALCYX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    init_ = reinterpret_cast<HalcyxInitModuleFn>(dlsym(module_, "InitModule"));
    term_ = reinterpret_cast<HalcyxTermModuleFn>(dlsym(module_, "TermModule"));
    ASSERT_NE(init_, nullptr);
    ASSERT_NE(term_, nullptr);
  }
  void TearDown() override {
    if (module_ != nullptr) dlclose(module_);
  }

  void* module_ = nullptr;
  HalcyxInitModuleFn init_ = nullptr;
  HalcyxTermModuleFn term_ = nullptr;
};

TEST_F(ModuleEntryTest, TermModuleRefusesNullAndEndsTheObject) {
  EXPECT_EQ(term_(nullptr), 0xFFFFFFFFu);
  const long before = test_support::LiveAllocations();
  Dru::IDruMessageQueueClient* client = init_();
  ASSERT_NE(client, nullptr);
  // The module object is the module's own allocation, and TermModule
  // takes it back.
  EXPECT_GT(test_support::LiveAllocations(), before);
  EXPECT_EQ(term_(client), 0u);
  EXPECT_EQ(test_support::LiveAllocations(), before);
  // A second module object after the first is independent of it.
  Dru::IDruMessageQueueClient* again = init_();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->QueryInterface(kMeetingInterfaceName), nullptr);
  EXPECT_EQ(term_(again), 0u);
}

TEST_F(ModuleEntryTest, ModuleNameIsTheBuildsIdentifierAlwaysTheSamePointer) {
  Dru::IDruMessageQueueClient* client = init_();
  ASSERT_NE(client, nullptr);
  const char* name = client->GetModuleName();
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, HALCYX_MODULE_ID);
  EXPECT_EQ(client->GetModuleName(), name);
  EXPECT_EQ(client->Reserved2(), 0u);
  EXPECT_EQ(client->Reserved3(), 0u);
  client->Reserved1();
  EXPECT_EQ(term_(client), 0u);
}

TEST_F(ModuleEntryTest, QueryInterfaceAnswersTheTwoExactNamesOnly) {
  Dru::IDruMessageQueueClient* client = init_();
  ASSERT_NE(client, nullptr);
  void* meeting = client->QueryInterface(kMeetingInterfaceName);
  void* service = client->QueryInterface(kServiceInterfaceName);
  ASSERT_NE(meeting, nullptr);
  ASSERT_NE(service, nullptr);
  EXPECT_NE(meeting, service);
  // The meeting part is neither the bus client itself nor the service
  // part: each name gives its own interface.
  EXPECT_NE(meeting, static_cast<void*>(client));
  EXPECT_EQ(client->QueryInterface(kMeetingInterfaceName), meeting);
  EXPECT_EQ(client->QueryInterface(kServiceInterfaceName), service);
  EXPECT_EQ(client->QueryInterface(std::string(kMeetingInterfaceName).c_str()), meeting);

  const char* const kNotNames[] = {
      nullptr,
      "",
      "vexous.class.ivexoobcryptoapi",
      "VEXOUS.CLASS.IVEXOOBCRYPTOAPI",
      "vexous.class.IVexoOBCryptoApi",
      "vexous.class.IVexoOBCryptoserviceAPI",
      "vexous.class.IVexoOBCryptoAPI ",
      "vexous.class.IVexoOBCrypto",
      "vexous.class.IVexoOBCryptoServiceAPIx",
      "IVexoOBCryptoAPI",
  };
  for (const char* name : kNotNames) {
    SCOPED_TRACE(name == nullptr ? "null" : name);
    EXPECT_EQ(client->QueryInterface(name), nullptr);
  }
  EXPECT_EQ(term_(client), 0u);
}

TEST_F(ModuleEntryTest, HandleMessageAnswersEachKindOfDelivery) {
  Dru::IDruMessageQueueClient* client = init_();
  ASSERT_NE(client, nullptr);
  const auto any = BusPayload(BusName(".appActive"), "Reason");
  EXPECT_EQ(client->HandleMessage(nullptr, nullptr, any.get()), 4u);
  EXPECT_EQ(client->HandleMessage(nullptr, nullptr, nullptr), 4u);
  for (const BusNotification& kind : kBusNotifications) {
    const std::string name = BusName(kind.suffix);
    SCOPED_TRACE(name);
    const auto with_field = BusPayload(name, kind.field);
    const auto without_field = BusPayload(name, nullptr);
    const auto other_field = BusPayload(name, "Other");
    Dru::CDruMessage not_an_archive("junk");
    // Twice: the first delivery of a kind also registers its schema.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(client->HandleMessage(name.c_str(), nullptr, with_field.get()), 0u);
      EXPECT_EQ(client->HandleMessage(name.c_str(), nullptr, without_field.get()), 7u);
      EXPECT_EQ(client->HandleMessage(name.c_str(), nullptr, other_field.get()), 7u);
      EXPECT_EQ(client->HandleMessage(name.c_str(), nullptr, &not_an_archive), 7u);
      EXPECT_EQ(client->HandleMessage(name.c_str(), nullptr, nullptr), 7u);
    }
  }
  const std::string kUnknown[] = {
      "",
      "notifyClientRegistry",
      ".notifyClientRegistry",
      HALCYX_BUS_PREFIX,
      BusName(".notifyclientregistry"),
      BusName(".notifyClientRegistry "),
      BusName(".appActiveX"),
      BusName(".appInactive"),
      "x" + BusName(".appActive"),
  };
  for (const std::string& name : kUnknown) {
    SCOPED_TRACE(name);
    EXPECT_EQ(client->HandleMessage(name.c_str(), nullptr, any.get()), 0u);
    EXPECT_EQ(client->HandleMessage(name.c_str(), nullptr, nullptr), 0u);
  }
  // The notifications change nothing of the module: its interfaces are
  // still the ones it had.
  EXPECT_NE(client->QueryInterface(kMeetingInterfaceName), nullptr);
  EXPECT_EQ(term_(client), 0u);
}

// A module ended with TermModule leaves no thread of its own behind, also
// after the host has had the library's main object made.
TEST_F(ModuleEntryTest, TermModuleLeavesNoThreadRunning) {
  // A sanitizer's runtime starts a thread of its own with the process's
  // second thread; one made and joined first keeps it out of the count.
  std::thread([] {}).join();
  const size_t before = ThreadCount();
  Dru::IDruMessageQueueClient* client = init_();
  ASSERT_NE(client, nullptr);
  auto* meeting = static_cast<IVxObCrypto*>(client->QueryInterface(kMeetingInterfaceName));
  ASSERT_NE(meeting, nullptr);
  IVxObConfCrypto* conf = meeting->GetConfCrypto();
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(meeting->GetConfCrypto(), conf);
  // The library's main object runs threads of its own.
  EXPECT_GT(ThreadCount(), before);
  EXPECT_EQ(term_(client), 0u);
  // A joined thread may linger in /proc for a moment after its join
  // returned; wait for the count, with a deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ThreadCount() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ThreadCount(), before);
}

// One life of a module object as a host leads it: made, asked for its
// name and interfaces, given each notification, with the library's main
// object started when `start_library`, ended.
void ModuleLife(HalcyxInitModuleFn init, HalcyxTermModuleFn term, bool start_library) {
  Dru::IDruMessageQueueClient* client = init();
  ASSERT_NE(client, nullptr);
  EXPECT_NE(client->GetModuleName(), nullptr);
  auto* meeting = static_cast<IVxObCrypto*>(client->QueryInterface(kMeetingInterfaceName));
  ASSERT_NE(meeting, nullptr);
  EXPECT_NE(client->QueryInterface(kServiceInterfaceName), nullptr);
  if (start_library) {
    EXPECT_NE(meeting->GetConfCrypto(), nullptr);
  }
  for (const BusNotification& kind : kBusNotifications) {
    const std::string name = BusName(kind.suffix);
    const auto payload = BusPayload(name, "ClientID");
    client->HandleMessage(name.c_str(), nullptr, payload.get());
  }
  EXPECT_EQ(term(client), 0u);
}

// A module object ended with TermModule holds no memory: after a first life
// has made what is made once per process (the notifications' schemas, the
// libraries' own tables), a second life ends with as many blocks allocated
// as it began with.
TEST_F(ModuleEntryTest, TermModuleLeavesNoMemoryBehind) {
  for (const bool start_library : {false, true}) {
    SCOPED_TRACE(start_library ? "with the library" : "without the library");
    ModuleLife(init_, term_, start_library);
    const long before = test_support::LiveAllocations();
    ModuleLife(init_, term_, start_library);
    EXPECT_EQ(test_support::LiveAllocations(), before);
  }
}

// The defined symbols of the module's dynamic symbol table, from nm.
std::vector<std::string> DynamicSymbols() {
  std::vector<std::string> symbols;
  const std::string command = "nm -D --defined-only '" + std::string(HALCYX_MODULE_PATH) + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return symbols;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t space = text.rfind(' ');
    if (space != std::string::npos) symbols.push_back(text.substr(space + 1));
  }
  pclose(pipe);
  return symbols;
}

std::string Demangle(const std::string& symbol) {
  int status = 0;
  char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return symbol;
  std::string out(text);
  std::free(text);
  return out;
}

// Only the entry functions and the free functions of host_module/exports.h
// leave the module; nothing else of ours does. Instances of the standard
// library's templates that the compiler made visible are not ours.
TEST(ModuleSymbolsTest, ExportsTheEntryAndFreeFunctionsOnly) {
  const std::set<std::string> kExported = {
      "halcyx::CreateHalcyx",
      "halcyx::DestroyHalcyx",
      "halcyx::CreateHxService",
      "halcyx::DestroyHxService",
      "halcyx::CreateQuillo",
      "halcyx::DestroyQuillo",
      "halcyx::DestroyVoicemail",
      "halcyx::EncodeToHex",
      "halcyx::EncodeToBase64URL",
      "halcyx::DecodeFromHex",
      "halcyx::DecodeFromBase64URL",
      "halcyx::IDPShouldReauthenticateOnError",
      "halcyx::sha256",
      "halcyx::hmac_sha256",
      "halcyx::DeriveEncryptionKey",
      "halcyx::aesgcm::CiphertextSizeEstimate",
      "halcyx::aesgcm::PlaintextSizeEstimate",
      "halcyx::aesgcm::CreateE2EEMeetingCrypto",
      "halcyx::aesgcm::DestroyE2EEMeetingCrypto",
  };
  const std::set<std::string> kLinker = {"_init", "_fini", "_edata", "_end", "__bss_start"};
  const char* const kOurs[] = {
      "halcyx",     "Dru::",        "VxObCryptoNS", "quillo::", "voicemail", "tarnik",
      "identity::", "idp_internal", "aesgcm",       "Vexo",     "VxOb",      "dizu"};
  const std::vector<std::string> symbols = DynamicSymbols();
  ASSERT_FALSE(symbols.empty()) << "nm found no dynamic symbols";
  std::set<std::string> found;
  for (const std::string& symbol : symbols) {
    SCOPED_TRACE(symbol);
    if (symbol.compare(0, 2, "_Z") != 0) {
      const bool entry = symbol == "InitModule" || symbol == "TermModule";
      EXPECT_TRUE(entry || kLinker.count(symbol) == 1);
      if (entry) found.insert(symbol);
      continue;
    }
    const std::string demangled = Demangle(symbol);
    const std::string function = demangled.substr(0, demangled.find('('));
    if (kExported.count(function) == 1) {
      found.insert(function);
      continue;
    }
    for (const char* ours : kOurs) {
      EXPECT_EQ(demangled.find(ours), std::string::npos) << demangled;
    }
  }
  EXPECT_EQ(found.size(), kExported.size() + 2);
  EXPECT_EQ(found.count("InitModule"), 1u);
  EXPECT_EQ(found.count("TermModule"), 1u);
}

// A host resolves the free functions by the names exports.h gives; each
// must be one the module exports, and every function of ours that the
// module exports must have its name there.
TEST(ModuleSymbolsTest, ExportsHGivesTheNameOfEveryExportedFunction) {
  namespace exported = halcyx::exported;
  const std::set<std::string> kNamed = {
      exported::kCreateHalcyx,
      exported::kDestroyHalcyx,
      exported::kCreateHxService,
      exported::kDestroyHxService,
      exported::kCreateQuillo,
      exported::kDestroyQuillo,
      exported::kDestroyVoicemail,
      exported::kEncodeToHex,
      exported::kEncodeToBase64URL,
      exported::kDecodeFromHex,
      exported::kDecodeFromBase64URL,
      exported::kIDPShouldReauthenticateOnError,
      exported::kSha256,
      exported::kHmacSha256,
      exported::kDeriveEncryptionKey,
      exported::kCiphertextSizeEstimate,
      exported::kPlaintextSizeEstimate,
      exported::kCreateE2EEMeetingCrypto,
      exported::kDestroyE2EEMeetingCrypto,
  };
  std::set<std::string> ours;
  for (const std::string& symbol : DynamicSymbols()) {
    if (symbol.compare(0, 10, "_ZN6halcyx") == 0) ours.insert(symbol);
  }
  EXPECT_EQ(ours, kNamed);
}

}  // namespace
}  // namespace VxObCryptoNS
