// Finding top-level windows by class name and caption, as FindWindow does.
// The window layers of the stand-ins (platform/forms/Messages.h,
// platform/win/WinWindows.h) keep no list of top-level windows, so a window
// that others should find is entered here with its class name and caption
// (a service program does this for its main window). An entry lasts until
// it is withdrawn or its window is gone (IsWindow false). Messages reach a
// found window through SendMessage and PostMessage of Messages.h.
#pragma once

#include <string>

#include "platform/forms/Messages.h"

namespace qz::platform {

// Enters (or renames) a window that FindWindow may find.
void RegisterTopLevelWindow(HWND window, const std::string& className, const std::string& caption);
// Removes the entry; an unknown window is ignored.
void UnregisterTopLevelWindow(HWND window);
// The most recently entered live window whose class name and caption equal
// the given ones without regard to ASCII case; a null pointer matches any.
// Null when there is none.
HWND FindWindow(const char* className, const char* windowName);

}  // namespace qz::platform
