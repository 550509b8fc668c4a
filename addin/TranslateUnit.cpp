#include "addin/TranslateUnit.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "base/FileUnit.h"
#include "base/NumberUnit.h"
#include "base/SystemUnit.h"
#include "base/XMLUnit.h"
#include "platform/forms/StdCtrls2.h"
#include "platform/rtl/Classes.h"
#include "platform/win/CodePage.h"

namespace qz {

namespace {

using platform::TComponent;
using platform::TControl;
using platform::TForm;

// How a handled class carries its texts.
enum class TTextKind {
  Caption,         // the caption as it is
  TrimmedCaption,  // the caption, trimmed on export
  MenuItem,        // a menu item's caption
  List,            // the item list (lines), trimmed on export
  CheckList,       // the same, keeping the items' check and enabled states
  Columns,         // a list view's column captions (lines), trimmed on export
};

struct TClassRule {
  const char* Class;  // lower-case class name, the CLASS of an ITEM
  TTextKind Kind;
  bool Wide;          // a wide control; the others hold 8-bit texts
};

constexpr TClassRule kClassRules[] = {
    {"tlabel", TTextKind::Caption, false},
    {"tradiobutton", TTextKind::Caption, false},
    {"tbutton", TTextKind::Caption, false},
    {"tcheckbox", TTextKind::Caption, false},
    {"ttabsheet", TTextKind::Caption, false},
    {"tgroupbox", TTextKind::Caption, false},
    {"tpanel", TTextKind::TrimmedCaption, false},
    {"tmenuitem", TTextKind::MenuItem, false},
    {"tcombobox", TTextKind::List, false},
    {"tlistbox", TTextKind::List, false},
    {"tchecklistbox", TTextKind::CheckList, false},
    {"ttntlabel", TTextKind::Caption, true},
    {"ttntradiobutton", TTextKind::Caption, true},
    {"ttntbutton", TTextKind::Caption, true},
    {"ttntcheckbox", TTextKind::Caption, true},
    {"ttnttabsheet", TTextKind::Caption, true},
    {"ttntgroupbox", TTextKind::Caption, true},
    {"ttntmenuitem", TTextKind::MenuItem, true},
    {"ttntpanel", TTextKind::TrimmedCaption, true},
    {"ttntcombobox", TTextKind::List, true},
    {"ttntlistbox", TTextKind::List, true},
    {"ttntchecklistbox", TTextKind::CheckList, true},
    {"textlistviewmanagement", TTextKind::Columns, true},
};

const TClassRule* RuleFor(const std::string& lowerClass) {
  for (const TClassRule& r : kClassRules)
    if (lowerClass == r.Class) return &r;
  return nullptr;
}

// What an 8-bit control holds of a text: the text through the Windows code page.
std::u16string Through8Bit(const std::u16string& s) { return platform::AnsiToWide(platform::WideToAnsi(s)); }

// Without characters 0..32 at either end.
std::u16string TrimWide(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

TComponent* DefaultApplication(TComponent* App) { return App ? App : &platform::Application(); }

// The first component of App whose class name is exactly ClassName, or null.
TComponent* FindFormByClass(const TComponent& App, const std::string& ClassName) {
  for (int i = 0; i < App.ComponentCount(); ++i)
    if (App.Components(i)->ClassName() == ClassName) return App.Components(i);
  return nullptr;
}

// The first component the form owns whose name is exactly Name, or null.
TComponent* FindComponentByName(const TComponent& Form, const std::string& Name) {
  for (int i = 0; i < Form.ComponentCount(); ++i)
    if (Form.Components(i)->GetName() == Name) return Form.Components(i);
  return nullptr;
}

// The caption (in the sense of the class's rule) and hint of a component.
void ReadTexts(TComponent& c, const TClassRule& rule, std::u16string& caption, std::u16string& hint) {
  switch (rule.Kind) {
    case TTextKind::Caption:
    case TTextKind::TrimmedCaption: {
      auto& control = dynamic_cast<TControl&>(c);
      caption = control.GetCaption();
      hint = platform::GetHint(control);
      break;
    }
    case TTextKind::MenuItem: {
      auto& item = dynamic_cast<platform::TMenuItem&>(c);
      caption = item.GetCaption();
      hint = item.GetHint();
      break;
    }
    case TTextKind::List:
    case TTextKind::CheckList: {
      auto& list = dynamic_cast<platform::TCustomListControl&>(c);
      caption = list.GetItemsText();
      hint = platform::GetHint(list);
      break;
    }
    case TTextKind::Columns: {
      auto& view = dynamic_cast<platform::TListView&>(c);
      caption.clear();
      for (int i = 0; i < view.ColumnCount(); ++i) {
        caption += view.GetColumnCaption(i);
        caption += u"\r\n";
      }
      hint = platform::GetHint(view);
      break;
    }
  }
}

// One ITEM for the component when its class is handled and it has a caption or a hint.
void ExportControl(TXMLObject& FormElement, TComponent& Component) {
  const std::string cls = platform::LowerCase(Component.ClassName());
  const TClassRule* rule = RuleFor(cls);
  if (!rule) return;
  std::u16string caption, hint;
  ReadTexts(Component, *rule, caption, hint);
  if (!rule->Wide) {
    caption = Through8Bit(caption);
    hint = Through8Bit(hint);
  }
  if (rule->Kind != TTextKind::Caption && rule->Kind != TTextKind::MenuItem) caption = TrimWide(caption);
  if (caption.empty() && hint.empty()) return;
  TXMLObject* item = FormElement.AddChild("ITEM", "", 0);
  item->AddAttribute("ID", Component.GetName(), 0, false);
  item->AddAttribute("CLASS", cls, 0, false);
  item->AddAttribute("CAPTION", WideTextToUTF8(caption), 1, false);
  item->AddAttribute("HINT", WideTextToUTF8(hint), 1, false);
}

// The texts of one ITEM set on the component (whose class the ITEM names).
void ApplyControl(TComponent& Component, const TXMLObject& Item) {
  const TClassRule* rule = RuleFor(platform::LowerCase(Component.ClassName()));
  if (!rule) return;
  std::u16string caption = UTF8ToWideText(Item.GetAttribute("CAPTION", 1));
  std::u16string hint = UTF8ToWideText(Item.GetAttribute("HINT", 1));
  if (!rule->Wide) {
    caption = Through8Bit(caption);
    hint = Through8Bit(hint);
  }
  switch (rule->Kind) {
    case TTextKind::Caption:
    case TTextKind::TrimmedCaption: {
      auto& control = dynamic_cast<TControl&>(Component);
      control.SetCaption(caption);
      platform::SetHint(control, hint);
      break;
    }
    case TTextKind::MenuItem: {
      auto& item = dynamic_cast<platform::TMenuItem&>(Component);
      item.SetCaption(caption);
      item.SetHint(hint);
      break;
    }
    case TTextKind::List: {
      auto& list = dynamic_cast<platform::TCustomListControl&>(Component);
      const int index = list.GetItemIndex();
      list.SetItemsText(caption);
      list.SetItemIndex(index);
      platform::SetHint(list, hint);
      break;
    }
    case TTextKind::CheckList: {
      auto& list = dynamic_cast<platform::TCheckListBox&>(Component);
      const int index = list.GetItemIndex();
      std::vector<std::pair<bool, bool>> states;  // checked, enabled
      for (int i = 0; i < list.ItemCount(); ++i) states.emplace_back(list.GetChecked(i), list.GetItemEnabled(i));
      list.SetItemsText(caption);
      const int kept = std::min(list.ItemCount(), static_cast<int>(states.size()));
      for (int i = 0; i < kept; ++i) {
        list.SetChecked(i, states[static_cast<size_t>(i)].first);
        list.SetItemEnabled(i, states[static_cast<size_t>(i)].second);
      }
      list.SetItemIndex(index);
      platform::SetHint(list, hint);
      break;
    }
    case TTextKind::Columns: {
      auto& view = dynamic_cast<platform::TListView&>(Component);
      int column = 0;
      size_t start = 0;
      while (start <= caption.size() && column < view.ColumnCount()) {
        size_t end = caption.find(u'\n', start);
        if (end == std::u16string::npos) end = caption.size();
        const std::u16string piece = TrimWide(caption.substr(start, end - start));
        if (!piece.empty()) view.SetColumnCaption(column++, piece);
        start = end + 1;
      }
      platform::SetHint(view, hint);
      break;
    }
  }
}

// One FORM element (with its ITEMs) for a named form; null for a form that
// raised while it was read.
std::unique_ptr<TXMLObject> ExportForm(TForm& Form) {
  auto element = std::make_unique<TXMLObject>();
  element->Name = "FORM";
  element->AddAttribute("ID", Form.ClassName(), 0, false);
  if (dynamic_cast<platform::TTntForm*>(&Form))
    element->AddAttribute("CAPTION", WideTextToUTF8(Form.GetCaption()), 1, false);
  else
    element->AddAttribute("CAPTION", platform::WideToAnsi(Form.GetCaption()), 0, false);
  for (int i = 0; i < Form.ComponentCount(); ++i) {
    try {
      ExportControl(*element, *Form.Components(i));
    } catch (const std::exception&) {
      // A control that cannot be read is left out; the others still go.
    }
  }
  return element;
}

void ApplyForm(TComponent& App, const TXMLObject& Element, const std::string& FontName, int32_t FontSize) {
  auto* form = dynamic_cast<TForm*>(FindFormByClass(App, Element.GetAttribute("ID", 0)));
  if (!form) return;
  if (dynamic_cast<platform::TTntForm*>(form))
    form->SetCaption(UTF8ToWideText(Element.GetAttribute("CAPTION", 1)));
  else
    form->SetCaption(platform::AnsiToWide(Element.GetAttribute("CAPTION", 0)));
  if (!FontName.empty() || FontSize != 0) {
    platform::TFont font = platform::GetFont(*form);
    if (!FontName.empty()) font.Name = FontName;
    if (FontSize != 0) font.Size = FontSize;
    platform::SetFont(*form, font);
  }
  for (const auto& item : Element.Children) {
    TComponent* component = FindComponentByName(*form, item->GetAttribute("ID", 0));
    if (!component || platform::LowerCase(component->ClassName()) != item->GetAttribute("CLASS", 0)) continue;
    try {
      ApplyControl(*component, *item);
    } catch (const std::exception&) {
      // A control that cannot be set is skipped; the others still apply.
    }
  }
}

void ExportStrings(TXMLObject& StringElement, TLocalizationStrings* Strings) {
  DefaultLocalizedStrings(Strings);
  for (int32_t i = 0; i < Strings->Count; ++i) {
    const TLocalizationEntry& e = Strings->Items[static_cast<size_t>(i)];
    TXMLObject* item = StringElement.AddChild("ITEM", "", 0);
    item->AddAttribute("ID", e.Name, 0, false);
    if (e.WideVar)
      item->AddAttribute("VALUE", WideTextToUTF8(*e.WideVar), 1, false);
    else if (e.AnsiVar)
      item->AddAttribute("VALUE", *e.AnsiVar, 0, false);
  }
}

// The help file is opened from the install folder by name: a translation may
// rename it, but not point elsewhere.
bool IsBareHelpFileName(const std::u16string& value) {
  if (value.size() <= 4) return false;
  for (char16_t c : value)
    if (c < u' ' || c == u'/' || c == u'\\' || c == u':') return false;
  std::u16string ext = value.substr(value.size() - 4);
  for (char16_t& c : ext)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return ext == u".chm";
}

void ImportStrings(const TXMLObject* StringElement, TLocalizationStrings* Strings) {
  if (!StringElement) return;
  for (const auto& item : StringElement->Children) {
    const std::string raw = item->Text.empty() ? item->GetAttribute("VALUE", 1) : item->GetText(1);
    const std::u16string value = UTF8ToWideText(raw);
    const TShortString name = ShortStr(item->GetAttribute("ID", 0));
    if (platform::LowerCase(name) == "helpfile" && !IsBareHelpFileName(value)) continue;
    SetLocalizedString(name, value, Strings);
  }
}

}  // namespace

bool ExportLanguageFile(const TShortString& FileName, platform::TComponent* App, bool WithStrings,
                        const std::string& Extra, const std::string& Header, TLocalizationStrings* Strings) {
  if (FileName.empty()) return false;
  App = DefaultApplication(App);

  TXMLObject root;
  TXMLObject* application = root.AddChild("APPLICATION", "", 0);
  TXMLObject* forms = application->AddChild("FORMS", "", 0);
  for (int i = 0; i < App->ComponentCount(); ++i) {
    // The application owns forms only; anything else has no font or texts.
    auto* form = dynamic_cast<TForm*>(App->Components(i));
    if (!form) continue;
    try {
      const platform::TFont font = platform::GetFont(*form);
      forms->AddAttribute("FONT", font.Name, 1, true);
      forms->AddAttribute("FONTSIZE", platform::IntToStr(font.Size), 1, true);
      if (form->GetName().empty()) continue;
      forms->Children.push_back(ExportForm(*form));
    } catch (const std::exception&) {
      // A form that cannot be read is left out; the others still go.
    }
  }
  if (WithStrings) {
    TXMLObject* string = application->AddChild("STRINGS", "", 0)->AddChild("STRING", "", 0);
    string->AddAttribute("ID", "TStrings", 0, false);
    ExportStrings(*string, Strings);
  }

  std::string xml = root.GetXML(true, false, 0);
  if (!Extra.empty()) xml.insert(xml.rfind("</APPLICATION>"), Extra);
  const std::string text = Header + xml;

  // Through a temporary file, so that a failed write never leaves a cut-off
  // file in place of a translator's.
  const std::string temp = FileName + ".tmp";
  bool written = false;
  try {
    written = SaveFileText(text, temp, false, false, true);
  } catch (const std::exception&) {
    written = false;
  }
  if (written) written = MoveFileU(temp, FileName, true);
  if (!written) DeleteFileU(temp, true);
  return written;
}

bool ApplyLanguageFile(const TShortString& FileName, platform::TComponent* App, bool WithStrings,
                       TLocalizationStrings* Strings) {
  if (FileName.empty()) return false;
  App = DefaultApplication(App);
  TXMLObject root;
  try {
    if (!root.LoadFromFile(FileName, false)) return false;
  } catch (const std::exception&) {
    return false;
  }
  try {
    const TXMLObject* application = root.FindChild("APPLICATION");
    const TXMLObject* forms = application ? application->FindChild("FORMS") : nullptr;
    if (!forms) return true;
    const std::string fontName = forms->GetAttribute("FONT", 1);
    const int32_t fontSize = TextToNum(forms->GetAttribute("FONTSIZE", 1));
    for (const auto& element : forms->Children) {
      try {
        ApplyForm(*App, *element, fontName, fontSize);
      } catch (const std::exception&) {
        // A form that cannot be set is skipped; the others and the texts still apply.
      }
    }
    if (WithStrings) {
      const TXMLObject* strings = application->FindChild("STRINGS");
      ImportStrings(strings ? strings->FindChild("STRING") : nullptr, Strings);
    }
  } catch (const std::exception&) {
    // What was applied stays; the file was read.
  }
  return true;
}

}  // namespace qz
