// The class library's help system: the help manager that help viewers
// register with, the Windows-help tester slot, the application's help file
// (Application.HelpFile), and the HTML Help binding.
//
// A viewer registers its ICustomHelpViewer with RegisterViewer: the manager
// keeps a reference, hands back its own IHelpManager and tells the viewer
// its id through NotifyID. The viewer gives the id back with
// IHelpManager::Release when it leaves; the manager then drops its reference.
// The manager routes requests to the first registered viewer that
// understands them (ShowHelpKeyword, ShowTopic, ShowContext, ShowContents).
//
// The HTML Help binding loads "hhctrl.ocx" through the run-time library
// loader (platform/dynlib) on LoadHtmlHelp and calls its HtmlHelpA; while the
// library is missing, HtmlHelp does nothing and answers 0.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/ComObject.h"

namespace qz::platform {

using HWND = void*;

extern const IID IID_ICustomHelpViewer;    // {B0FC9366-5F0E-11D3-A3B9-00C04F79AD3A}
extern const IID IID_IExtendedHelpViewer;  // {B0FC9364-5F0E-11D3-A3B9-00C04F79AD3A}
extern const IID IID_IWinHelpTester;       // {B0FC9354-5F0E-11D3-A3B9-00C04F79AD3A}
extern const IID IID_IHelpManager;         // {6B0CDB05-C30D-11D3-80F5-00C04F79AD3A}

class IHelpManager : public IUnknown {
 public:
  virtual HWND GetHandle() = 0;
  // Application.HelpFile.
  virtual std::string GetHelpFile() = 0;
  // The viewer of that id leaves: the manager drops its reference.
  virtual void Release(int32_t ViewerID) = 0;
  using IUnknown::Release;
};

// Methods in declared order. GetHelpStrings answers no list (empty text).
class ICustomHelpViewer : public IUnknown {
 public:
  virtual std::string GetViewerName() = 0;
  virtual int32_t UnderstandsKeyword(const std::string& HelpString) = 0;
  virtual std::string GetHelpStrings(const std::string& HelpString) = 0;
  virtual bool CanShowTableOfContents() = 0;
  virtual void ShowTableOfContents() = 0;
  virtual void ShowHelp(const std::string& HelpString) = 0;
  virtual void NotifyID(int32_t ViewerID) = 0;
  virtual void SoftShutDown() = 0;
  virtual void ShutDown() = 0;
};

class IExtendedHelpViewer : public IUnknown {
 public:
  virtual bool UnderstandsTopic(const std::string& Topic) = 0;
  virtual void DisplayTopic(const std::string& Topic) = 0;
  virtual bool UnderstandsContext(int32_t ContextID, const std::string& HelpFileName) = 0;
  virtual void DisplayHelpByContext(int32_t ContextID, const std::string& HelpFileName) = 0;
};

class IWinHelpTester : public IUnknown {
 public:
  virtual bool CanShowALink(const std::string& ALink, const std::string& FileName) = 0;
  virtual bool CanShowTopic(const std::string& Topic, const std::string& FileName) = 0;
  virtual bool CanShowContext(int32_t Context, const std::string& FileName) = 0;
  virtual std::string GetHelpStrings(const std::string& ALink) = 0;
  virtual std::string GetHelpPath() = 0;
  virtual std::string GetDefaultHelpFile() = 0;
};

// Application.HelpFile (empty until set).
std::string& ApplicationHelpFile();

// Registers the viewer (the manager takes a reference), sets Manager to the
// manager's interface (a new reference the caller owns) and calls the
// viewer's NotifyID with its new id, which is also the result (ids start at 1).
int32_t RegisterViewer(ICustomHelpViewer* Viewer, IHelpManager*& Manager);
// Viewers the manager holds now.
int32_t RegisteredViewerCount();

// The class library's Windows-help tester: the slot holds one reference
// (null while none); setting it releases the one before.
ComPtr<IWinHelpTester>& WinHelpTester();

// Requests as forms make them: to the first viewer that understands them;
// False when none did.
bool ShowHelpKeyword(const std::string& Keyword);
bool ShowTopic(const std::string& Topic);
bool ShowContext(int32_t ContextID);
bool ShowTableOfContents();

// ---- HTML Help binding -----------------------------------------------------------------
constexpr uint32_t HH_DISPLAY_TOPIC = 0x0000;
constexpr uint32_t HH_DISPLAY_TOC = 0x0001;
constexpr uint32_t HH_DISPLAY_INDEX = 0x0002;
constexpr uint32_t HH_HELP_CONTEXT = 0x000F;

// Loads "hhctrl.ocx" and binds HtmlHelpA once; True when it is bound (later
// calls keep the first outcome until UnloadHtmlHelp).
bool LoadHtmlHelp();
// Lets the library go; HtmlHelp then does nothing until LoadHtmlHelp.
void UnloadHtmlHelp();
// HtmlHelpA's answer; 0 without doing anything while it is not bound.
uintptr_t HtmlHelp(HWND Caller, const char* File, uint32_t Command, uintptr_t Data);

}  // namespace qz::platform
