/*
 * Answers the help system's requests by opening the application's help file in HTML Help.
 * InitC2HtmlHelp must run before HelpViewer returns an object, and DoneC2HtmlHelp undoes it.
 * Display calls first make sure HelpFile is filled, then pass it on with a command. Lifetime
 * follows the COM reference count, while the manager reference is held separately and dropped
 * once, by whichever of the shutdown paths comes first.
 */
#include "addin/C2HtmlHelp.h"

namespace qz {

using platform::HRESULT;
using platform::IID;

namespace {
TC2HelpViewer* Viewer = nullptr;
}  // namespace

TC2HelpViewer::TC2HelpViewer() { platform::ComObjectCreated(); }
TC2HelpViewer::~TC2HelpViewer() {
  // Covers the case where neither ShutDown nor DoneC2HtmlHelp has dropped the manager reference.
  if (HelpManager) HelpManager->Release();
  platform::ComObjectDestroyed();
}

HRESULT TC2HelpViewer::QueryInterface(const IID& iid, void** out) {
  if (!out) return platform::E_POINTER;
  // With three interface bases each cast yields its own pointer; IUnknown is always answered
  // through ICustomHelpViewer, as COM identity requires one stable pointer.
  if (iid == platform::IID_IUnknown || iid == platform::IID_ICustomHelpViewer)
    *out = static_cast<platform::ICustomHelpViewer*>(this);
  else if (iid == platform::IID_IExtendedHelpViewer)
    *out = static_cast<platform::IExtendedHelpViewer*>(this);
  else if (iid == platform::IID_IWinHelpTester)
    *out = static_cast<platform::IWinHelpTester*>(this);
  else {
    *out = nullptr;
    return platform::E_NOINTERFACE;
  }
  AddRef();
  return platform::S_OK;
}

uint32_t TC2HelpViewer::AddRef() { return ++FRefCount; }

uint32_t TC2HelpViewer::Release() {
  // Kept in a local because the object, and its counter, are gone after the delete.
  const uint32_t n = --FRefCount;
  if (n == 0) delete this;
  return n;
}

void TC2HelpViewer::LookupHelpFile() {
  // Looked up once and then kept, so a HelpFile set beforehand wins over the application's.
  if (HelpFile.empty()) HelpFile = platform::ApplicationHelpFile();
}

std::string TC2HelpViewer::GetViewerName() { return "HtmlHelp"; }
int32_t TC2HelpViewer::UnderstandsKeyword(const std::string&) { return 1; }
std::string TC2HelpViewer::GetHelpStrings(const std::string&) { return ""; }
bool TC2HelpViewer::CanShowTableOfContents() { return false; }

void TC2HelpViewer::ShowTableOfContents() {
  LookupHelpFile();
  platform::HtmlHelp(nullptr, HelpFile.c_str(), platform::HH_DISPLAY_TOC, 0);
}

void TC2HelpViewer::ShowHelp(const std::string& HelpString) {
  LookupHelpFile();
  // A keyword of any length: the first MaxHelpKeyword characters go on.
  const std::string keyword = HelpString.substr(0, MaxHelpKeyword);
  platform::HtmlHelp(nullptr, HelpFile.c_str(), platform::HH_DISPLAY_INDEX,
                     reinterpret_cast<uintptr_t>(keyword.c_str()));
}

void TC2HelpViewer::NotifyID(int32_t ID) { ViewerID = ID; }
void TC2HelpViewer::SoftShutDown() {}

void TC2HelpViewer::ShutDown() {
  // The field is emptied before the release, so a second ShutDown or the destructor finds null and
  // does not release again.
  if (HelpManager) std::exchange(HelpManager, nullptr)->Release();
}

bool TC2HelpViewer::UnderstandsTopic(const std::string&) { return true; }

void TC2HelpViewer::DisplayTopic(const std::string& Topic) {
  LookupHelpFile();
  // With HelpFile "a.chm" and Topic "intro" the target is "a.chm::/intro.htm".
  const std::string target = HelpFile + "::/" + Topic + ".htm";
  platform::HtmlHelp(nullptr, target.c_str(), platform::HH_DISPLAY_TOPIC, 0);
}

bool TC2HelpViewer::UnderstandsContext(int32_t, const std::string&) { return true; }

void TC2HelpViewer::DisplayHelpByContext(int32_t ContextID, const std::string&) {
  LookupHelpFile();
  // Going through uint32_t keeps a negative number from being sign-extended on 64 bits: -1 becomes
  // 0xFFFFFFFF.
  platform::HtmlHelp(nullptr, HelpFile.c_str(), platform::HH_HELP_CONTEXT,
                     static_cast<uintptr_t>(static_cast<uint32_t>(ContextID)));
}

bool TC2HelpViewer::CanShowALink(const std::string&, const std::string&) { return false; }
bool TC2HelpViewer::CanShowTopic(const std::string&, const std::string&) { return false; }
bool TC2HelpViewer::CanShowContext(int32_t, const std::string&) { return false; }
std::string TC2HelpViewer::GetHelpPath() { return ""; }

std::string TC2HelpViewer::GetDefaultHelpFile() {
  LookupHelpFile();
  return HelpFile;
}

TC2HelpViewer* HelpViewer() { return Viewer; }

void InitC2HtmlHelp() {
  if (Viewer) return;
  platform::LoadHtmlHelp();
  Viewer = new TC2HelpViewer;
  platform::RegisterViewer(Viewer, Viewer->HelpManager);
  platform::WinHelpTester() = platform::ComPtr<platform::IWinHelpTester>(Viewer);
}

void DoneC2HtmlHelp() {
  if (!Viewer) return;
  // Cleared first, so HelpViewer already returns null during the teardown.
  TC2HelpViewer* v = std::exchange(Viewer, nullptr);
  if (v->HelpManager) {
    v->SoftShutDown();
    // Taken out of the viewer before the manager is told, so a ShutDown called back from there
    // cannot drop the same reference twice.
    platform::IHelpManager* manager = std::exchange(v->HelpManager, nullptr);
    manager->Release(v->ViewerID);
    manager->Release();
  }
  if (platform::WinHelpTester().Get() == static_cast<platform::IWinHelpTester*>(v)) platform::WinHelpTester().Reset();
  // Gives up the creator's reference; the viewer is deleted once no one else holds one.
  v->Release();
}

}  // namespace qz
