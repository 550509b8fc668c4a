/*
 * Checks how items turn into text, split by output form: address splitting first, then plain text,
 * message form, vCard, iCalendar and finally refused formats. Most tests fill a PropMap by
 * property name, pass it to RenderItem with an item class, a message class and a format, and
 * compare the returned bytes. Text and a plain vCard are compared whole; forms with folding or
 * encoding are cut into lines by Lines and undone inside the test before the comparison. The
 * message form is checked by decoding it back with DecodeProps. The tests share no state, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/outlook/OutlookObjects.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/CodePage.h"

namespace qz::platform::outlook {
namespace {

// Dates are day counts with the time of day as the fraction, so the two parts simply add up; 12:00
// adds 0.5 and one second adds 1/86400.
double At(int y, int m, int d, int hh = 0, int nn = 0, int ss = 0) {
  return EncodeDate(y, m, d) + EncodeTime(hh, nn, ss, 0);
}

// Breaks at CRLF alone, so a bare LF stays inside its line and shows up as a mismatch. The closing
// CRLF of a text gives no extra empty entry, while an empty line in the middle is kept:
// "a\r\n\r\nb\r\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));  // a last line without CRLF shows up as a fault below
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// The whole line has to match, so a property that carries an unexpected parameter, such as
// N;CHARSET=UTF-8 in place of N, is not found.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

// ---- SplitAddress --------------------------------------------------------------------------------
struct SplitCase {
  // The raw text as a user or header would give it; the two fields after it are the expected
  // results.
  const char16_t* Text;
  const char16_t* Name;
  const char16_t* Address;
};

const SplitCase kSplitCases[] = {
    {u"Jane Doe <jane@example.com>", u"Jane Doe", u"jane@example.com"},
    {u"jane@example.com", u"jane@example.com", u"jane@example.com"},
    {u"Jane", u"Jane", u""},
    {u"\"Jane Doe\" <jane@example.com>", u"Jane Doe", u"jane@example.com"},
    {u"'Jane Doe' <jane@example.com>", u"Jane Doe", u"jane@example.com"},
    {u"\"Doe, Jane\" <jane@example.com>", u"Doe, Jane", u"jane@example.com"},
    {u"  Jane Doe   <  jane@example.com >  ", u"Jane Doe", u"jane@example.com"},
    {u"<jane@example.com>", u"jane@example.com", u"jane@example.com"},
    {u"\"\" <jane@example.com>", u"jane@example.com", u"jane@example.com"},
    {u"\"Jane\"", u"Jane", u""},
    {u"\"jane@example.com\"", u"jane@example.com", u"jane@example.com"},
    {u"\"a<b\" <ab@example.com>", u"a<b", u"ab@example.com"},
    {u"J\u00FCrgen M\u00FCller <jm@example.de>", u"J\u00FCrgen M\u00FCller", u"jm@example.de"},
    {u"\"Jane", u"\"Jane", u""},
    {u"", u"", u""},
};

TEST(OutlookSplitAddress, SplitsNameAndAddress) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(WideToUtf8(c.Text));
    // Both outputs start with leftover text, so the rows that expect an empty result pass only if
    // SplitAddress overwrites its outputs.
    std::u16string name = u"stale", address = u"stale";
    SplitAddress(c.Text, name, address);
    EXPECT_EQ(WideToUtf8(name), WideToUtf8(c.Name));
    EXPECT_EQ(WideToUtf8(address), WideToUtf8(c.Address));
  }
}

// ---- olTXT ---------------------------------------------------------------------------------------------
TEST(OutlookRenderItem, TextPutsSubjectFirstThenNamesInOrder) {
  // The properties go in out of order on purpose: the output has to put Subject first and sort the
  // rest by name. The key "body" comes out as Body, between AllDayEvent and BusyStatus, and its
  // single LF becomes CRLF.
  PropMap props;
  props["Location"] = Variant("Room 4");
  props["body"] = Variant("line one\nline two");  // stored under another letter case
  props["Subject"] = Variant("Review");
  props["AllDayEvent"] = Variant(false);
  props["BusyStatus"] = Variant(2);
  props["Start"] = Variant::Date(At(2024, 3, 5, 9, 30));
  props["End"] = Variant::Date(kNoDate);  // not set: left out
  props["Categories"] = Variant("");      // empty: left out
  props["ReminderMinutesBeforeStart"] = Variant(15);
  props["Zeta"] = Variant("custom");  // not a property of the class: kept under its own name
  // The length is given because the literal starts with a NUL, at which a plain C string would
  // end.
  props["Blob"] = Variant::Bytes(std::string("\x00\x01", 2));  // binary: no text form
  const std::string expected =
      "Subject:\tReview\r\n"
      "AllDayEvent:\tFalse\r\n"
      "Body:\tline one\r\nline two\r\n"
      "BusyStatus:\t2\r\n"
      "Location:\tRoom 4\r\n"
      "ReminderMinutesBeforeStart:\t15\r\n"
      "Start:\t2024-03-05 09:30:00\r\n"
      "Zeta:\tcustom\r\n";
  EXPECT_EQ(RenderItem(olAppointment, "IPM.Appointment", props, olTXT), expected);
}

// Rounding has to carry through minutes, hours, days and months: 23:59:59.7 on 29 February 2024
// becomes midnight on 1 March, while 23:59:59.3 drops back to 23:59:59. In a negative date the
// fraction still counts forward from midnight: -1.25 is one day before 1899-12-30 and a quarter
// day in, so 1899-12-29 06:00.
TEST(OutlookRenderItem, TextDatesRoundToTheSecond) {
  struct Case {
    double Value;
    const char* Text;
  } const cases[] = {
      {At(2024, 2, 29, 23, 59, 59) + 0.7 / 86400, "2024-03-01 00:00:00"},
      {At(2024, 2, 29, 23, 59, 59) + 0.3 / 86400, "2024-02-29 23:59:59"},
      {At(1999, 12, 31, 23, 59, 59) + 0.6 / 86400, "2000-01-01 00:00:00"},
      {At(2026, 7, 1, 12, 0, 0) - 0.4 / 86400, "2026-07-01 12:00:00"},
      {-1.25, "1899-12-29 06:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    PropMap props;
    props["DueDate"] = Variant::Date(c.Value);
    EXPECT_EQ(RenderItem(olTask, "IPM.Task", props, olTXT), std::string("DueDate:\t") + c.Text + "\r\n");
  }
}

// ---- olMSG -------------------------------------------------------------------------------------------------
TEST(OutlookRenderItem, MessageFormRoundTripsEveryValueKind) {
  // The values are picked to upset a line-based encoding: quotes, a semicolon, CRLF and umlauts in
  // text, a fractional number, and an empty Body that must survive here although the text form
  // leaves empty values out.
  PropMap props;
  props["Subject"] = Variant(u"Gr\u00FC\u00DFe; \"quoted\"\r\nsecond line");
  props["Importance"] = Variant(2);
  props["UnRead"] = Variant(true);
  props["Start"] = Variant::Date(At(2024, 3, 5, 9, 30, 15));
  props["Mileage"] = Variant(12.75);
  // NUL, CR, LF and a byte above 0x7F; the explicit length 4 keeps the bytes after the NUL.
  props["Attachment Data"] = Variant::Bytes(std::string("\x00\r\n\xFF", 4));
  props["Body"] = Variant("");

  for (const char* messageClass : {"IPM.Appointment", "IPM.Appointment.Custom"}) {
    SCOPED_TRACE(messageClass);
    const std::string msg = RenderItem(olAppointment, messageClass, props, olMSG);
    // The message class is written as passed, including a custom suffix, and the encoded
    // properties start right after its CRLF.
    const std::string head = std::string("QZMSG1\r\n") + messageClass + "\r\n";
    ASSERT_EQ(msg.compare(0, head.size(), head), 0) << msg;
    const PropMap back = DecodeProps(msg.substr(head.size()));
    // Equal sizes together with the lookup of each name below prove that nothing was lost and
    // nothing added.
    ASSERT_EQ(back.size(), props.size());
    for (const auto& [name, value] : props) {
      SCOPED_TRACE(name);
      auto it = back.find(name);
      ASSERT_NE(it, back.end());
      EXPECT_TRUE(it->second == value) << it->second.Type() << " vs " << value.Type();
    }
  }
}

TEST(OutlookRenderItem, MessageFormFallsBackToTheClassMessageClass) {
  PropMap props;
  props["FileAs"] = Variant("Doe, Jane");
  // With an empty message class the header takes the one that belongs to the item class. The 21
  // characters compared are 8 for the marker line and 13 for "IPM.Contact" with its CRLF.
  const std::string msg = RenderItem(olContact, "", props, olMSG);
  EXPECT_EQ(msg.substr(0, 21), "QZMSG1\r\nIPM.Contact\r\n");
}

// ---- olVCard -------------------------------------------------------------------------------------------------
TEST(OutlookRenderItem, VCardOfAFullContact) {
  PropMap props;
  props["FirstName"] = Variant("Jane");
  props["MiddleName"] = Variant("Q");
  props["LastName"] = Variant("Doe");
  // Title is the form of address and ends up fourth in N, after last, first and middle name; the
  // TITLE line comes from JobTitle instead.
  props["Title"] = Variant("Dr.");
  props["Suffix"] = Variant("Jr.");
  props["FullName"] = Variant("Dr. Jane Q Doe Jr.");
  props["CompanyName"] = Variant("Acme");
  props["Department"] = Variant("Research");
  props["JobTitle"] = Variant("Chemist");
  props["HomeTelephoneNumber"] = Variant("+1 555 0100");
  props["BusinessTelephoneNumber"] = Variant("+1 555 0101");
  props["MobileTelephoneNumber"] = Variant("+1 555 0102");
  props["BusinessFaxNumber"] = Variant("+1 555 0103");
  props["Email1Address"] = Variant("jane@example.com");
  props["Email2Address"] = Variant("other@example.com");  // only the first address is written
  // Birthday has no line in the expected card, and since the whole text is compared, a line for it
  // would fail the test.
  props["Birthday"] = Variant::Date(At(1980, 5, 17));
  const std::string expected =
      "BEGIN:VCARD\r\n"
      "VERSION:2.1\r\n"
      "N:Doe;Jane;Q;Dr.;Jr.\r\n"
      "FN:Dr. Jane Q Doe Jr.\r\n"
      "ORG:Acme;Research\r\n"
      "TITLE:Chemist\r\n"
      "TEL;HOME;VOICE:+1 555 0100\r\n"
      "TEL;WORK;VOICE:+1 555 0101\r\n"
      "TEL;CELL;VOICE:+1 555 0102\r\n"
      "TEL;WORK;FAX:+1 555 0103\r\n"
      "EMAIL;PREF;INTERNET:jane@example.com\r\n"
      "END:VCARD\r\n";
  EXPECT_EQ(RenderItem(olContact, "IPM.Contact", props, olVCard), expected);
}

// Each case sets a few properties and names lines that must or must not follow. Empty positions in
// N keep their semicolons, so a last name alone gives "N:Doe;;;;", and a department without a
// company keeps the empty first part of ORG. A semicolon within a value is escaped so it cannot be
// read as a separator.
TEST(OutlookRenderItem, VCardLinesFollowWhatIsSet) {
  struct Case {
    const char* Name;
    std::vector<std::pair<const char*, std::u16string>> Props;
    // Complete lines, compared by HasLine; other lines may be present as well.
    std::vector<std::string> Present;
    std::vector<std::string> Absent;  // line prefixes that must not appear
  } const cases[] = {
      {"first and last make the formatted name",
       {{"FirstName", u"Jane"}, {"LastName", u"Doe"}},
       {"N:Doe;Jane;;;", "FN:Jane Doe"},
       {"ORG", "TITLE", "TEL", "EMAIL"}},
      {"a last name alone",
       {{"LastName", u"Doe"}},
       {"N:Doe;;;;", "FN:Doe"},
       {}},
      {"no names: no N and no FN",
       {{"CompanyName", u"Acme"}, {"Email1Address", u"info@acme.example"}},
       {"ORG:Acme", "EMAIL;PREF;INTERNET:info@acme.example"},
       {"N", "FN"}},
      {"a department alone",
       {{"Department", u"Sales"}},
       {"ORG:;Sales"},
       {}},
      {"semicolons inside name parts are escaped",
       {{"LastName", u"Doe;Smith"}, {"FirstName", u"Jane"}, {"CompanyName", u"A;B"}},
       {"N:Doe\\;Smith;Jane;;;", "ORG:A\\;B"},
       {}},
      {"text beyond ASCII is marked UTF-8",
       {{"FirstName", u"J\u00FCrgen"}, {"LastName", u"M\u00FCller"}},
       {"N;CHARSET=UTF-8:M\xC3\xBCller;J\xC3\xBCrgen;;;"},
       {}},
      {"empty texts write nothing",
       {{"FirstName", u""}, {"JobTitle", u""}, {"HomeTelephoneNumber", u""}},
       {"BEGIN:VCARD", "END:VCARD"},
       {"N", "FN", "TITLE", "TEL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PropMap props;
    for (const auto& [name, value] : c.Props) props[name] = Variant(value);
    const std::string card = RenderItem(olContact, "IPM.Contact", props, olVCard);
    // The last 11 characters are "END:VCARD" and its CRLF, so nothing may follow the card.
    ASSERT_EQ(card.substr(card.size() - 11), "END:VCARD\r\n");
    const std::vector<std::string> lines = Lines(card);
    for (const std::string& line : c.Present) EXPECT_TRUE(HasLine(lines, line)) << line << "\n" << card;
    // A prefix counts as a property name only if the line ends there or goes on with ":" or ";".
    // So "TEL" catches "TEL;HOME;VOICE:..." while "N" would not catch a longer name that merely
    // starts with N.
    for (const std::string& prefix : c.Absent)
      for (const std::string& line : lines)
        EXPECT_FALSE(line.compare(0, prefix.size(), prefix) == 0 &&
                     (line.size() == prefix.size() || line[prefix.size()] == ':' || line[prefix.size()] == ';'))
            << line;
  }
}

TEST(OutlookRenderItem, VCardWritesLineBreaksQuotedPrintable) {
  PropMap props;
  props["LastName"] = Variant("Doe");
  // Holds what the encoding must treat specially: a line break, a literal "=", a run of 80
  // characters that cannot fit on one line of 76, and a blank at the very end.
  props["JobTitle"] = Variant(std::string("Head of\nResearch = Lab ") + std::string(80, 'x') + " ");
  const std::string card = RenderItem(olContact, "IPM.Contact", props, olVCard);
  const std::string start = "TITLE;ENCODING=QUOTED-PRINTABLE:";
  size_t at = card.find(start);
  ASSERT_NE(at, std::string::npos) << card;
  // Soft breaks contain CRLF too, so the value's end is found by the closing line of the card and
  // not by the next CRLF.
  size_t end = card.find("\r\nEND:VCARD", at);
  std::string encoded = card.substr(at + start.size(), end - at - start.size());
  // Undo the soft breaks and the escapes; every physical line stays within 76 characters.
  std::string decoded;
  for (const std::string& line : Lines(encoded + "\r\n")) {
    EXPECT_LE(line.size(), 76u) << line;
    std::string body = line;
    // An escape has two hex digits after its "=", so a "=" at the end of a line can only be a soft
    // break and adds nothing to the text.
    bool soft = !body.empty() && body.back() == '=';
    if (soft) body.pop_back();
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '=') {
        decoded += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
        // Skips the two digits; the loop's own step skips the "=". "=0D" thus yields one character
        // with code 13.
        i += 2;
      } else {
        decoded += body[i];
      }
    }
  }
  EXPECT_EQ(decoded, std::string("Head of\r\nResearch = Lab ") + std::string(80, 'x') + " ");
  // Mail transports may strip blanks at a line end, so the final one has to be written as an
  // escape.
  EXPECT_NE(encoded.back(), ' ');
}

// ---- olICal ------------------------------------------------------------------------------------------------------
TEST(OutlookRenderItem, CalendarEventOfAnAppointment) {
  PropMap props;
  // Comma, semicolon and backslash each gain a backslash, and the LF becomes the two characters
  // "\n", which keeps SUMMARY on one logical line.
  props["Subject"] = Variant("Plan, review; sign\\off\nnext");
  props["Location"] = Variant("Room 4");
  props["Start"] = Variant::Date(At(2024, 3, 5, 9, 30));
  props["End"] = Variant::Date(At(2024, 3, 5, 10, 45, 30));
  const std::vector<std::string> lines = Lines(RenderItem(olAppointment, "IPM.Appointment", props, olICal));
  // Guards front() and back() against an empty result; four is the number of BEGIN and END lines
  // around one event.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "BEGIN:VCALENDAR");
  EXPECT_EQ(lines.back(), "END:VCALENDAR");
  EXPECT_TRUE(HasLine(lines, "VERSION:2.0"));
  EXPECT_TRUE(HasLine(lines, "BEGIN:VEVENT"));
  EXPECT_TRUE(HasLine(lines, "END:VEVENT"));
  EXPECT_TRUE(HasLine(lines, "SUMMARY:Plan\\, review\\; sign\\\\off\\nnext"));
  EXPECT_TRUE(HasLine(lines, "LOCATION:Room 4"));
  // Digits are those of the stored value, with no trailing Z, so no conversion to UTC takes place.
  EXPECT_TRUE(HasLine(lines, "DTSTART:20240305T093000"));
  EXPECT_TRUE(HasLine(lines, "DTEND:20240305T104530"));
}

TEST(OutlookRenderItem, CalendarLeavesOutUnsetValuesAndFoldsLongLines) {
  PropMap props;
  std::u16string subject;
  // Each round adds six bytes, 240 in all, so the line must fold several times at the limit of 75
  // bytes.
  for (int i = 0; i < 40; ++i) subject += u"\u00E9t\u00E9 ";  // two-byte characters across every fold
  props["Subject"] = Variant(subject);
  props["Start"] = Variant::Date(At(2024, 3, 5, 9, 30));
  props["End"] = Variant::Date(kNoDate);
  const std::string ics = RenderItem(olAppointment, "IPM.Appointment", props, olICal);
  EXPECT_EQ(ics.find("LOCATION"), std::string::npos);
  EXPECT_EQ(ics.find("DTEND"), std::string::npos);
  std::string unfolded;
  for (const std::string& line : Lines(ics)) {
    EXPECT_LE(line.size(), 75u) << line;
    // Must stop the test here, as the checks below read the first character.
    ASSERT_FALSE(line.empty());
    // A fold never starts inside a UTF-8 sequence.
    EXPECT_NE(static_cast<unsigned char>(line[line[0] == ' ' ? 1 : 0]) & 0xC0, 0x80) << line;
    // Only the first blank belongs to the fold; a second one is part of the subject, which has
    // blanks between its words.
    if (line[0] == ' ')
      unfolded += line.substr(1);
    else
      unfolded += "\n" + line;
  }
  // Each logical line was put behind an LF, so the LF on both sides makes this match the full
  // line, trailing blank included.
  EXPECT_NE(unfolded.find("\nSUMMARY:" + WideToUtf8(subject) + "\n"), std::string::npos) << unfolded;
}

// ---- refusals -------------------------------------------------------------------------------------------------------
TEST(OutlookRenderItem, RefusesFormatsTheClassDoesNotOffer) {
  // Text and message form are taken by the item classes tried here, iCalendar by appointments and
  // vCard by contacts. A folder, a recipient, class 0 and unknown format numbers are refused.
  struct Case {
    int Class;
    int Format;
    bool Offered;
  } const cases[] = {
      {olAppointment, olTXT, true},  {olAppointment, olMSG, true},  {olAppointment, olICal, true},
      {olAppointment, olVCard, false}, {olAppointment, olRTF, false}, {olContact, olVCard, true},
      {olContact, olICal, false},    {olContact, olTXT, true},      {olTask, olICal, false},
      {olTask, olVCard, false},      {olMail, olMSG, true},         {olNote, olTXT, true},
      {olDistributionList, olVCard, false}, {olContact, 99, false}, {olContact, -1, false},
      {olFolder, olTXT, false},      {olRecipient, olMSG, false},   {0, olTXT, false},
  };
  PropMap props;
  props["Subject"] = Variant("x");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "class " << c.Class << " format " << c.Format);
    if (c.Offered) {
      EXPECT_NO_THROW(RenderItem(c.Class, "", props, c.Format));
      continue;
    }
    // Written out instead of using a throw macro because the error code matters too; the failure
    // recorded when nothing is thrown does not end the loop.
    try {
      RenderItem(c.Class, "", props, c.Format);
      ADD_FAILURE() << "rendered";
    } catch (const ComError& e) {
      EXPECT_EQ(e.Code, E_INVALIDARG);
    }
  }
}

}  // namespace
}  // namespace qz::platform::outlook
