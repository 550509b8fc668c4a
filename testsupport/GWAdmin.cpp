/*
 * Splits a line of text into words, carries out the command its first word names against the
 * server, and returns a one-line answer starting with "ok" or "error". Changes go through a
 * GWOtherClient made for the group in the line. Reads of the store run as a callback inside
 * Server.WithStore, which builds the whole text in memory; the file is written after that call has
 * returned. The JSON is joined by hand from string pieces, so a text from the store has to pass
 * through JsonQuote or JsonQuoteUtf8 before it is appended.
 */
#include "testsupport/GWAdmin.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "testsupport/GWListCommands.h"

namespace qz::gwserver {

namespace {

// Splits at runs of white space, and quotes have no special meaning, so a file name or PAIRS text
// with a blank in it becomes several words and changes the word count that RunAdminLine tests. A
// trailing carriage return is dropped too: "delete g1  7\r" gives three words.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

GWOtherClient::Pairs ToPairs(const std::string& text) {
  GWFields fields = GWFields::FromPairs(text);
  return GWOtherClient::Pairs(fields.Items().begin(), fields.Items().end());
}

// The item's own class letter: the field the client sent, else the closing
// command's (which names the folder's class: "C" also for a list).
std::string ClassOf(const std::string& closed, const GWFields& fields, const char* field) {
  return fields.Has(field) ? fields.Get(field) : closed;
}

// Adds to count without resetting it, so the caller has to start it at 0. Within a group the
// events come before the contacts.
std::string ItemsLines(GWStore& s, size_t& count) {
  std::string out;
  for (auto& [gid, g] : s.Groups) {
    for (auto& [id, e] : g.Events) {
      out += "{\"group\":" + JsonQuote(gid) + ",\"id\":" + JsonQuote(id) + ",\"kind\":\"event\",\"class\":" +
             JsonQuote(ClassOf(e.Class, e.Fields, "EvnClass")) + ",\"title\":" + JsonQuote(e.Fields.Get("EvnTitle")) +
             ",\"counter\":" + std::to_string(e.EditCounter) + "}\n";
      ++count;
    }
    for (auto& [id, c] : g.Contacts) {
      out += "{\"group\":" + JsonQuote(gid) + ",\"id\":" + JsonQuote(id) + ",\"kind\":\"contact\",\"class\":" +
             JsonQuote(ClassOf(c.Class, c.Fields, "ItmClass")) + ",\"title\":" +
             JsonQuote(c.Fields.Get("ItmClassifyAs")) + ",\"counter\":" + std::to_string(c.EditCounter) + "}\n";
      ++count;
    }
  }
  return out;
}

// Whether the text is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool IsUtf8(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    // One-byte characters are done here, so the code below sees lengths of 2 to 4.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Reached by a continuation byte (0x80 to 0xBF) with no lead byte before it, and by 0xF8 and
      // above.
      return false;
    }
    // The text ends inside a character. This test also keeps text[i + k] below within bounds.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Six more bits per continuation byte: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest value that needs each length, indexed by len; entries 0 and 1 just fill the
    // places. C0 80 decodes to 0, which is below 0x80, and so is refused as overlong.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string Base64(const std::string& bytes) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 1 byte reserves 4, 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte of 0xFF would otherwise widen to
    // 0xFFFFFFFF and overwrite the bits of its neighbours.
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 0x3F];
  }
  // One or two bytes are left, padded with zero bits and "=". "M" (0x4D) gives the indexes 19 and
  // 16, so "TQ=="; "Ma" gives "TWE=".
  if (i < bytes.size()) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

// [["name","value"],...] in the order the fields were first set.
std::string FieldsJson(const GWFields& fields) {
  std::string out = "[";
  bool first = true;
  // Written as pairs in an array, not as an object, because the members of a JSON object have no
  // order a reader may rely on.
  for (const auto& [name, value] : fields.Items()) {
    out += (first ? "[" : ",[") + JsonQuoteUtf8(name) + "," + JsonQuoteUtf8(value) + "]";
    first = false;
  }
  return out + "]";
}

std::string FieldsListJson(const std::vector<GWFields>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + FieldsJson(list[i]);
  return out + "]";
}

std::string AttachmentsJson(const std::vector<GWAttachment>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i)
    out += std::string(i ? "," : "") + "{\"Fields\":" + FieldsJson(list[i].Fields) + ",\"Data\":\"" +
           Base64(list[i].Data) + "\"}";
  return out + "]";
}

std::string RecurrenceJson(const GWRecurrence& r) {
  return "{\"ID\":" + JsonQuoteUtf8(r.ID) + ",\"EventID\":" + JsonQuoteUtf8(r.EventID) +
         ",\"Fields\":" + FieldsJson(r.Fields) + ",\"Exceptions\":" + FieldsListJson(r.Exceptions) + "}";
}

// The whole of every group. An event names its recurrence by RecurrenceID and
// repeats it under "Recurrence" (null when the id names none); "Recurrences"
// lists every recurrence of the group, also one whose event is gone.
std::string DumpText(GWStore& s, size_t& count) {
  std::string out = "{\"Groups\":[";
  bool firstGroup = true;
  for (auto& [gid, g] : s.Groups) {
    // The separator is wrapped in std::string because two string literals cannot be added with +.
    out += std::string(firstGroup ? "" : ",") + "\n{\"ID\":" + JsonQuoteUtf8(gid) + ",\"Folders\":[";
    firstGroup = false;
    for (size_t i = 0; i < g.Folders.size(); ++i)
      out += std::string(i ? "," : "") + "{\"Path\":" + JsonQuoteUtf8(g.Folders[i].Path) +
             ",\"Class\":" + JsonQuoteUtf8(g.Folders[i].Class) + "}";
    out += "],\n\"Events\":[";
    bool first = true;
    for (auto& [id, e] : g.Events) {
      // An event without a recurrence and one whose id is not found both end up with end(), so the
      // single test below writes null for either.
      auto r = e.RecurrenceID.empty() ? g.Recurrences.end() : g.Recurrences.find(e.RecurrenceID);
      out += std::string(first ? "\n" : ",\n") + "{\"ID\":" + JsonQuoteUtf8(id) + ",\"Class\":" +
             JsonQuoteUtf8(e.Class) + ",\"EditCounter\":" + std::to_string(e.EditCounter) +
             ",\"Fields\":" + FieldsJson(e.Fields) + ",\"NoteText\":" + JsonQuoteUtf8(e.NoteText) +
             ",\"Reminders\":" + FieldsListJson(e.Reminders) + ",\"Attendees\":" + FieldsListJson(e.Attendees) +
             ",\"Attachments\":" + AttachmentsJson(e.Attachments) + ",\"RecurrenceID\":" +
             JsonQuoteUtf8(e.RecurrenceID) + ",\"Recurrence\":" +
             (r == g.Recurrences.end() ? std::string("null") : RecurrenceJson(r->second)) +
             ",\"ExceptionOf\":" + JsonQuoteUtf8(e.ExceptionOf) + "}";
      first = false;
      ++count;
    }
    out += "],\n\"Contacts\":[";
    // The flag is shared by the three lists of a group and must be set again before each of them,
    // or the next list would begin with a comma.
    first = true;
    for (auto& [id, c] : g.Contacts) {
      out += std::string(first ? "\n" : ",\n") + "{\"ID\":" + JsonQuoteUtf8(id) + ",\"Class\":" +
             JsonQuoteUtf8(c.Class) + ",\"EditCounter\":" + std::to_string(c.EditCounter) +
             ",\"Fields\":" + FieldsJson(c.Fields) + ",\"Locations\":[";
      for (size_t i = 0; i < c.Locations.size(); ++i)
        out += std::string(i ? "," : "") + "{\"ID\":" + JsonQuoteUtf8(c.Locations[i].ID) +
               ",\"Fields\":" + FieldsJson(c.Locations[i].Fields) +
               ",\"Phones\":" + FieldsListJson(c.Locations[i].Phones) + "}";
      out += "],\"Certificate\":" + JsonQuoteUtf8(c.Certificate) + ",\"Attachments\":" +
             AttachmentsJson(c.Attachments) + "}";
      first = false;
      ++count;
    }
    out += "],\n\"Recurrences\":[";
    first = true;
    for (auto& [rid, r] : g.Recurrences) {
      out += std::string(first ? "\n" : ",\n") + RecurrenceJson(r);
      first = false;
    }
    out += "]}";
  }
  return out + "]}\n";
}

// Replaces an existing file. Binary mode keeps "\n" as it is on Windows. If the file cannot be
// opened, the stream is already in a failed state and the result is false; the flush comes before
// the test so that an error in writing buffered text is noticed as well.
bool WriteText(const std::string& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

std::string JsonQuote(const std::string& Text) {
  std::string out = "\"";
  for (char ch : Text) {
    // As unsigned, bytes of 0x80 and over do not pass for control characters in the test below
    // 0x20.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string JsonQuoteUtf8(const std::string& Text) {
  if (IsUtf8(Text)) return JsonQuote(Text);
  std::string out = "\"";
  for (char ch : Text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Verb and word count are tested together, so a known verb with too many or too few words falls
// through to the "unknown command" answer at the end.
std::string RunAdminLine(GWServer& Server, const std::string& Line) {
  const std::vector<std::string> w = Words(Line);
  if (w.empty()) return "error empty line";
  const std::string& verb = w[0];
  if ((verb == "addevent" || verb == "addcontact") && w.size() == 3) {
    GWOtherClient other(Server, w[1]);
    // An empty id is the sign of failure, and it is reported as an unknown group.
    const std::string id = verb == "addevent" ? other.AddEvent(ToPairs(w[2])) : other.AddContact(ToPairs(w[2]));
    return id.empty() ? "error unknown group " + w[1] : "ok " + id;
  }
  if (verb == "change" && w.size() == 4)
    return GWOtherClient(Server, w[1]).Change(w[2], ToPairs(w[3])) ? "ok" : "error no item " + w[2];
  if (verb == "delete" && w.size() == 3)
    return GWOtherClient(Server, w[1]).Delete(w[2]) ? "ok" : "error no item " + w[2];
  if (verb == "items" && w.size() == 2) {
    size_t count = 0;
    // The lambda fills count by reference while the text is built, so count is final before the
    // answer is put together.
    const std::string text = Server.WithStore([&](GWStore& s) { return ItemsLines(s, count); });
    return WriteText(w[1], text) ? "ok " + std::to_string(count) : "error cannot write " + w[1];
  }
  if (verb == "dump" && w.size() == 2) {
    size_t count = 0;
    const std::string text = Server.WithStore([&](GWStore& s) { return DumpText(s, count); });
    return WriteText(w[1], text) ? "ok " + std::to_string(count) : "error cannot write " + w[1];
  }
  if (verb == "commands" && w.size() == 2) {
    std::string text;
    size_t count = 0;
    // Reads the received commands without clearing them; a second "commands" repeats them until
    // "clear" is given.
    for (const GWReceived& r : Server.Commands()) {
      text += "{\"connection\":" + std::to_string(r.Connection) + ",\"command\":" + JsonQuote(r.Command) +
              ",\"params\":[";
      for (size_t i = 0; i < r.Params.size(); ++i) text += (i ? "," : "") + JsonQuote(r.Params[i]);
      text += "]}\n";
      ++count;
    }
    return WriteText(w[1], text) ? "ok " + std::to_string(count) : "error cannot write " + w[1];
  }
  if (verb == "clear" && w.size() == 1) {
    Server.ClearReceived();
    return "ok";
  }
  return "error unknown command: " + Line;
}

}  // namespace qz::gwserver
