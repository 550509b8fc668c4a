/*
 * Settles at start-up whether the program runs as a service and owns the flag object until
 * shutdown.
 */
#include "base/ServiceModeUnit.h"

#include <string>

#include "base/SystemUnit.h"

namespace qz::ServiceModeUnit {

namespace {
TServiceApplication* gFlagObject = nullptr;
}  // namespace

bool ServiceMode = false;

TServiceApplication* ServiceModeObject() { return gFlagObject; }

void InitServiceModeUnit() {
  std::string value;
  if (IsNT)
    ServiceMode = !FindCmdSwitch("systray", value, false) && !FindCmdSwitch("nodaemon", value, false);
  else
    ServiceMode = false;
  // A second call works the mode out anew but keeps the existing flag object.
  if (!gFlagObject) gFlagObject = new TServiceApplication;
}

void DoneServiceModeUnit() {
  delete gFlagObject;
  gFlagObject = nullptr;
}

}  // namespace qz::ServiceModeUnit
