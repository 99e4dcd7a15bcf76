// Read sections: a writer's wait covers every section that began before it,
// however the reader nests them, and no section that begins later; threads
// that end hand their slots on.
#include "foundation/read_sections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/module_objects.h"

namespace halcyx {

class ReadSectionsTestAccess {
 public:
  static uint64_t Epoch() { return ReadSections::Get().epoch_.load(); }
  static size_t Slots() {
    size_t n = 0;
    for (auto* slot = ReadSections::Get().head_.load(); slot != nullptr; slot = slot->next) ++n;
    return n;
  }

  // SlotWalkableAfterEnd ends an instance of its own, as the exit handlers
  // end the process's, once one of its threads has handed its slot back and
  // while `alive` module objects live; then walks the slot as a
  // thread still running would. A slot freed by the end makes that walk a
  // read of freed memory, which AddressSanitizer reports.
  static bool SlotWalkableAfterEnd(int alive) {
    auto* sections = new ReadSections();
    ReadSections::Slot* slot = sections->take();
    slot->taken.store(false);
    for (int i = 0; i < alive; ++i) module_objects::Made();
    delete sections;
    const bool walkable = alive == 0 || !slot->taken.load();
    for (int i = 0; i < alive; ++i) module_objects::Ended();
    if (alive != 0) delete slot;  // kept by the end; the test's to free
    return walkable;
  }
};

namespace {

// spinUntil: `done` became true within a deadline far beyond any wait here.
bool spinUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A reader inside a section (`depth` nested scopes, the inner ones left
// first) while another thread synchronizes: the wait has begun (the epoch
// moved) yet does not end until the reader's outermost scope ends.
// A host that exits without ending its module objects runs the end of the
// read sections while the library's threads may still walk their slots:
// then every slot stays. Without a module object, slots handed back go.
TEST(ReadSectionsTest, AnEndWhileAModuleObjectLivesKeepsEverySlot) {
  EXPECT_TRUE(ReadSectionsTestAccess::SlotWalkableAfterEnd(1));
  EXPECT_TRUE(ReadSectionsTestAccess::SlotWalkableAfterEnd(2));
  EXPECT_TRUE(ReadSectionsTestAccess::SlotWalkableAfterEnd(0));
}

TEST(ReadSectionsThreadsTest, SynchronizeWaitsForTheOutermostScopeOfAnEarlierReader) {
  struct Case {
    const char* name;
    int depth;
  } const kCases[] = {{"one scope", 1}, {"nested, inner ones left first", 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> inside{false};
    std::atomic<bool> writer_waiting{false};
    std::atomic<bool> synchronized{false};
    std::atomic<bool> seen_early{false};
    std::thread reader([&] {
      std::vector<std::optional<ReadSections::Scope>> scopes(static_cast<size_t>(c.depth));
      for (auto& scope : scopes) scope.emplace();
      inside.store(true);
      ASSERT_TRUE(spinUntil([&] { return writer_waiting.load(); }));
      // Every scope but the outermost ends; the wait must go on. The reader
      // gives a wait that wrongly ends a while to show it; a right one never
      // ends here, however long the reader looks.
      for (size_t i = scopes.size(); i-- > 1;) scopes[i].reset();
      for (int look = 0; look < 20000 && !seen_early.load(); ++look) {
        if (synchronized.load()) seen_early.store(true);
        std::this_thread::yield();
      }
      scopes[0].reset();
    });
    ASSERT_TRUE(spinUntil([&] { return inside.load(); }));
    const uint64_t before = ReadSectionsTestAccess::Epoch();
    std::thread writer([&] {
      ReadSections::Get().Synchronize();
      synchronized.store(true);
    });
    ASSERT_TRUE(spinUntil([&] { return ReadSectionsTestAccess::Epoch() != before; }));
    writer_waiting.store(true);
    reader.join();
    writer.join();
    EXPECT_FALSE(seen_early.load());
    EXPECT_TRUE(synchronized.load());
  }
}

// Readers that keep entering and leaving sections never hold a writer up:
// each wait ends although some reader is nearly always inside.
TEST(ReadSectionsThreadsTest, SectionsBegunLaterAreNotWaitedFor) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sections{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const ReadSections::Scope scope;
        sections.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(spinUntil([&] { return sections.load() > 100; }));
  for (int round = 0; round < 200; ++round) ReadSections::Get().Synchronize();
  stop.store(true);
  for (auto& reader : readers) reader.join();
}

// A value published, waited for and freed while readers look at it: a reader
// only ever sees a live value (ASan and TSan catch a read of a freed one).
TEST(ReadSectionsThreadsTest, AValueFreedAfterTheWaitIsNeverReadByASection) {
  struct Value {
    std::atomic<uint64_t> round;
  };
  std::atomic<Value*> published{new Value{{0}}};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!stop.load()) {
        const ReadSections::Scope scope;
        const uint64_t round = published.load(std::memory_order_seq_cst)->round.load();
        EXPECT_GE(round, last);
        last = round;
        reads.fetch_add(1);
      }
    });
  }
  for (uint64_t round = 1; round <= 500; ++round) {
    Value* old = published.exchange(new Value{{round}}, std::memory_order_seq_cst);
    ReadSections::Get().Synchronize();
    old->round.store(~uint64_t{0});
    delete old;
  }
  ASSERT_TRUE(spinUntil([&] { return reads.load() > 1000; }));
  stop.store(true);
  for (auto& reader : readers) reader.join();
  delete published.load();
}

// Threads that read once and end leave their slots to later threads: the
// slots number what reads at once, not how many threads ever read.
TEST(ReadSectionsThreadsTest, EndedThreadsHandTheirSlotsOn) {
  { const ReadSections::Scope scope; }
  const size_t before = ReadSectionsTestAccess::Slots();
  for (int i = 0; i < 50; ++i) {
    std::thread([] { const ReadSections::Scope scope; }).join();
  }
  EXPECT_LE(ReadSectionsTestAccess::Slots(), before + 1);
}

// A ticket ends with the sections open when it was taken, the taker's own
// included (it may hold one, as a frame that fills a table does), and never
// waits for a section begun after it.
TEST(ReadSectionsThreadsTest, ATicketEndsWithTheSectionsOpenWhenItWasTaken) {
  std::optional<ReadSections::Scope> earlier(std::in_place);
  const uint64_t ticket = ReadSections::Get().StartWait();
  EXPECT_FALSE(ReadSections::Get().WaitEnded(ticket));
  earlier.reset();
  const ReadSections::Scope later;
  EXPECT_TRUE(ReadSections::Get().WaitEnded(ticket));
}

}  // namespace
}  // namespace halcyx
