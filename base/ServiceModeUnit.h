// The service-mode flag: whether the program runs as a service rather than
// as a tray program or in the foreground. Computed by InitServiceModeUnit:
// on the NT family True unless the command line holds the switch "systray"
// or "nodaemon" (ASCII case aside); otherwise False. The unit also keeps a
// flag object, made at start-up and freed by DoneServiceModeUnit.
#pragma once

#include "platform/rtl/SysUtils.h"

namespace qz::ServiceModeUnit {

// The flag object: one Boolean, True from its construction.
class TServiceApplication : public platform::TObject {
 public:
  TServiceApplication() : Flag(true) {}
  bool Flag;
};

extern bool ServiceMode;
// The flag object (null outside Init ... Done).
TServiceApplication* ServiceModeObject();

// Needs InitSystemUnit first (IsNT).
void InitServiceModeUnit();
void DoneServiceModeUnit();

}  // namespace qz::ServiceModeUnit
