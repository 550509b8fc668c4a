// The automatic update of the add-in. A server newer than
// UpdateServerVersion may name update archives in the settings document it
// gives before authentication ("getusersettings" with all parameters
// empty): the text of <update><url> below the document's first element, a
// ";"-list of download locations. The login's update step asks the user;
// on Yes it downloads one https location picked at random, unpacks the
// archive into the downloaded file's name + ".setup/" and starts the
// installer "setup.exe" found there with "/autoupdate /silent
// /outlookpath=" and the running program's path in double quotes. The
// installer ends Outlook, installs and starts Outlook again; the add-in
// waits for nothing of it. A started update (or an archive that could not be
// unpacked) ends the login so that nothing is synchronised meanwhile.
//
// Locations of any other scheme than https are skipped and logged. An
// archive that cannot be unpacked, one without "setup.exe", and an installer
// that does not start are logged and nothing else; the login still ends, so
// the question comes again at the next login. No answers the question until
// the settings are loaded again (GlobalSettings.DoNotAskUpdate); Cancel only
// for this login. Log lines go through SettingsLog (only while Logging is on).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qz {

class TUserSetting;

// The file the installer is in an unpacked update, and the switches it is
// started with (followed by the quoted path of the running program).
inline constexpr const char* UpdateSetupFile = "setup.exe";
inline constexpr const char* UpdateSetupSwitches = "/autoupdate /silent /outlookpath=";
// The folder an archive is unpacked into: the downloaded file's name + this.
inline constexpr const char* UpdateFolderSuffix = ".setup/";
// Milliseconds the login waits after starting an update, before it ends.
inline constexpr uint32_t UpdateStartWait = 5000;

// The update step of TUserSetting::Login (for a server newer than
// UpdateServerVersion). True when the login may go on; False when an
// update was started or its archive could not be unpacked. Never raises.
bool CheckForUpdate(TUserSetting& Setting);

// Urls := the decoded text of <update><url> below the first top-level
// element of XML; '' when any of them is missing or XML is no document.
void GetUpdateUrls(const std::string& XML, std::string& Urls);

// Starts Folder + "setup.exe" (Folder ends in "/") with the update switches.
// False, logged, when the file is not there or did not start.
bool RunSetupUpdate(const std::string& Folder);

// The source of the random pick among several locations: each call gives 32
// random bits, all values equally likely. An empty source restores the
// default (a generator seeded once from the system's entropy). Not for use
// while an update step runs on another thread.
using TUpdateRandomSource = std::function<uint32_t()>;
void SetUpdateRandomSource(TUpdateRandomSource Source);

// Fills SessionHooks().CheckForUpdate with CheckForUpdate.
void InitUpdateUnit();

}  // namespace qz
