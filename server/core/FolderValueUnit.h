// Checks on folder and file values of rules and content filters whose text
// holds message variables. A value written by the administrator is taken as
// written; once expansion changed it, part of it came from the message (a
// subject, a sender's domain), and the sender must not be able to choose a
// folder or file outside the place the value was written to name.
#pragma once

#include <string>

namespace qz {

// A mailbox folder value (a rule's O or P target, a filter's move or copy
// folder). True when Expanded equals Written, is empty, or is a safe path
// below a mailbox (IsSafeSubPath: relative, no "." or ".." component, no
// drive, no NUL or other control character). Otherwise False, logged with
// What naming the value.
bool CheckExpandedFolder(const std::string& Written, const std::string& Expanded, const std::string& What);

// A file or folder path of an action (an append file, an extraction folder).
// FullPath := Expanded, relative to the configuration folder when not
// absolute, "\" made "/". When expansion changed the value it must hold no
// ".." component, NUL or other control character, and FullPath must lie
// inside the folder that Written's text before its first "%%" names (up to
// its last separator; the configuration folder for a relative text). False
// (FullPath '', logged with What) when it does not.
bool CheckExpandedPath(const std::string& Written, const std::string& Expanded, const std::string& What,
                       std::string& FullPath);

// The real path of the file Name (relative names against ConfigPath) when it
// exists and lies inside the configuration folder once ".." and symbolic
// links are resolved; '' otherwise. Only such files may run includes and
// programs (templates, "%%include").
std::string ConfigFilePath(const std::string& Name);

}  // namespace qz
