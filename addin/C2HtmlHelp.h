// The HTML Help viewer: plugs HTML Help into the class library's help
// system. Its one TC2HelpViewer is registered at the unit's start as a help
// viewer with the help manager and as the Windows-help tester, so help
// requests of the forms (keyword, topic, context number, table of contents)
// open the application's help file in HTML Help. The caller window is
// always 0; while HtmlHelpA is missing the display operations do nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/forms/HelpManager.h"

namespace qz {

// The longest keyword ShowHelp hands to HTML Help; longer ones are cut.
constexpr size_t MaxHelpKeyword = 35;

class TC2HelpViewer final : public platform::ICustomHelpViewer,
                            public platform::IExtendedHelpViewer,
                            public platform::IWinHelpTester {
 public:
  // One reference, the creator's.
  TC2HelpViewer();
  TC2HelpViewer(const TC2HelpViewer&) = delete;
  TC2HelpViewer& operator=(const TC2HelpViewer&) = delete;

  platform::HRESULT QueryInterface(const platform::IID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // ICustomHelpViewer
  std::string GetViewerName() override;                       // "HtmlHelp"
  int32_t UnderstandsKeyword(const std::string& HelpString) override;  // 1
  std::string GetHelpStrings(const std::string& HelpString) override;  // no list (also IWinHelpTester's)
  bool CanShowTableOfContents() override;                     // False
  void ShowTableOfContents() override;                        // command 1
  void ShowHelp(const std::string& HelpString) override;      // command 2, at most 35 characters
  void NotifyID(int32_t ViewerID) override;
  void SoftShutDown() override;
  void ShutDown() override;                                   // drops the manager reference
  // IExtendedHelpViewer
  bool UnderstandsTopic(const std::string& Topic) override;   // True
  void DisplayTopic(const std::string& Topic) override;       // HelpFile::/Topic.htm, command 0
  bool UnderstandsContext(int32_t ContextID, const std::string& HelpFileName) override;  // True
  void DisplayHelpByContext(int32_t ContextID, const std::string& HelpFileName) override;  // command 15
  // IWinHelpTester
  bool CanShowALink(const std::string& ALink, const std::string& FileName) override;  // False
  bool CanShowTopic(const std::string& Topic, const std::string& FileName) override;  // False
  bool CanShowContext(int32_t Context, const std::string& FileName) override;        // False
  std::string GetHelpPath() override;                         // ""
  std::string GetDefaultHelpFile() override;                  // HelpFile

  int32_t ViewerID = 0;
  std::string HelpFile;
  platform::IHelpManager* HelpManager = nullptr;  // a reference while set

 private:
  ~TC2HelpViewer();
  // HelpFile := the application's help file while it is empty.
  void LookupHelpFile();
  std::atomic<uint32_t> FRefCount{1};
};

// The unit's viewer (null before InitC2HtmlHelp and after DoneC2HtmlHelp).
TC2HelpViewer* HelpViewer();

// The unit's start: binds HTML Help, makes the viewer, registers it with the
// help manager and installs it as the Windows-help tester (once).
void InitC2HtmlHelp();
// The unit's end: while the viewer holds the manager, SoftShutDown, the
// manager's release of its id and the reference dropped; the tester slot is
// cleared when it still holds this viewer; the viewer is released.
void DoneC2HtmlHelp();

}  // namespace qz
