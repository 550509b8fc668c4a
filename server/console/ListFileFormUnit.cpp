/*
 * Moves the text of a list file between the editors and either the local disk or the remote
 * console connection. LoadListFile runs first, and the failure it reports has to be handed back to
 * SaveListFile, which decides from it whether the server's copy may be replaced.
 */
#include "server/console/ListFileFormUnit.h"

#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "server/console/RemoteCommandUnit.h"

namespace qz {

using namespace platform;

bool ListFilesAreRemote() { return RemoteSocket != nullptr; }

std::string LoadListFile(const std::string& FileName, bool RemoteMode, bool& Failed) {
  Failed = false;
  if (!RemoteMode) return LoadFileText(FileName, false, false);
  std::string text;
  int32_t status = -1;
  // Only a failed exchange sets Failed; a nonzero status is still an answer, so the empty list it
  // gives may be saved.
  if (!RemoteGetFile(FileName, 1, "", text, status))
    Failed = true;
  else if (status != 0)
    text.clear();  // not on the server yet
  return text;
}

bool SaveListFile(const std::string& Text, const std::string& FileName, const std::string& AFileName,
                  bool RemoteMode, bool LoadFailed) {
  // An explicit AFileName is written locally even in remote mode, so LoadFailed does not stop it.
  if (RemoteMode && AFileName.empty()) {
    if (LoadFailed) return false;  // the server's list was never read
    return RemotePutFile(FileName, Text, Text.empty(), true);
  }
  return SaveFileText(Text, AFileName.empty() ? FileName : AFileName, true, false, false);
}

std::string EditedLine(const std::u16string& Text) {
  return Trim(WideTextToUTF8(Text.substr(0, Text.find_first_of(u"\r\n"))));
}

void MakeOKCancelButtons(TTntForm& Form, TTntButton*& OKButton, TTntButton*& CancelButton) {
  OKButton = MakePart<TTntButton>(&Form, "OKButton", &Form, u"OK");
  OKButton->SetModalResult(mrOk);
  OKButton->SetDefault(true);
  CancelButton = MakePart<TTntButton>(&Form, "CancelButton", &Form, u"Cancel");
  CancelButton->SetModalResult(mrCancel);
  CancelButton->SetCancel(true);
}

}  // namespace qz
