/*
 * Keeps Office-style command bars for Outlook windows and hands them out as late-bound COM
 * objects. One live tree per explorer, holding a collection, its bars and their controls, sits in
 * the shared State and is built from the built-in tables plus the saved form. The COM objects are
 * thin handles that carry uids, look their node up under the model's lock at each call, and raise
 * once it is gone. Lasting changes load the saved form, alter it and write it back at once. Click
 * and update events copy their sinks under the lock and call them after releasing it.
 */
#include "platform/outlook/OfficeCommandBars.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/com/ConnectionPoints.h"
#include "platform/win/Clipboard.h"
#include "platform/com/Variant.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/win/CodePage.h"
#include "platform/win/KnownFolders.h"

namespace qz::platform::outlook {

const IID IID_CommandBars = {0x1CB97D2F, 0x776E, 0x4E5C, {0x8E, 0xBE, 0x0E, 0x66, 0xC9, 0xF0, 0xF5, 0x7F}};
const IID IID_CommandBarButton = {0x000C030E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The two event interfaces SharedPoint answers for. Their sinks are plain IDispatch objects,
// called by dispatch ID through InvokeSink.
const IID DIID_CommandBarsEvents = {0x000C0352, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID DIID_CommandBarButtonEvents = {0x000C0351, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

// ---- texts ------------------------------------------------------------------------------
char16_t FoldCase(char16_t c) {
  // Folding covers A to Z and the accented capitals of Latin-1, whose small letters lie 32 higher:
  // 0xC4 becomes 0xE4. 0xD7 is left out because it is the multiplication sign, and adding 32 would
  // make it equal to the division sign 0xF7. Letters of other scripts compare exactly.
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  return c;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
  // Folding maps one unit to one unit, so names of different length cannot match and the loop may
  // index both strings with the same i.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

// A caption as shown: accelerator marks dropped ("&&" stands for "&").
std::u16string ShownCaption(const std::u16string& s) {
  std::u16string r;
  for (size_t i = 0; i < s.size(); ++i) {
    // A single mark is dropped, also at the very end of the text; of a pair one is kept and the
    // second skipped. "Save && E&xit" gives "Save & Exit".
    if (s[i] != u'&') {
      r += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == u'&') {
      r += u'&';
      ++i;
    }
  }
  return r;
}

// Compares captions as a user reads them, so a lookup for "reply" finds the control captioned
// "Rep&ly".
bool SameCaption(const std::u16string& a, const std::u16string& b) {
  return SameName(ShownCaption(a), ShownCaption(b));
}

// ---- built-in bars ----------------------------------------------------------------------
struct StockCommand {
  int Id;
  int Type;
  const char16_t* Caption;
};

// The commands the built-in bars are made of. An Id used in StockBars must have an entry here,
// since MakeCollection dereferences the lookup without a check. The Ids of the popups also go into
// the saved form, where they lead back to a built-in popup, so renumbering one would cut off the
// controls saved inside it.
constexpr StockCommand kStockCommands[] = {
    {101, msoControlButton, u"&Open"},
    {102, msoControlButton, u"&Print"},
    {103, msoControlButton, u"Rep&ly"},
    {104, msoControlButton, u"Reply to A&ll"},
    {105, msoControlButton, u"For&ward"},
    {106, msoControlButton, u"&Follow Up"},
    {107, msoControlButton, u"Categor&ize"},
    {108, msoControlButton, u"Mar&k as Read"},
    {109, msoControlButton, u"Find All"},
    {110, msoControlButton, u"Create &Rule..."},
    {111, msoControlButton, u"&Junk E-mail"},
    {112, msoControlButton, u"&Delete"},
    {113, msoControlButton, u"&New"},
    {114, msoControlButton, u"Save &As..."},
    {115, msoControlButton, u"E&xit"},
    {116, msoControlButton, u"&Undo"},
    {117, msoControlButton, u"Cu&t"},
    {118, msoControlButton, u"&Copy"},
    {119, msoControlButton, u"&Paste"},
    {120, msoControlButton, u"Select A&ll"},
    {121, msoControlButton, u"Send/Re&ceive"},
    {122, msoControlButton, u"Address &Book..."},
    {123, msoControlButton, u"&Find"},
    {124, msoControlButton, u"&Options..."},
    {125, msoControlButton, u"&Mail"},
    {126, msoControlButton, u"&Calendar"},
    {127, msoControlButton, u"C&ontacts"},
    {128, msoControlButton, u"&Tasks"},
    {129, msoControlButton, u"&Contents"},
    {130, msoControlButton, u"&About"},
    {131, msoControlButton, u"Move to F&older..."},
    {132, msoControlButton, u"&Back"},
    {133, msoControlButton, u"&Up One Level"},
    {134, msoControlButton, u"Folder &List"},
    {135, msoControlButton, u"Pre&view Pane"},
    {901, msoControlPopup, u"&File"},
    {902, msoControlPopup, u"&Edit"},
    {903, msoControlPopup, u"&View"},
    {904, msoControlPopup, u"&Go"},
    {905, msoControlPopup, u"&Tools"},
    {906, msoControlPopup, u"&Actions"},
    {907, msoControlPopup, u"&Help"},
};

// A linear search; nullptr for an unknown Id, which the Add method of a controls list turns into
// E_INVALIDARG.
const StockCommand* StockCommandById(int id) {
  for (const StockCommand& c : kStockCommands)
    if (c.Id == id) return &c;
  return nullptr;
}

struct StockItem {
  int Id;
  std::vector<int> Children;  // of a popup
};

struct StockBar {
  const char16_t* Name;
  int Type;
  int Position;
  bool Visible;
  std::vector<StockItem> Controls;
};

// The layout every new collection starts from. The order matters for searches: Id 113 sits both in
// the File popup of "Menu Bar" and on "Standard", and FindControl by that Id finds the one in the
// File popup first. The names identify the bars in the saved form, so a renamed bar would no
// longer pick up the controls saved for it.
const std::vector<StockBar>& StockBars() {
  static const std::vector<StockBar> bars = {
      {u"Menu Bar",
       msoBarTypeMenuBar,
       msoBarTop,
       true,
       {{901, {113, 101, 114, 102, 115}},
        {902, {116, 117, 118, 119, 120, 112}},
        {903, {134, 135}},
        {904, {125, 126, 127, 128}},
        {905, {121, 122, 123, 124}},
        {906, {103, 104, 105}},
        {907, {129, 130}}}},
      {u"Standard",
       msoBarTypeNormal,
       msoBarTop,
       true,
       {{113, {}}, {102, {}}, {131, {}}, {112, {}}, {103, {}}, {104, {}}, {105, {}}, {121, {}}, {123, {}}, {122, {}}}},
      {u"Advanced", msoBarTypeNormal, msoBarTop, false, {{132, {}}, {133, {}}, {134, {}}, {135, {}}, {116, {}}}},
      {u"Context Menu",
       msoBarTypePopup,
       msoBarPopup,
       false,
       {{101, {}},
        {102, {}},
        {103, {}},
        {104, {}},
        {105, {}},
        {106, {}},
        {107, {}},
        {108, {}},
        {109, {}},
        {110, {}},
        {111, {}},
        {112, {}}}},
  };
  return bars;
}

// Sets BuiltIn in the control's data, which is separate from ControlNode::Stock: a built-in
// command that a caller adds to a bar carries this data too, yet it is saved like a custom
// control.
CommandBarControlData StockData(const StockCommand& c) {
  CommandBarControlData d;
  d.Type = c.Type;
  d.Id = c.Id;
  d.BuiltIn = true;
  d.Caption = c.Caption;
  return d;
}

// ---- the saved form -----------------------------------------------------------------------
// A bar's own values.
struct BarData {
  // These defaults also stand in for fields that a "bar" line of the file lacks, because the Get
  // functions leave a missing field untouched.
  std::u16string Name;
  int Type = msoBarTypeNormal;
  int Position = msoBarFloating;
  int Protection = msoBarNoProtection;
  bool Visible = false;
  bool Enabled = true;
};

// A saved control. Key 0 marks a built-in control of a built-in bar (found
// by its Id) that is saved only because saved controls sit inside it.
struct SavedControl {
  uint32_t Key = 0;
  int Pos = 0;  // 1-based place among the built-in and saved controls of its list
  CommandBarControlData Data;
  std::vector<SavedControl> Children;
};

// A saved bar. Key 0 marks a built-in bar (found by name) that holds saved controls.
struct SavedBar {
  uint32_t Key = 0;
  BarData Data;
  std::vector<SavedControl> Controls;
};

struct Image {
  // One counter serves bars and controls alike, so a key is unique across both. It starts at 1
  // because key 0 marks the built-in placeholders.
  uint32_t NextKey = 1;
  std::vector<SavedBar> Bars;
};

// The file is lines of tab-separated fields: a record name, then name=value
// pairs whose values are UTF-8 with '%', tab, CR and LF written as %XX.
// A "control" line belongs to the list at its depth under the last "bar".
constexpr const char* kFileMagic = "QZCommandBars";

// Tab and line breaks would split a record and '%' starts an escape, so these four are written as
// hex: a tab inside "A", tab, "50%" gives "A%0950%25". An equals sign may stay, because the reader
// splits a field at its first '=' and takes the rest as the value.
std::string Escape(const std::u16string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string r;
  for (char c : WideToUtf8(text)) {
    if (c == '%' || c == '\t' || c == '\r' || c == '\n') {
      r += '%';
      r += kHex[(static_cast<unsigned char>(c) >> 4) & 15];
      r += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      r += c;
    }
  }
  return r;
}

// Takes small letters as well, though Escape writes capitals; -1 marks a character that is no hex
// digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes Escape on the bytes first and converts the result from UTF-8 as a whole at the end. On
// failure `out` keeps its old value.
bool Unescape(const std::string& text, std::u16string& out) {
  std::string r;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      r += text[i];
      continue;
    }
    // An escape needs two characters after the '%'. In "%41" i is 0 and the size 3, so 2 >= 3 is
    // false and the escape is read; "%4" is cut short and refused.
    if (i + 2 >= text.size()) return false;
    const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    r += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  out = Utf8ToWide(r);
  return true;
}

using Fields = std::map<std::string, std::string>;

void PutText(std::string& line, const char* name, const std::u16string& value) {
  line += '\t';
  line += name;
  line += '=';
  line += Escape(value);
}

// Flags go through here as well and are written as 0 or 1, the form GetBool reads back.
void PutInt(std::string& line, const char* name, long long value) {
  line += '\t';
  line += name;
  line += '=';
  line += std::to_string(value);
}

// False for a malformed number; a missing field leaves `out` as it is.
bool GetInt(const Fields& f, const char* name, long long& out) {
  auto it = f.find(name);
  if (it == f.end()) return true;
  // strtoll takes an empty text for 0 and stops right at its terminator, so the check for leftover
  // characters below would let it pass. The empty value has to be refused here.
  if (it->second.empty()) return false;
  char* end = nullptr;
  long long v = std::strtoll(it->second.c_str(), &end, 10);
  if (*end != '\0') return false;
  out = v;
  return true;
}

bool GetInt(const Fields& f, const char* name, int& out) {
  // Reads through the wide overload, starting from the present value so that a missing field
  // passes the range check and leaves `out` unchanged. A number such as 3000000000 is refused
  // instead of being cut down to 32 bits.
  long long v = out;
  if (!GetInt(f, name, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// Keys use the full unsigned 32-bit range, which the int overload would refuse above 2147483647.
bool GetKey(const Fields& f, const char* name, uint32_t& out) {
  long long v = out;
  if (!GetInt(f, name, v) || v < 0 || v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// A number other than 0 counts as true; a text that is no number makes the whole file invalid.
bool GetBool(const Fields& f, const char* name, bool& out) {
  long long v = out ? 1 : 0;
  if (!GetInt(f, name, v)) return false;
  out = v != 0;
  return true;
}

bool GetText(const Fields& f, const char* name, std::u16string& out) {
  auto it = f.find(name);
  return it == f.end() || Unescape(it->second, out);
}

// Writes a control's line and then its children one depth deeper, before the next sibling. A popup
// at depth 1 with two buttons gives the depths 1, 2, 2, and this order is what lets ParseImage
// rebuild the nesting without end marks.
void WriteControls(std::string& out, const std::vector<SavedControl>& list, int depth) {
  for (const SavedControl& c : list) {
    std::string line = "control";
    PutInt(line, "depth", depth);
    PutInt(line, "key", c.Key);
    PutInt(line, "pos", c.Pos);
    PutInt(line, "type", c.Data.Type);
    PutInt(line, "id", c.Data.Id);
    PutInt(line, "builtin", c.Data.BuiltIn);
    PutText(line, "caption", c.Data.Caption);
    PutText(line, "tag", c.Data.Tag);
    PutText(line, "tooltip", c.Data.TooltipText);
    PutText(line, "action", c.Data.OnAction);
    PutText(line, "parameter", c.Data.Parameter);
    PutInt(line, "visible", c.Data.Visible);
    PutInt(line, "enabled", c.Data.Enabled);
    PutInt(line, "group", c.Data.BeginGroup);
    PutInt(line, "style", c.Data.Style);
    PutInt(line, "face", c.Data.FaceId);
    PutInt(line, "state", c.Data.State);
    PutInt(line, "pasted", c.Data.HasFace);
    out += line + "\n";
    WriteControls(out, c.Children, depth + 1);
  }
}

// Builds the file's text: a header with the format version and the next free key, then per bar its
// own line followed by the lines of its controls.
std::string ImageText(const Image& img) {
  std::string out = kFileMagic;
  PutInt(out, "version", 1);
  PutInt(out, "next", img.NextKey);
  out += "\n";
  for (const SavedBar& b : img.Bars) {
    std::string line = "bar";
    PutInt(line, "key", b.Key);
    PutText(line, "name", b.Data.Name);
    PutInt(line, "type", b.Data.Type);
    PutInt(line, "position", b.Data.Position);
    PutInt(line, "protection", b.Data.Protection);
    PutInt(line, "visible", b.Data.Visible);
    PutInt(line, "enabled", b.Data.Enabled);
    out += line + "\n";
    WriteControls(out, b.Controls, 1);
  }
  return out;
}

// The highest key in a list including nested controls; 0 for an empty list.
uint32_t MaxKey(const std::vector<SavedControl>& list) {
  uint32_t m = 0;
  for (const SavedControl& c : list) m = std::max({m, c.Key, MaxKey(c.Children)});
  return m;
}

// False for a text that is not a whole saved form.
bool ParseImage(const std::string& text, Image& img) {
  img = Image();
  std::istringstream in(text);
  std::string line;
  bool header = false;
  std::vector<std::vector<SavedControl>*> lists;  // lists[d-1]: where depth d goes
  while (std::getline(in, line)) {
    // Escape writes a carriage return inside a value as %0D, so a bare one at the end of a line
    // can only belong to the line ending.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> parts;
    size_t start = 0;
    // Cuts the line at its tabs; the piece after the last tab is pushed below the loop, so
    // parts[0], the record name, exists even in a line without tabs.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      parts.push_back(line.substr(start, tab - start));
    parts.push_back(line.substr(start));
    Fields f;
    for (size_t i = 1; i < parts.size(); ++i) {
      size_t eq = parts[i].find('=');
      if (eq == std::string::npos) return false;
      // Splits at the first '='. A field given twice keeps its last value.
      f[parts[i].substr(0, eq)] = parts[i].substr(eq + 1);
    }
    if (!header) {
      // Starts at 0, so a header without a version field fails the test for 1. The first line that
      // is not blank must be this header.
      int version = 0;
      if (parts[0] != kFileMagic || !GetInt(f, "version", version) || version != 1 || !GetKey(f, "next", img.NextKey))
        return false;
      header = true;
    } else if (parts[0] == "bar") {
      SavedBar b;
      if (!GetKey(f, "key", b.Key) || !GetText(f, "name", b.Data.Name) || !GetInt(f, "type", b.Data.Type) ||
          !GetInt(f, "position", b.Data.Position) || !GetInt(f, "protection", b.Data.Protection) ||
          !GetBool(f, "visible", b.Data.Visible) || !GetBool(f, "enabled", b.Data.Enabled))
        return false;
      img.Bars.push_back(std::move(b));
      // Starts the nesting over at the new bar. The assignment also replaces the pointers into
      // earlier bars, which the push_back above may have moved in memory.
      lists.assign(1, &img.Bars.back().Controls);
    } else if (parts[0] == "control") {
      SavedControl c;
      int depth = 0;
      CommandBarControlData& d = c.Data;
      // A control may go at most one level below the line before it: after a bar `lists` holds one
      // entry, so depth 1 fits and depth 2 is refused. With no bar yet `lists` is empty and no
      // depth fits.
      if (!GetInt(f, "depth", depth) || depth < 1 || static_cast<size_t>(depth) > lists.size() ||
          !GetKey(f, "key", c.Key) || !GetInt(f, "pos", c.Pos) || !GetInt(f, "type", d.Type) ||
          !GetInt(f, "id", d.Id) || !GetBool(f, "builtin", d.BuiltIn) || !GetText(f, "caption", d.Caption) ||
          !GetText(f, "tag", d.Tag) || !GetText(f, "tooltip", d.TooltipText) || !GetText(f, "action", d.OnAction) ||
          !GetText(f, "parameter", d.Parameter) || !GetBool(f, "visible", d.Visible) ||
          !GetBool(f, "enabled", d.Enabled) || !GetBool(f, "group", d.BeginGroup) || !GetInt(f, "style", d.Style) ||
          !GetInt(f, "face", d.FaceId) || !GetInt(f, "state", d.State) || !GetBool(f, "pasted", d.HasFace))
        return false;
      if (d.Type != msoControlButton && d.Type != msoControlPopup) return false;
      // Dropping the deeper lists before the push matters: push_back may move the controls of this
      // list, and pointers to the Children of its earlier members would then dangle. After a
      // control at depth 2, a line with depth 1 cuts `lists` to one entry, is added there, and its
      // own Children become the new depth 2.
      lists.resize(static_cast<size_t>(depth));
      lists.back()->push_back(std::move(c));
      lists.push_back(&lists.back()->back().Children);
    } else {
      return false;
    }
  }
  if (!header) return false;
  // Lifts NextKey above the keys in use, so a header whose "next" is missing or too low cannot
  // lead to a key being given twice. With next=3 and a control of key 9 it becomes 10.
  for (const SavedBar& b : img.Bars) img.NextKey = std::max({img.NextKey, b.Key + 1, MaxKey(b.Controls) + 1});
  return true;
}

// Drops built-in placeholders that no longer hold saved controls.
void Prune(std::vector<SavedControl>& list) {
  // The children go first, so a placeholder whose last nested placeholder has just been dropped
  // counts as empty itself and goes too.
  for (SavedControl& c : list) Prune(c.Children);
  list.erase(
      std::remove_if(list.begin(), list.end(), [](const SavedControl& c) { return c.Key == 0 && c.Children.empty(); }),
      list.end());
}

// ---- live state -----------------------------------------------------------------------------
struct ControlNode {
  // Nodes refer to each other by uid instead of by pointer, so a link to an erased node shows up
  // as a failed lookup.
  uint32_t Uid = 0;
  uint32_t Key = 0;    // its saved key; 0 when it does not persist
  // Such a node has Key 0 and its changes live only in this window's tree. A built-in command
  // added later by a caller has Stock false and may have a key, even though its Data says BuiltIn.
  bool Stock = false;  // came with its built-in bar
  CommandBarControlData Data;
  uint32_t Bar = 0;
  uint32_t Parent = 0;  // the popup holding it; 0 when it sits on the bar
  std::vector<uint32_t> Children;
  ComPtr<ConnectionPoint> Click;  // made when first asked for
};

struct BarNode {
  uint32_t Uid = 0;
  // 0 for a built-in bar as well as for a temporary one; Stock tells the two apart.
  uint32_t Key = 0;
  bool Stock = false;
  BarData Data;
  uint32_t Collection = 0;
  std::vector<uint32_t> Controls;
};

struct CollectionNode {
  uint32_t Uid = 0;
  int Explorer = 0;
  // In display order; a bar's Index is its 1-based place here.
  std::vector<uint32_t> Bars;
  ComPtr<ConnectionPoint> Update;
};

struct State {
  uint32_t NextUid = 1;  // never reused, so a stale handle never finds a new object
  std::map<uint32_t, ControlNode> Controls;
  std::map<uint32_t, BarNode> Bars;
  std::map<uint32_t, CollectionNode> Collections;
  // Leads from an explorer to its present collection. Each explorer has a tree of its own, so a
  // saved bar or control can exist live in several trees under different uids but with the same
  // key.
  std::map<int, uint32_t> ByExplorer;
  std::optional<Image> Memory;  // the saved form of an in-memory profile
};

// Never destroyed: sinks still advised when the process ends are not
// called back from a static destructor.
State& S() {
  static State& s = *new State;
  return s;
}

// Holds the model's lock; connection points dropped meanwhile are released
// after the lock, since releasing them releases the sinks.
class Access {
 public:
  Access() : FLock(Model::Instance().Lock()) {}
  ~Access() {
    // The unlock must come first. Members are destroyed in reverse order, so without these two
    // statements FDropped would release its connection points, and through them the sinks, while
    // FLock still held the mutex.
    FLock.unlock();
    FDropped.clear();
  }
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;
  // Takes the reference out of the node, so erasing the node afterwards releases nothing; an empty
  // pointer is ignored.
  void Drop(ComPtr<ConnectionPoint>& p) {
    if (p) FDropped.push_back(std::move(p));
  }

 private:
  std::unique_lock<std::recursive_mutex> FLock;
  std::vector<ComPtr<ConnectionPoint>> FDropped;
};

// The reference is good only while the caller holds the lock and until the node is erased. Adding
// other nodes does not disturb it, since a std::map keeps its elements in place.
ControlNode& LiveControl(uint32_t uid) {
  auto it = S().Controls.find(uid);
  if (it == S().Controls.end()) throw ComError(E_FAIL, "The command bar control has been deleted.");
  return it->second;
}

BarNode& LiveBar(uint32_t uid) {
  auto it = S().Bars.find(uid);
  if (it == S().Bars.end()) throw ComError(E_FAIL, "The command bar has been deleted.");
  return it->second;
}

CollectionNode& LiveCollection(uint32_t uid) {
  auto it = S().Collections.find(uid);
  if (it == S().Collections.end()) throw ComError(E_FAIL, "The command bars of this window are gone.");
  return it->second;
}

// The list a bar or one of its popups holds.
std::vector<uint32_t>& ListOf(BarNode& bar, uint32_t parent) {
  // A parent of 0 means the bar itself. Otherwise LiveControl raises when the popup has been
  // deleted, so a controls handle for that popup fails instead of showing the bar's list.
  return parent ? LiveControl(parent).Children : bar.Controls;
}

// 1-based place of `uid` in `list`; 0 when it is not there.
int PlaceOf(const std::vector<uint32_t>& list, uint32_t uid) {
  auto it = std::find(list.begin(), list.end(), uid);
  return it == list.end() ? 0 : static_cast<int>(it - list.begin()) + 1;
}

// A new control in a bar's or popup's list, at `at` (0-based; past the end appends).
uint32_t AddControlNode(BarNode& bar, uint32_t parent, const CommandBarControlData& data, bool stock, uint32_t key,
                        size_t at) {
  std::vector<uint32_t>& list = ListOf(bar, parent);
  // The reference `list` stays valid through the insertion into Controls below, even when it is
  // the Children of another node of the same map.
  const uint32_t uid = S().NextUid++;
  ControlNode& n = S().Controls[uid];
  n.Uid = uid;
  n.Key = key;
  n.Stock = stock;
  n.Data = data;
  n.Bar = bar.Uid;
  n.Parent = parent;
  // Appending through push_back also keeps GCC 12's -O3 from a false
  // stringop-overflow report on the insert.
  if (at >= list.size())
    list.push_back(uid);
  else
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), uid);
  return uid;
}

// Appends the bar at the end of the collection, which the Add method of the collection relies on
// when it takes a bar back with pop_back. The bar starts without controls.
BarNode& AddBarNode(CollectionNode& c, const BarData& data, bool stock, uint32_t key) {
  const uint32_t uid = S().NextUid++;
  BarNode& b = S().Bars[uid];
  b.Uid = uid;
  b.Key = key;
  b.Stock = stock;
  b.Data = data;
  b.Collection = c.Uid;
  c.Bars.push_back(uid);
  return b;
}

// Forgets a control and everything inside it (the caller takes it out of its list).
void EraseControlNode(Access& a, uint32_t uid) {
  auto it = S().Controls.find(uid);
  if (it == S().Controls.end()) return;
  // Copied because erasing the node destroys its vector, and the loop below still needs the uids.
  // The click connection point is handed to `a` and so outlives the lock.
  const std::vector<uint32_t> children = it->second.Children;
  a.Drop(it->second.Click);
  S().Controls.erase(it);
  for (uint32_t c : children) EraseControlNode(a, c);
}

void EraseBarNode(Access& a, uint32_t uid) {
  auto it = S().Bars.find(uid);
  if (it == S().Bars.end()) return;
  const std::vector<uint32_t> controls = it->second.Controls;
  S().Bars.erase(it);
  for (uint32_t c : controls) EraseControlNode(a, c);
}

void EraseCollectionNode(Access& a, uint32_t uid) {
  auto it = S().Collections.find(uid);
  if (it == S().Collections.end()) return;
  const std::vector<uint32_t> bars = it->second.Bars;
  // With this entry gone, the next NewCommandBars call for the same explorer builds a fresh
  // collection. Handles to the old one keep their uid and raise from then on.
  S().ByExplorer.erase(it->second.Explorer);
  a.Drop(it->second.Update);
  S().Collections.erase(it);
  for (uint32_t b : bars) EraseBarNode(a, b);
}

BarNode* BarByName(CollectionNode& c, const std::u16string& name) {
  for (uint32_t uid : c.Bars) {
    BarNode& b = LiveBar(uid);
    if (SameName(b.Data.Name, name)) return &b;
  }
  return nullptr;
}

// ---- saving ---------------------------------------------------------------------------------
std::string ImagePath() { return Model::Instance().ProfileFolder() + "/commandbars.dat"; }

// The saved form as it is now; empty when nothing was saved or the file is damaged.
Image LoadImage() {
  // An in-memory profile keeps its saved form in State::Memory instead of a file. The caller gets
  // a copy either way and can drop it after a failure without having changed what is saved.
  if (Model::Instance().InMemory()) return S().Memory ? *S().Memory : Image();
  std::ifstream f(ImagePath(), std::ios::binary);
  if (!f) return Image();
  std::stringstream text;
  text << f.rdbuf();
  Image img;
  if (!ParseImage(text.str(), img)) return Image();
  return img;
}

// Raises E_FAIL when the file cannot be written.
void SaveImage(Image img) {
  // Cleans out placeholders first, then built-in bars that hold nothing saved. A bar with a key
  // stays even when it has no controls, since it is itself a saved object.
  for (SavedBar& b : img.Bars) Prune(b.Controls);
  img.Bars.erase(std::remove_if(img.Bars.begin(), img.Bars.end(),
                                [](const SavedBar& b) { return b.Key == 0 && b.Controls.empty(); }),
                 img.Bars.end());
  if (Model::Instance().InMemory()) {
    S().Memory = std::move(img);
    return;
  }
  // The text goes into a second file that is then renamed over the real one, so a write that fails
  // halfway leaves the earlier saved form as it was.
  const std::string path = ImagePath(), tmp = path + ".tmp";
  bool ok = ForceFolders(Model::Instance().ProfileFolder());
  if (ok) {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << ImageText(img);
    // Without the flush a full disk might show only when the stream closes, after `ok` has been
    // read. The block closes the file before the rename.
    f.flush();
    ok = static_cast<bool>(f);
  }
  // On failure the half-made file is removed and the error raised. Callers that add a node to the
  // live tree beforehand take it out again; the Delete methods save before they touch the tree.
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw ComError(E_FAIL, "The command bars cannot be saved.");
  }
}

// How the saved form finds a live list: the bar, then the popups down to it
// (a saved key, or the Id of a built-in popup).
struct ListRef {
  bool StockBar = false;
  std::u16string BarName;
  uint32_t BarKey = 0;
  std::vector<std::pair<uint32_t, int>> Steps;
};

// False when the list does not persist (a temporary bar or popup on the way).
bool RefOf(const BarNode& bar, uint32_t parent, ListRef& ref) {
  // A built-in bar has no key and is named by its name; a custom one is found by key. A temporary
  // bar has neither, so nothing on it can be saved.
  if (bar.Stock) {
    ref.StockBar = true;
    ref.BarName = bar.Data.Name;
  } else if (bar.Key) {
    ref.BarKey = bar.Key;
  } else {
    return false;
  }
  std::vector<std::pair<uint32_t, int>> up;
  // Climbs from the innermost popup to the bar, then turns the steps round. For a custom popup
  // with key 7 inside the File menu it collects (7, 0) and (0, 901), and Steps becomes (0, 901),
  // (7, 0), the way down that FindList walks.
  for (uint32_t p = parent; p;) {
    const ControlNode& n = LiveControl(p);
    if (n.Key)
      up.emplace_back(n.Key, 0);
    else if (n.Stock)
      up.emplace_back(0, n.Data.Id);
    else
      return false;
    p = n.Parent;
  }
  ref.Steps.assign(up.rbegin(), up.rend());
  return true;
}

// Callers must not ask for key 0, which would find a placeholder; StoreBar returns early on it,
// and RefOf sets BarKey only from a key that is not 0.
SavedBar* SavedBarByKey(Image& img, uint32_t key) {
  for (SavedBar& b : img.Bars)
    if (b.Key == key) return &b;
  return nullptr;
}

// The saved list of `ref` (built-in placeholders made on the way when
// `create`); nullptr when a saved bar or popup on the way is gone.
std::vector<SavedControl>* FindList(Image& img, const ListRef& ref, bool create) {
  SavedBar* bar = nullptr;
  if (ref.StockBar) {
    // Only placeholders are compared by name, so a custom saved bar that happens to have the name
    // of a built-in one is not taken for it.
    for (SavedBar& b : img.Bars)
      if (b.Key == 0 && SameName(b.Data.Name, ref.BarName)) bar = &b;
    if (!bar && create) {
      img.Bars.push_back(SavedBar{});
      bar = &img.Bars.back();
      bar->Data.Name = ref.BarName;
    }
  } else {
    bar = SavedBarByKey(img, ref.BarKey);
  }
  if (!bar) return nullptr;
  std::vector<SavedControl>* list = &bar->Controls;
  for (const auto& step : ref.Steps) {
    const auto key = step.first;
    const auto stockId = step.second;
    auto it = std::find_if(list->begin(), list->end(), [&](const SavedControl& c) {
      return key ? c.Key == key : (c.Key == 0 && c.Data.Id == stockId);
    });
    if (it == list->end()) {
      // A popup with a key cannot be made up here: if it is missing, it was deleted and the list
      // is gone. A built-in popup exists in a new tree anyway, so its placeholder, an Id and a
      // type, can be made when needed.
      if (key || !create) return nullptr;
      SavedControl holder;
      holder.Data.Type = msoControlPopup;
      holder.Data.Id = stockId;
      list->push_back(std::move(holder));
      it = list->end() - 1;
    }
    list = &it->Children;
  }
  return list;
}

// Searches depth first. The key must not be 0, which would match the first placeholder met.
SavedControl* FindSaved(std::vector<SavedControl>& list, uint32_t key) {
  for (SavedControl& c : list) {
    if (c.Key == key) return &c;
    if (SavedControl* r = FindSaved(c.Children, key)) return r;
  }
  return nullptr;
}

SavedControl* FindSaved(Image& img, uint32_t key) {
  for (SavedBar& b : img.Bars)
    if (SavedControl* r = FindSaved(b.Controls, key)) return r;
  return nullptr;
}

// Removes the control together with its Children, so what is saved inside a popup goes with it. It
// stops at the first hit, as a key occurs once.
bool RemoveSaved(std::vector<SavedControl>& list, uint32_t key) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->Key == key) {
      list.erase(it);
      return true;
    }
    if (RemoveSaved(it->Children, key)) return true;
  }
  return false;
}

// Gives the saved controls of a list the places they have in the live list
// (counting built-in and saved controls, not temporary ones) and orders them so.
void SyncOrder(std::vector<SavedControl>& saved, const std::vector<uint32_t>& live) {
  std::map<uint32_t, int> places;
  int n = 0;
  for (uint32_t uid : live) {
    const ControlNode& c = LiveControl(uid);
    // Temporary controls are passed over because they will not exist when the tree is next built.
    // For the live list built-in A, temporary T, saved K, built-in B, the count is 2 at K, so K
    // gets place 2.
    if (c.Stock || c.Key) ++n;
    if (c.Key) places[c.Key] = n;
  }
  for (SavedControl& c : saved) {
    auto it = places.find(c.Key);
    // A saved control that is missing from this window's list, for instance one added through
    // another window, keeps the place it had.
    if (c.Key && it != places.end()) c.Pos = it->second;
  }
  // LoadSaved inserts in this order and needs rising places. Placeholders have no place and sort
  // as 0 to the front; being stable, the sort leaves equal places in their earlier order.
  std::stable_sort(saved.begin(), saved.end(), [](const SavedControl& a, const SavedControl& b) {
    return (a.Key ? a.Pos : 0) < (b.Key ? b.Pos : 0);
  });
}

// Writes a persistent control's values to the saved form.
void StoreControl(const ControlNode& n) {
  // Built-in and temporary controls end here, so a change to them lasts as long as the live tree.
  if (!n.Key) return;
  Image img = LoadImage();
  SavedControl* c = FindSaved(img, n.Key);
  if (!c) return;  // deleted meanwhile through another window
  // Replaces the values only; the saved place and children stay. The form is loaded anew for each
  // change because another window may have saved in between.
  c->Data = n.Data;
  SaveImage(std::move(img));
}

void StoreBar(const BarNode& b) {
  // As with controls, built-in and temporary bars have key 0 and are not written.
  if (!b.Key) return;
  Image img = LoadImage();
  SavedBar* s = SavedBarByKey(img, b.Key);
  if (!s) return;
  s->Data = b.Data;
  SaveImage(std::move(img));
}

// ---- making a collection ------------------------------------------------------------------------
void LoadSaved(BarNode& bar, uint32_t parent, const std::vector<SavedControl>& saved) {
  for (const SavedControl& sc : saved) {
    // A placeholder adds no control of its own. It leads to the built-in popup with the same Id in
    // this list, and its children are loaded there; when no such popup is found they are not
    // shown.
    if (sc.Key == 0) {
      const std::vector<uint32_t> list = ListOf(bar, parent);
      for (uint32_t uid : list) {
        const ControlNode& n = LiveControl(uid);
        if (n.Stock && n.Data.Id == sc.Data.Id && n.Data.Type == msoControlPopup) {
          LoadSaved(bar, uid, sc.Children);
          break;
        }
      }
      continue;
    }
    // Turns the 1-based place into an index. With the built-ins A and B present and a saved
    // control at place 2, the index is 1 and the result is A, K, B. This works because the
    // built-in controls are in the list already and the saved ones come in rising order. A place
    // of 0 or less appends.
    const size_t at = sc.Pos > 0 ? static_cast<size_t>(sc.Pos - 1) : SIZE_MAX;
    const uint32_t uid = AddControlNode(bar, parent, sc.Data, false, sc.Key, at);
    if (sc.Data.Type == msoControlPopup) LoadSaved(bar, uid, sc.Children);
  }
}

// Builds the tree of one explorer in two passes. The built-in bars must come first: placeholders
// in the saved form look for them, and saved places count their controls.
CollectionNode& MakeCollection(int explorer) {
  const uint32_t uid = S().NextUid++;
  CollectionNode& c = S().Collections[uid];
  c.Uid = uid;
  c.Explorer = explorer;
  S().ByExplorer[explorer] = uid;
  for (const StockBar& sb : StockBars()) {
    BarData d;
    d.Name = sb.Name;
    d.Type = sb.Type;
    d.Position = sb.Position;
    d.Visible = sb.Visible;
    BarNode& bar = AddBarNode(c, d, true, 0);
    for (const StockItem& item : sb.Controls) {
      // SIZE_MAX lies past the end of the list, so the controls are appended in table order.
      const uint32_t u = AddControlNode(bar, 0, StockData(*StockCommandById(item.Id)), true, 0, SIZE_MAX);
      for (int child : item.Children) AddControlNode(bar, u, StockData(*StockCommandById(child)), true, 0, SIZE_MAX);
    }
  }
  const Image img = LoadImage();
  for (const SavedBar& sb : img.Bars) {
    BarNode* bar = BarByName(c, sb.Data.Name);
    if (sb.Key == 0) {
      // A placeholder may only fill a built-in bar; without one of that name its controls are
      // skipped in this tree.
      if (!bar || !bar->Stock) continue;
    } else {
      if (bar) continue;  // a name taken twice: the first saved bar wins
      bar = &AddBarNode(c, sb.Data, false, sb.Key);
    }
    LoadSaved(*bar, 0, sb.Controls);
  }
  return c;
}

// ---- searching -----------------------------------------------------------------------------
// FindControl's criteria; an argument left out matches anything. Visible
// True asks for visible controls only; False means "any".
struct Criteria {
  std::optional<int> Type, Id;
  std::optional<std::u16string> Tag;
  bool VisibleOnly = false;
};

// An argument passed as an Empty variant counts as left out, so FindControl(Empty, Empty, "x")
// searches by tag alone.
bool Given(CallArgs& a, size_t i) { return a.Has(i) && !a[i].IsEmpty(); }

Criteria ReadCriteria(CallArgs& a) {
  Criteria c;
  if (Given(a, 0)) c.Type = a[0].ToInt();
  if (Given(a, 1)) c.Id = a[1].ToInt();
  if (Given(a, 2)) c.Tag = a[2].ToWide();
  if (Given(a, 3)) c.VisibleOnly = a[3].ToBool();
  return c;
}

// The tag must match exactly, case included. Visibility looks at the control's own flag and not at
// the bar or popup around it, so a visible control on a hidden bar passes.
bool Matches(const ControlNode& n, const Criteria& c) {
  return (!c.Type || n.Data.Type == *c.Type) && (!c.Id || n.Data.Id == *c.Id) && (!c.Tag || n.Data.Tag == *c.Tag) &&
         (!c.VisibleOnly || n.Data.Visible);
}

// The first match in `list` (and, when `recursive`, inside its popups, depth first); 0 when none.
uint32_t Search(const std::vector<uint32_t>& list, const Criteria& c, bool recursive) {
  for (uint32_t uid : list) {
    const ControlNode& n = LiveControl(uid);
    // The popup itself is tested before its contents, so when both match, the popup is returned.
    if (Matches(n, c)) return uid;
    if (recursive && n.Data.Type == msoControlPopup)
      if (uint32_t r = Search(n.Children, c, true)) return r;
  }
  return 0;
}

// Goes through the bars in collection order, hidden ones included, and always into popups.
uint32_t SearchCollection(const CollectionNode& c, const Criteria& crit) {
  for (uint32_t b : c.Bars)
    if (uint32_t r = Search(LiveBar(b).Controls, crit, true)) return r;
  return 0;
}

// An object variant holding no object, which is how FindControl says that there was no match, as
// opposed to an Empty variant.
Variant Nothing() { return Variant(static_cast<IDispatch*>(nullptr)); }

// ---- handles ----------------------------------------------------------------------------------
// An object whose connection points live in the shared state.
class EventOwner {
 public:
  // The connection point of an event interface; empty when not offered;
  // raises ComError when the object is gone.
  virtual ComPtr<ConnectionPoint> SharedPoint(const IID& iid) = 0;

 protected:
  // Protected and not virtual, so nothing can be deleted through an EventOwner pointer; the
  // handles live by their COM reference count.
  ~EventOwner() = default;
};

// The IConnectionPointContainer tear-off of a handle; its references are the handle's.
class SharedContainer final : public IConnectionPointContainer {
 public:
  // Lives as a member inside the handle it serves and therefore has no count of its own. AddRef
  // and Release go to the handle, which stays alive as long as a client holds the container.
  SharedContainer(IUnknown& owner, EventOwner& points) : FOwner(owner), FPoints(points) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IConnectionPointContainer) {
      AddRef();
      *out = static_cast<IConnectionPointContainer*>(this);
      return S_OK;
    }
    // Other interfaces come from the handle, so a client can get from the container back to the
    // object it belongs to.
    return FOwner.QueryInterface(iid, out);
  }
  uint32_t AddRef() override { return FOwner.AddRef(); }
  uint32_t Release() override { return FOwner.Release(); }
  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<ConnectionPoint> p;
    try {
      p = FPoints.SharedPoint(iid);
    } catch (const ComError& e) {
      // Exceptions must not leave a COM method, so a deleted bar or control reaches the caller as
      // an HRESULT.
      return e.Code;
    }
    if (!p) return CONNECT_E_NOCONNECTION;
    *out = p.Detach();
    return S_OK;
  }

 private:
  IUnknown& FOwner;
  EventOwner& FPoints;
};

ComPtr<IDispatch> BarHandle(uint32_t uid);
ComPtr<IDispatch> ControlsHandle(uint32_t bar, uint32_t parent);
ComPtr<IDispatch> ControlHandle(uint32_t uid, int type);
bool FireClick(uint32_t uid);

// A handle to one window's collection. It stores only the uid, so several handles may exist for
// the same window and they see the same bars.
class CommandBarsObj final : public DispatchObject, public EventOwner {
 public:
  explicit CommandBarsObj(uint32_t uid) : FUid(uid), FContainer(static_cast<IDispatch&>(*this), *this) {}
  std::string TypeName() const override { return "CommandBars"; }

  ComPtr<ConnectionPoint> SharedPoint(const IID& iid) override {
    if (!(iid == DIID_CommandBarsEvents)) return {};
    Access a;
    CollectionNode& c = LiveCollection(FUid);
    // The connection point belongs to the node and not to this handle. A sink advised through one
    // handle is still called after that handle is released, until the collection is dropped.
    if (!c.Update) c.Update = ComPtr<ConnectionPoint>::Adopt(new ConnectionPoint(iid));
    return c.Update;
  }

 protected:
  const DispatchTable& Table() const override {
    static const DispatchTable t = [] {
      DispatchTable t;
      t.Prop("Count", &CommandBarsObj::Count);
      t.IndexedProp("Item", &CommandBarsObj::Item);
      t.Method("Add", &CommandBarsObj::Add);
      t.Method("FindControl", &CommandBarsObj::FindControl);
      t.Prop("Application", &CommandBarsObj::Empty);
      t.Prop("Parent", &CommandBarsObj::Empty);
      return t;
    }();
    return t;
  }
  void* QueryExtra(const IID& iid) override {
    if (iid == IID_CommandBars) {
      // The returned pointer carries a reference of its own, which the caller must release. The
      // interface is served by late binding, so the IDispatch pointer is the answer.
      AddRef();
      return static_cast<IDispatch*>(this);
    }
    if (iid == IID_IConnectionPointContainer) {
      AddRef();
      return static_cast<IConnectionPointContainer*>(&FContainer);
    }
    return nullptr;
  }

 private:
  Variant Count() {
    Access a;
    return Variant(static_cast<int>(LiveCollection(FUid).Bars.size()));
  }
  Variant Item(CallArgs& args) {
    const Variant& index = args[0];
    Access a;
    CollectionNode& c = LiveCollection(FUid);
    // A text is taken as a bar name without regard to case, other values as a 1-based index. Index
    // 0, an index past the last bar and an unknown name fail in the same way.
    if (index.IsText()) {
      if (BarNode* b = BarByName(c, index.ToWide())) return Variant(BarHandle(b->Uid));
    } else {
      const int i = index.ToInt();
      if (i >= 1 && static_cast<size_t>(i) <= c.Bars.size())
        return Variant(BarHandle(c.Bars[static_cast<size_t>(i - 1)]));
    }
    throw ComError(E_INVALIDARG, "The command bar does not exist.");
  }
  Variant Add(CallArgs& args) {
    // Arguments by position: name, bar position, menu bar, temporary. They are converted before
    // the lock is taken, so a value of the wrong type fails with nothing changed.
    BarData d;
    if (Given(args, 0)) d.Name = args[0].ToWide();
    if (Given(args, 1)) {
      d.Position = args[1].ToInt();
      if (d.Position < msoBarLeft || d.Position > msoBarPopup) throw ComError(E_INVALIDARG, "Invalid bar position.");
    }
    const bool menuBar = Given(args, 2) && args[2].ToBool();
    const bool temporary = Given(args, 3) && args[3].ToBool();
    // The position decides the type: a bar at msoBarPopup becomes a popup menu, which rules out a
    // menu bar.
    if (d.Position == msoBarPopup) {
      if (menuBar) throw ComError(E_INVALIDARG, "A menu bar cannot be a popup.");
      d.Type = msoBarTypePopup;
    } else if (menuBar) {
      d.Type = msoBarTypeMenuBar;
    }
    Access a;
    CollectionNode& c = LiveCollection(FUid);
    if (d.Name.empty()) {
      // Tries "Custom 1", "Custom 2" and so on until this collection has no bar of that name; with
      // "Custom 1" taken the result is "Custom 2".
      for (int n = 1; d.Name.empty() || BarByName(c, d.Name); ++n) d.Name = u"Custom " + Utf8ToWide(std::to_string(n));
    } else if (BarByName(c, d.Name)) {
      throw ComError(E_INVALIDARG, "A command bar of that name exists.");
    }
    // Key 0 without Stock marks the bar as temporary; RefOf then also keeps controls added to it
    // out of the saved form.
    if (temporary) return Variant(BarHandle(AddBarNode(c, d, false, 0).Uid));
    Image img = LoadImage();
    SavedBar saved;
    saved.Key = img.NextKey++;
    saved.Data = d;
    img.Bars.push_back(saved);
    const uint32_t uid = AddBarNode(c, d, false, saved.Key).Uid;
    try {
      SaveImage(std::move(img));
    } catch (...) {
      // The new bar is still the last entry, because the lock has been held since AddBarNode, so
      // pop_back removes the right one. The altered image was a copy and needs no undoing.
      c.Bars.pop_back();
      EraseBarNode(a, uid);
      throw;
    }
    return Variant(BarHandle(uid));
  }
  Variant FindControl(CallArgs& args) {
    const Criteria crit = ReadCriteria(args);
    Access a;
    const uint32_t uid = SearchCollection(LiveCollection(FUid), crit);
    if (!uid) return Nothing();
    return Variant(ControlHandle(uid, LiveControl(uid).Data.Type));
  }
  Variant Empty() { return Variant(); }

  uint32_t FUid;
  SharedContainer FContainer;
};

// A handle to one bar. Getters go through Read and setters through Change; both hold the lock for
// the whole call and raise when the bar has been deleted.
class CommandBarObj final : public DispatchObject {
 public:
  explicit CommandBarObj(uint32_t uid) : FUid(uid) {}
  std::string TypeName() const override { return "CommandBar"; }

 protected:
  const DispatchTable& Table() const override {
    static const DispatchTable t = [] {
      DispatchTable t;
      t.Prop("Name", &CommandBarObj::Name);
      t.Prop("NameLocal", &CommandBarObj::Name);
      t.Prop("Index", &CommandBarObj::Index);
      t.Prop("Visible", &CommandBarObj::GetVisible, &CommandBarObj::SetVisible);
      t.Prop("Enabled", &CommandBarObj::GetEnabled, &CommandBarObj::SetEnabled);
      t.Prop("Position", &CommandBarObj::GetPosition, &CommandBarObj::SetPosition);
      t.Prop("Protection", &CommandBarObj::GetProtection, &CommandBarObj::SetProtection);
      t.Prop("Type", &CommandBarObj::Type);
      t.Prop("BuiltIn", &CommandBarObj::BuiltIn);
      t.Prop("Controls", &CommandBarObj::Controls);
      t.Prop("Parent", &CommandBarObj::Parent);
      t.Method("FindControl", &CommandBarObj::FindControl);
      t.Method("Delete", &CommandBarObj::Delete);
      return t;
    }();
    return t;
  }

 private:
  Variant Read(const std::function<Variant(const BarNode&)>& f) {
    Access a;
    return f(LiveBar(FUid));
  }
  void Change(const std::function<void(BarData&)>& f) {
    Access a;
    BarNode& b = LiveBar(FUid);
    // If `f` raises, StoreBar is not reached, so a refused value leaves the saved form alone.
    f(b.Data);
    StoreBar(b);
  }
  Variant Name() {
    return Read([](const BarNode& b) { return Variant(b.Data.Name); });
  }
  Variant Index() {
    return Read([](const BarNode& b) { return Variant(PlaceOf(LiveCollection(b.Collection).Bars, b.Uid)); });
  }
  Variant GetVisible() {
    return Read([](const BarNode& b) { return Variant(b.Data.Visible); });
  }
  void SetVisible(const Variant& v) {
    const bool on = v.ToBool();
    Change([&](BarData& d) { d.Visible = on; });
  }
  Variant GetEnabled() {
    return Read([](const BarNode& b) { return Variant(b.Data.Enabled); });
  }
  void SetEnabled(const Variant& v) {
    const bool on = v.ToBool();
    Change([&](BarData& d) { d.Enabled = on; });
  }
  Variant GetPosition() {
    return Read([](const BarNode& b) { return Variant(b.Data.Position); });
  }
  void SetPosition(const Variant& v) {
    const int p = v.ToInt();
    Change([&](BarData& d) {
      // The check sits inside Change because it needs the bar's type. A popup bar cannot be moved,
      // and a normal bar cannot be turned into a popup through its position.
      if (p < msoBarLeft || p > msoBarFloating || d.Type == msoBarTypePopup)
        throw ComError(E_INVALIDARG, "Invalid bar position.");
      d.Position = p;
    });
  }
  Variant GetProtection() {
    return Read([](const BarNode& b) { return Variant(b.Data.Protection); });
  }
  void SetProtection(const Variant& v) {
    const int p = v.ToInt();
    if (p < 0 || p > 127) throw ComError(E_INVALIDARG, "Invalid protection.");
    Change([&](BarData& d) { d.Protection = p; });
  }
  Variant Type() {
    return Read([](const BarNode& b) { return Variant(b.Data.Type); });
  }
  Variant BuiltIn() {
    return Read([](const BarNode& b) { return Variant(b.Stock); });
  }
  Variant Controls() {
    return Read([](const BarNode& b) { return Variant(ControlsHandle(b.Uid, 0)); });
  }
  Variant Parent() {
    return Read([](const BarNode& b) {
      // Called for its check alone: it raises when the window's collection is gone, instead of
      // returning a handle that leads nowhere.
      LiveCollection(b.Collection);
      return Variant(ComPtr<IDispatch>::Adopt(new CommandBarsObj(b.Collection)));
    });
  }
  Variant FindControl(CallArgs& args) {
    const Criteria crit = ReadCriteria(args);
    // Unlike the collection's FindControl, this one looks into popups only when the fifth argument
    // asks for it.
    const bool recursive = Given(args, 4) && args[4].ToBool();
    return Read([&](const BarNode& b) {
      const uint32_t uid = Search(b.Controls, crit, recursive);
      return uid ? Variant(ControlHandle(uid, LiveControl(uid).Data.Type)) : Nothing();
    });
  }
  Variant Delete(CallArgs&) {
    Access a;
    BarNode& b = LiveBar(FUid);
    if (b.Stock) throw ComError(E_FAIL, "A built-in command bar cannot be deleted.");
    // The saved form goes first. If it cannot be written, SaveImage raises here and the live bar
    // is still in place.
    if (b.Key) {
      Image img = LoadImage();
      img.Bars.erase(
          std::remove_if(img.Bars.begin(), img.Bars.end(), [&](const SavedBar& s) { return s.Key == b.Key; }),
          img.Bars.end());
      SaveImage(std::move(img));
    }
    std::vector<uint32_t>& bars = LiveCollection(b.Collection).Bars;
    // The collection must be reached through `b` before EraseBarNode, which destroys the node `b`
    // refers to.
    bars.erase(std::remove(bars.begin(), bars.end(), FUid), bars.end());
    EraseBarNode(a, FUid);
    return Variant();
  }

  uint32_t FUid;
};

// A handle to one list of controls: the bar's own when FParent is 0, else that of the popup with
// this uid. Both uids are looked up at each call, so deleting the bar or the popup makes the
// handle raise.
class CommandBarControlsObj final : public DispatchObject {
 public:
  CommandBarControlsObj(uint32_t bar, uint32_t parent) : FBar(bar), FParent(parent) {}
  std::string TypeName() const override { return "CommandBarControls"; }

 protected:
  const DispatchTable& Table() const override {
    static const DispatchTable t = [] {
      DispatchTable t;
      t.Prop("Count", &CommandBarControlsObj::Count);
      t.IndexedProp("Item", &CommandBarControlsObj::Item);
      t.Method("Add", &CommandBarControlsObj::Add);
      t.Prop("Parent", &CommandBarControlsObj::Parent);
      return t;
    }();
    return t;
  }

 private:
  Variant Count() {
    Access a;
    return Variant(static_cast<int>(ListOf(LiveBar(FBar), FParent).size()));
  }
  Variant Item(CallArgs& args) {
    const Variant& index = args[0];
    Access a;
    const std::vector<uint32_t>& list = ListOf(LiveBar(FBar), FParent);
    uint32_t uid = 0;
    if (index.IsText()) {
      const std::u16string caption = index.ToWide();
      // The first control with that caption wins; accelerator marks and case play no part, and
      // popups are not searched.
      for (uint32_t u : list)
        if (SameCaption(LiveControl(u).Data.Caption, caption)) {
          uid = u;
          break;
        }
    } else {
      const int i = index.ToInt();
      if (i >= 1 && static_cast<size_t>(i) <= list.size()) uid = list[static_cast<size_t>(i - 1)];
    }
    if (!uid) throw ComError(E_INVALIDARG, "The control does not exist.");
    return Variant(ControlHandle(uid, LiveControl(uid).Data.Type));
  }
  Variant Add(CallArgs& args) {
    CommandBarControlData d;
    d.Type = Given(args, 0) ? args[0].ToInt() : msoControlButton;
    if (d.Type != msoControlButton && d.Type != msoControlPopup)
      throw ComError(E_INVALIDARG, "This type of control cannot be added.");
    // Id 1 stands for a custom control, the same as no Id. Another Id must name a built-in command
    // of the requested type: 103 fits a button, 901 a popup. StockData then replaces `d`, which is
    // why the parameter is filled in afterwards.
    if (Given(args, 1) && args[1].ToInt() != 1) {
      const StockCommand* sc = StockCommandById(args[1].ToInt());
      if (!sc || sc->Type != d.Type) throw ComError(E_INVALIDARG, "There is no built-in control of that Id.");
      d = StockData(*sc);
    }
    if (Given(args, 2)) d.Parameter = args[2].ToWide();
    const bool hasBefore = Given(args, 3);
    const int before = hasBefore ? args[3].ToInt() : 0;
    const bool temporary = Given(args, 4) && args[4].ToBool();

    Access a;
    BarNode& bar = LiveBar(FBar);
    if (bar.Data.Protection & msoBarNoCustomize)
      throw ComError(E_FAIL, "The command bar is protected against customization.");
    std::vector<uint32_t>& list = ListOf(bar, FParent);
    size_t at = list.size();
    if (hasBefore) {
      // One past the end is allowed and appends: in a list of 3 controls, 4 gives index 3 while 5
      // is refused.
      if (before < 1 || static_cast<size_t>(before) > list.size() + 1)
        throw ComError(E_INVALIDARG, "Invalid position for the control.");
      at = static_cast<size_t>(before - 1);
    }
    ListRef ref;
    // A control that is asked for as temporary, or whose bar or a popup on the way is temporary,
    // gets key 0 and exists in this window's tree alone.
    if (temporary || !RefOf(bar, FParent, ref))
      return Variant(ControlHandle(AddControlNode(bar, FParent, d, false, 0, at), d.Type));
    Image img = LoadImage();
    std::vector<SavedControl>* saved = FindList(img, ref, true);
    if (!saved)  // its saved bar or popup was deleted through another window
      return Variant(ControlHandle(AddControlNode(bar, FParent, d, false, 0, at), d.Type));
    SavedControl sc;
    sc.Key = img.NextKey++;
    sc.Data = d;
    saved->push_back(sc);
    // The live node has to exist before SyncOrder, which reads the new control's place from the
    // live list. Nothing alters `img` in between, so `saved` still points into it.
    const uint32_t uid = AddControlNode(bar, FParent, d, false, sc.Key, at);
    SyncOrder(*saved, list);
    try {
      SaveImage(std::move(img));
    } catch (...) {
      // The uid leaves the list before its node is erased; a uid left behind would make
      // LiveControl raise at the next walk through the list.
      list.erase(std::remove(list.begin(), list.end(), uid), list.end());
      EraseControlNode(a, uid);
      throw;
    }
    return Variant(ControlHandle(uid, d.Type));
  }
  Variant Parent() {
    Access a;
    LiveBar(FBar);
    // For a popup's list the parent is the popup itself, whereas the Parent of a control is its
    // bar.
    if (FParent) return Variant(ControlHandle(FParent, LiveControl(FParent).Data.Type));
    return Variant(BarHandle(FBar));
  }

  uint32_t FBar;
  uint32_t FParent;
};

// A handle to one button or popup. The type is kept beside the uid so that TypeName, Table and
// QueryExtra can answer without a lookup; it cannot go stale, since no property changes a
// control's type.
class CommandBarControlObj final : public DispatchObject, public EventOwner {
 public:
  CommandBarControlObj(uint32_t uid, int type)
      : FUid(uid), FType(type), FContainer(static_cast<IDispatch&>(*this), *this) {}
  std::string TypeName() const override { return FType == msoControlPopup ? "CommandBarPopup" : "CommandBarButton"; }
  uint32_t Uid() const { return FUid; }

  ComPtr<ConnectionPoint> SharedPoint(const IID& iid) override {
    // A popup takes the sink too (it never clicks).
    if (!(iid == DIID_CommandBarButtonEvents)) return {};
    Access a;
    ControlNode& n = LiveControl(FUid);
    // Kept in the node, so FireClick finds sinks that were advised through a different handle to
    // the same control.
    if (!n.Click) n.Click = ComPtr<ConnectionPoint>::Adopt(new ConnectionPoint(iid));
    return n.Click;
  }

  Variant Read(const std::function<Variant(const ControlNode&)>& f) {
    Access a;
    return f(LiveControl(FUid));
  }
  void Change(const std::function<void(CommandBarControlData&)>& f) {
    Access a;
    ControlNode& n = LiveControl(FUid);
    f(n.Data);
    StoreControl(n);
  }

 protected:
  const DispatchTable& Table() const override {
    // One table per kind, built on first use and shared by the handles: buttons have PasteFace and
    // State, popups have Controls.
    static const DispatchTable button = MakeTable(msoControlButton);
    static const DispatchTable popup = MakeTable(msoControlPopup);
    return FType == msoControlPopup ? popup : button;
  }
  void* QueryExtra(const IID& iid) override {
    if (FType == msoControlButton && iid == IID_CommandBarButton) {
      AddRef();
      return static_cast<IDispatch*>(this);
    }
    if (iid == IID_IConnectionPointContainer) {
      AddRef();
      return static_cast<IConnectionPointContainer*>(&FContainer);
    }
    return nullptr;
  }

 private:
  using Self = CommandBarControlObj;

  // Builds a property from a pointer to a field, so the text fields share one getter and one
  // setter. The cast to Self is right because these tables are returned by this class alone. The
  // value is converted before Change takes the lock.
  static void TextProp(DispatchTable& t, const char* name, std::u16string CommandBarControlData::*field) {
    DispatchTable::Member m;
    m.Name = name;
    m.Get = [field](DispatchObject& o, CallArgs&) {
      return static_cast<Self&>(o).Read([&](const ControlNode& n) { return Variant(n.Data.*field); });
    };
    m.Put = [field](DispatchObject& o, CallArgs&, const Variant& v) {
      const std::u16string text = v.ToWide();
      static_cast<Self&>(o).Change([&](CommandBarControlData& d) { d.*field = text; });
    };
    t.Add(std::move(m));
  }
  static void BoolProp(DispatchTable& t, const char* name, bool CommandBarControlData::*field) {
    DispatchTable::Member m;
    m.Name = name;
    m.Get = [field](DispatchObject& o, CallArgs&) {
      return static_cast<Self&>(o).Read([&](const ControlNode& n) { return Variant(n.Data.*field); });
    };
    m.Put = [field](DispatchObject& o, CallArgs&, const Variant& v) {
      const bool on = v.ToBool();
      static_cast<Self&>(o).Change([&](CommandBarControlData& d) { d.*field = on; });
    };
    t.Add(std::move(m));
  }
  // An integer property; `valid` refuses a value with E_INVALIDARG.
  static void IntProp(DispatchTable& t, const char* name, int CommandBarControlData::*field, bool (*valid)(int)) {
    DispatchTable::Member m;
    m.Name = name;
    m.Get = [field](DispatchObject& o, CallArgs&) {
      return static_cast<Self&>(o).Read([&](const ControlNode& n) { return Variant(n.Data.*field); });
    };
    // The lambda keeps the pointer `name` and not a copy of the text, so callers must pass a
    // string literal or another text that lives as long as the table.
    m.Put = [field, valid, name](DispatchObject& o, CallArgs&, const Variant& v) {
      const int value = v.ToInt();
      if (!valid(value)) throw ComError(E_INVALIDARG, std::string("Invalid value for ") + name + ".");
      static_cast<Self&>(o).Change([&](CommandBarControlData& d) { d.*field = value; });
    };
    t.Add(std::move(m));
  }

  static DispatchTable MakeTable(int type) {
    DispatchTable t;
    TextProp(t, "Caption", &CommandBarControlData::Caption);
    TextProp(t, "Tag", &CommandBarControlData::Tag);
    TextProp(t, "OnAction", &CommandBarControlData::OnAction);
    TextProp(t, "Parameter", &CommandBarControlData::Parameter);
    BoolProp(t, "Visible", &CommandBarControlData::Visible);
    BoolProp(t, "Enabled", &CommandBarControlData::Enabled);
    BoolProp(t, "BeginGroup", &CommandBarControlData::BeginGroup);
    IntProp(t, "Style", &CommandBarControlData::Style,
            [](int v) { return v >= msoButtonAutomatic && v <= msoButtonIconAndCaption; });
    IntProp(t, "FaceId", &CommandBarControlData::FaceId, [](int v) { return v >= 0; });
    t.Prop("TooltipText", &Self::GetTooltip, &Self::SetTooltip);
    t.Prop("Type", &Self::Type);
    t.Prop("Id", &Self::Id);
    t.Prop("Index", &Self::Index);
    t.Prop("BuiltIn", &Self::BuiltIn);
    t.Prop("Parent", &Self::Parent);
    t.Method("Delete", &Self::Delete);
    t.Method("Execute", &Self::Execute);
    if (type == msoControlButton) {
      t.Method("PasteFace", &Self::PasteFace);
      IntProp(t, "State", &CommandBarControlData::State,
              [](int v) { return v == msoButtonUp || v == msoButtonDown || v == msoButtonMixed; });
    } else {
      t.Prop("Controls", &Self::Controls);
    }
    return t;
  }

  // With no text of its own, the tip is the caption as shown.
  Variant GetTooltip() {
    return Read([](const ControlNode& n) {
      // With an empty tip and the caption "Rep&ly" the answer is "Reply". The caption is not
      // stored as the tip, so a later change of caption shows here too.
      return Variant(n.Data.TooltipText.empty() ? ShownCaption(n.Data.Caption) : n.Data.TooltipText);
    });
  }
  void SetTooltip(const Variant& v) {
    const std::u16string text = v.ToWide();
    Change([&](CommandBarControlData& d) { d.TooltipText = text; });
  }
  Variant Type() {
    return Read([](const ControlNode& n) { return Variant(n.Data.Type); });
  }
  Variant Id() {
    return Read([](const ControlNode& n) { return Variant(n.Data.Id); });
  }
  Variant Index() {
    return Read([](const ControlNode& n) { return Variant(PlaceOf(ListOf(LiveBar(n.Bar), n.Parent), n.Uid)); });
  }
  Variant BuiltIn() {
    return Read([](const ControlNode& n) { return Variant(n.Data.BuiltIn); });
  }
  Variant Parent() {
    // The bar, also for a control that sits inside a popup.
    return Read([](const ControlNode& n) { return Variant(BarHandle(n.Bar)); });
  }
  Variant Controls() {
    return Read([](const ControlNode& n) { return Variant(ControlsHandle(n.Bar, n.Uid)); });
  }
  Variant PasteFace(CallArgs&) {
    Read([](const ControlNode&) { return Variant(); });  // a deleted control raises first
    // The picture comes from the clipboard, as Office takes it.
    if (!IsClipboardFormatAvailable(CF_BITMAP)) throw ComError(E_FAIL, "The clipboard holds no picture.");
    // Only the fact that a picture was pasted is recorded; the picture itself is not kept.
    Change([](CommandBarControlData& d) { d.HasFace = true; });
    return Variant();
  }
  Variant Execute(CallArgs&) {
    Read([](const ControlNode&) { return Variant(); });  // a deleted control raises
    // Runs with no lock held by this method, since the sinks may call back into the bars. Enabled
    // is not consulted here, unlike in ClickCommandBarControl.
    if (FType == msoControlButton) FireClick(FUid);
    return Variant();
  }
  Variant Delete(CallArgs&) {
    Access a;
    ControlNode& n = LiveControl(FUid);
    BarNode& bar = LiveBar(n.Bar);
    std::vector<uint32_t>& list = ListOf(bar, n.Parent);
    if (n.Key) {
      Image img = LoadImage();
      bool removed = false;
      // Keys are unique, so the search ends at the bar that held the control. When another window
      // has already deleted it, `removed` stays false and nothing is written.
      for (SavedBar& b : img.Bars) removed = removed || RemoveSaved(b.Controls, n.Key);
      ListRef ref;
      if (removed && RefOf(bar, n.Parent, ref)) {
        // Places are counted on a copy without this control, because the live list must stay whole
        // until the save has succeeded. With saved controls at places 2 and 3, deleting the first
        // moves the other to 2.
        std::vector<uint32_t> rest = list;
        rest.erase(std::remove(rest.begin(), rest.end(), FUid), rest.end());
        if (std::vector<SavedControl>* saved = FindList(img, ref, false)) SyncOrder(*saved, rest);
      }
      if (removed) SaveImage(std::move(img));
    }
    list.erase(std::remove(list.begin(), list.end(), FUid), list.end());
    EraseControlNode(a, FUid);
    return Variant();
  }

  uint32_t FUid;
  int FType;
  SharedContainer FContainer;
};

ComPtr<IDispatch> BarHandle(uint32_t uid) { return ComPtr<IDispatch>::Adopt(new CommandBarObj(uid)); }

ComPtr<IDispatch> ControlsHandle(uint32_t bar, uint32_t parent) {
  return ComPtr<IDispatch>::Adopt(new CommandBarControlsObj(bar, parent));
}

ComPtr<IDispatch> ControlHandle(uint32_t uid, int type) {
  return ComPtr<IDispatch>::Adopt(new CommandBarControlObj(uid, type));
}

// Calls Click on the button's sinks with no lock held; the final CancelDefault.
bool FireClick(uint32_t uid) {
  std::vector<ComPtr<IDispatch>> sinks;
  ComPtr<IDispatch> ctrl;
  {
    Access a;
    // Looked up again without raising: callers have given up the lock since they found the
    // control, so it may be gone by now, in which case no sink is called.
    auto it = S().Controls.find(uid);
    if (it == S().Controls.end() || it->second.Data.Type != msoControlButton) return false;
    if (it->second.Click) sinks = it->second.Click->Sinks();
    ctrl = ControlHandle(uid, msoControlButton);
  }
  // One variable is passed by reference to the sinks in turn, so a later sink sees what an earlier
  // one set and the last value counts.
  Variant cancel(false);
  for (const ComPtr<IDispatch>& sink : sinks) {
    std::vector<Variant> args{Variant(ctrl), Variant::ByRef(&cancel)};
    InvokeSink(sink.Get(), DISPID_CommandBarButtonClick, args);
  }
  try {
    // A sink can leave a value of another type behind; one that cannot be read as a Boolean counts
    // as not cancelled.
    return cancel.ToBool();
  } catch (const EOleException&) {
    return false;
  }
}

}  // namespace

// ---- entry points -------------------------------------------------------------------------------
ComPtr<IDispatch> NewCommandBars(int explorerId) {
  Access a;
  auto it = S().ByExplorer.find(explorerId);
  // The tree is made on the first request for a window. Later calls get a new handle to the same
  // tree, so temporary bars and advised sinks are found again.
  const uint32_t uid = it != S().ByExplorer.end() ? it->second : MakeCollection(explorerId).Uid;
  return ComPtr<IDispatch>::Adopt(new CommandBarsObj(uid));
}

bool ReadCommandBarControl(IDispatch* control, CommandBarControlData& out) {
  // Gives nullptr for a null pointer as well as for an object of another class, so both answer
  // false, as does a handle whose control has been deleted.
  auto* obj = dynamic_cast<CommandBarControlObj*>(control);
  if (!obj) return false;
  Access a;
  auto it = S().Controls.find(obj->Uid());
  if (it == S().Controls.end()) return false;
  out = it->second.Data;
  return true;
}

bool ClickCommandBarControl(int explorerId, const std::string& tag) {
  uint32_t uid = 0;
  {
    Access a;
    auto it = S().ByExplorer.find(explorerId);
    if (it == S().ByExplorer.end()) return false;
    Criteria crit;
    crit.Type = msoControlButton;
    crit.Tag = Utf8ToWide(tag);
    // Takes the first button with this tag. If that one is disabled the click is dropped; no
    // second button of the same tag is looked for. The result is the sinks' CancelDefault, so
    // false also covers the cases where nothing was clicked.
    uid = SearchCollection(LiveCollection(it->second), crit);
    if (!uid || !LiveControl(uid).Data.Enabled) return false;
  }
  return FireClick(uid);
}

void FireCommandBarsUpdate(int explorerId) {
  // Sinks are copied so that they can be called without the lock and may advise or unadvise
  // meanwhile. A window whose bars were not asked for has no collection and therefore no sinks.
  std::vector<ComPtr<IDispatch>> sinks;
  {
    Access a;
    auto it = S().ByExplorer.find(explorerId);
    if (it == S().ByExplorer.end()) return;
    const CollectionNode& c = LiveCollection(it->second);
    if (c.Update) sinks = c.Update->Sinks();
  }
  for (const ComPtr<IDispatch>& sink : sinks) {
    std::vector<Variant> args;
    InvokeSink(sink.Get(), DISPID_CommandBarsOnUpdate, args);
  }
}

void DropCommandBars(int explorerId) {
  // Ends one window's tree. The saved form is not touched, so custom bars that persist return with
  // the next NewCommandBars.
  Access a;
  auto it = S().ByExplorer.find(explorerId);
  if (it != S().ByExplorer.end()) EraseCollectionNode(a, it->second);
}

void ForgetCommandBars() {
  Access a;
  std::vector<uint32_t> all;
  // The uids are gathered first because EraseCollectionNode removes entries from the map this loop
  // walks through.
  for (const auto& [uid, c] : S().Collections) all.push_back(uid);
  for (uint32_t uid : all) EraseCollectionNode(a, uid);
  // Clears the saved form of an in-memory profile; a file on disk stays. NextUid is not reset, so
  // handles from before cannot meet a new object under their old uid.
  S().Memory.reset();
}

// The path SaveImage writes to. It is returned for an in-memory profile as well, where no file is
// written.
std::string CommandBarsFile() { return ImagePath(); }

}  // namespace qz::platform::outlook
