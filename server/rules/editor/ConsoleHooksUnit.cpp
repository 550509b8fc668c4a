/*
 * Keeps the one shared set of console callbacks; its two queries answer False while their slot is
 * empty.
 */
#include "server/rules/editor/ConsoleHooksUnit.h"

namespace qz {

TConsoleHooks& ConsoleHooks() {
  static TConsoleHooks hooks;
  return hooks;
}

bool ConsolePresent() {
  const TConsoleHooks& h = ConsoleHooks();
  return h.Present && h.Present();
}

bool ConsoleRemoteMode() {
  const TConsoleHooks& h = ConsoleHooks();
  return h.RemoteMode && h.RemoteMode();
}

}  // namespace qz
