// The class library's critical section: a recursive lock (the thread that
// holds it may enter it again; it must leave it as often as it entered).
#pragma once

#include <mutex>

#include "platform/rtl/SysUtils.h"

namespace qz::platform {

class TCriticalSection : public TObject {
 public:
  TCriticalSection() = default;
  ~TCriticalSection() override;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() { FLock.lock(); }
  void Leave() { FLock.unlock(); }
  void Acquire() { Enter(); }
  void Release() { Leave(); }
  // True when the lock was taken without waiting.
  bool TryEnter() { return FLock.try_lock(); }

 private:
  std::recursive_mutex FLock;
};

}  // namespace qz::platform
