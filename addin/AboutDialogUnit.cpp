#include "addin/AboutDialogUnit.h"

#include "addin/DialogControls.h"
#include "base/SystemUnit.h"
#include "platform/forms/FormFactory.h"
#include "platform/win/Bitmaps.h"
#include "platform/win/CodePage.h"
#include "platform/win/Processes.h"
#include "platform/win/Shell.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"

namespace qz {

using namespace platform;

TAboutDialog* AboutDialog = nullptr;

namespace {

// A picture of the add-in, for TImage and for the module's bitmap loader alike.
void AddPicture(const std::string& name, int width, int height) {
  RegisterBitmapResource(name, width, height);
  RegisterModuleBitmap(AddinModuleName, name, width, height);
}

}  // namespace

TAboutDialog::TAboutDialog(TComponent* owner) : TTntForm(owner) {
  SetName("AboutDialog");
  SetBorderStyle(bsToolWindow);
  SetPosition(poScreenCenter);
  SetKeyPreview(true);
  Image = MakeControl<TImage>(this, "Image", this);
  MemoPanel = MakeControl<TTntPanel>(this, "MemoPanel", this);
  MemoPanel->SetColor(clWhite);
  MemoPanel->SetBorderWidth(10);
  MemoText = MakeControl<TTntMemo>(this, "MemoText", MemoPanel);
  MemoText->SetReadOnly(true);
  URLLabel = MakeControl<TTntLabel>(this, "URLLabel", this, MakerURL);
  URLLabel->SetCursor(crHandPoint);
  URLLabel->OnClick = [this](TObject* Sender) { URLLabelClick(Sender); };
  OKButton = MakeControl<TTntButton>(this, "OKButton", this, u"&OK");
  OKButton->SetModalResult(mrOk);
  OKButton->SetDefault(true);
  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  OnKeyPress = [this](TObject* Sender, char& Key) { FormKeyPress(Sender, Key); };
  NotifyLoaded(*this);
  // FormCreate is called directly, once Image exists, as it loads the picture into that control.
  FormCreate(this);
  AboutDialog = this;
}

TAboutDialog::~TAboutDialog() {
  // A newer box may have taken over the global in its constructor; destroying the older one must
  // then leave that pointer alone.
  if (AboutDialog == this) AboutDialog = nullptr;
}

void TAboutDialog::FormCreate(TObject*) {
  if (!IsNT) return;
  try {
    Image->LoadFromResourceName(AboutBitmapName);
  } catch (const Exception&) {
    // no picture: the box shows without it
  }
}

void TAboutDialog::FormShow(TObject*) {
  const std::string title = PluginTitle() + " " + AddinVersionText;
  SetCaption(Utf8ToWide(title));
  MemoText->SetText(Utf8ToWide(title + "\r\n" + PluginCopyright()));
}

void TAboutDialog::URLLabelClick(TObject*) {
  // The label's current caption is opened rather than MakerURL, so what opens is the address on
  // display.
  ShellExecute(Handle(), "open", WideToAnsi(URLLabel->GetCaption()), "", "", SW_SHOWNORMAL);
}

void TAboutDialog::FormKeyPress(TObject*, char& Key) {
  if (Key == 27) {
    Key = 0;
    Close();
  }
}

void RegisterAboutDialog() {
  // FormCreate looks the picture up under this same name, so both must change together.
  AddPicture(AboutBitmapName, AboutBitmapWidth, AboutBitmapHeight);
  RegisterFormClass("TAboutDialog", [](TComponent* Owner) -> TForm* { return new TAboutDialog(Owner); });
}

}  // namespace qz
