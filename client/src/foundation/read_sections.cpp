#include "foundation/read_sections.h"

#include <thread>

#include "foundation/module_objects.h"

namespace halcyx {

// ThreadSlot is a thread's slot and how deep its sections nest; at the
// thread's end the slot goes back for a later thread to take.
class ReadSections::ThreadSlot {
 public:
  ThreadSlot() = default;
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
  ~ThreadSlot() {
    if (slot_ != nullptr) slot_->taken.store(false, std::memory_order_release);
  }

  void Enter() {
    if (depth_++ != 0) return;
    if (slot_ == nullptr) slot_ = ReadSections::Get().take();
    ReadSections::Get().enter(slot_);
  }
  void Leave() {
    if (--depth_ == 0) ReadSections::leave(slot_);
  }

 private:
  Slot* slot_ = nullptr;
  int depth_ = 0;
};

thread_local ReadSections::ThreadSlot* ReadSections::thread_slot_ = nullptr;

ReadSections& ReadSections::Get() {
  // Destroyed with the library (at exit, or when the module is unloaded);
  // leaving a section touches only the thread's slot, never this object,
  // and what entering and waiting read stays valid (see the destructor).
  static ReadSections sections;
  return sections;
}

ReadSections::~ReadSections() {
  // A host that exits without ending its module objects runs this while the
  // library's threads may still take slots, enter, leave and wait: every
  // slot then stays, and the list with it.
  if (module_objects::AnyAlive()) return;
  // A slot still taken belongs to a thread that may yet leave a section
  // through it, and is left alive on purpose; the others go. A module is
  // unloaded only after every thread that read through it has ended, so
  // then all go. The list keeps only the live slots: a thread still running
  // at exit that reads or waits once more walks no freed one.
  Slot* kept = nullptr;
  for (Slot* slot = head_.load(std::memory_order_acquire); slot != nullptr;) {
    Slot* const next = slot->next;
    if (slot->taken.load(std::memory_order_acquire)) {
      slot->next = kept;
      kept = slot;
    } else {
      delete slot;
    }
    slot = next;
  }
  head_.store(kept, std::memory_order_release);
}

ReadSections::Slot* ReadSections::take() {
  for (Slot* slot = head_.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
    if (!slot->taken.load(std::memory_order_relaxed) &&
        !slot->taken.exchange(true, std::memory_order_acquire)) {
      return slot;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Slot* slot = new Slot();
  slot->taken.store(true, std::memory_order_relaxed);
  slot->next = head_.load(std::memory_order_relaxed);
  head_.store(slot, std::memory_order_release);
  return slot;
}

void ReadSections::enter(Slot* slot) {
  // The epoch is read with acquire: a reader that sees a writer's new epoch
  // also sees the pointer that writer published before it. The store is
  // sequentially consistent so that it is ordered before the reader's load
  // of the published pointer: a writer that does not see it yet has
  // published before the reader looks.
  slot->epoch.store(epoch_.load(std::memory_order_acquire), std::memory_order_seq_cst);
}

void ReadSections::leave(Slot* slot) {
  // Release: what the section read happens before the writer frees it.
  slot->epoch.store(0, std::memory_order_release);
}

void ReadSections::Synchronize() {
  const uint64_t ticket = StartWait();
  for (Slot* slot = head_.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
    while (!ended(slot, ticket)) std::this_thread::yield();
  }
}

uint64_t ReadSections::StartWait() { return epoch_.fetch_add(1, std::memory_order_seq_cst) + 1; }

bool ReadSections::WaitEnded(uint64_t ticket) {
  for (Slot* slot = head_.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
    if (!ended(slot, ticket)) return false;
  }
  return true;
}

bool ReadSections::ended(Slot* slot, uint64_t ticket) {
  const uint64_t began = slot->epoch.load(std::memory_order_seq_cst);
  return began == 0 || began >= ticket;
}

ReadSections::Scope::Scope() noexcept {
  // The thread's record lives as long as the thread; a plain pointer to it
  // keeps the per-call access free of the guard a thread_local object with a
  // destructor would need.
  if (thread_slot_ == nullptr) {
    thread_local ThreadSlot slot;
    thread_slot_ = &slot;
  }
  thread_slot_->Enter();
}

ReadSections::Scope::~Scope() { thread_slot_->Leave(); }

}  // namespace halcyx
