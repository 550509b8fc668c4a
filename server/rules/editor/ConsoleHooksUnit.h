// How the rules dialogs reach the server console, which sits above them:
// the console's start-up fills ConsoleHooks() (server/console/ConfigMain.h,
// InitConfigMain) and its form sets Present while it exists. An empty slot
// gives the answer of a console that is not there: False, -1, null,
// nothing done. Filled and read on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/StringUnit.h"
#include "platform/forms/Forms.h"
#include "platform/forms/StdCtrls2.h"
#include "server/core/AccountUnit.h"

namespace qz {

struct TConsoleHooks {
  // A console form exists (its file, folder and item dialogs can be used).
  std::function<bool()> Present;
  // The console is connected to a remote server.
  std::function<bool()> RemoteMode;
  // The account of Address (TConfigForm.ReadAccount).
  std::function<bool(const TShortString& Address, TAccountRecord& Account)> ReadAccount;
  // TConfigForm.SizeEdit.
  std::function<int32_t(platform::TCustomEdit& Edit, platform::TCustomListControl& UnitBox, int32_t Value, bool Write,
                        double Factor)>
      SizeEdit;
  // The console's file editor for a file (TConfigForm.CreateFileEditor); the
  // caller owns it.
  std::function<platform::TForm*(const std::string& FileName, const std::string& Kind, int32_t Option1,
                                 int32_t Option2, int32_t Option3)>
      CreateFileEditor;
  // The console's list-view click on a file entry.
  std::function<void(platform::TObject* Sender)> ListFileViewClick;
  // Message 1280 to every service (TConfigForm.SignalServices).
  std::function<void()> SignalServices;
  // The console's file-open dialog: True with FileName chosen.
  std::function<bool(std::string& FileName)> OpenFile;
  // The item selection dialog (TAccountSelectForm.Execute).
  std::function<bool(const std::string& Current, const std::string& Previous, std::string& Result, uint8_t Flags,
                     bool Append)>
      SelectItem;
  // The database dialog: the connection string edited in place; True with OK.
  std::function<bool(std::string& ConnectionString)> EditConnection;
  // A server file fetched over the remote connection: True when the exchange
  // succeeded, Status the server's.
  std::function<bool(const TShortString& FileName, std::string& Text, int32_t& Status)> RemoteGetFile;
  // A server file stored over the remote connection, an empty Content
  // deleting it (as the local saves of the rules editor do): True for status 0.
  std::function<bool(const TShortString& FileName, const std::string& Content)> RemotePutFile;
  // The console's folder dialog placed against Sender: Folder is where it
  // opens and, with True, the folder picked.
  std::function<bool(platform::TControl* Sender, std::string& Folder)> BrowseFolder;
  // The console's folder button handler (TConfigForm.PathFolderAClick) for
  // Sender, whose tag names Edit (the folder picked goes there).
  std::function<void(platform::TObject* Sender, platform::TCustomEdit& Edit)> PathFolderClick;
};
TConsoleHooks& ConsoleHooks();

// The slots' answers, or those of an absent console for empty slots.
bool ConsolePresent();
bool ConsoleRemoteMode();

}  // namespace qz
