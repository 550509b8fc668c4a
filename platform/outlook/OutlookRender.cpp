// The files SaveAs writes for an item, made from the item's class, message
// class and stored properties alone (so an embedded item, which has nothing
// else, renders the same way as the item it was made from):
//   olTXT    "Name:<tab>value" per set property, Subject first, the rest by name.
//   olMSG    our own binary form: "QZMSG1" CRLF, the message class, CRLF, then
//            the property map as EncodeProps writes it (DecodeProps reads it back).
//   olVCard  contacts: a vCard 2.1 card of the names, company, phones and e-mail.
//   olICal   appointments: an iCalendar event with subject, location and times
//            as floating local times.
// Every text format ends its lines with CRLF and is UTF-8.

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/outlook/OutlookObjects.h"

namespace qz::platform::outlook {

namespace {

const char kCrLf[] = "\r\n";

// ---- values --------------------------------------------------------------------------------------
struct DateTimeFields {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

// The date and time of a TDateTime, rounded to the second.
DateTimeFields SplitDateTime(double dt) {
  double day = std::trunc(dt);
  int64_t seconds = std::llround(std::fabs(dt - day) * 86400.0);
  if (seconds >= 86400) {
    seconds -= 86400;
    day += 1;  // the next calendar day, also for the negative serials before 1899-12-30
  }
  DateTimeFields f;
  DecodeDate(day, f.Year, f.Month, f.Day);
  f.Hour = static_cast<int>(seconds / 3600);
  f.Minute = static_cast<int>(seconds / 60 % 60);
  f.Second = static_cast<int>(seconds % 60);
  return f;
}

std::string TextDateTime(double dt) {
  DateTimeFields f = SplitDateTime(dt);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second);
  return buf;
}

std::string CalendarDateTime(double dt) {
  DateTimeFields f = SplitDateTime(dt);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d", f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second);
  return buf;
}

bool IsNoDate(double dt) { return dt >= kNoDate; }  // "None"

// Line breaks of any kind as CRLF.
std::string CrLfLines(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += kCrLf;
    } else if (s[i] == '\n') {
      out += kCrLf;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The text of a stored value in the TXT form; "" for a value that is not set
// (empty text, no date) or has no text form (binary data, objects).
std::string TxtValue(const PropDef* def, const Variant& value) {
  const Variant& v = value.Deref();
  if (v.IsEmpty() || v.IsNull() || v.IsArray() || v.IsObject() || v.Type() == VT_ERROR) return "";
  try {
    PropKind kind = def ? def->Kind
                        : v.Type() == VT_DATE  ? PropKind::Date
                        : v.Type() == VT_BOOL  ? PropKind::Bool
                        : v.IsText()           ? PropKind::Text
                                               : PropKind::Double;
    switch (kind) {
      case PropKind::Text: return CrLfLines(v.ToUTF8());
      case PropKind::Int: return std::to_string(v.ToInt64());
      case PropKind::Bool: return v.ToBool() ? "True" : "False";
      case PropKind::Double: return Variant(v.ToDouble()).ToUTF8();
      case PropKind::Date: {
        double d = v.ToDate();
        return IsNoDate(d) ? "" : TextDateTime(d);
      }
    }
  } catch (const EOleException&) {
    // A value stored under a name the class gives another kind: shown as it is.
    if (v.IsText()) return CrLfLines(v.ToUTF8());
  }
  return "";
}

std::string RenderText(const ItemKind& kind, const PropMap& props) {
  std::string out;
  auto line = [&](const std::string& name, const Variant& value) {
    // Named MAPI properties ("0x80210003" ...) are not part of the text form.
    if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) return;
    const PropDef* def = FindProp(kind, name);
    std::string text = TxtValue(def, value);
    if (text.empty()) return;
    out += def ? def->Name : name;
    out += ":\t";
    out += text;
    out += kCrLf;
  };
  const auto subject = props.find("Subject");
  if (subject != props.end()) line(subject->first, subject->second);
  for (auto it = props.begin(); it != props.end(); ++it)
    if (it != subject) line(it->first, it->second);
  return out;
}

std::string RenderMessage(const ItemKind& kind, const std::string& messageClass, const PropMap& props) {
  std::string out = "QZMSG1\r\n";
  out += messageClass.empty() ? kind.MessageClass : messageClass;
  out += kCrLf;
  out += EncodeProps(props);
  return out;
}

// A stored text property; "" when it is not set or not a text.
std::string TextProp(const PropMap& props, const char* name) {
  auto it = props.find(name);
  if (it == props.end() || !it->second.Deref().IsText()) return "";
  return it->second.ToUTF8();
}

double DateProp(const PropMap& props, const char* name) {
  auto it = props.find(name);
  if (it == props.end()) return kNoDate;
  try {
    return it->second.ToDate();
  } catch (const EOleException&) {
    return kNoDate;
  }
}

// ---- vCard 2.1 ------------------------------------------------------------------------------------
bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Quoted-printable with soft line breaks, for values that hold line breaks.
std::string QuotedPrintable(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t lineLength = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::string piece;
    // A space is written as it is except at the end, where it would be lost.
    if ((c >= 33 && c <= 126 && c != '=') || (c == ' ' && i + 1 < s.size())) {
      piece = static_cast<char>(c);
    } else {
      piece = {'=', kHex[c >> 4], kHex[c & 15]};
    }
    if (lineLength + piece.size() > 75) {
      out += "=\r\n";
      lineLength = 0;
    }
    out += piece;
    lineLength += piece.size();
  }
  return out;
}

// A field value of a structured property (N, ORG), whose parts ';' separates.
std::string CardPart(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ';') out += '\\';
    out += c;
  }
  return out;
}

void CardLine(std::string& out, const std::string& property, const std::string& value) {
  if (value.empty()) return;
  out += property;
  if (!IsAscii(value)) out += ";CHARSET=UTF-8";
  if (value.find_first_of("\r\n") != std::string::npos) {
    out += ";ENCODING=QUOTED-PRINTABLE:";
    out += QuotedPrintable(CrLfLines(value));
  } else {
    out += ':';
    out += value;
  }
  out += kCrLf;
}

std::string RenderVCard(const PropMap& props) {
  auto text = [&](const char* name) { return TextProp(props, name); };
  const std::string first = text("FirstName"), middle = text("MiddleName"), last = text("LastName");
  const std::string title = text("Title"), suffix = text("Suffix");

  std::string out = "BEGIN:VCARD\r\nVERSION:2.1\r\n";
  if (!(first + middle + last + title + suffix).empty())
    CardLine(out, "N",
             CardPart(last) + ';' + CardPart(first) + ';' + CardPart(middle) + ';' + CardPart(title) + ';' +
                 CardPart(suffix));
  std::string fullName = text("FullName");
  if (fullName.empty()) fullName = first.empty() || last.empty() ? first + last : first + ' ' + last;
  CardLine(out, "FN", fullName);
  const std::string company = text("CompanyName"), department = text("Department");
  if (!company.empty() || !department.empty())
    CardLine(out, "ORG", department.empty() ? CardPart(company) : CardPart(company) + ';' + CardPart(department));
  CardLine(out, "TITLE", text("JobTitle"));
  CardLine(out, "TEL;HOME;VOICE", text("HomeTelephoneNumber"));
  CardLine(out, "TEL;WORK;VOICE", text("BusinessTelephoneNumber"));
  CardLine(out, "TEL;CELL;VOICE", text("MobileTelephoneNumber"));
  CardLine(out, "TEL;WORK;FAX", text("BusinessFaxNumber"));
  CardLine(out, "EMAIL;PREF;INTERNET", text("Email1Address"));
  out += "END:VCARD\r\n";
  return out;
}

// ---- iCalendar ---------------------------------------------------------------------------------------
std::string CalendarText(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' || c == ';' || c == ',') {
      out += '\\';
      out += c;
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The length of the UTF-8 sequence that starts at `i`.
size_t SequenceLength(const std::string& s, size_t i) {
  size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// A content line folded so that no physical line passes 75 octets, never
// inside a UTF-8 sequence.
void CalendarLine(std::string& out, const std::string& line) {
  size_t used = 0;
  for (size_t i = 0; i < line.size();) {
    const size_t n = SequenceLength(line, i);
    if (used > 0 && used + n > 75) {
      out += "\r\n ";
      used = 1;
    }
    out.append(line, i, n);
    used += n;
    i += n;
  }
  out += kCrLf;
}

std::string RenderCalendar(const PropMap& props) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//qz//Outlook stand-in//EN\r\nBEGIN:VEVENT\r\n";
  const std::string subject = TextProp(props, "Subject"), location = TextProp(props, "Location");
  if (!subject.empty()) CalendarLine(out, "SUMMARY:" + CalendarText(subject));
  if (!location.empty()) CalendarLine(out, "LOCATION:" + CalendarText(location));
  const double start = DateProp(props, "Start"), end = DateProp(props, "End");
  if (!IsNoDate(start)) CalendarLine(out, "DTSTART:" + CalendarDateTime(start));
  if (!IsNoDate(end)) CalendarLine(out, "DTEND:" + CalendarDateTime(end));
  out += "END:VEVENT\r\nEND:VCALENDAR\r\n";
  return out;
}

}  // namespace

std::string RenderItem(int objectClass, const std::string& messageClass, const PropMap& props, int format) {
  const ItemKind* kind = KindByClass(objectClass);
  if (kind) {
    switch (format) {
      case olTXT: return RenderText(*kind, props);
      case olMSG: return RenderMessage(*kind, messageClass, props);
      case olVCard:
        if (objectClass == olContact) return RenderVCard(props);
        break;
      case olICal:
        if (objectClass == olAppointment) return RenderCalendar(props);
        break;
      default: break;
    }
  }
  throw ComError(E_INVALIDARG, "Outlook cannot save this item in the format asked for.");
}

}  // namespace qz::platform::outlook
