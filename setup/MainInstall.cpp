// The installer's Start-menu shortcuts: the shell's link object, written
// through IPersistFile (TMainForm::CreateShortcut).
#include <string>

#include "base/StringUnit.h"
#include "platform/win/CodePage.h"
#include "platform/win/ShellLink.h"

namespace qz {

namespace pf = qz::platform;

// Declared where TMainForm::CreateShortcut calls it.
void WriteShellLink(const std::string& Target, const std::string& LinkFile, int IconIndex,
                    const std::string& Arguments) {
  pf::CoInitializeEx(nullptr, pf::COINIT_APARTMENTTHREADED);
  pf::IShellLinkA* link = nullptr;
  if (pf::FAILED(pf::CoCreateInstance(pf::CLSID_ShellLink, nullptr, pf::CLSCTX_INPROC_SERVER, pf::IID_IShellLinkA,
                                      reinterpret_cast<void**>(&link))) ||
      !link)
    return;
  // The link object takes its texts in the system code page.
  const std::string target = pf::WideToAnsi(UTF8ToWideText(Target));
  link->SetPath(target.c_str());
  if (IconIndex != 0) link->SetIconLocation(target.c_str(), IconIndex);
  if (!Arguments.empty()) link->SetArguments(pf::WideToAnsi(UTF8ToWideText(Arguments)).c_str());
  pf::IPersistFile* file = nullptr;
  if (!pf::FAILED(link->QueryInterface(pf::IID_IPersistFile, reinterpret_cast<void**>(&file))) && file) {
    std::u16string name = UTF8ToWideText(LinkFile);
    if (name.size() > 520) name.resize(520);
    file->Save(name.c_str(), true);
    file->Release();
  }
  link->Release();
}

}  // namespace qz
