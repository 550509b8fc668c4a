/*
 * Holds the server's data in memory and fills it from a line-based text. Users and groups are kept
 * by address and ID; session tables map a session to one of these keys, so a session lookup takes
 * two steps. LoadText reads a keyword per line and builds the records through the same Add and
 * Find methods that other code can call. Since lines refer to records made earlier, a user or
 * group has to come before the lines that name it.
 */
#include "testsupport/GWStore.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "testsupport/GWWire.h"

namespace qz::gwserver {

namespace {

char Lower(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

// Splits off the first blank-separated word of `rest`.
std::string Word(std::string& rest) {
  // Leading blanks are skipped and one blank after the word is dropped: " a b c" gives "a" and
  // leaves "b c". Tabs do not separate words. With no word left, the result and `rest` are both
  // empty.
  size_t b = rest.find_first_not_of(' ');
  if (b == std::string::npos) {
    rest.clear();
    return "";
  }
  size_t e = rest.find(' ', b);
  std::string w = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
  rest = e == std::string::npos ? "" : rest.substr(e + 1);
  return w;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Orders by lower-cased characters, then by length: "Ann" and "ann" are equivalent, and "ab" comes
// before "abc". It agrees with SameText on what counts as equal.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = Lower(a[i]), y = Lower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// A name that differs only in case replaces the value in place; the first spelling and its
// position stay.
void GWFields::Set(const std::string& name, const std::string& value) {
  for (auto& [n, v] : FItems)
    if (SameText(n, name)) {
      v = value;
      return;
    }
  FItems.emplace_back(name, value);
}

// An absent field and an empty one both give ""; Has tells them apart.
std::string GWFields::Get(const std::string& name) const {
  for (const auto& [n, v] : FItems)
    if (SameText(n, name)) return v;
  return "";
}

bool GWFields::Has(const std::string& name) const {
  for (const auto& item : FItems)
    if (SameText(item.first, name)) return true;
  return false;
}

GWFields GWFields::FromPairs(const std::string& pairs) {
  GWFields f;
  f.SetPairs(pairs);
  return f;
}

void GWFields::SetPairs(const std::string& pairs) {
  // The raw text is kept as well, appended call after call.
  FSent += pairs;
  size_t pos = 0;
  while (pos < pairs.size()) {
    size_t amp = pairs.find('&', pos);
    std::string pair = pairs.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    pos = amp == std::string::npos ? pairs.size() : amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      Set(pair, "");
    } else {
      // Splits at the first "=" and decodes afterwards, so an encoded "&" or "=" stays part of the
      // value: "a=1&&b&c=x%3Dy" sets a to "1", b to "" and c to "x=y". Names are not decoded.
      Set(pair.substr(0, eq), UrlDecode(pair.substr(eq + 1)));
    }
  }
}

// One counter serves all prefixes, so a number is not reused under another prefix.
std::string GWStore::NewID(const std::string& prefix) { return prefix + std::to_string(FNextID++); }

// For an address already present, this overwrites password and SID and leaves the user's other
// data as it was.
GWUser& GWStore::AddUser(const std::string& email, const std::string& password, const std::string& sid) {
  GWUser& u = Users[email];
  u.Email = email;
  u.Password = password;
  u.SID = sid;
  return u;
}

GWUser* GWStore::FindUser(const std::string& email) {
  auto it = Users.find(email);
  return it == Users.end() ? nullptr : &it->second;
}

// Null when the session is unknown, and also when its user is.
GWUser* GWStore::SessionUser(const std::string& sessionID) {
  auto it = Sessions.find(sessionID);
  return it == Sessions.end() ? nullptr : FindUser(it->second);
}

GWGroup& GWStore::AddGroup(const std::string& id, const std::string& owner) {
  GWGroup& g = Groups[id];
  g.ID = id;
  g.Owner = owner;
  return g;
}

GWGroup* GWStore::FindGroup(const std::string& id) {
  auto it = Groups.find(id);
  return it == Groups.end() ? nullptr : &it->second;
}

GWGroup* GWStore::GroupOfSession(const std::string& groupSession) {
  auto it = GroupSessions.find(groupSession);
  return it == GroupSessions.end() ? nullptr : FindGroup(it->second);
}

// Stops at the first bad line and reports its number; what the lines before it set up stays in the
// store.
bool GWStore::LoadText(const std::string& text, std::string& error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // getline leaves the CR of a CR LF line end in place.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string rest = line;
    std::string key = Word(rest);
    auto bad = [&](const std::string& why) {
      error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    if (key.empty() || key[0] == '#') continue;
    if (key == "version") {
      Version = Trim(rest);
    } else if (key == "timezone") {
      TimeZone = Trim(rest);
    } else if (key == "challenge") {
      FixedChallenge = Trim(rest);
    } else if (key == "globalsettings") {
      GlobalSettings = Trim(rest);
    } else if (key == "user") {
      // The words are taken from left to right; missing ones are empty, and only the address is
      // required.
      std::string email = Word(rest), pass = Word(rest), sid = Word(rest);
      if (email.empty()) return bad("user needs an e-mail address");
      AddUser(email, pass, sid);
    } else if (key == "settings") {
      std::string email = Word(rest);
      GWUser* u = FindUser(email);
      if (!u) return bad("unknown user " + email);
      u->Settings = MakeBlob(Trim(rest));
    } else if (key == "group") {
      std::string id = Word(rest), owner = Word(rest), link = Word(rest);
      if (id.empty() || owner.empty()) return bad("group needs an ID and an owner");
      GWGroup& g = AddGroup(id, owner);
      g.Link = link;
      // The title is whatever follows the third word, so it may contain blanks.
      g.Title = Trim(rest);
    } else if (key == "public" || key == "member" || key == "folder" || key == "event" || key == "contact") {
      std::string gid = Word(rest);
      GWGroup* g = FindGroup(gid);
      if (!g) return bad("unknown group " + gid);
      if (key == "public") {
        g->Public = true;
      } else if (key == "member") {
        std::string email = Word(rest);
        g->Users.push_back({email, Word(rest)});
      } else if (key == "folder") {
        std::string cls = Word(rest);
        // The class stands first on the line because the name takes the rest, blanks included.
        g->Folders.push_back({Trim(rest), cls});
      } else if (key == "event") {
        std::string id = Word(rest);
        // Creates the event or finds it again, so a second line with the same ID adds to its
        // fields.
        GWEvent& e = g->Events[id];
        e.ID = id;
        e.Fields.SetPairs(Trim(rest));
      } else {
        std::string id = Word(rest);
        GWContact& c = g->Contacts[id];
        c.ID = id;
        c.Fields.SetPairs(Trim(rest));
      }
    } else if (key == "reminder" || key == "attendee" || key == "notetext" || key == "recurrence" ||
               key == "exception" || key == "location" || key == "phone" || key == "certificate" ||
               key == "attachment") {
      // Sub-records of items: read by LoadItemRecords once the items exist.
    } else {
      return bad("unknown key " + key);
    }
  }
  return true;
}

bool GWStore::LoadFile(const std::string& path, std::string& error) {
  // Opened as binary, so the bytes reach LoadText unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return LoadText(ss.str(), error);
}

}  // namespace qz::gwserver
