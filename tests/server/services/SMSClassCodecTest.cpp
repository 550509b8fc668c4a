// The short-message PDU codec: our PDUs read by python3-gammu and its PDUs
// read by ours, the 7-bit packing and the GSM alphabet with its extension
// table, time stamps against Python's zoneinfo in two zones, messages that
// do not fit one PDU, and hostile PDUs (every truncation, lengths past the
// end, odd or non-hexadecimal text).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "server/services/SMSClassUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

// Builds a gammu SMS dictionary from keyword arguments.
const char* kGammuPrelude = R"(
import sys, datetime, gammu
def sms(**kw):
    d = {"SMSC": {"Location": 0, "Number": "+4711"}, "Folder": 2, "Location": 0, "Memory": "",
         "InboxFolder": 0, "Name": "", "State": "UnSent", "Class": -1, "MessageReference": 0,
         "ReplaceMessage": 0, "RejectDuplicates": 0, "DeliveryStatus": 0, "ReplyViaSameSMSC": 0,
         "Type": "Submit", "DateTime": None, "SMSCDateTime": None, "Length": 0,
         "UDH": {"Type": "NoUDH", "Text": b"", "ID8bit": 0, "ID16bit": 0, "PartNumber": -1, "AllParts": 0}}
    d.update(kw)
    return d
def udh(text):
    return {"Type": "UserUDH", "Text": text, "ID8bit": -1, "ID16bit": -1, "PartNumber": -1, "AllParts": -1}
# User data length and user data of a PDU (SMS-SUBMIT or SMS-DELIVER).
def user_data(pdu):
    b = bytes.fromhex(pdu)
    i = 1 + b[0]
    first = b[i]; i += 1
    if first & 3 == 1: i += 1
    i += 2 + (b[i] + 1) // 2
    i += 2
    if first & 3 == 1:
        i += {0: 0, 2: 1}.get((first >> 3) & 3, 7)
    else:
        i += 7
    return b[i:].hex().upper()
)";

// Encode's failure is reported here with the text that caused it, and the caller still gets the
// string, so a test goes on with an empty or wrong PDU instead of stopping. MessageType and PID
// keep the class's defaults.
std::string Encoded(const std::string& Number, const std::string& Text, int32_t DCS, const std::string& UDH = "") {
  TGSMSMSClass m;
  m.Number = Number;
  m.Text = Text;
  m.DCS = DCS;
  m.UDH = UDH;
  std::string pdu;
  EXPECT_TRUE(m.Encode(pdu)) << Text;
  return pdu;
}

// Ten septets are 70 bits, so the packed form takes nine octets with two fill bits at the end.
TEST(SMSClassCodec, HelloHelloPacksAsInTheStandard) {
  EXPECT_EQ(test::Hex(TGSMSMSClass::Pack7Bit("hellohello")), "e8329bfd4697d9ec37");
  EXPECT_EQ(TGSMSMSClass::Unpack7Bit(test::Unhex("E8329BFD4697D9EC37"), 10), "hellohello");
  std::string pdu = Encoded("+4912", "hellohello", 0);
  // Read in order: no service centre (00), first octet 11, reference 00, four digits of type 91,
  // the digits 4912 with each pair swapped (9421), PID 00, DCS 00, validity A7, then 0A for ten
  // septets. The length counts septets, not the nine octets that follow.
  EXPECT_EQ(pdu, "001100049194210000A70AE8329BFD4697D9EC37");
  // Eight septets fill seven octets exactly; unpacking stops at the count.
  EXPECT_EQ(TGSMSMSClass::Pack7Bit("abcdefgh").size(), 7u);
  // Seven septets are 49 bits and also take seven octets, which leaves seven zero bits. Without
  // the count these would read as an eighth septet 0, the code of "@".
  EXPECT_EQ(TGSMSMSClass::Unpack7Bit(TGSMSMSClass::Pack7Bit("abcdefg"), 7), "abcdefg");
}

// DCS is what the test asks for and WantCoding what must come out. They differ in the Cyrillic
// row, which asks for DCS 0 and gets UCS-2 because the text has no 7-bit form.
struct EncodeRow {
  const char* Name;
  std::string Number;
  std::string Text;
  int32_t DCS;
  std::string UDH;
  std::string WantNumber;
  std::string WantCoding;  // gammu's name of the coding
};

// Our PDUs through gammu.DecodePDU: number, coding, header and text.
TEST(SMSClassCodec, GammuReadsWhatWeEncode) {
  const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
  // The header is held without its own length octet: element 00, three octets of data, reference
  // 2A, three parts, part 1. The explicit size 5 is needed because the first byte is NUL and would
  // end a C string. With the length octet it is 48 bits, so one fill bit brings the text to a
  // septet boundary at 49.
  const std::string concat8 = std::string("\x00\x03\x2A\x03\x01", 5);
  // The form with a 16-bit reference: element 08, four octets, reference 1234, three parts, part
  // 2. With its length octet it is 56 bits, exactly eight septets, so this header needs no fill
  // bits where the shorter one needs one.
  const std::string concat16 = std::string("\x08\x04\x12\x34\x03\x02", 6);
  const std::vector<EncodeRow> rows = {
      {"plain", "+4917612345678", "Hello world, 1+1=2?", 0, "", "+4917612345678", "Default_No_Compression"},
      {"at sign and Greek", "+4917612345678", "@ costs \xC2\xA3" "5 \xCE\x94 \xC3\xA9t\xC3\xA9", 0, "",
       "+4917612345678", "Default_No_Compression"},
      {"160 septets", "+4917612345678", std::string(160, 'x'), 0, "", "+4917612345678", "Default_No_Compression"},
      {"Cyrillic goes as UCS-2", "+4917612345678", cyrillic, 0, "", "+4917612345678", "Unicode_No_Compression"},
      {"8-bit data", "+4917612345678", std::string("\x00\x01\xFE\xFF", 4), 4, "", "+4917612345678", "8bit"},
      {"6-octet header, 7-bit", "+4917612345678", "part one", 0, concat8, "+4917612345678",
       "Default_No_Compression"},
      {"7-octet header, 7-bit", "+4917612345678", "part two", 0, concat16, "+4917612345678",
       "Default_No_Compression"},
      {"7-octet header, UCS-2", "+4917612345678", cyrillic, 8, concat16, "+4917612345678",
       "Unicode_No_Compression"},
      {"6-octet header, 8-bit", "+4917612345678", "bytes", 4, concat8, "+4917612345678", "8bit"},
      {"00 prefix", "004917612345678", "x", 0, "", "+4917612345678", "Default_No_Compression"},
      {"odd digits, national", "12345", "x", 0, "", "12345", "Default_No_Compression"},
  };
  std::string input;
  // One PDU per line is enough as a format, since hexadecimal text holds no blanks. A PDU that
  // failed to encode leaves an empty line, which split() drops, and the count check below then
  // stops the test.
  for (const EncodeRow& r : rows) input += Encoded(r.Number, r.Text, r.DCS, r.UDH) + "\n";
  std::string out = test::RunPython(std::string(kGammuPrelude) + R"(
for line in sys.stdin.read().split():
    d = gammu.DecodePDU(bytes.fromhex(line), SMSC=True)
    text = d["Text"] if isinstance(d["Text"], bytes) else d["Text"].encode("utf-8")
    print("\t".join([d["Number"], d["Coding"], d["UDH"]["Text"].hex(), text.hex()]))
)",
                                    input);
  std::vector<std::string> lines = test::NonEmptyLines(out);
  // Rows and output lines are paired by position only, so the counts must agree before lines[i] is
  // used.
  ASSERT_EQ(lines.size(), rows.size()) << out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const EncodeRow& r = rows[i];
    SCOPED_TRACE(r.Name);
    std::vector<std::string> f = test::SplitTabs(lines[i]);
    // Most rows have no header, so the third field is often empty. It must still count as a field,
    // or the text would move into its place.
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], r.WantNumber);
    EXPECT_EQ(f[1], r.WantCoding);
    // gammu returns the header with its length octet in front, which our UDH member leaves out.
    // For the five octets of concat8 the expected text therefore starts with 05.
    std::string header = r.UDH.empty() ? "" : std::string(1, static_cast<char>(r.UDH.size())) + r.UDH;
    EXPECT_EQ(f[2], test::Hex(header));
    EXPECT_EQ(f[3], test::Hex(r.Text));
  }
}

// gammu's decoder shows one junk character per escape, so texts with
// extension characters compare user data with gammu's own encoding.
TEST(SMSClassCodec, ExtensionCharactersPackAsGammuPacksThem) {
  // The third text sits on the limit: the euro sign takes two septets and the 158 letters one
  // each, 160 in all. The last literal is split because "feed" consists of hexadecimal digits,
  // which would otherwise run on into the \x0C escape.
  const std::vector<std::string> texts = {"a{b", "@$_{}[]~\\|^\xE2\x82\xAC", "\xE2\x82\xAC" + std::string(158, 'y'),
                                          "form\x0C" "feed"};
  std::string input;
  // The text travels as hexadecimal because Python's splitlines() also breaks at a form feed,
  // which would cut the last text in two.
  for (const std::string& t : texts) input += Encoded("+4917612345678", t, 0) + "\t" + test::Hex(t) + "\n";
  // Only the length octet and user data are compared. The fields in front may rightly differ, such
  // as the service centre, which the gammu dictionary sets and our PDUs leave empty.
  std::string out = test::RunPython(std::string(kGammuPrelude) + R"(
for line in sys.stdin.read().splitlines():
    ours, text = line.split("\t")
    theirs = gammu.EncodePDU(sms(Number="+4917612345678", Text=bytes.fromhex(text).decode("utf-8"),
                                 Coding="Default_No_Compression")).hex().upper()
    print(user_data(ours) + "\t" + user_data(theirs))
)",
                                    input);
  std::vector<std::string> lines = test::NonEmptyLines(out);
  ASSERT_EQ(lines.size(), texts.size()) << out;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::vector<std::string> f = test::SplitTabs(lines[i]);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], f[1]) << texts[i];
    TGSMSMSClass back;
    // The same PDU also goes back through our own Decode, so the escape pairs are checked in both
    // directions.
    ASSERT_TRUE(back.Decode(Encoded("+4917612345678", texts[i], 0)));
    EXPECT_EQ(back.Text, texts[i]);
  }
}

// UDH is again without its length octet, while the Python calls pass it with one: 05 00 03 2A 03
// 01 there is 00 03 2A 03 01 here. MessageType is 0 for a DELIVER and 1 for a SUBMIT.
struct DecodeRow {
  const char* Name;
  const char* Python;  // a gammu.EncodePDU call
  std::string Number;
  std::string UDH;
  std::string Text;
  int32_t MessageType;
  int32_t Coding;  // DCS bits 2-3
};

// gammu's PDUs through our Decode.
TEST(SMSClassCodec, WeReadWhatGammuEncodes) {
  const std::vector<DecodeRow> rows = {
      {"8-bit concatenation, 7-bit text",
       R"(sms(Number="+4917612345678", Text="part one of three", Coding="Default_No_Compression",
             UDH=udh(b"\x05\x00\x03\x2a\x03\x01")))",
       "+4917612345678", std::string("\x00\x03\x2A\x03\x01", 5), "part one of three", 1, 0},
      {"16-bit concatenation, UCS-2 text",
       R"(sms(Number="+4917612345678", Text="Привет мир", Coding="Unicode_No_Compression",
             UDH=udh(b"\x06\x08\x04\x12\x34\x03\x02")))",
       "+4917612345678", std::string("\x08\x04\x12\x34\x03\x02", 6),
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80", 1, 2},
      {"alphanumeric sender",
       R"(sms(Number="Sender1", Text="hi there", Type="Deliver", Coding="Default_No_Compression",
             DateTime=datetime.datetime(2024, 3, 5, 7, 8, 9)), "Deliver")",
       "Sender1", "", "hi there", 0, 0},
      {"deliver, 8-bit data",
       R"(sms(Number="+4917612345678", Text=b"\x00\x01\xfe", Type="Deliver", Coding="8bit",
             DateTime=datetime.datetime(2024, 3, 5, 7, 8, 9)), "Deliver")",
       "+4917612345678", "", std::string("\x00\x01\xFE", 3), 0, 1},
      {"deliver, national number",
       R"(sms(Number="0301234567", Text="ok", Type="Deliver", Coding="Default_No_Compression",
             DateTime=datetime.datetime(2024, 3, 5, 7, 8, 9)), "Deliver")",
       "0301234567", "", "ok", 0, 0},
  };
  // All rows run in one Python process, one print per row, and the output is matched to the rows
  // by position.
  std::string script = kGammuPrelude;
  for (const DecodeRow& r : rows) script += std::string("print(gammu.EncodePDU(") + r.Python + ").hex())\n";
  std::vector<std::string> pdus = test::NonEmptyLines(test::RunPython(script));
  ASSERT_EQ(pdus.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const DecodeRow& r = rows[i];
    SCOPED_TRACE(r.Name);
    TGSMSMSClass m;
    // Python's hex() writes lower case, so Decode must take both cases of the digits.
    ASSERT_TRUE(m.Decode(pdus[i])) << pdus[i];
    EXPECT_EQ(m.Number, r.Number);
    EXPECT_EQ(m.UDHI, !r.UDH.empty());
    EXPECT_EQ(test::Hex(m.UDH), test::Hex(r.UDH));
    EXPECT_EQ(m.Text, r.Text);
    EXPECT_EQ(m.MessageType, r.MessageType);
    // Only the two coding bits are compared, whatever else gammu sets in the octet. UCS-2, for
    // instance, is DCS 8, and (8 >> 2) & 3 = 2.
    EXPECT_EQ((m.DCS >> 2) & 3, r.Coding);
  }
}

// python3-gammu maps code 9 to capital C with cedilla and writes the small
// one as "c"; our table has the small one at code 9, both ways.
TEST(SMSClassCodec, CodeNineIsSmallCWithCedilla) {
  const std::string small = "\xC3\xA7";
  std::string ours = Encoded("+491", small, 0);
  // The PDU ends with the length 01 and the single septet 09, which packs into one octet
  // unchanged.
  EXPECT_EQ(ours.substr(ours.size() - 4), "0109");
  std::string out = test::RunPython(std::string(kGammuPrelude) + R"(
ours = sys.stdin.read().strip()
print(gammu.DecodePDU(bytes.fromhex(ours), SMSC=True)["Text"].encode("utf-8").hex())
print(gammu.EncodePDU(sms(Number="+491", Text="ç", Coding="Default_No_Compression")).hex())
)",
                                    ours);
  std::vector<std::string> lines = test::NonEmptyLines(out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], test::Hex("\xC3\x87"));  // gammu: capital C with cedilla
  TGSMSMSClass m;
  ASSERT_TRUE(m.Decode(lines[1]));
  EXPECT_EQ(m.Text, "c");  // gammu wrote code 0x63
  ASSERT_TRUE(m.Decode(ours));
  EXPECT_EQ(m.Text, small);
  // Capital C with cedilla is not in the table: the text goes as UCS-2.
  ASSERT_TRUE(m.Decode(Encoded("+491", "\xC3\x87", 0)));
  // DCS 0 was asked for, so the 8 read back shows that Encode changed the coding itself.
  EXPECT_EQ(m.DCS, 8);
  EXPECT_EQ(m.Text, "\xC3\x87");
}

TEST(SMSClassCodec, GSMAlphabetReadsAsTheStandardHasIt) {
  // Septets holds one code per byte, not packed. Strings with a NUL give their size, since a C
  // string would end there, and "\x1B" stands apart from a following "e" or "A" because these are
  // hexadecimal digits and would join the escape.
  const struct {
    std::string Septets;
    std::string UTF8;
  } rows[] = {
      {"Hello", "Hello"},
      {std::string("\x00", 1) + "home", "@home"},
      {"\x1B" "e", "\xE2\x82\xAC"},
      {"\x1B(\x1B)\x1B/\x1B<\x1B=\x1B>\x1B@\x1B\x14", "{}\\[~]|^"},
      {"\x1B\x0A", "\x0C"},
      {"\x1B" "A", "A"},          // no extension character: the default one
      {"\x1B\x1B", " "},          // escape to a further table: a space
      {std::string("\x1B\x00", 2), "@"},
      {"x\x1B", "x"},             // a lone escape at the end shows nothing
      {"\x01\x03\x1C\x1F\x24\x40\x5F\x60\x7F", "\xC2\xA3\xC2\xA5\xC3\x86\xC3\x89\xC2\xA4\xC2\xA1\xC2\xA7\xC2\xBF\xC3\xA0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(test::Hex(r.Septets));
    EXPECT_EQ(TGSMSMSClass::GSMToUTF8(r.Septets), r.UTF8);
  }
  EXPECT_TRUE(TGSMSMSClass::IsPlainGSM("Hello, World 42!"));
  EXPECT_FALSE(TGSMSMSClass::IsPlainGSM(std::string("\x00", 1)));
  EXPECT_FALSE(TGSMSMSClass::IsPlainGSM("\x1B" "e"));
  // As a GSM code, byte 0x24 is the currency sign, as the last row of the table shows, so a text
  // holding it cannot be taken over byte for byte.
  EXPECT_FALSE(TGSMSMSClass::IsPlainGSM("$"));  // code 2 is the dollar sign, not STX

  // A received text that has the euro sign among plain characters.
  std::string pdu = "0011000291F10000A708" + test::Hex(TGSMSMSClass::Pack7Bit("pay 5\x1B" "e!"));
  for (char& c : pdu) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  TGSMSMSClass m;
  // The length 08 in this PDU counts the escape as a septet of its own: five for "pay 5", two for
  // the euro sign and one for "!". They fill seven octets exactly.
  ASSERT_TRUE(m.Decode(pdu));
  EXPECT_EQ(m.Text, "pay 5\xE2\x82\xAC!");

  std::string septets;
  EXPECT_TRUE(TGSMSMSClass::UTF8ToGSM("\xC3\xA9t\xC3\xA9", septets));  // "été" is 7-bit
  EXPECT_EQ(test::Hex(septets), "057405");
  EXPECT_TRUE(TGSMSMSClass::UTF8ToGSM("@{", septets));
  // The at sign is code 00 and the brace the pair 1B 28, so two characters make three septets.
  EXPECT_EQ(test::Hex(septets), "001b28");
  // If the escape passed as a character, it would join with the next one into an extension
  // character the sender never wrote.
  EXPECT_FALSE(TGSMSMSClass::UTF8ToGSM("\x1B", septets));  // the escape itself is no character
  EXPECT_FALSE(TGSMSMSClass::UTF8ToGSM("\xC3", septets));  // cut UTF-8
}

TEST(SMSClassCodec, EncodeWritesTheSubmitFields) {
  TGSMSMSClass m;
  // The leading 00 is the international prefix. It is not sent as digits but shown by address type
  // 91, so 13 of the 15 characters are counted.
  m.Number = "004917612345678";
  m.Text = "abc";
  m.DCS = 0;
  m.PID = 0;
  std::string pdu;
  ASSERT_TRUE(m.Encode(pdu));
  // No service centre, SUBMIT with relative validity, reference 0, 13
  // digits international, PID 0, DCS 0, one day, 3 septets.
  EXPECT_EQ(pdu, "0011000D91947116325476F80000A70361F118");
  // Without a prefix the type is 81. Five digits leave half an octet, filled with F: 12345 becomes
  // 21 43 F5.
  m.Number = "12345";
  ASSERT_TRUE(m.Encode(pdu));
  EXPECT_EQ(pdu.substr(0, 18), "00110005812143F500");

  // A 6-octet header takes 7 septets in front of the text; the length counts them.
  m.Number = "+491";
  m.UDH = std::string("\x00\x03\x2A\x03\x01", 5);
  // UDHI starts out false on purpose: Encode must set it from the non-empty UDH. The first octet
  // then gains bit 6, 11 + 40 = 51 in hexadecimal.
  m.UDHI = false;
  ASSERT_TRUE(m.Encode(pdu));
  EXPECT_TRUE(m.UDHI);
  EXPECT_EQ(pdu.substr(2, 2), "51");
  // The three-digit number takes two octets, which puts the length octet at character 20. It is 7
  // septets for the header plus 3 for "abc", which m still holds: 0A.
  EXPECT_EQ(pdu.substr(20, 2), "0A");
  EXPECT_EQ(pdu.substr(22, 12), "0500032A0301");
}

TEST(SMSClassCodec, EncodeRefusesWhatDoesNotMakeOneSubmit) {
  // The length rows each go just past one message, which holds 160 septets or 140 octets. A brace
  // counts twice (159 + 2 = 161), and the header takes 7 septets (7 + 154 = 161) or 6 octets (6 +
  // 135 = 141).
  struct Row {
    const char* Name;
    std::string Number;
    std::string Text;
    int32_t DCS;
    std::string UDH;
    int32_t MessageType;
  };
  const std::string concat8 = std::string("\x00\x03\x2A\x03\x01", 5);
  const Row rows[] = {
      {"161 septets", "+491", std::string(161, 'x'), 0, "", 1},
      {"159 septets and an escape pair", "+491", std::string(159, 'x') + "{", 0, "", 1},
      {"header and 154 septets", "+491", std::string(154, 'x'), 0, concat8, 1},
      {"141 octets", "+491", std::string(141, 'x'), 4, "", 1},
      {"header and 135 octets", "+491", std::string(135, 'x'), 4, concat8, 1},
      {"71 UCS-2 characters", "+491", [] {
         std::string s;
         // Each pass adds one character, two bytes in UTF-8 and two octets in UCS-2, so 71 of them
         // need 142 octets.
         for (int i = 0; i < 71; ++i) s += "\xD0\x96";
         return s;
       }(), 8, "", 1},
      {"deliver", "+491", "x", 0, "", 0},
      {"other type", "+491", "x", 0, "", 2},
      {"empty number", "", "x", 0, "", 1},
      {"plus alone", "+", "x", 0, "", 1},
      {"00 alone", "00", "x", 0, "", 1},
      {"blank", "+49 171", "x", 0, "", 1},
      {"dash", "0171-1", "x", 0, "", 1},
      {"star", "*100#", "x", 0, "", 1},
      {"21 digits", std::string(21, '1'), "x", 0, "", 1},
      {"UCS-2 of broken UTF-8", "+491", "\xD0", 8, "", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TGSMSMSClass m;
    m.Number = r.Number;
    m.Text = r.Text;
    m.DCS = r.DCS;
    m.UDH = r.UDH;
    m.MessageType = r.MessageType;
    // The old content must be gone after a refusal, so that a caller who misses the False cannot
    // send an earlier PDU.
    std::string pdu = "stale";
    EXPECT_FALSE(m.Encode(pdu));
    EXPECT_EQ(pdu, "");
  }
  // The limits themselves fit.
  TGSMSMSClass m;
  m.Number = std::string(20, '9');
  // 158 letters and an escape pair make exactly 160 septets, and the number has the full 20
  // digits.
  m.Text = std::string(158, 'x') + "}";
  m.DCS = 0;
  std::string pdu;
  EXPECT_TRUE(m.Encode(pdu));
  m.Text = std::string(140, 'x');
  m.DCS = 4;
  EXPECT_TRUE(m.Encode(pdu));
}

// Time stamps: zones +4, -12 (sign in bit 3) and 0 quarter hours, read in
// two zones (one southern) and compared with zoneinfo; the bias is that of
// the stamp's date, not of today (the clock stands in January).
TEST(SMSClassCodec, TimeStampsGiveLocalTimeByTheirOwnDate) {
  struct Zone {
    const char* Name;
    platform::TIME_ZONE_INFORMATION Info;
  };
  // Builds a yearly change date as Windows time zones describe it: wDay is not a day of the month
  // but which Sunday (day of week 0) is meant, and 5 means the last one. rule(10, 5, 3) is the
  // last Sunday of October at 3:00.
  auto rule = [](int month, int day, int hour) {
    platform::SYSTEMTIME st;
    st.wMonth = static_cast<platform::WORD>(month);
    st.wDayOfWeek = 0;
    st.wDay = static_cast<platform::WORD>(day);
    st.wHour = static_cast<platform::WORD>(hour);
    return st;
  };
  Zone zones[2];
  zones[0].Name = "Europe/Berlin";
  // A bias is the number of minutes to add to local time to get UTC, so zones east of Greenwich
  // are negative. In summer DaylightBias is added: -120 for Berlin, -660 for Sydney.
  zones[0].Info.Bias = -60;
  zones[0].Info.DaylightBias = -60;
  zones[0].Info.StandardDate = rule(10, 5, 3);
  zones[0].Info.DaylightDate = rule(3, 5, 2);
  zones[1].Name = "Australia/Sydney";
  zones[1].Info.Bias = -600;
  zones[1].Info.DaylightBias = -60;
  // In the south summer time starts in October and ends in April, so it runs across the new year
  // and the daylight date comes after the standard date within a year.
  zones[1].Info.StandardDate = rule(4, 1, 3);
  zones[1].Info.DaylightDate = rule(10, 1, 2);

  // Stamps: the centre's local time and its zone in quarter hours.
  std::string out = test::RunPython(R"(
import datetime
from zoneinfo import ZoneInfo
def semi(n):
    return "%d%d" % (n % 10, n // 10)
stamps = [((2024, 1, 15, 10, 20, 30), 4), ((2024, 7, 15, 10, 20, 30), -12), ((2024, 7, 15, 23, 59, 59), 0),
          ((2024, 3, 31, 2, 30, 0), 4), ((2024, 4, 7, 2, 30, 0), 0), ((2023, 12, 31, 23, 45, 0), -16)]
for fields, zone in stamps:
    hexstamp = "".join(semi(n % 100) for n in fields)
    z = semi(abs(zone))
    if zone < 0:
        z = z[0] + "%X" % (int(z[1]) | 8)
    hexstamp += z
    utc = datetime.datetime(*fields, tzinfo=datetime.timezone(datetime.timedelta(minutes=15 * zone)))
    row = [hexstamp]
    for name in ("Europe/Berlin", "Australia/Sydney"):
        row.append(utc.astimezone(ZoneInfo(name)).strftime("%Y-%m-%d %H:%M:%S"))
    print("\t".join(row))
)");
  std::vector<std::string> lines = test::NonEmptyLines(out);
  ASSERT_EQ(lines.size(), 6u) << out;
  test::FakeClock clock(test::SystemTime(2024, 1, 2, 12, 0, 0));
  for (size_t z = 0; z < 2; ++z) {
    // Both zones are set as being in standard time, so a summer stamp comes out right only if its
    // own date decides. The July stamp 10:20:30 at zone -12 is 13:20:30 UTC, which is 15:20:30 in
    // Berlin with the summer hour.
    platform::SetTimeZone(zones[z].Info, platform::TIME_ZONE_ID_STANDARD);
    for (const std::string& line : lines) {
      std::vector<std::string> f = test::SplitTabs(line);
      ASSERT_EQ(f.size(), 3u);
      SCOPED_TRACE(std::string(zones[z].Name) + " " + f[0]);
      platform::TDateTime t = TGSMSMSClass::DecodeTimeStamp(f[0]);
      int y, mo, d, h, mi, s, ms;
      // A TDateTime counts days as a floating-point number, so a whole second may lie a hair below
      // its value. Half a second is added before the parts are cut off, or 30 could show as 29.
      platform::DecodeDate(t + 0.5 / 86400, y, mo, d);
      platform::DecodeTime(t + 0.5 / 86400, h, mi, s, ms);
      char text[32];
      std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
      // Field 0 is the stamp, and the local times follow in the order of the Python loop, which
      // must stay that of zones[].
      EXPECT_EQ(text, f[1 + z]);
    }
  }
  // The zone is shared by the whole process, so it is put back for the tests that run after this
  // one.
  platform::UseHostTimeZone();

  // Fields that form no date give the current time.
  for (const char* bad : {"42311000000000", "42200300000000", "42101000060000", "42G01000000000", "4210100000000"}) {
    // Digits are swapped in pairs, so these are month 13, February 30, minute 60, a letter in the
    // month, and a stamp one digit short.
    SCOPED_TRACE(bad);
    // The comparison holds because the fake clock still stands; with a running clock the two
    // readings could differ.
    EXPECT_DOUBLE_EQ(TGSMSMSClass::DecodeTimeStamp(bad), platform::Now());
  }
}

// Every PDU the table makes, cut at every length: Decode answers False and
// reads nothing past the end. Then lengths that pass the end.
TEST(SMSClassCodec, HostilePDUsAreRefused) {
  const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8";
  std::vector<std::string> pdus = {
      Encoded("+4917612345678", "Hello world", 0),
      Encoded("+4917612345678", "a{b}", 0, std::string("\x00\x03\x2A\x03\x01", 5)),
      Encoded("+4917612345678", cyrillic, 8, std::string("\x08\x04\x12\x34\x03\x02", 6)),
      Encoded("12345", std::string("\x00\xFF", 2), 4),
      // A DELIVER with a service centre and an alphanumeric sender.
      "03917411000CD0D3B29B5C960300004230507080900008E834888E2ECBCB",
  };
  for (const std::string& pdu : pdus) {
    TGSMSMSClass whole;
    // The whole PDU must decode first. Only then does a refusal below come from the cut and not
    // from a PDU that was bad anyway.
    ASSERT_TRUE(whole.Decode(pdu)) << pdu;
    // The cut moves by one hexadecimal digit, so it also falls inside octets, and n = 0 gives the
    // empty text.
    for (size_t n = 0; n < pdu.size(); ++n) {
      std::string cut = pdu.substr(0, n);
      // Asks for a buffer no larger than the text, so that a memory checker can notice a read past
      // the end instead of it landing in spare capacity.
      cut.shrink_to_fit();
      TGSMSMSClass m;
      EXPECT_FALSE(m.Decode(cut)) << cut;
    }
  }
  // Each row spoils one thing. The first 7-bit row announces ten septets, which need nine octets,
  // and has eight. The row with a blank keeps an even length of 22, so it is the blank that must
  // be refused, and the ZZ stands after complete user data.
  const struct {
    const char* Name;
    std::string PDU;
  } rows[] = {
      {"service centre past the end", "FF11"},
      {"address past the end", "001100FF91"},
      {"7-bit length past the end", "0011000291F10000A70AE8329BFD4697D9EC"},
      {"8-bit length past the end", "0011000291F10004A70501020304"},
      {"header length above the user data", "0051000291F10004A703050003"},
      {"7-bit header above the user data", "0051000291F10000A70305000300"},
      {"UCS-2 header length past the end", "0051000291F10008A702FF00"},
      {"7-bit header with no octet", "0051000291F10000A701"},
      {"odd length", "0011000291F10004A70141F"},
      {"not hexadecimal", "0011000291F10004A70141ZZ"},
      {"blank inside", "0011000291F1 004A70141"},
      {"empty", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    TGSMSMSClass m;
    EXPECT_FALSE(m.Decode(r.PDU));
  }
  TGSMSMSClass m;
  EXPECT_TRUE(m.Decode("0011000291f10004a7014a"));  // lower case is fine
  // DCS 04 is 8-bit data, so the octet 4A is taken as it is, without unpacking.
  EXPECT_EQ(m.Text, "J");
}

}  // namespace
}  // namespace qz
