// The about box (TAboutDialog) of the toolbar's "&About...": the product's
// picture ("ABOUT" of the add-in's bitmaps), its title and version, its
// copyright notice in a read-only memo, and the maker's web address, which
// a click opens through the shell.
#pragma once

#include "platform/forms/StdCtrls2.h"

namespace qz {

// The version the about box shows.
inline constexpr const char* AddinVersionText = "9.3.2";
// The maker's web address under the about box's text.
inline constexpr const char16_t* MakerURL = u"http://www.norvane.example/";
// The name of the about box's picture among the add-in's bitmaps, and its size.
inline constexpr const char* AboutBitmapName = "ABOUT";
inline constexpr int AboutBitmapWidth = 120;
inline constexpr int AboutBitmapHeight = 240;
// The module whose bitmaps the add-in's dialogs show.
inline constexpr const char* AddinModuleName = "QZOutlook";

class TAboutDialog : public platform::TTntForm {
 public:
  // Runs FormCreate; becomes AboutDialog.
  explicit TAboutDialog(platform::TComponent* owner);
  ~TAboutDialog() override;

  platform::TImage* Image;
  platform::TTntPanel* MemoPanel;
  platform::TTntMemo* MemoText;
  platform::TTntLabel* URLLabel;
  platform::TTntButton* OKButton;

  // Handlers.
  // On the NT family the picture "ABOUT" goes into Image (a missing one is ignored).
  void FormCreate(platform::TObject* Sender);
  // Caption := PluginTitle + " " + the version; the memo: the same, CR LF,
  // PluginCopyright.
  void FormShow(platform::TObject* Sender);
  // The shell opens the web address (verb "open", owner the about box).
  void URLLabelClick(platform::TObject* Sender);
  // Escape is swallowed and closes the box (Cancel).
  void FormKeyPress(platform::TObject* Sender, char& Key);
};

// The add-in's about box (null while there is none).
extern TAboutDialog* AboutDialog;

// Registers the picture "ABOUT" among the add-in's bitmaps (for TImage and
// the module's bitmap loader) and TAboutDialog with the form factory (in
// place of its placeholder).
void RegisterAboutDialog();

}  // namespace qz
