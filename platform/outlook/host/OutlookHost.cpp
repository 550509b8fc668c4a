// outlook-host: Outlook on the command line. Each run opens the profile
// under QZ_ROOT/Outlook, does one thing through the object model (late
// binding from "Outlook.Application", as any automation client would) and
// prints the result as tab-separated text lines, or as JSON with --json.
// Only `item add --json` fills an item's record directly, so that a script
// can set up an item with every part it has (exceptions, members, embedded
// attachments) that the object model cannot build from outside. Every run
// enters the stand-in's process table under the file it was started as; a
// run with no command at all plays a running Outlook (the "outlook" verb of
// the add-in host, when it is linked in).
//
// QZ_MEMBER_FAULT in the environment makes members of the stand-in's
// objects fail, so that a script can reach the error paths of what runs in
// the program: "TYPE,MEMBER,N,HRESULT" entries separated by ';' (the
// arguments of InjectMemberFault), the N-th call counted from the start of
// the program. A value that is not of that form ends the program before it
// does anything (exit code 2).
//
// Exit codes: 0 done, 1 the work failed (one line on stderr, with the
// HRESULT of an object-model failure), 2 the command line or a setting of
// the environment is wrong.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/forms/ScriptFile.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComRuntime.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/host/HostVerbs.h"
#include "platform/outlook/SafeItems.h"
#include "platform/outlook/OutlookJson.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/OutlookObjects.h"
#include "platform/outlook/OutlookSchema.h"
#include "platform/rtl/Classes.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/ProcessTable.h"

namespace {

using namespace qz::platform;
using namespace qz::platform::outlook;

// Covers the built-in commands; PrintUsage adds the lines of the registered verbs. Host::Run
// repeats these forms in its own usage errors, so a change of syntax belongs in both places.
const char* const kUsage =
    "usage: outlook-host [--json] COMMAND ...\n"
    "  profile create [--language en|de|fr]      new profile with a new default store\n"
    "  store add PATH                            add a store file (created when missing)\n"
    "  store remove PATH                         take a store out of the profile (the file stays)\n"
    "  stores                                    path, store ID and top folder of every store\n"
    "  folders                                   path, entry ID, default item type, item count\n"
    "  folder add PATH NAME [--type N]           new sub-folder (N: default-folder type, e.g. 9)\n"
    "  folder rename PATH NAME\n"
    "  folder delete PATH\n"
    "  items PATH                                entry ID, class, subject, last modification\n"
    "  item add PATH [--type N] [name=value ...] new item (N: item type, e.g. 1); prints its entry ID\n"
    "  item add PATH --json FILE                 new item from its JSON form (FILE - is stdin)\n"
    "  item set ENTRYID name=value ...\n"
    "  item show ENTRYID\n"
    "  item delete ENTRYID\n"
    "A PATH is folder names from the top folder down, separated by / or \\ (letter case\n"
    "ignored), or a folder's entry ID. Fields: any property by name (dates as\n"
    "yyyy-mm-dd hh:nn[:ss]), recipient=TEXT, attachment=FILE, member=TEXT (distribution\n"
    "lists), recurrence.NAME=VALUE (a property of the recurrence pattern).\n"
    "--json prints listings and item show as JSON.\n"
    "QZ_MEMBER_FAULT=TYPE,MEMBER,N,HRESULT[;...] in the environment: the N-th call of MEMBER\n"
    "on objects of TYPE (empty: any type), counted from the start, raises HRESULT (0x80004005).\n";

// A wrong command line (exit 2).
struct UsageError {
  // RunCommand adds the hint to --help, so the text states just the mistake.
  std::string Message;
};

// A failure that is not the object model's (exit 1).
struct Failure {
  // Printed without the context from Host::Doing, so the text has to name the file, path or field
  // itself.
  std::string Message;
};

// Letter case folded for the scripts folder names are written in (Latin,
// Greek, Cyrillic).
char16_t FoldCase(char16_t c) {
  // In these ranges the small letter lies 0x20 above its capital: U+0041 gives U+0061 and U+0410
  // gives U+0430. U+00D7 is the multiplication sign and U+03A2 is unassigned, so both are
  // excepted.
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F))
    return static_cast<char16_t>(c + 0x20);
  // Here the distance is 0x50, for example U+0401 to U+0451.
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A: pairs with the capital on the even code point, except
    // U+0139..U+0148 and U+0179..U+017E where it is on the odd one.
    bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // Compares the parity of c with that of the capitals in its range: U+0100 is even and gives
    // U+0101, U+0139 is odd and gives U+013A, while the small letter U+0101 fails the test and is
    // returned unchanged. The five code points excepted first do not belong to such pairs.
    if (c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F && (c % 2 == 1) == oddUpper)
      return static_cast<char16_t>(c + 1);
  }
  return c;
}

// Folding turns one UTF-16 unit into one unit, so names of different length cannot match. Nothing
// else is normalised: a letter written with a combining accent differs from the precomposed one.
bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

// FolderAt uses this to tell an ID from a path. A folder whose name is itself 48 hex digits is
// therefore taken for an ID, unless a separator is written in front of it.
bool IsEntryID(const std::string& s) {
  return s.size() == 48 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string HexCode(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

// A text value on one output line: backslash, tab and line ends escaped.
std::string OneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Tabs and line ends must not get through, because they divide the columns and rows of the
    // listings. Escaping the backslash as well keeps the result unambiguous: a real tab and a
    // typed backslash followed by t come out differently.
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// A blank stands between date and time here, the form in which dates are typed on the command
// line.
std::string DateText(double d) { return DateTimeToJsonText(d, ' '); }

bool ParseInt(const std::string& text, int& out) {
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, out);
  // The whole text has to be used up: "12" and "-3" pass, "12x" stops early, "+5" does not start,
  // and a number too large for int is out of range. out may have been changed even on False ("12x"
  // stores 12), so it counts only after True.
  return !text.empty() && r.ec == std::errc() && r.ptr == end;
}

std::string AbsolutePath(const std::string& path) {
  // Works on the text alone: "a/../b.pst" and "b.pst" come out the same, the file need not exist,
  // and symbolic links are not followed.
  return std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
}

std::string ReadInput(const std::string& file) {
  // Standard input is read to its end, so the JSON can come from a pipe.
  if (file == "-") return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Failure{"cannot read " + file};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value a property takes from its command-line text, by the kind of the
// value it has now.
Variant ConvertField(const std::string& name, const std::string& text, VARTYPE kind) {
  // The text takes the type that the property already has, since "1" alone could be a number, a
  // yes or a string. Failures name the property and end the run with 1.
  switch (kind) {
    case VT_BSTR: return Variant(text);
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1: {
      int n = 0;
      // The integer kinds share one path through int. Whether the number suits a narrower property
      // is not tested here.
      if (!ParseInt(text, n)) throw Failure{name + ": \"" + text + "\" is not a whole number"};
      return Variant(n);
    }
    case VT_BOOL: {
      const std::string t = LowerCase(text);
      if (t == "true" || t == "yes" || t == "1") return Variant(true);
      if (t == "false" || t == "no" || t == "0") return Variant(false);
      throw Failure{name + ": \"" + text + "\" is not true or false"};
    }
    case VT_DATE: {
      double d = 0;
      if (!JsonTextToDateTime(text, d)) throw Failure{name + ": \"" + text + "\" is not a date (yyyy-mm-dd hh:nn[:ss])"};
      return Variant::Date(d);
    }
    case VT_R8: {
      double d = 0;
      const char* end = text.data() + text.size();
      auto r = std::from_chars(text.data(), end, d);
      // The same rule as in ParseInt: "1.5h" is refused and not cut down to 1.5.
      if (text.empty() || r.ec != std::errc() || r.ptr != end) throw Failure{name + ": \"" + text + "\" is not a number"};
      return Variant(d);
    }
    // Reached for objects, and for an unset value whose type SetField could not find out.
    default: throw Failure{name + " cannot be set from the command line"};
  }
}

VARTYPE VarTypeOf(PropKind k) {
  // Supplies SetField with a type for a property that has no value yet. A new PropKind needs a
  // case here, with a result that ConvertField handles; VT_EMPTY is refused there.
  switch (k) {
    case PropKind::Text: return VT_BSTR;
    case PropKind::Int: return VT_I4;
    case PropKind::Bool: return VT_BOOL;
    case PropKind::Date: return VT_DATE;
    case PropKind::Double: return VT_R8;
  }
  return VT_EMPTY;
}

// A value of a property in a text line.
std::string ValueText(const Variant& v) {
  switch (v.Type()) {
    case VT_BOOL: return v.ToBool() ? "true" : "false";
    case VT_DATE: return DateText(v.ToDate());
    // An unset value prints as nothing, just as an empty text does.
    case VT_EMPTY:
    case VT_NULL: return "";
    default: return OneLine(v.ToUTF8());
  }
}

using Field = std::pair<std::string, std::string>;

// Carries out one command and keeps what the caller needs afterwards. Output is gathered and
// printed by RunCommand after success, so a command that fails halfway leaves no partial listing
// on stdout. FDoing follows the progress and becomes the context of the error message.
class Host {
 public:
  explicit Host(bool json) : FJson(json) {}

  // Runs one command; the exit code. Raises UsageError, Failure,
  // EOleException, ComError or JsonError.
  int Run(const std::vector<std::string>& args);
  const std::string& Output() const { return FOut; }
  // What the command was doing when it failed ("" before it started).
  const std::string& Doing() const { return FDoing; }

 private:
  Variant& Session();
  Variant FolderAt(const std::string& path);
  Variant ItemAt(const std::string& entryId);
  std::string PathOf(Variant folder);
  std::vector<Field> Fields(const std::vector<std::string>& args, size_t from);
  void ApplyFields(const Variant& item, const std::vector<Field>& fields);
  void SetField(const Variant& obj, const std::string& name, const std::string& text, const ItemKind* kind);
  void AddMember(const Variant& list, const std::string& text);
  StoreFile* StoreAtPath(const std::string& path);

  void ProfileCreate(const std::vector<std::string>& args);
  void StoreAdd(const std::string& path);
  void StoreRemove(const std::string& path);
  void Stores();
  void Folders();
  void ListFolder(const Variant& folder, const std::string& parentPath, JsonValue& list);
  void FolderAdd(const std::string& path, const std::string& name, const std::vector<std::string>& options);
  void FolderRename(const std::string& path, const std::string& name);
  void FolderDelete(const std::string& path);
  void Items(const std::string& path);
  void ItemAdd(const std::vector<std::string>& args);
  void ItemAddJson(const std::string& path, const std::string& file);
  void ItemSet(const std::string& entryId, const std::vector<Field>& fields);
  void ItemShow(const std::string& entryId);
  void ItemShowText(const Variant& item);
  void ItemDelete(const std::string& entryId);

  void Line(const std::string& s) { FOut += s + "\n"; }
  void PrintJson(const JsonValue& v) { FOut += WriteJson(v, 2) + "\n"; }

  bool FJson;
  std::string FOut;
  std::string FDoing;
  // Kept beside the session because AddMember creates an item through the application object.
  Variant FApp;
  Variant FSession;
};

Variant& Host::Session() {
  // Outlook is started on first need, so a usage error found before that costs no start. FDoing is
  // set aside meanwhile: a failed start is reported as such, and after a good one the caller's own
  // text is back.
  if (FSession.IsEmpty()) {
    const std::string doing = FDoing;
    FDoing = "starting Outlook";
    FApp = CreateOleObject("Outlook.Application");
    FSession = FApp.Call("GetNamespace", {Variant("MAPI")});
    FDoing = doing;
  }
  return FSession;
}

// ---- paths and IDs ------------------------------------------------------------------------------
Variant Host::FolderAt(const std::string& path) {
  // An ID is opened directly. It is also the way to a folder whose name contains a slash or
  // backslash, which a path would split.
  if (IsEntryID(path)) {
    FDoing = "opening folder " + path;
    return Session().Call("GetFolderFromID", {Variant(path)});
  }
  std::vector<std::u16string> names;
  std::u16string part;
  // Split in UTF-16, the form that FoldCase works on. Empty parts are dropped, so "/Mail//Inbox/"
  // gives Mail and Inbox.
  for (char16_t c : Variant(path).ToWide()) {
    if (c == u'/' || c == u'\\') {
      if (!part.empty()) names.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) names.push_back(part);
  if (names.empty()) throw UsageError{"no folder named in \"" + path + "\""};
  FDoing = "looking up folder " + path;
  Variant folders = Session().Get("Folders");
  Variant folder;
  // Goes down one level per name, starting from the session's top folders. The first match in the
  // collection's order wins, and its sub-folders are searched for the next name.
  for (const std::u16string& name : names) {
    Variant found;
    const int count = folders.Get("Count").ToInt();
    for (int i = 1; i <= count && found.IsEmpty(); ++i) {
      Variant f = folders.Get("Item", {Variant(i)});
      if (SameName(f.Get("Name").ToWide(), name)) found = f;
    }
    // A path that leads nowhere is a failure (exit 1), whereas one without a name in it was a
    // usage error (exit 2).
    if (found.IsEmpty()) throw Failure{"folder not found: " + path};
    folder = found;
    folders = folder.Get("Folders");
  }
  return folder;
}

Variant Host::ItemAt(const std::string& entryId) {
  // Tested before Session is called, so a mistyped ID does not start Outlook.
  if (!IsEntryID(entryId)) throw UsageError{"\"" + entryId + "\" is not an entry ID (48 hex digits)"};
  FDoing = "opening item " + entryId;
  return Session().Call("GetItemFromID", {Variant(entryId)});
}

// The folder's names from its store's top folder down, "/" between them.
std::string Host::PathOf(Variant folder) {
  std::vector<std::string> names;
  // Climbs until a parent is not a folder, which makes the store's top folder the last name
  // collected. The limit ends the loop should the parents ever form a circle. folder is the
  // function's own copy, so moving it upwards does not touch the caller's.
  for (int depth = 0; depth < 1000; ++depth) {
    names.push_back(folder.Get("Name").ToUTF8());
    Variant parent = folder.Get("Parent");
    if (!parent.IsObject() || parent.Get("Class").ToInt() != olFolder) break;
    folder = parent;
  }
  std::string path;
  // The names were collected from the bottom up and are joined in reverse: Inbox, Mail gives
  // "Mail/Inbox".
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += (path.empty() ? "" : "/") + *it;
  return path;
}

StoreFile* Host::StoreAtPath(const std::string& path) {
  // Both sides go through AbsolutePath, so "./a.pst" finds a store listed under its full path.
  // Letter case counts, and null means that the profile has no such store.
  const std::string wanted = AbsolutePath(path);
  for (StoreFile* s : Model::Instance().Stores())
    if (AbsolutePath(s->Path()) == wanted) return s;
  return nullptr;
}

// ---- fields ---------------------------------------------------------------------------------------
std::vector<Field> Host::Fields(const std::vector<std::string>& args, size_t from) {
  std::vector<Field> fields;
  for (size_t i = from; i < args.size(); ++i) {
    // The first '=' divides: "Subject=a=b" sets Subject to "a=b". A value may be empty, a name may
    // not.
    size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) throw UsageError{"\"" + args[i] + "\" is not name=value"};
    fields.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
  }
  return fields;
}

void Host::SetField(const Variant& obj, const std::string& name, const std::string& text, const ItemKind* kind) {
  // The property's current value tells its kind; the schema answers for a
  // value that is not set.
  Variant current = obj.Get(name.c_str());
  VARTYPE type = current.Type();
  if (type == VT_EMPTY || type == VT_NULL) {
    // kind is null for a recurrence pattern and for a class the schema does not know. An unset
    // value then keeps its empty type and ConvertField refuses it.
    const PropDef* def = kind ? FindProp(*kind, name) : nullptr;
    if (def) type = VarTypeOf(def->Kind);
  }
  obj.Put(name.c_str(), ConvertField(name, text, type));
}

// Adds a member to a distribution list: a recipient made for the text (on an
// unsaved mail item, which is dropped afterwards) is added with AddMember.
void Host::AddMember(const Variant& list, const std::string& text) {
  // Called for its side effect: it fills FApp, which the next line uses.
  Session();
  Variant scratch = FApp.Call("CreateItem", {Variant(olMailItem)});
  Variant recipient = scratch.Get("Recipients").Call("Add", {Variant(text)});
  list.Call("AddMember", {recipient});
}

void Host::ApplyFields(const Variant& item, const std::vector<Field>& fields) {
  const ItemKind* kind = KindByClass(item.Get("Class").ToInt());
  Variant pattern;
  // Fields take effect in the order given. recipient, attachment and member add one entry per
  // occurrence, while a property named twice ends with its last value.
  for (const auto& [name, value] : fields) {
    FDoing = "setting " + name;
    // Lower case serves to recognise the special names; an ordinary property's name is passed on
    // as it was typed.
    const std::string key = LowerCase(name);
    if (key == "recipient") {
      item.Get("Recipients").Call("Add", {Variant(value)});
    } else if (key == "attachment") {
      item.Get("Attachments").Call("Add", {Variant(value)});
    } else if (key == "member") {
      AddMember(item, value);
    } else if (key.rfind("recurrence.", 0) == 0) {
      // Fetched at the first recurrence field and reused for the later ones. In Outlook's object
      // model, asking for the pattern turns a single item into a recurring one, so it must not
      // happen for an item without such fields.
      if (pattern.IsEmpty()) pattern = item.Call("GetRecurrencePattern");
      // "recurrence." has 11 characters, so "recurrence.Interval" sets Interval on the pattern.
      SetField(pattern, name.substr(11), value, nullptr);
    } else {
      SetField(item, name, value, kind);
    }
  }
}

// ---- commands ---------------------------------------------------------------------------------------
int Host::Run(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError{"no command given"};
  const std::string& verb = args[0];
  const size_t n = args.size();
  // n includes the command word, so want(2, ...) stands for the command and one argument. Extra
  // words are refused, not ignored.
  auto want = [&](size_t count, const char* form) {
    if (n != count) throw UsageError{std::string("usage: outlook-host ") + form};
  };
  if (verb == "profile") {
    if (n < 2 || args[1] != "create") throw UsageError{"usage: outlook-host profile create [--language L]"};
    ProfileCreate(args);
  } else if (verb == "store") {
    if (n == 3 && args[1] == "add")
      StoreAdd(args[2]);
    else if (n == 3 && args[1] == "remove")
      StoreRemove(args[2]);
    else
      throw UsageError{"usage: outlook-host store add PATH | store remove PATH"};
  } else if (verb == "stores") {
    want(1, "stores");
    Stores();
  } else if (verb == "folders") {
    want(1, "folders");
    Folders();
  } else if (verb == "folder") {
    // Without a sub-command this is "", which matches no branch below and ends in the usage error.
    const std::string sub = n > 1 ? args[1] : "";
    // Further words are let through here and checked by FolderAdd; the other two forms need an
    // exact count.
    if (sub == "add" && n >= 4)
      FolderAdd(args[2], args[3], std::vector<std::string>(args.begin() + 4, args.end()));
    else if (sub == "rename" && n == 4)
      FolderRename(args[2], args[3]);
    else if (sub == "delete" && n == 3)
      FolderDelete(args[2]);
    else
      throw UsageError{"usage: outlook-host folder add PATH NAME [--type N] | folder rename PATH NAME | folder delete PATH"};
  } else if (verb == "items") {
    want(2, "items PATH");
    Items(args[1]);
  } else if (verb == "item") {
    const std::string sub = n > 1 ? args[1] : "";
    if (sub == "add" && n >= 3) {
      ItemAdd(args);
    } else if (sub == "set" && n >= 4) {
      std::vector<Field> fields = Fields(args, 3);
      ItemSet(args[2], fields);
    } else if (sub == "show" && n == 3) {
      ItemShow(args[2]);
    } else if (sub == "delete" && n == 3) {
      ItemDelete(args[2]);
    } else {
      throw UsageError{"usage: outlook-host item add PATH [--type N] [name=value ...] | item add PATH --json FILE | "
                       "item set ENTRYID name=value ... | item show ENTRYID | item delete ENTRYID"};
    }
  } else {
    // A registered verb also ends here when --json stands before it, since main does not look it
    // up then.
    throw UsageError{"unknown command \"" + verb + "\""};
  }
  // Failures leave as exceptions, which RunCommand turns into exit codes.
  return 0;
}

void Host::ProfileCreate(const std::vector<std::string>& args) {
  std::string language = "en";
  // args still begins with "profile create": two words keep the default language, and four must be
  // the option and its value.
  if (args.size() == 4 && args[2] == "--language")
    language = args[3];
  else if (args.size() != 2)
    throw UsageError{"usage: outlook-host profile create [--language L]"};
  if (language != "en" && language != "de" && language != "fr")
    throw UsageError{"unknown language \"" + language + "\" (en, de or fr)"};
  // Making a profile is the profile wizard's work, not the object model's.
  FDoing = "creating the profile";
  Model::Instance().CreateProfile(language);
}

void Host::StoreAdd(const std::string& path) {
  const std::string full = AbsolutePath(path);
  Variant& ns = Session();
  FDoing = "adding store " + full;
  ns.Call("AddStore", {Variant(full)});
  // AddStore's result is not used; the store is found again by its path to print its ID. Nothing
  // is printed when the lookup finds none.
  if (StoreFile* s = StoreAtPath(full)) Line(s->StoreID());
}

void Host::StoreRemove(const std::string& path) {
  Variant& ns = Session();
  FDoing = "removing store " + path;
  StoreFile* s = StoreAtPath(path);
  if (!s) throw Failure{"no store " + AbsolutePath(path) + " in the profile"};
  // RemoveStore takes a folder, not a path, so the store's top folder is opened first.
  Variant top = ns.Call("GetFolderFromID", {Variant(s->EntryIDOf(s->TopFolder())), Variant(s->StoreID())});
  ns.Call("RemoveStore", {top});
}

void Host::Stores() {
  Variant& ns = Session();
  FDoing = "listing the stores";
  // With --json the entries are collected here and printed as one array, [] when there are none.
  // In text mode the list stays unused.
  JsonValue list = JsonValue::MakeArray();
  for (StoreFile* s : Model::Instance().Stores()) {
    Variant top = ns.Call("GetFolderFromID", {Variant(s->EntryIDOf(s->TopFolder())), Variant(s->StoreID())});
    const std::string name = top.Get("Name").ToUTF8();
    if (FJson)
      list.Push(JsonValue::MakeObject({{"Path", s->Path()}, {"StoreID", s->StoreID()}, {"Name", name}}));
    else
      Line(OneLine(s->Path()) + "\t" + s->StoreID() + "\t" + OneLine(name));
  }
  if (FJson) PrintJson(list);
}

// Recursive, with the parent before its sub-folders. The JSON form is flat as well: sub-folders go
// into the same list and show their place by their path.
void Host::ListFolder(const Variant& folder, const std::string& parentPath, JsonValue& list) {
  const std::string name = folder.Get("Name").ToUTF8();
  // Joined with a separator that FolderAt splits at, so a printed path can be given back to the
  // other commands as long as no name in it contains a separator.
  const std::string path = parentPath.empty() ? name : parentPath + "/" + name;
  const std::string entryId = folder.Get("EntryID").ToUTF8();
  const int type = folder.Get("DefaultItemType").ToInt();
  const int count = folder.Get("Items").Get("Count").ToInt();
  if (FJson)
    list.Push(JsonValue::MakeObject({{"Path", path},
                                     {"EntryID", entryId},
                                     {"StoreID", folder.Get("StoreID").ToUTF8()},
                                     {"DefaultItemType", type},
                                     {"ItemCount", count}}));
  else
    Line(OneLine(path) + "\t" + entryId + "\t" + std::to_string(type) + "\t" + std::to_string(count));
  Variant subs = folder.Get("Folders");
  const int n = subs.Get("Count").ToInt();
  for (int i = 1; i <= n; ++i) ListFolder(subs.Get("Item", {Variant(i)}), path, list);
}

void Host::Folders() {
  Variant tops = Session().Get("Folders");
  FDoing = "listing the folders";
  JsonValue list = JsonValue::MakeArray();
  const int n = tops.Get("Count").ToInt();
  // The empty parent path makes the name of a store's top folder the first part of the paths below
  // it.
  for (int i = 1; i <= n; ++i) ListFolder(tops.Get("Item", {Variant(i)}), "", list);
  if (FJson) PrintJson(list);
}

void Host::FolderAdd(const std::string& path, const std::string& name, const std::vector<std::string>& options) {
  // -1 stands for no --type; Add is then called with the name alone.
  int type = -1;
  if (options.size() == 2 && options[0] == "--type") {
    if (!ParseInt(options[1], type)) throw UsageError{"--type takes a number, not \"" + options[1] + "\""};
  } else if (!options.empty()) {
    throw UsageError{"usage: outlook-host folder add PATH NAME [--type N]"};
  }
  // The options have been checked by now, so a usage error among them changes nothing in the
  // profile.
  Variant parent = FolderAt(path);
  FDoing = "adding folder " + name + " to " + path;
  std::vector<Variant> callArgs{Variant(name)};
  if (type >= 0) callArgs.push_back(Variant(type));
  Variant folder = parent.Get("Folders").Call("Add", callArgs);
  Line(folder.Get("EntryID").ToUTF8());
}

void Host::FolderRename(const std::string& path, const std::string& name) {
  Variant folder = FolderAt(path);
  // Set after FolderAt, which leaves its own text about the lookup in FDoing. With the two
  // swapped, a failed renaming would be reported as a failed lookup.
  FDoing = "renaming folder " + path;
  folder.Put("Name", Variant(name));
}

void Host::FolderDelete(const std::string& path) {
  Variant folder = FolderAt(path);
  FDoing = "deleting folder " + path;
  folder.Call("Delete");
}

void Host::Items(const std::string& path) {
  Variant folder = FolderAt(path);
  FDoing = "listing the items of " + path;
  Variant items = folder.Get("Items");
  JsonValue list = JsonValue::MakeArray();
  const int n = items.Get("Count").ToInt();
  for (int i = 1; i <= n; ++i) {
    Variant item = items.Get("Item", {Variant(i)});
    const int cls = item.Get("Class").ToInt();
    const std::string entryId = item.Get("EntryID").ToUTF8();
    // Contacts are listed by FileAs, the name Outlook files them under, and other classes by
    // Subject.
    const std::string subject = item.Get(cls == olContact ? "FileAs" : "Subject").ToUTF8();
    const double modified = item.Get("LastModificationTime").ToDate();
    if (FJson)
      list.Push(JsonValue::MakeObject({{"EntryID", entryId},
                                       {"Class", cls},
                                       {"Subject", subject},
                                       {"LastModificationTime", DateTimeToJsonText(modified)}}));
    else
      Line(entryId + "\t" + std::to_string(cls) + "\t" + OneLine(subject) + "\t" + DateText(modified));
  }
  if (FJson) PrintJson(list);
}

void Host::ItemAdd(const std::vector<std::string>& args) {
  const std::string& path = args[2];
  int type = -1;
  std::string jsonFile;
  bool haveJson = false;
  std::vector<std::string> rest;
  // Starts behind "item add PATH". Options may stand anywhere among the fields, and an option
  // takes the next word whatever it looks like.
  for (size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--type" || args[i] == "--json") {
      if (i + 1 >= args.size()) throw UsageError{args[i] + " needs a value"};
      if (args[i] == "--type") {
        // type >= 0 reveals an earlier --type, so a second one is refused. Negative numbers are
        // refused too, which keeps -1 free to mean "not given".
        if (type >= 0 || !ParseInt(args[i + 1], type) || type < 0)
          throw UsageError{"--type takes one item type number, not \"" + args[i + 1] + "\""};
      } else {
        if (haveJson) throw UsageError{"--json given twice"};
        // A flag of its own, so that a repeated --json is noticed whatever the first file name
        // was.
        haveJson = true;
        jsonFile = args[i + 1];
      }
      ++i;
    } else {
      rest.push_back(args[i]);
    }
  }
  if (haveJson) {
    if (type >= 0 || !rest.empty()) throw UsageError{"item add --json takes no --type and no fields"};
    ItemAddJson(path, jsonFile);
    return;
  }
  // Taken apart before the folder is opened, so a word without '=' is reported before Outlook
  // starts.
  std::vector<Field> fields = Fields(rest, 0);
  Variant folder = FolderAt(path);
  FDoing = "adding an item to " + path;
  Variant items = folder.Get("Items");
  // Without a type the call has no argument, and Items.Add makes the folder's default kind of
  // item.
  Variant item = type >= 0 ? items.Call("Add", {Variant(type)}) : items.Call("Add");
  ApplyFields(item, fields);
  FDoing = "saving the new item";
  item.Call("Save");
  // Read after Save, because Outlook gives a new item its entry ID when it is first saved.
  Line(item.Get("EntryID").ToUTF8());
}

void Host::ItemAddJson(const std::string& path, const std::string& file) {
  const std::string name = file == "-" ? "stdin" : file;
  ItemRecord record;
  // The file is read and parsed before the folder is opened, so bad input leaves the profile
  // alone. A JsonError becomes a Failure in order to name the file or stdin; a Failure from
  // ReadInput passes through as it is.
  try {
    record = ItemFromJson(ParseJson(ReadInput(file)));
  } catch (const JsonError& e) {
    throw Failure{name + ": " + e.what()};
  }
  Variant folder = FolderAt(path);
  FDoing = "adding an item to " + path;
  // The record is moved into the call and must not be used afterwards.
  ComPtr<IDispatch> disp = NewItemFromRecord(folder.Get("EntryID").ToUTF8(), std::move(record));
  FDoing = "saving the new item";
  // disp is an interface pointer and not a Variant, hence OleCall and OleGet in place of Call and
  // Get.
  OleCall(disp.Get(), "Save");
  Line(OleGet(disp.Get(), "EntryID").ToUTF8());
}

void Host::ItemSet(const std::string& entryId, const std::vector<Field>& fields) {
  Variant item = ItemAt(entryId);
  ApplyFields(item, fields);
  FDoing = "saving item " + entryId;
  // Reached once the whole list of fields has been applied; an exception from one of them skips
  // the save.
  item.Call("Save");
}

void Host::ItemShow(const std::string& entryId) {
  Variant item = ItemAt(entryId);
  // The two forms draw on different sources: text is read property by property through the object
  // model, JSON from the item's own record.
  if (!FJson) {
    ItemShowText(item);
    return;
  }
  FDoing = "reading item " + entryId;
  Variant folder = item.Get("Parent");
  // Asks for the private interface that leads to the record. An object that does not offer it
  // yields null and is reported as a failure.
  ComPtr<OutlookItem> o = QueryAs<OutlookItem>(item.ToDispatch().Get(), IID_QZOutlookItem);
  if (!o) throw Failure{entryId + " is not an item of this Outlook"};
  PrintJson(ItemToJson(o->Record(), item.Get("EntryID").ToUTF8(), folder.Get("StoreID").ToUTF8(), PathOf(folder)));
}

void Host::ItemShowText(const Variant& item) {
  FDoing = "reading item " + item.Get("EntryID").ToUTF8();
  const int cls = item.Get("Class").ToInt();
  Line("EntryID: " + item.Get("EntryID").ToUTF8());
  Line("Folder: " + OneLine(PathOf(item.Get("Parent"))));
  Line("Class: " + std::to_string(cls));
  Line("MessageClass: " + OneLine(item.Get("MessageClass").ToUTF8()));
  Line("CreationTime: " + DateText(item.Get("CreationTime").ToDate()));
  Line("LastModificationTime: " + DateText(item.Get("LastModificationTime").ToDate()));
  // The properties that hold something other than what a new item shows.
  if (const ItemKind* kind = KindByClass(cls))
    for (const PropDef& def : kind->Props) {
      Variant v = item.Get(def.Name);
      // A property equal to its default is left out, so an absent line for a known property means
      // the default value.
      if (!(v == DefaultValue(def))) Line(std::string(def.Name) + ": " + ValueText(v));
    }
  // The collection is read for these classes alone; in Outlook's model contacts and notes, for
  // instance, have no Recipients.
  if (cls == olAppointment || cls == olTask || cls == olMail) {
    Variant recipients = item.Get("Recipients");
    const int n = recipients.Get("Count").ToInt();
    for (int i = 1; i <= n; ++i) {
      Variant r = recipients.Get("Item", {Variant(i)});
      Line("Recipient: " + OneLine(r.Get("Name").ToUTF8()) + " <" + OneLine(r.Get("Address").ToUTF8()) + ">; type " +
           std::to_string(r.Get("Type").ToInt()));
    }
  }
  Variant attachments = item.Get("Attachments");
  const int attachmentCount = attachments.Get("Count").ToInt();
  for (int i = 1; i <= attachmentCount; ++i) {
    Variant a = attachments.Get("Item", {Variant(i)});
    Line("Attachment: " + OneLine(a.Get("DisplayName").ToUTF8()) + "; type " + std::to_string(a.Get("Type").ToInt()) +
         "; " + std::to_string(a.Get("Size").ToInt()) + " bytes");
  }
  // IsRecurring is asked first because GetRecurrencePattern would itself make a single item
  // recurring. The class test before it keeps the property from being read on other kinds of item.
  if ((cls == olAppointment || cls == olTask) && item.Get("IsRecurring").ToBool()) {
    Variant pattern = item.Call("GetRecurrencePattern");
    for (const char* name : {"RecurrenceType", "Interval", "DayOfWeekMask", "DayOfMonth", "MonthOfYear", "Instance",
                             "PatternStartDate", "PatternEndDate", "NoEndDate", "Occurrences"})
      Line(std::string("Recurrence.") + name + ": " + ValueText(pattern.Get(name)));
    if (cls == olAppointment) {
      Variant exceptions = pattern.Get("Exceptions");
      const int n = exceptions.Get("Count").ToInt();
      for (int i = 1; i <= n; ++i) {
        Variant e = exceptions.Get("Item", {Variant(i)});
        std::string text = "Exception: " + DateText(e.Get("OriginalDate").ToDate());
        // Outlook raises an error when the AppointmentItem of a deleted occurrence is asked for,
        // so it is read in the other branch alone.
        if (e.Get("Deleted").ToBool()) {
          text += "; deleted";
        } else {
          Variant occurrence = e.Get("AppointmentItem");
          text += "; Start " + DateText(occurrence.Get("Start").ToDate()) + "; Subject " +
                  OneLine(occurrence.Get("Subject").ToUTF8());
        }
        Line(text);
      }
    }
  }
  if (cls == olDistributionList) {
    // A distribution list offers a count and GetMember, counted from 1, in place of a collection.
    const int n = item.Get("MemberCount").ToInt();
    for (int i = 1; i <= n; ++i) {
      Variant m = item.Call("GetMember", {Variant(i)});
      Line("Member: " + OneLine(m.Get("Name").ToUTF8()) + " <" + OneLine(m.Get("Address").ToUTF8()) + ">");
    }
  }
}

void Host::ItemDelete(const std::string& entryId) {
  Variant item = ItemAt(entryId);
  FDoing = "deleting item " + entryId;
  item.Call("Delete");
}

// Hands code back so that a caller can report and leave in one statement.
int Fail(const std::string& message, int code) {
  std::fprintf(stderr, "outlook-host: %s\n", message.c_str());
  return code;
}

std::string WithContext(const std::string& doing, const std::string& message) {
  // "opening item X" and "not found" give "opening item X: not found". Before the first step is
  // named, the message stands alone.
  return doing.empty() ? message : doing + ": " + message;
}

// Runs the command with COM joined; the exit code.
int RunCommand(bool json, const std::vector<std::string>& args) {
  // Declared outside the try because host is destroyed as the exception leaves its block, while
  // the handlers still need the text. The inner catch copies it in time and throws the same
  // exception on.
  std::string output, doing;
  try {
    // Its COM references are released at the end of this block, before main calls CoUninitialize.
    Host host(json);
    try {
      host.Run(args);
      output = host.Output();
    } catch (...) {
      doing = host.Doing();
      throw;
    }
  } catch (const UsageError& e) {
    // UsageError and Failure do not derive from std::exception and need handlers of their own. The
    // general handler has to stay last, or it would catch types derived from it before their own
    // handlers could add the HRESULT.
    return Fail(e.Message + " (outlook-host --help lists the commands)", 2);
  } catch (const Failure& e) {
    return Fail(e.Message, 1);
  } catch (const EOleException& e) {
    return Fail(WithContext(doing, e.Message) + " (HRESULT " + HexCode(e.ErrorCode) + ")", 1);
  } catch (const ComError& e) {
    std::string text = e.Message.empty() ? HResultText(e.Code) : e.Message;
    return Fail(WithContext(doing, text) + " (HRESULT " + HexCode(e.Code) + ")", 1);
  } catch (const JsonError& e) {
    return Fail(WithContext(doing, e.what()), 1);
  } catch (const std::exception& e) {
    return Fail(WithContext(doing, e.what()), 1);
  }
  std::fwrite(output.data(), 1, output.size(), stdout);
  // stdout is buffered, so an error such as a full disk may not show before the flush. The run
  // then ends with 1 and does not pass for a success.
  return std::fflush(stdout) == 0 ? 0 : Fail("cannot write the output", 1);
}

// Name and usage are copied into strings, so the caller's texts need not outlive the registration.
struct RegisteredVerb {
  std::string Name;
  HostVerb Verb;
  std::string Usage;
};

// Filled by static initialisers of other sources, hence a function's static.
std::vector<RegisteredVerb>& RegisteredVerbs() {
  // Built on the first call, whichever source's initialisers run first. Entries keep the order of
  // registration, which is also their order in --help.
  static std::vector<RegisteredVerb> verbs;
  return verbs;
}

// The pointer leads into the vector and holds until the next registration, which may move the
// elements. Names are compared exactly; null means that no such verb is registered.
const RegisteredVerb* FindVerb(const std::string& name) {
  for (const RegisteredVerb& v : RegisteredVerbs())
    if (v.Name == name) return &v;
  return nullptr;
}

// Injects the faults QZ_MEMBER_FAULT names; False (reported) when its value
// is malformed.
bool UseEnvironmentMemberFaults() {
  const char* env = std::getenv("QZ_MEMBER_FAULT");
  // An unset variable and an empty one both mean no faults.
  if (!env || !*env) return true;
  std::vector<MemberFault> faults;
  std::string error;
  // The whole value is parsed before the first fault is injected, so a malformed last entry leaves
  // the earlier ones without effect too.
  if (!ParseMemberFaults(env, faults, error)) {
    // Called for its message; the exit code 2 comes from main.
    Fail("QZ_MEMBER_FAULT: " + error, 2);
    return false;
  }
  for (const MemberFault& f : faults) InjectMemberFault(f.TypeName, f.Member, f.NthCall, f.Code);
  return true;
}

void PrintUsage(FILE* out) {
  std::fputs(kUsage, out);
  for (const RegisteredVerb& v : RegisteredVerbs()) std::fputs(v.Usage.c_str(), out);
}

}  // namespace

namespace qz::platform::outlook {

bool RegisterHostVerb(const char* Name, HostVerb Verb, const char* Usage) {
  // The first registration of a name wins. Built-in commands are not compared: main looks among
  // the registered verbs first, so a verb with a built-in name would take its place in runs
  // without --json.
  if (FindVerb(Name)) return false;
  RegisteredVerbs().push_back({Name, Verb, Usage});
  return true;
}

}  // namespace qz::platform::outlook

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool json = false;
  // Recognised in the first place alone; a later --json belongs to the command, as in "item add
  // PATH --json FILE".
  if (!args.empty() && args[0] == "--json") {
    json = true;
    args.erase(args.begin());
  }
  // Answered before the environment is read or COM is joined, so help works even with a malformed
  // setting.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    PrintUsage(stdout);
    return 0;
  }
  // Every run is a process of the stand-in's table under the file it was
  // started as, so a copy named OUTLOOK.EXE is seen (and ended) as Outlook.
  EnterProcessTable(GetModuleFileName());
  // The destructor takes the entry out on every return below, the error returns included.
  struct TTableEntry {
    ~TTableEntry() { LeaveProcessTable(); }
  } tableEntry;
  // Started with no command at all, as the shell starts Outlook: run as Outlook.
  if (args.empty() && !json && FindVerb("outlook")) args.push_back("outlook");
  if (args.empty()) {
    PrintUsage(stderr);
    return 2;
  }
  // Both settings are checked before classes are registered and COM is joined, so a malformed one
  // ends the run before a command starts.
  if (!Model::UseEnvironmentClock()) return Fail("QZ_NOW is not an ISO time (yyyy-mm-ddThh:nn:ss)", 2);
  if (!UseEnvironmentMemberFaults()) return 2;
  // QZ_HOST_FORMS_SCRIPT plays the forms, QZ_HOST_FORMS_JOURNAL records them
  // (names of their own: Setup, itself scripted, restarts this program).
  InstallScriptFromEnvironment("QZ_HOST_FORMS_SCRIPT", "QZ_HOST_FORMS_JOURNAL");
  // Has to precede the command, since Host and the verbs create "Outlook.Application" by its name.
  RegisterOutlookClasses();
  RegisterSafeItemClasses();
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return Fail("cannot join COM (HRESULT " + HexCode(hr) + ")", 1);
  // A HostVerb has no parameter for the JSON choice, so with --json the word goes to RunCommand,
  // which refuses a command it does not know.
  const RegisteredVerb* verb = json ? nullptr : FindVerb(args[0]);
  // A registered verb receives the words after its name, while Host::Run expects the name itself
  // in args[0].
  int code = verb ? verb->Verb(std::vector<std::string>(args.begin() + 1, args.end())) : RunCommand(json, args);
  CoUninitialize();
  return code;
}
