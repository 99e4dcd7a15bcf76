// Read sections over data that many threads read on every call and a writer
// replaces seldom: a reader writes only a cache line of its own thread, so
// readers on many cores never slow each other down, and a writer that has
// replaced a value waits until no reader can still be looking at the old one
// before it lets that go.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace halcyx {

// ReadSections is the process-wide record of which threads are inside a
// read section. Every thread that reads gets a slot of its own, taken on its
// first section and handed on to a later thread when it ends.
//
// A reader enters, loads the published pointer with a sequentially
// consistent load, uses what it points to and leaves. A writer publishes the
// replacement with a sequentially consistent store or exchange, calls
// Synchronize, and only then frees the old value: every section that could
// have seen it has ended by then.
class ReadSections {
 public:
  // Get is the one instance, made on first use.
  static ReadSections& Get();

  // Scope is a read section of the calling thread from construction to
  // destruction. Sections of one thread may nest; the outermost counts.
  // Never throws (a thread's first section takes a slot, which may allocate
  // once; out of memory then ends the process, as std::terminate does).
  class Scope {
   public:
    Scope() noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  // Synchronize returns once every read section that began before the call
  // has ended; sections that begin later are not waited for. Must not be
  // called inside a read section of the calling thread (it would wait for
  // itself). Sections are short, so the wait yields rather than blocks.
  void Synchronize();

  // StartWait is Synchronize split for a writer that must not block (one
  // that may be inside a read section itself): it returns a ticket, and
  // WaitEnded(ticket) tells, without waiting, whether every read section
  // that began before StartWait has ended. A writer publishes, takes a
  // ticket, and frees the old value once WaitEnded says so.
  uint64_t StartWait();
  bool WaitEnded(uint64_t ticket);

 private:
  friend class ReadSectionsTestAccess;
  struct alignas(64) Slot {
    // The epoch the thread's section began in; 0 outside a section.
    std::atomic<uint64_t> epoch{0};
    std::atomic<bool> taken{false};
    Slot* next = nullptr;  // written before the slot is published
  };
  class ThreadSlot;

  ReadSections() = default;
  ~ReadSections();
  Slot* take();
  void enter(Slot* slot);
  static void leave(Slot* slot);
  // ended tells whether the slot is outside any section begun before the
  // ticket.
  static bool ended(Slot* slot, uint64_t ticket);

  // The calling thread's record, set on its first section.
  static thread_local ThreadSlot* thread_slot_;

  std::atomic<uint64_t> epoch_{1};
  // Slots are freed only with the instance: there are at most as many as
  // threads ever read at once. The list only grows at its head, under
  // mutex_.
  std::atomic<Slot*> head_{nullptr};
  std::mutex mutex_;
};

}  // namespace halcyx
