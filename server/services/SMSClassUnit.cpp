/*
 * Turns short messages into hexadecimal PDUs and back, and drives a GSM modem on a serial port
 * with AT commands to send, list and delete them. TGSMSMSClass::Encode goes from number and text
 * through septets or UTF-16 units to the PDU; Decode walks the same octets in order with
 * TOctetReader. Open gives TGSMDevice the handle that its reads and writes use, and Initialize
 * then readies the modem. SendPDU joins both halves: it encodes the message when no PDU is given
 * and has TPDULength check the result before the modem sees it.
 */
#include "server/services/SMSClassUnit.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/DateUnit.h"
#include "base/NumberUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "platform/win/CodePage.h"
#include "platform/win/Files.h"
#include "platform/win/SerialPorts.h"

namespace qz {

namespace {

// The GSM default alphabet as code points; code 27 (escape) stays 27.
const char16_t kGSMToUnicode[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, 0x00F2, 0x00E7, 0x000A, 0x00D8, 0x00F8,
    0x000D, 0x00C5, 0x00E5, 0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, 0x03A3, 0x0398,
    0x039E, 0x001B, 0x00C6, 0x00E6, 0x00DF, 0x00C9, 0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026,
    0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033,
    0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x00A1,
    0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D,
    0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A,
    0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7, 0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074,
    0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0};

// A septet with this value announces that the next one is looked up in the extension table.
constexpr char kEscape = 27;

// The extension table: the code after an escape and its character.
struct TGSMExtension {
  uint8_t Code;
  char16_t Char;
};
const TGSMExtension kGSMExtension[] = {{0x0A, 0x000C}, {0x14, u'^'}, {0x28, u'{'}, {0x29, u'}'}, {0x2F, u'\\'},
                                       {0x3C, u'['},   {0x3D, u'~'}, {0x3E, u']'}, {0x40, u'|'}, {0x65, 0x20AC}};

// Both limits describe the same space: 160 septets of 7 bits are 1120 bits, which is 140 octets.
constexpr size_t kMaxSeptets = 160;
constexpr size_t kMaxOctets = 140;
constexpr size_t kMaxNumberDigits = 20;

// Bytes := the octets of Hex, two digits each; False for an odd length or a
// character that is no hexadecimal digit.
bool HexToBytes(const std::string& Hex, std::string& Bytes) {
  // An empty Hex gives True and no octets, so Decode and TPDULength turn an empty PDU away
  // themselves.
  Bytes.clear();
  if (Hex.size() % 2 != 0 || (!Hex.empty() && !IsHexText(Hex))) return false;
  Bytes = HexTextToBytes(Hex, 2);
  return true;
}

std::string BytesToHex(const std::string& Bytes) { return BytesToHexText(Bytes, true); }

std::string HexByte(int32_t Value) { return BytesToHex(std::string(1, static_cast<char>(Value & 0xFF))); }

// Septets that a header of L octets (its length byte included) takes in 7-bit
// user data, fill bits included.
size_t HeaderSeptets(size_t L) { return (L * 8 + 6) / 7; }

// A cursor over the octets of a PDU that refuses to pass their end.
class TOctetReader {
 public:
  // Keeps only a reference: the octet string must outlive the reader and stay unchanged.
  explicit TOctetReader(const std::string& Octets) : FOctets(Octets) {}
  bool Byte(int32_t& Value) {
    if (FPos >= FOctets.size()) return false;
    Value = static_cast<unsigned char>(FOctets[FPos++]);
    return true;
  }
  bool Take(size_t Count, std::string& Out) {
    // FPos never passes the size, so the subtraction cannot wrap. A refused Take moves nothing and
    // leaves Out as it was.
    if (Count > FOctets.size() - FPos) return false;
    Out = FOctets.substr(FPos, Count);
    FPos += Count;
    return true;
  }
  bool Skip(size_t Count) {
    std::string ignored;
    return Take(Count, ignored);
  }
  std::string Rest() const { return FOctets.substr(FPos); }

 private:
  const std::string& FOctets;
  size_t FPos = 0;
};

// UTF-8 to code points; False on a malformed sequence.
bool UTF8ToCodePoints(const std::string& Text, std::u32string& Out) {
  Out.clear();
  size_t i = 0;
  while (i < Text.size()) {
    unsigned char c = static_cast<unsigned char>(Text[i]);
    char32_t cp;
    size_t more;
    if (c < 0x80) {
      cp = c;
      more = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      more = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      more = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      more = 3;
    } else {
      return false;
    }
    // At least the lead byte is left at i, so the subtraction cannot wrap, and the loop below
    // never reads past the end.
    if (more > Text.size() - i - 1) return false;
    for (size_t k = 1; k <= more; ++k) {
      unsigned char d = static_cast<unsigned char>(Text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point each length may carry. It turns away overlong forms: C0 80 decodes
    // to 0 with one continuation byte, which is below 0x80.
    static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    Out.push_back(cp);
    i += more + 1;
  }
  return true;
}

// Expects a valid code point and does no checks. U+20AC takes the three-byte branch and gives E2
// 82 AC.
void AppendUTF8(std::string& Out, char32_t cp) {
  if (cp < 0x80) {
    Out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    Out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    Out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    Out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    Out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    Out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    Out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 big-endian bytes as UTF-8; an unpaired surrogate or a lone last
// byte gives U+FFFD.
std::string UCS2ToUTF8(const std::string& Bytes) {
  std::string out;
  size_t n = Bytes.size() / 2;
  auto unit = [&](size_t k) {
    return static_cast<char32_t>((static_cast<unsigned char>(Bytes[2 * k]) << 8) |
                                 static_cast<unsigned char>(Bytes[2 * k + 1]));
  };
  for (size_t k = 0; k < n; ++k) {
    char32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600; the extra step skips
      // the low half.
      AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUTF8(out, 0xFFFD);
    } else {
      AppendUTF8(out, u);
    }
  }
  if (Bytes.size() % 2 != 0) AppendUTF8(out, 0xFFFD);
  return out;
}

// UTF-8 text as UTF-16 big-endian bytes; False for malformed UTF-8.
bool UTF8ToUCS2(const std::string& Text, std::string& Bytes) {
  std::u32string cps;
  if (!UTF8ToCodePoints(Text, cps)) return false;
  Bytes.clear();
  auto put = [&](char32_t u) {
    Bytes.push_back(static_cast<char>(u >> 8));
    Bytes.push_back(static_cast<char>(u & 0xFF));
  };
  for (char32_t cp : cps) {
    if (cp >= 0x10000) {
      // The reverse of UCS2ToUTF8: U+1F600 less 0x10000 is 0xF600, whose upper bits give D83D and
      // whose lower ten give DE00.
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  return true;
}

// Minutes to add to local time to get UTC at the UTC moment Utc, by the
// daylight-saving rule of the zone record of that year.
int32_t BiasAt(platform::TDateTime Utc) {
  int year, month, day;
  platform::DecodeDate(Utc, year, month, day);
  platform::TIME_ZONE_INFORMATION tz;
  if (year < 1601 || year > 30827 || !platform::GetTimeZoneInformationForYear(static_cast<platform::WORD>(year), tz))
    return platform::CurrentBias();
  int32_t standard = tz.Bias + tz.StandardBias;
  int32_t daylight = tz.Bias + tz.DaylightBias;
  // Month 0 in a zone record means that the zone has no daylight saving.
  if (tz.StandardDate.wMonth == 0 || tz.DaylightDate.wMonth == 0) return standard;
  // A switch moment in local time (the time in force before it) as UTC.
  auto switchUtc = [&](const platform::SYSTEMTIME& d, int32_t biasBefore) {
    int32_t mday = NthWeekdayOfMonth(static_cast<uint16_t>(year), d.wMonth, d.wDayOfWeek, d.wDay);
    platform::TDateTime date = 0, time = 0;
    if (mday <= 0 || !platform::TryEncodeDate(year, d.wMonth, mday, date)) return -1.0e9;
    platform::TryEncodeTime(d.wHour % 24, d.wMinute % 60, 0, 0, time);
    return date + time + biasBefore / 1440.0;
  };
  // Each switch is given in the local time in force before it, so the start is converted with the
  // standard bias and the end with the daylight one. With a standard bias of -60, a start at 02:00
  // is 01:00 UTC.
  double start = switchUtc(tz.DaylightDate, standard);
  double end = switchUtc(tz.StandardDate, daylight);
  // In the southern hemisphere daylight time runs over the new year, so start lies after end and
  // the moment needs to meet only one of the two conditions.
  bool inDaylight = start < end ? (Utc >= start && Utc < end) : (Utc >= start || Utc < end);
  return inDaylight ? daylight : standard;
}

}  // namespace

// ---- TGSMSMSClass -------------------------------------------------------------------------
TGSMSMSClass::TGSMSMSClass() { Clear(); }

void TGSMSMSClass::Clear() {
  Number.clear();
  UDH.clear();
  UDHI = false;
  Text.clear();
  TimeStamp = 0;
  PID = 0;
  // Coding bits (4 >> 2) & 3 = 1: by default Text goes out as raw octets, neither packed to 7 bits
  // nor converted.
  DCS = 4;
  MessageType = 1;
}

// Puts the septets one after another, lowest bits first, into an accumulator and takes out full
// octets. The septets 68 65 make 0x32E8, so E8 is written and the remaining six bits follow as 32.
// Bit 7 of each input byte is ignored.
std::string TGSMSMSClass::Pack7Bit(const std::string& Septets) {
  std::string out;
  out.reserve((Septets.size() * 7 + 7) / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char s : Septets) {
    acc |= static_cast<uint32_t>(s & 0x7F) << bits;
    bits += 7;
    while (bits >= 8) {
      out.push_back(static_cast<char>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out.push_back(static_cast<char>(acc & 0xFF));
  return out;
}

// Count is needed because the octets alone are ambiguous: 7 octets may hold 8 septets, or 7 and
// padding bits. A Count beyond what the octets hold is cut down, and one of zero or less gives an
// empty result.
std::string TGSMSMSClass::Unpack7Bit(const std::string& Octets, int32_t Count) {
  std::string out;
  if (Count <= 0) return out;
  size_t available = Octets.size() * 8 / 7;
  size_t n = std::min(static_cast<size_t>(Count), available);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    size_t bit = i * 7;
    size_t byte = bit / 8;
    unsigned shift = bit % 8;
    uint32_t v = static_cast<unsigned char>(Octets[byte]);
    // A septet may cross into the next octet: septet 1 starts at bit 7, so one bit comes from
    // octet 0 and six from octet 1.
    if (byte + 1 < Octets.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(Octets[byte + 1])) << 8;
    out.push_back(static_cast<char>((v >> shift) & 0x7F));
  }
  return out;
}

std::string TGSMSMSClass::GSMToUTF8(const std::string& Septets) {
  std::string out;
  for (size_t i = 0; i < Septets.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(Septets[i]) & 0x7F;
    if (c != kEscape) {
      AppendUTF8(out, kGSMToUnicode[c]);
      continue;
    }
    if (i + 1 >= Septets.size()) break;  // an escape with nothing after it shows nothing
    unsigned char next = static_cast<unsigned char>(Septets[++i]) & 0x7F;
    char16_t ch = 0;
    for (const TGSMExtension& e : kGSMExtension)
      if (e.Code == next) ch = e.Char;
    // An escaped code outside the extension table falls back to its default-alphabet character,
    // and a double escape shows as a blank. 0 can mark "not found" because no table entry holds
    // it.
    if (ch == 0) ch = next == kEscape ? u' ' : kGSMToUnicode[next];
    AppendUTF8(out, ch);
  }
  return out;
}

// The default alphabet is searched first, then the extension table, whose characters cost two
// septets: the euro sign becomes 27, 0x65. Malformed UTF-8 or a character in neither table gives
// False, with Septets possibly filled up to that point.
bool TGSMSMSClass::UTF8ToGSM(const std::string& Text, std::string& Septets) {
  Septets.clear();
  std::u32string cps;
  if (!UTF8ToCodePoints(Text, cps)) return false;
  for (char32_t cp : cps) {
    int code = -1;
    for (int k = 0; k < 128 && code < 0; ++k)
      if (k != kEscape && kGSMToUnicode[k] == cp) code = k;
    if (code >= 0) {
      Septets.push_back(static_cast<char>(code));
      continue;
    }
    for (const TGSMExtension& e : kGSMExtension)
      if (e.Char == cp) code = e.Code;
    if (code < 0) return false;
    Septets.push_back(kEscape);
    Septets.push_back(static_cast<char>(code));
  }
  return true;
}

// True when each septet's code equals its Unicode code point, so the bytes are already valid
// UTF-8. "A" passes, but "@" has code 0 in this alphabet and does not.
bool TGSMSMSClass::IsPlainGSM(const std::string& Septets) {
  for (unsigned char c : Septets)
    if (c > 0x7F || c == kEscape || kGSMToUnicode[c] != c) return false;
  return true;
}

// A leading "+" or "00" is taken off and marks the number as international (145); other numbers
// get 129. Between 1 and 20 decimal digits must remain, otherwise the result is False and Digits
// stays empty.
bool TGSMSMSClass::EncodeAddress(const std::string& Number, std::string& Digits, int32_t& TypeOfAddress,
                                 int32_t& Length) {
  Digits.clear();
  TypeOfAddress = 129;
  Length = 0;
  std::string digits = Number;
  if (digits.rfind("+", 0) == 0) {
    digits.erase(0, 1);
    TypeOfAddress = 145;
  } else if (digits.rfind("00", 0) == 0) {
    digits.erase(0, 2);
    TypeOfAddress = 145;
  }
  if (digits.empty() || digits.size() > kMaxNumberDigits) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  Length = static_cast<int32_t>(digits.size());
  // Length is taken before the filler is added, since it counts real digits. "+12345" gives Length
  // 5, is padded to "12345F" and comes out as "2143F5".
  if (digits.size() % 2 != 0) digits.push_back('F');
  for (size_t i = 0; i < digits.size(); i += 2) {
    Digits.push_back(digits[i + 1]);
    Digits.push_back(digits[i]);
  }
  return true;
}

void TGSMSMSClass::DecodeAddress(const std::string& Digits, int32_t Length, std::string& Number,
                                 int32_t TypeOfAddress) {
  Number.clear();
  if (Length <= 0) return;
  if (((TypeOfAddress >> 4) & 7) == 5) {
    // Alphanumeric senders are packed septets, while Length still counts half octets: 13 half
    // octets are 52 bits, hence 7 characters.
    Number = GSMToUTF8(Unpack7Bit(Digits, static_cast<int32_t>(static_cast<size_t>(Length) * 4 / 7)));
    return;
  }
  static const char kSemiOctets[] = "0123456789*#abc";
  // The low half of each octet comes first, and a half of 15 is the filler that ends the number.
  // The size test stops the loop when Length claims more digits than were passed.
  for (int32_t i = 0; i < Length && static_cast<size_t>(i / 2) < Digits.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(Digits[static_cast<size_t>(i / 2)]);
    unsigned nibble = (i % 2 == 0) ? (b & 15) : (b >> 4);
    if (nibble == 15) break;
    Number.push_back(kSemiOctets[nibble]);
  }
  if (((TypeOfAddress >> 4) & 7) == 1) Number.insert(0, "+");
}

// Takes seven octets as 14 hex digits: year, month, day, hour, minute, second and zone. The result
// is in this machine's local time; a malformed stamp gives the current time instead of an error.
platform::TDateTime TGSMSMSClass::DecodeTimeStamp(const std::string& Digits) {
  std::string octets;
  if (Digits.size() != 14 || !HexToBytes(Digits, octets)) return platform::Now();
  int fields[7];
  for (int k = 0; k < 7; ++k) {
    unsigned char b = static_cast<unsigned char>(octets[static_cast<size_t>(k)]);
    // The halves of each octet are swapped: 0x42 reads as 24.
    unsigned tens = b & 15, units = b >> 4;
    if (k == 6) tens &= 7;  // bit 3 is the zone's sign
    if (tens > 9 || units > 9) return platform::Now();
    fields[k] = static_cast<int>(tens * 10 + units);
  }
  int32_t zone = (octets[6] & 0x08) ? -fields[6] : fields[6];
  platform::TDateTime date = 0, time = 0;
  if (!platform::TryEncodeDate(2000 + fields[0], fields[1], fields[2], date) ||
      !platform::TryEncodeTime(fields[3], fields[4], fields[5], 0, time))
    return platform::Now();
  // The stamp is the service centre's local time, `zone` quarter hours east
  // of UTC.
  platform::TDateTime utc = date + time - zone * 15 / 1440.0;
  // The bias is what must be added to local time to reach UTC, so it is subtracted here. It is
  // looked up for the moment of the message, so a summer message read in winter keeps its summer
  // hour.
  return utc - BiasAt(utc) / 1440.0;
}

// Builds an SMS-SUBMIT only and makes one PDU: a text that does not fit gives False and is not
// split. PDU is empty on each failure. UDHI is set from whether UDH is empty, so a caller's own
// setting of it does not count.
bool TGSMSMSClass::Encode(std::string& PDU) {
  PDU.clear();
  if (MessageType != 1) return false;
  std::string digits;
  int32_t toa = 0, length = 0;
  if (!EncodeAddress(Number, digits, toa, length)) return false;
  std::string header;
  if (!UDH.empty()) header = std::string(1, static_cast<char>(UDH.size() & 0xFF)) + UDH;
  if (header.size() > kMaxOctets) return false;
  UDHI = !header.empty();
  int32_t dcs = DCS & 0xFF;
  std::string userData;
  size_t userDataLength = 0;
  int coding = (dcs >> 2) & 3;
  if (coding == 0) {
    std::string septets;
    if (UTF8ToGSM(Text, septets)) {
      // The text must start on a septet boundary after the header. A header of 6 octets is 48 bits
      // and takes 7 septets (49 bits), which leaves 153 of the 160 for text.
      size_t fill = header.empty() ? 0 : HeaderSeptets(header.size());
      userDataLength = fill + septets.size();
      if (userDataLength > kMaxSeptets) return false;
      // Zero septets hold the header's place while packing, so the text lands at the right bit
      // offset; the header octets then overwrite the packed zeros.
      userData = Pack7Bit(std::string(fill, '\0') + septets);
      userData.replace(0, header.size(), header);
    } else {
      // Text outside the GSM alphabet is sent as 16-bit units instead. The coding bits were 0, so
      // adding 8 sets them to 2 and keeps the other bits: 0x00 becomes 0x08.
      dcs += 8;
      coding = 2;
    }
  }
  if (coding == 2) {
    std::string bytes;
    if (!UTF8ToUCS2(Text, bytes)) return false;
    userData = header + bytes;
  } else if (coding != 0) {
    userData = header + Text;
  }
  if (coding != 0) {
    // In octet codings the length field counts octets, header included. Without a header, 140
    // octets hold 70 UTF-16 units.
    if (userData.size() > kMaxOctets) return false;
    userDataLength = userData.size();
  }
  // The leading 00 is an empty service-centre field and the 00 after the first octet is the
  // message reference. 0x11 marks a submit with a one-octet validity period, which A7 fills; 0x40
  // announces a header. The address length counts digits, not octets.
  PDU = "00" + HexByte(0x11 | (UDHI ? 0x40 : 0)) + "00" + HexByte(length) + HexByte(toa) + digits + HexByte(PID) +
        HexByte(dcs) + "A7" + HexByte(static_cast<int32_t>(userDataLength)) + BytesToHex(userData);
  return true;
}

// Reads the fields strictly in PDU order, as the position of each depends on those before it. On
// False the fields read so far keep their values, so use them only after True.
bool TGSMSMSClass::Decode(const std::string& PDU) {
  Clear();
  std::string octets;
  if (PDU.empty() || !HexToBytes(PDU, octets)) return false;
  TOctetReader in(octets);
  int32_t scLength = 0, first = 0;
  if (!in.Byte(scLength) || !in.Skip(static_cast<size_t>(scLength)) || !in.Byte(first)) return false;
  int32_t mti = first & 3;
  MessageType = mti == 0 ? 0 : mti == 1 ? 1 : 2;
  UDHI = (first & 0x40) != 0;
  int32_t vpFormat = (first >> 3) & 3;
  if (MessageType == 1 && !in.Skip(1)) return false;
  int32_t count = 0, toa = 0;
  std::string address;
  // The count is in digits, two to an octet: 5 digits take (5 + 1) / 2 = 3 octets.
  if (!in.Byte(count) || !in.Byte(toa) || !in.Take(static_cast<size_t>(count + 1) / 2, address)) return false;
  DecodeAddress(address, count, Number, toa);
  if (!in.Byte(PID) || !in.Byte(DCS)) return false;
  if (MessageType == 1) {
    // Format 2 is a one-octet validity period, 0 means none, and both other formats take 7 octets.
    size_t vpLength = vpFormat == 2 ? 1 : vpFormat == 0 ? 0 : 7;
    if (!in.Skip(vpLength)) return false;
  }
  if (MessageType == 0) {
    std::string stamp;
    if (!in.Take(7, stamp)) return false;
    TimeStamp = DecodeTimeStamp(BytesToHex(stamp));
  }
  int32_t udl = 0;
  if (!in.Byte(udl)) return false;
  std::string rest = in.Rest();
  int coding = (DCS >> 2) & 3;
  if (coding == 0) {
    // For 7-bit text udl counts septets: 160 of them need (1120 + 7) / 8 = 140 octets.
    size_t needed = (static_cast<size_t>(udl) * 7 + 7) / 8;
    if (needed > rest.size()) return false;
    size_t start = 0;
    if (UDHI) {
      if (rest.empty()) return false;
      size_t h = static_cast<unsigned char>(rest[0]);
      start = HeaderSeptets(h + 1);
      // This also bounds the header: when its septets fit in udl, its octets lie within the octets
      // checked above.
      if (start > static_cast<size_t>(udl)) return false;
      UDH = rest.substr(1, h);
    }
    std::string septets = Unpack7Bit(rest.substr(0, needed), udl);
    // The whole field is unpacked from bit 0 and the header's septets are dropped afterwards, so
    // the fill bits need no separate shift.
    septets.erase(0, std::min(start, septets.size()));
    Text = IsPlainGSM(septets) ? septets : GSMToUTF8(septets);
    return true;
  }
  if (static_cast<size_t>(udl) > rest.size()) return false;
  std::string data = rest.substr(0, static_cast<size_t>(udl));
  if (UDHI) {
    if (data.empty()) return false;
    size_t h = static_cast<unsigned char>(data[0]);
    if (h + 1 > data.size()) return false;
    UDH = data.substr(1, h);
    data.erase(0, h + 1);
  }
  Text = coding == 2 ? UCS2ToUTF8(data) : data;
  return true;
}

// ---- TGSMDevice ---------------------------------------------------------------------------
namespace {

// Ends a Read when a device keeps sending without a final line.
constexpr size_t kMaxReply = 1 << 20;
const char kOK[] = "\r\nOK\r\n";
const char kCtrlZ = 26;

bool Contains(const std::string& Text, const char* Part) { return Text.find(Part) != std::string::npos; }

// The first line of Text that is not empty (replies open with CR LF).
std::string FirstLine(const std::string& Text) {
  size_t start = Text.find_first_not_of("\r\n");
  if (start == std::string::npos) return "";
  size_t end = Text.find_first_of("\r\n", start);
  return Text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool AllDigits(const std::string& Text) {
  return std::all_of(Text.begin(), Text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The octets of a hexadecimal PDU after its service-centre field when the
// PDU is an SMS-SUBMIT or SMS-DELIVER whose fields and user data fill it
// exactly; -1 for anything else.
int32_t TPDULength(const std::string& PDU) {
  std::string octets;
  if (PDU.empty() || !HexToBytes(PDU, octets)) return -1;
  TOctetReader in(octets);
  int32_t sc = 0, first = 0, count = 0, ignored = 0, dcs = 0, udl = 0;
  if (!in.Byte(sc) || !in.Skip(static_cast<size_t>(sc)) || !in.Byte(first)) return -1;
  // AT+CMGS wants the length without the service-centre field. For a PDU that starts with 00, that
  // is one octet less than the whole.
  size_t tpdu = octets.size() - 1 - static_cast<size_t>(sc);
  int32_t mti = first & 3;
  if (mti > 1) return -1;
  if (mti == 1 && !in.Skip(1)) return -1;
  if (!in.Byte(count) || !in.Skip(1) || !in.Skip(static_cast<size_t>(count + 1) / 2)) return -1;
  if (!in.Byte(ignored) || !in.Byte(dcs)) return -1;
  if (mti == 1) {
    int32_t vpFormat = (first >> 3) & 3;
    if (!in.Skip(vpFormat == 2 ? 1 : vpFormat == 0 ? 0 : 7)) return -1;
  } else if (!in.Skip(7)) {
    return -1;
  }
  if (!in.Byte(udl)) return -1;
  size_t needed = ((dcs >> 2) & 3) == 0 ? (static_cast<size_t>(udl) * 7 + 7) / 8 : static_cast<size_t>(udl);
  // Surplus octets are refused as well as missing ones, so the announced length and the data sent
  // agree.
  if (in.Rest().size() != needed) return -1;
  return static_cast<int32_t>(tpdu);
}

}  // namespace

TGSMDevice::~TGSMDevice() {
  if (Handle != platform::INVALID_HANDLE_VALUE) platform::CloseHandle(Handle);
}

void TGSMDevice::Log(const std::string& Text) {
  if (OnLog) OnLog(Text, 1);
}

// Closes a handle left from an earlier Open first. Success shows in Opened alone: it becomes True
// only when the timeouts are set too, while Handle may be valid with Opened False.
void TGSMDevice::Open() {
  if (Handle != platform::INVALID_HANDLE_VALUE) platform::CloseHandle(Handle);
  Opened = false;
  Handle = platform::CreateFileA(Port, platform::GENERIC_READ | platform::GENERIC_WRITE, 0, platform::OPEN_EXISTING);
  if (Handle == platform::INVALID_HANDLE_VALUE) {
    Log("Device " + Port + " open error");
    return;
  }
  Log("Device " + Port + " opened");
  platform::DCB dcb;
  platform::GetCommState(Handle, dcb);
  if (platform::BuildCommDCB("115200,n,8,1", dcb)) platform::SetCommState(Handle, dcb);
  platform::COMMTIMEOUTS timeouts;
  // The field is unsigned, so a negative Timeout is raised to 0 rather than turning into a huge
  // wait.
  timeouts.ReadTotalTimeoutConstant = static_cast<platform::DWORD>(std::max<int32_t>(Timeout, 0));
  Opened = platform::SetCommTimeouts(Handle, timeouts);
}

void TGSMDevice::Close() {
  if (Handle == platform::INVALID_HANDLE_VALUE) return;
  Log("Device closed");
  platform::CloseHandle(Handle);
  Handle = platform::INVALID_HANDLE_VALUE;
  Opened = false;
  Initialized = false;
  // Holds the caller for a second after the port was closed; a Close without an open port returns
  // at once.
  platform::Sleep(1000);
}

void TGSMDevice::Purge() { platform::PurgeComm(Handle, platform::PURGE_RXCLEAR | platform::PURGE_RXABORT); }

bool TGSMDevice::Write(const std::string& Text, bool PurgeFirst) { return WriteLogged(Text, PurgeFirst, FirstLine(Text)); }

// The log text is separate from the data so that Initialize can log the PIN command with
// asterisks. A short write counts as failure.
bool TGSMDevice::WriteLogged(const std::string& Text, bool PurgeFirst, const std::string& LogText) {
  if (PurgeFirst) Purge();
  platform::DWORD written = 0;
  bool ok = platform::WriteFile(Handle, Text.data(), static_cast<platform::DWORD>(Text.size()), written);
  Log(">>> " + LogText + " [" + std::to_string(Text.size()) + "]");
  return ok && written == Text.size();
}

// Collects one byte at a time until a final result line, MaxLength characters (0 = no limit), the
// reply cap or a read that gives nothing. What arrived before a timeout stays in Reply, so callers
// must look for the result they need.
void TGSMDevice::Read(int32_t MaxLength, std::string& Reply) {
  static const char* const kFinal[] = {"\r\nOK\r\n", "\r\nERROR\r\n", "\r\n+CMS ERROR:", "\r\n+CME ERROR:"};
  // The length of the "+CMS ERROR:" pattern with its CR LF. Each search restarts that far back, so
  // a pattern begun before the last line end is still found without scanning the whole reply
  // again.
  constexpr size_t kLongestFinal = 13;
  Reply.clear();
  size_t scanFrom = 0;
  while (Reply.size() < kMaxReply) {
    char c = 0;
    platform::DWORD got = 0;
    if (!platform::ReadFile(Handle, &c, 1, got) || got == 0) break;
    Reply.push_back(c);
    if (MaxLength > 0 && Reply.size() >= static_cast<size_t>(MaxLength)) break;
    // Final lines are looked for only at a line end, so an error reply is read to the end of its
    // line, its code included.
    if (c != '\n') continue;
    bool final = false;
    for (const char* f : kFinal)
      if (Reply.find(f, scanFrom) != std::string::npos) final = true;
    if (final) break;
    scanFrom = Reply.size() > kLongestFinal ? Reply.size() - kLongestFinal : 0;
  }
  LastReply = Reply;
  ReplyEmpty = Reply.empty();
  Log("<<< " + FirstLine(Reply) + " [" + std::to_string(Reply.size()) + "]");
}

// Input is purged before the write, so that leftovers of an earlier command are not taken for this
// reply. An error result or a timeout gives False, with Reply holding what came.
bool TGSMDevice::Command(const std::string& Text, std::string& Reply) {
  Write(Text, true);
  Read(0, Reply);
  return Contains(Reply, kOK);
}

bool TGSMDevice::Initialize() {
  Initialized = false;
  // Both go into AT commands as they are.
  bool smscValid = AllDigits(SMSC.rfind("+", 0) == 0 ? SMSC.substr(1) : SMSC) && SMSC != "+";
  if (!AllDigits(PIN) || !smscValid) {
    Log("Device initialization error");
    return false;
  }
  std::string reply;
  // Ctrl-Z ends a message entry that an earlier session may have left open; otherwise the modem
  // would take the next commands as message text.
  Write(std::string(1, kCtrlZ) + "\r\n", true);
  platform::Sleep(1000);
  // The result rests on this plain AT alone; the replies to the PIN and service-centre commands
  // below do not change it.
  Initialized = Command("AT\r\n", reply);
  if (Initialized) Command("ATE0\r\n", reply);
  if (Initialized && !PIN.empty()) {
    Command("AT+CPIN?\r\n", reply);
    // The PIN is sent only when the modem asks for it, since a SIM counts wrong entries and locks
    // itself.
    if (Contains(reply, "CPIN: SIM PIN")) {
      WriteLogged("AT+CPIN=" + PIN + "\r\n", true, "AT+CPIN=****");
      platform::Sleep(2000);
      Read(0, reply);
      platform::Sleep(4000);
    }
  }
  if (Initialized && !SMSC.empty()) {
    std::string command = "AT+CSCA=\"" + SMSC + "\"," + (SMSC[0] == '+' ? "145" : "129") + "\r\n";
    Command(command, reply);
    // A CME error gets one more try after a pause of four seconds.
    if (Contains(reply, "\r\n+CME ERROR:")) {
      platform::Sleep(4000);
      Command(command, reply);
    }
  }
  Log(Initialized ? "Device initialized" : "Device initialization error");
  return Initialized;
}

bool TGSMDevice::SelectService() {
  std::string reply;
  return Command("AT+CSMS=0\r\n", reply);
}

// A PDU passed in is sent as it is and Msg is then unused; with an empty one Msg is encoded. A PDU
// that TPDULength refuses gives False before anything is written to the modem.
bool TGSMDevice::SendPDU(TGSMSMSClass& Msg, const std::string& PDU) {
  std::string pdu = PDU;
  if (pdu.empty() && !Msg.Encode(pdu)) return false;
  int32_t length = TPDULength(pdu);
  if (length <= 0) return false;
  std::string reply;
  Command("AT+CMGF=0\r\n", reply);
  Write("AT+CMGS=" + std::to_string(length) + "\r\n", true);
  // The prompt is CR, LF, ">" and a blank. It has no line end after it, so the read stops by count
  // instead of waiting for the timeout.
  Read(4, reply);
  Write(pdu + std::string(1, kCtrlZ), true);
  Read(0, reply);
  // The network may take longer than one read timeout to accept the message, so an empty reply
  // gets a second wait. If that is empty too, a Ctrl-Z closes the entry.
  if (reply.empty()) Read(0, reply);
  if (reply.empty()) Write(std::string(1, kCtrlZ) + "\r\n", true);
  return Contains(reply, kOK);
}

// Each item is the message's PDU, a ";" and its index in the modem's store, for example
// "0791...;3" for a header "+CMGL: 3,1,,24". False only when the listing command fails; an empty
// store gives True and no items.
bool TGSMDevice::ListMessages(TStringArray& Items, bool DeleteRead) {
  Items.clear();
  std::string reply;
  if (!Command("AT+CMGL=4\r\n", reply)) return false;
  std::string listing = reply.substr(0, reply.find(kOK));
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = listing.size();
    std::string line = Trim(listing.substr(pos, end - pos));
    if (!line.empty()) lines.push_back(line);
    pos = end + 1;
  }
  std::vector<int32_t> indexes;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    // A header must be followed by its PDU line; one followed directly by another header is passed
    // over, and the next header is then examined on its own.
    if (lines[i].rfind("+CMGL:", 0) != 0 || lines[i + 1].rfind("+CMGL:", 0) == 0) continue;
    std::string index = Trim(lines[i].substr(6));
    index = Trim(index.substr(0, index.find(',')));
    // Nine digits at most keep std::stoi within int range, so it cannot throw.
    if (index.empty() || index.size() > 9 || !AllDigits(index)) continue;
    Items.push_back(lines[i + 1] + ";" + index);
    indexes.push_back(std::stoi(index));
    ++i;
  }
  // Deletion waits until the listing is parsed and covers only messages placed in Items. A failed
  // deletion does not change the result, so such a message can appear in the next listing.
  if (DeleteRead)
    for (int32_t index : indexes) DeleteMessage(index);
  return true;
}

bool TGSMDevice::DeleteMessage(int32_t Index) {
  std::string reply;
  return Command("AT+CMGD=" + std::to_string(Index) + "\r\n", reply);
}

}  // namespace qz
