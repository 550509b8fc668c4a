#include "testsupport/GWAdmin.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "testsupport/GWListCommands.h"

namespace qz::gwserver {

namespace {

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

bool WriteText(const std::string& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

std::string JsonQuote(const std::string& Text) {
  std::string out = "\"";
  for (char ch : Text) {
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

std::string RunAdminLine(GWServer& Server, const std::string& Line) {
  const std::vector<std::string> w = Words(Line);
  if (w.empty()) return "error empty line";
  const std::string& verb = w[0];
  if ((verb == "addevent" || verb == "addcontact") && w.size() == 3) {
    GWOtherClient other(Server, w[1]);
    const std::string id = verb == "addevent" ? other.AddEvent(ToPairs(w[2])) : other.AddContact(ToPairs(w[2]));
    return id.empty() ? "error unknown group " + w[1] : "ok " + id;
  }
  if (verb == "change" && w.size() == 4)
    return GWOtherClient(Server, w[1]).Change(w[2], ToPairs(w[3])) ? "ok" : "error no item " + w[2];
  if (verb == "delete" && w.size() == 3)
    return GWOtherClient(Server, w[1]).Delete(w[2]) ? "ok" : "error no item " + w[2];
  if (verb == "items" && w.size() == 2) {
    size_t count = 0;
    const std::string text = Server.WithStore([&](GWStore& s) { return ItemsLines(s, count); });
    return WriteText(w[1], text) ? "ok " + std::to_string(count) : "error cannot write " + w[1];
  }
  if (verb == "commands" && w.size() == 2) {
    std::string text;
    size_t count = 0;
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
