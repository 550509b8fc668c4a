// Translation of the dialogs without code changes, through a language file
// (gw.lng of the add-in, setup.lng of the installer).
//
// ExportLanguageFile writes an XML document listing, for every named form
// of the application, the form's class name and caption and, for each of
// its controls of the known classes, the control's name, lower-case class
// name, caption and hint; then the values of the registered localisable
// texts (base/StringLocalizationUnit.h). A translator edits the captions
// and values; ApplyLanguageFile reads the file back and sets the captions,
// hints, list items and font of the live forms and the registered text
// variables. Forms are found by class name and controls by name, both
// exactly; an entry whose form, control or class no longer matches is
// skipped.
//
// The file: the caller's header text as it is (gw.lng and setup.lng:
// "<?lang version="9.3.2"?>" and CR LF), then
//   <APPLICATION>
//      <FORMS FONT=".." FONTSIZE="..">
//         <FORM ID="TClassName" CAPTION="..">
//            <ITEM ID="Name" CLASS="tlabel" CAPTION=".." HINT=".."/>  ...
//         </FORM>  ...
//      </FORMS>
//      <STRINGS><STRING ID="TStrings"><ITEM ID="name" VALUE=".."/> ...
//   </APPLICATION>
// indented by three blanks a level, CR LF after every element, attributes
// with empty values left out. Texts of controls and strings travel as UTF-8;
// list items are one text whose lines are separated by CR LF, kept inside
// the attribute. The reader skips processing instructions such as the header.
//
// Control classes handled: TLabel, TRadioButton, TButton, TCheckBox,
// TTabSheet, TGroupBox, TPanel (caption trimmed), TMenuItem, TComboBox and
// TListBox (item list trimmed; the selection survives a translation when
// still valid), TCheckListBox (also keeps the check and enabled states of
// the items that exist before and after, by position), their TTnt...
// variants, and TExtListViewManagement (a platform::TListView of that
// class name: its column captions, one per line).
// Plain (8-bit) controls hold only what the Windows code page can show:
// characters outside it become "?" when a translation is set.
//
// Everything runs on the forms' UI thread; a form or control that raises
// (one made on another thread) is left out of an export and skipped on
// import, and the rest still goes.
#pragma once

#include <string>

#include "base/StringLocalizationUnit.h"
#include "base/StringUnit.h"
#include "platform/forms/Forms.h"

namespace qz {

// Writes Header + the document for the forms App owns (null: the program's
// Application()) and, WithStrings, the texts of Strings (null: the default
// registry); Extra, when not empty, goes in unescaped as the last content of
// APPLICATION. The file's folder is made when missing. The text goes to
// FileName + ".tmp" first and then replaces FileName, so a failed write
// leaves an existing file as it was. True when the file was written; False
// for an empty name or a failed write.
bool ExportLanguageFile(const TShortString& FileName, platform::TComponent* App, bool WithStrings,
                        const std::string& Extra, const std::string& Header,
                        TLocalizationStrings* Strings = nullptr);

// Reads FileName and applies it to the forms App owns (null: Application())
// and, WithStrings, to the texts of Strings (null: the default registry);
// unknown names are ignored, and a "HelpFile" text is taken only when it is
// a bare file name ending in ".chm". A document without APPLICATION or FORMS
// applies nothing. True when the file was read (whatever matched); False for
// an empty name or a missing, empty or unreadable file.
bool ApplyLanguageFile(const TShortString& FileName, platform::TComponent* App, bool WithStrings,
                       TLocalizationStrings* Strings = nullptr);

}  // namespace qz
