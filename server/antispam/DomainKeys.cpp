/*
 * Signs messages with DKIM and verifies such signatures. Both directions read the message file,
 * bring the chosen header fields and the body into canonical form, join them with an empty line
 * between, and append CR LF and the signature header itself with its b= value emptied. That text
 * is hashed, wrapped in a PKCS #1 block and passed through RSA; verifying also fetches the public
 * key from DNS. Signer and verifier must build the same bytes, so a change to the canonical forms
 * affects both. Throughout, canon 0 is relaxed, 1 simple and 2 nofws, and algorithm 1 is SHA-256,
 * others SHA-1.
 */
#include "server/antispam/DomainKeys.h"

#include <algorithm>
#include <map>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <memory>
#include <string_view>
#include <vector>

#include "base/Base64.h"
#include "base/DNSQueryUnit.h"
#include "base/DigestUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/ServerLogUnit.h"
#include "base/StringUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/win/Clock.h"
#include "platform/win/Files.h"
#include "platform/win/Processes.h"
#include "server/antispam/DERUnit.h"
#include "server/antispam/FGIntRSA.h"
#include "server/antispam/RSAUnit.h"

namespace qz {

// Taken by DKIMSign when the caller names no headers. The double colon yields an empty name, which
// BuildText skips.
const char* const DKIMDefaultHeaders =
    "From:Sender:Reply-To:Subject:Date:Message-ID:To:Cc:MIME-Version:Content-Type:Content-Transfer-Encoding:"
    "Content-ID:Content-Description::In-Reply-To:References";

namespace {

constexpr uint8_t AntispamLog = 9;
// DKIMVerify refuses longer h= lists. BuildText walks all fields of the message for each name, so
// this bounds the work a received signature can cause; empty names count too.
constexpr size_t MaxSignedNames = 64;
// The fewest 0xFF bytes a PKCS #1 block may carry, applied both when building and when opening
// one.
constexpr size_t MinPadding = 8;

void LogLine(const std::string& Text) {
  WriteLog(platform::GetCurrentThreadId(), AntispamLog, "SYSTEM", Text, 1);
}

std::string Digest(const std::string& Text, uint8_t Algorithm) {
  return Algorithm == 1 ? SHA256String(Text, false) : SHA1String(Text, false);
}

const char* DigestOID(uint8_t Algorithm) { return Algorithm == 1 ? "2.16.840.1.101.3.4.2.1" : "1.3.14.3.2.26"; }

// Builds the DER structure that names the hash algorithm and carries the hash. With a 32-byte
// SHA-256 hash it takes 51 bytes: 2 of outer header, 15 for the algorithm and 34 for the octet
// string. A 20-byte SHA-1 hash gives 35.
std::string DigestInfo(const std::string& Hash, uint8_t Algorithm) {
  const std::string AlgorithmId =
      DEREncodeItem(DER_SEQUENCE, DEREncodeItem(DER_OID, DEREncodeOID(DigestOID(Algorithm))) +
                                      DEREncodeItem(DER_NULL, std::string()));
  return DEREncodeItem(DER_SEQUENCE, AlgorithmId + DEREncodeItem(DER_OCTET_STRING, Hash));
}

const char* CanonName(uint8_t Canon) { return Canon == 0 ? "relaxed" : Canon == 2 ? "nofws" : "simple"; }

// An empty or unknown name falls to 1, so a signature without a c= tag is read as simple.
uint8_t CanonCode(const std::string& Name) { return Name == "relaxed" ? 0 : Name == "nofws" ? 2 : 1; }

bool IsWhite(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

std::string WithoutWhite(const std::string& Text) {
  std::string Out;
  for (char C : Text)
    if (!IsWhite(C)) Out += C;
  return Out;
}

std::string CutTrailing(const std::string& Text) {
  size_t E = Text.size();
  while (E > 0 && IsWhite(Text[E - 1])) --E;
  return Text.substr(0, E);
}

// Drops CR LF pairs only, which unfolds a header; a lone CR or LF stays in the text.
std::string RemoveCRLF(const std::string& Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n') {
      ++I;
      continue;
    }
    Out += Text[I];
  }
  return Out;
}

// Compares with the last character written, so a run of any length leaves one blank. Tabs are not
// recognised; the caller turns them into blanks first.
std::string SqueezeBlanks(const std::string& Text) {
  std::string Out;
  for (char C : Text)
    if (!(C == ' ' && !Out.empty() && Out.back() == ' ')) Out += C;
  return Out;
}


// One header of the block: its name (trimmed, in lower case) and raw text
// (each line + CR LF).
struct THeaderField {
  std::string Name;
  std::string Raw;
};

// Raw keeps the folded lines with their line ends, since the simple form signs them unchanged;
// Name is normalised for lookups only.
std::vector<THeaderField> SplitHeaderBlock(const std::string& Block) {
  std::vector<THeaderField> Fields;
  size_t P = 0;
  while (P < Block.size()) {
    size_t E = Block.find("\r\n", P);
    std::string Line = Block.substr(P, E == std::string::npos ? std::string::npos : E - P);
    P = E == std::string::npos ? Block.size() : E + 2;
    if (Line.empty()) break;
    // A line that starts with white space continues the field above it. Before the first field
    // there is nothing to continue, so it is judged like any other line.
    if ((Line[0] == ' ' || Line[0] == '\t') && !Fields.empty()) {
      Fields.back().Raw += Line + "\r\n";
      continue;
    }
    size_t Colon = Line.find(':');
    if (Colon == std::string::npos) continue;
    Fields.push_back({platform::LowerCase(Trim(Line.substr(0, Colon))), Line + "\r\n"});
  }
  return Fields;
}

// The body lines of a message, without their line ends, one after another in
// Text; line I ends at Ends[I] (and begins where line I - 1 ends).
struct TBodyLines {
  std::string Text;
  std::vector<size_t> Ends;
};

// The header block and body lines of a message file; False when it cannot be opened.
bool ReadMessage(const std::string& FileName, std::vector<THeaderField>& Fields, TBodyLines* Body) {
  platform::TTextRec F;
  platform::AssignFile(F, FileName);
  platform::Reset(F);
  if (platform::IOResult() != 0) return false;
  try {
    TShortString ContentType, Charset, Boundary, Name, Encoding;
    std::string Raw;
    ReadPartHeader(F, ContentType, Charset, Boundary, Name, Encoding, nullptr, "", Raw);
    Fields = SplitHeaderBlock(Raw);
    // A null Body asks for the header fields alone, and the rest of the file is then not read.
    if (Body) {
      // The rest of the file at once (what the reader holds ahead, then the
      // file's remaining bytes), split into lines as Readln splits them: at
      // LF, a CR before it dropped; a last line without LF kept as it is.
      std::string Rest = F.Buffer.substr(F.BufPos);
      F.BufPos = F.Buffer.size();
      char Chunk[16384];  // not a string grown and cleared ahead of each read
      // Got starts at 1 just to enter the loop; a read that delivers 0 bytes marks the end of the
      // file.
      for (platform::DWORD Got = 1; Got != 0;) {
        if (!platform::ReadFile(F.Handle, Chunk, sizeof Chunk, Got)) throw platform::EInOutError("read failed");
        Rest.append(Chunk, Got);
      }
      Body->Text.reserve(Rest.size());
      size_t P = 0;
      while (P < Rest.size()) {
        const size_t LF = Rest.find('\n', P);
        size_t E = LF == std::string::npos ? Rest.size() : LF;
        // Only the CR directly before the LF goes. "ab\r\ncd" is stored as Text "abcd" with Ends 2
        // and 4.
        if (LF != std::string::npos && E > P && Rest[E - 1] == '\r') --E;
        Body->Text.append(Rest, P, E - P);
        Body->Ends.push_back(Body->Text.size());
        P = LF == std::string::npos ? Rest.size() : LF + 1;
      }
    }
    platform::CloseFile(F);
  } catch (...) {
    // Closing has its own try, so a second exception cannot escape and the result is still False.
    try {
      platform::CloseFile(F);
    } catch (...) {
    }
    return false;
  }
  return true;
}

// Gives at least one element: an empty list yields one empty name and "a::b" yields three, so
// callers have to cope with empty names.
std::vector<std::string> SplitNames(const std::string& Headers) {
  std::vector<std::string> Names;
  size_t P = 0;
  while (true) {
    size_t E = Headers.find(':', P);
    Names.push_back(Trim(Headers.substr(P, E == std::string::npos ? std::string::npos : E - P)));
    if (E == std::string::npos) break;
    P = E + 1;
  }
  return Names;
}

int64_t UnixNow() {
  int64_t Seconds = 0, Nanoseconds = 0;
  platform::FileTimeToUnix(platform::GetSystemTimeAsFileTime(), Seconds, Nanoseconds);
  return Seconds;
}

// A Sender field takes precedence over From, even when its value is empty. Both counts go back to
// the caller, which uses them to refuse messages where a field is repeated.
std::string SenderAddress(const std::vector<THeaderField>& Fields, int& Senders, int& Froms) {
  std::string Sender, From;
  Senders = Froms = 0;
  for (const THeaderField& H : Fields) {
    const std::string& N = H.Name;
    // The value is read only for the first Sender and From field.
    auto Value = [&H] { return Trim(RemoveCRLF(H.Raw.substr(H.Raw.find(':') + 1))); };
    if (N == "sender" && Senders++ == 0) Sender = Value();
    if (N == "from" && Froms++ == 0) From = Value();
  }
  const std::string& Use = Senders > 0 ? Sender : From;
  return platform::LowerCase(ExtractLongAddress(Use, true, true, false));
}

}  // namespace

namespace {

// Appends a body line in relaxed form: blanks and tabs squeezed to one blank,
// the line's trailing white space (CR and LF too) cut, CR LF added. Written
// in place without branches on the characters (the result is never longer
// than Line + CR LF): a pending blank is written before every character that
// is not one, and the end moves past every character that is not white.
// Sixteen bytes at a time, the bytes up to the first that the form changes
// (a tab, CR, LF or a blank after a blank) are copied whole when no blank is
// pending before them, less any blanks they end with.
void RelaxBodyLine(std::string& List, std::string_view Line) {
  // Line must not view List itself, since the resize can move its storage. Line.size() + 2 bytes
  // are enough because Out never gets further into the output than P is into the line. Example: "a
  // \t b  " becomes "a b" plus CR LF.
  const size_t Start = List.size();
  List.resize(Start + Line.size() + 2);
  char* const Begin = List.data() + Start;
  char* Out = Begin;
  char* Kept = Begin;
  bool Blank = false;
  const char* P = Line.data();
  const char* const End = P + Line.size();
  while (P < End) {
    const char* Stop = End;
#if defined(__SSE2__)
    if (End - P >= 16 && Blank) {
      // Inside a run of blanks: the run is passed over sixteen bytes at a
      // time; a byte that ends it other than CR or LF gets the run's one
      // blank before it, and the bytes after it can be copied whole again.
      const __m128i V = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P));
      const unsigned Blanks = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(V, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(V, _mm_set1_epi8('\t')))));
      // All sixteen bytes are blanks or tabs, so the pending state does not change and nothing is
      // written.
      if (Blanks == 0xFFFF) {
        P += 16;
        continue;
      }
      // At least one of the low sixteen bits is clear here, so the count is below 16 and P stays
      // inside the line.
      P += __builtin_ctz(~Blanks);
      // CR and LF must not move Kept, so this one byte goes through the loop below, which knows
      // that rule.
      if (*P == '\r' || *P == '\n') {
        Stop = P + 1;
      } else {
        *Out++ = ' ';
        Blank = false;
        continue;
      }
    } else if (End - P >= 16) {
      const __m128i V = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P));
      const __m128i Blanks = _mm_cmpeq_epi8(V, _mm_set1_epi8(' '));
      // The shift moves each blank mark one byte up, so a byte is marked when it and the one
      // before it are blanks. The first byte has no neighbour here, which is right because no
      // blank is pending in this branch.
      const __m128i Changed = _mm_or_si128(
          _mm_or_si128(_mm_and_si128(Blanks, _mm_slli_si128(Blanks, 1)), _mm_cmpeq_epi8(V, _mm_set1_epi8('\t'))),
          _mm_or_si128(_mm_cmpeq_epi8(V, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(V, _mm_set1_epi8('\n'))));
      const unsigned Mask = static_cast<unsigned>(_mm_movemask_epi8(Changed));
      const size_t First = Mask == 0 ? 16 : static_cast<size_t>(__builtin_ctz(Mask));  // the first change
      // Stop is set before P moves, so the loop below handles the held-back blanks and the first
      // changed byte. For "Hello  world" and more, First is 6 and Same is 5: five bytes are copied
      // and the two blanks are left to the loop.
      Stop = P + std::min<size_t>(First + 1, 16);
      // The bytes before the first change, up to the last one that is not a
      // blank, are written as they stand.
      size_t Same = First;
      while (Same > 0 && P[Same - 1] == ' ') --Same;
      // Stores all sixteen bytes although only Same of them count; later writes cover the rest.
      // There is room because at least sixteen bytes of the line are still unread.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(Out), V);
      Out += Same;
      // The last byte copied is not white, so the kept end moves up to it.
      Kept = Same > 0 ? Out : Kept;
      P += Same;
    }
#endif
    // Both writes happen for each character and only the advance of Out depends on it; a write
    // that is not wanted is overwritten by the next one.
    for (; P < Stop; ++P) {
      const char C = *P;
      const bool IsBlank = C == ' ' || C == '\t';
      *Out = ' ';
      Out += Blank && !IsBlank;
      *Out = C;
      Out += !IsBlank;
      Kept = IsBlank || C == '\r' || C == '\n' ? Kept : Out;
      Blank = IsBlank;
    }
  }
  // Everything after the last character that is not white is dropped by writing the line end at
  // Kept and shrinking List to fit.
  Kept[0] = '\r';
  Kept[1] = '\n';
  List.resize(Start + static_cast<size_t>(Kept - Begin) + 2);
}

}  // namespace

// Returns the value of the first tag called Name, in exact case, or an empty string. Only the
// first "=" separates, so "b=ab==" gives "ab==". A list that ends in ";" leads to one last empty
// tag, which matches nothing.
std::string DKIMTagValue(const std::string& Tags, const std::string& Name) {
  // Trim's reading of white space, on views of the tag list (nothing is
  // copied until the value is found).
  auto Trimmed = [](std::string_view V) {
    while (!V.empty() && static_cast<unsigned char>(V.front()) <= ' ') V.remove_prefix(1);
    while (!V.empty() && static_cast<unsigned char>(V.back()) <= ' ') V.remove_suffix(1);
    return V;
  };
  const std::string_view All(Tags);
  size_t P = 0;
  while (P <= All.size()) {
    const size_t E = All.find(';', P);
    const std::string_view Tag = All.substr(P, E == std::string_view::npos ? std::string_view::npos : E - P);
    const size_t Eq = Tag.find('=');
    if (Eq != std::string_view::npos && Trimmed(Tag.substr(0, Eq)) == Name)
      return std::string(Trimmed(Tag.substr(Eq + 1)));
    if (E == std::string_view::npos) break;
    P = E + 1;
  }
  return std::string();
}

// Appends Line to List in the given form. Simple copies it untouched, so the caller supplies the
// line end; the other forms cut trailing white space and add CR LF themselves. In relaxed form the
// header "Subject :  A \t B" becomes "subject:A B".
void CanonicalizeLine(uint8_t Canon, std::string& List, const std::string& Line, bool IsHeader) {
  if (Canon == 1) {
    List += Line;
    return;
  }
  if (!IsHeader && Canon == 0) {
    RelaxBodyLine(List, Line);
    return;
  }
  std::string L = Line;
  for (char& C : L)
    if (C == '\t') C = ' ';
  if (Canon == 2) {
    std::string NoBlanks;
    for (char C : L)
      if (C != ' ') NoBlanks += C;
    L = NoBlanks;
    // A folded header still has a line end inside it and is joined here; a line end at the very
    // end is left for CutTrailing.
    if (IsHeader) {
      size_t LF = L.find('\n');
      if (LF != std::string::npos && LF + 1 < L.size()) L = RemoveCRLF(L);
    }
    List += CutTrailing(L) + "\r\n";
    return;
  }
  // Unfolding comes before the squeeze, so blanks on both sides of a fold collapse into one. The
  // name loses its case and the blanks before the colon, the value its leading blanks.
  if (IsHeader) {
    L = RemoveCRLF(L);
    size_t Colon = L.find(':');
    if (Colon != std::string::npos) {
      std::string Name = platform::LowerCase(L.substr(0, Colon));
      while (!Name.empty() && Name.back() == ' ') Name.pop_back();
      size_t V = Colon + 1;
      while (V < L.size() && L[V] == ' ') ++V;
      L = Name + ":" + L.substr(V);
    }
  }
  List += CutTrailing(SqueezeBlanks(L)) + "\r\n";
}

namespace {

// The canonical text of a message already read (see BuildDKIMText).
bool BuildText(const std::vector<THeaderField>& Fields, const TBodyLines& Lines, uint8_t HeaderCanon,
               uint8_t BodyCanon, int32_t BodyLength, const std::string& Headers, bool DotStuffed,
               std::string& SignedNames, std::string& Text) {
  // Counts per lower-case name how many of its fields are used, so a repeated name in Headers
  // takes the next field instead of the same one again.
  std::map<std::string, size_t> Taken;
  std::string HeaderText;
  for (const std::string& Name : SplitNames(Headers)) {
    if (Name.empty()) continue;
    const std::string Key = platform::LowerCase(Name);
    std::vector<size_t> Hits;
    for (size_t I = 0; I < Fields.size(); ++I)
      if (Fields[I].Name == Key) Hits.push_back(I);
    if (Hits.empty()) continue;
    // Names without a field in the message are left out, so the h= tag built from this lists names
    // that were present.
    SignedNames += ":" + Name;
    size_t& Count = Taken[Key];
    // Fields are taken from the bottom of the header upwards. With two Received fields, the first
    // mention signs the lower one, the second the upper one, and a third adds no text.
    if (Count < Hits.size()) CanonicalizeLine(HeaderCanon, HeaderText, Fields[Hits[Hits.size() - 1 - Count]].Raw, true);
    ++Count;
  }
  HeaderText += "\r\n";
  std::string Body;
  // No form adds more than CR LF to a line, so this is enough room for the whole body.
  Body.reserve(Lines.Text.size() + 2 * Lines.Ends.size());
  size_t Kept = 0;  // the length of Body up to its last line that is not empty
  size_t From = 0;
  for (const size_t To : Lines.Ends) {
    std::string_view Line(Lines.Text.data() + From, To - From);
    From = To;
    // In dot-stuffed files the added leading dot is not part of the message, so ".." is signed as
    // ".".
    if (DotStuffed && !Line.empty() && Line[0] == '.') Line.remove_prefix(1);
    const size_t Before = Body.size();
    if (BodyCanon == 0) {
      RelaxBodyLine(Body, Line);
    } else if (BodyCanon == 1) {
      Body += Line;
      Body += "\r\n";
    } else {
      CanonicalizeLine(BodyCanon, Body, std::string(Line) + "\r\n", false);
    }
    // A line that came out as bare CR LF does not move Kept, so empty lines at the end of the body
    // are cut while those between text stay. A body of empty lines alone becomes empty.
    if (Body.size() - Before != 2) Kept = Body.size();
  }
  Body.resize(Kept);
  bool Fits = true;
  // The limit counts canonical bytes, after the empty lines at the end are gone. A body shorter
  // than the limit gives False, though Text is still filled; a negative limit means the whole
  // body.
  if (BodyLength >= 0) {
    if (static_cast<size_t>(BodyLength) > Body.size())
      Fits = false;
    else
      Body.resize(static_cast<size_t>(BodyLength));
  }
  Text = HeaderText + Body;
  return Fits;
}

}  // namespace

// Reads the file and builds the text for signing; DKIMVerify calls BuildText directly, because it
// needs the parsed fields for its own checks as well. Both outputs are cleared first and stay
// empty when the file cannot be read.
bool BuildDKIMText(const std::string& FileName, uint8_t HeaderCanon, uint8_t BodyCanon, int32_t BodyLength,
                   const std::string& Headers, bool DotStuffed, std::string& SignedNames, std::string& Text) {
  SignedNames.clear();
  Text.clear();
  std::vector<THeaderField> Fields;
  TBodyLines Lines;
  if (!ReadMessage(FileName, Fields, &Lines)) return false;
  return BuildText(Fields, Lines, HeaderCanon, BodyCanon, BodyLength, Headers, DotStuffed, SignedNames, Text);
}

// For selector "s1" and domain "corp.test" the name asked is "s1._domainkey.corp.test". False
// covers a failed lookup, an error code and a reply without any TXT text, so callers cannot tell
// these apart.
bool GetDKIMKey(const std::string& Selector, const std::string& Domain, std::string& Record) {
  Record.clear();
  const std::string Name = Selector.empty() ? "_domainkey." + Domain : Selector + "._domainkey." + Domain;
  TDnsServerConfig* Config = DnsClientConfig();
  TDNSQueryCache Query(Config ? &Config->CacheList : nullptr, Config && Config->UseCache);
  if (!Query.LookupTXT(ShortStr(Name)) || Query.RCode != 0) return false;
  // The texts of several TXT answers are joined in reply order without a separator.
  for (size_t I = 0; I < Query.AnswerTypes.size() && I < Query.AnswerTags.size(); ++I)
    if (Query.AnswerTypes[I] == DNS_TYPE_TXT && Query.AnswerTags[I] >= 0)
      Record += Query.GetHostname(Query.AnswerTags[I]);
  return !Record.empty();
}

// Empties the value of the b= tag and keeps the tag itself, since the signature cannot cover its
// own value. "a=x; b=AbC; d=y" becomes "a=x; b=; d=y". The line ends at the end go too, as the
// signed text closes without one.
void StripSignatureValue(std::string& Header) {
  size_t P = 0;
  while ((P = Header.find("b=", P)) != std::string::npos) {
    // Accepts "b=" only where a tag can begin; inside another value, such as base64 text that ends
    // in "b=", the search goes on.
    if (P == 0 || Header[P - 1] == ';' || Header[P - 1] == ':' || IsWhite(Header[P - 1])) break;
    P += 2;
  }
  if (P != std::string::npos) {
    size_t E = Header.find(';', P + 2);
    Header.erase(P + 2, E == std::string::npos ? std::string::npos : E - P - 2);
  }
  while (!Header.empty() && (Header.back() == '\r' || Header.back() == '\n')) Header.pop_back();
}

// Leaves out the leading zero byte of the PKCS #1 block, so Block is one byte shorter than the
// key. For a 128-byte key and SHA-256 that is 1 + 74 + 1 + 51 = 127 bytes.
bool EncodePKCS1Digest(const std::string& Digest, int32_t KeyBytes, uint8_t Algorithm, std::string& Block) {
  Block.clear();
  const std::string Info = DigestInfo(Digest, Algorithm);
  // The 3 stands for the leading zero, the 0x01 and the zero after the padding. With SHA-256 the
  // smallest key that fits is 51 + 3 + 8 = 62 bytes.
  if (KeyBytes < 0 || static_cast<size_t>(KeyBytes) < Info.size() + 3 + MinPadding) return false;
  Block = std::string(1, '\x01') + std::string(static_cast<size_t>(KeyBytes) - Info.size() - 3, '\xFF') +
          std::string(1, '\0') + Info;
  return true;
}

// Opens a block in the form EncodePKCS1Digest builds, without the leading zero. Digest is set only
// after the padding, the structure, the algorithm and the hash length have all been accepted.
bool DecodePKCS1Digest(const std::string& Block, std::string& Digest) {
  Digest.clear();
  if (Block.size() < 2 + MinPadding || Block[0] != '\x01') return false;
  size_t P = 1;
  while (P < Block.size() && Block[P] == '\xFF') ++P;
  if (P - 1 < MinPadding || P >= Block.size() || Block[P] != '\0') return false;
  const std::string Info = Block.substr(P + 1);
  TDERReader R(Info);
  std::string Seq, AlgorithmId, OID, Null, Hash;
  // The AtEnd tests here and below refuse extra bytes after any level of the structure, so the
  // hash has to end the block.
  if (!R.ReadExpected(DER_SEQUENCE, Seq) || !R.AtEnd()) return false;
  TDERReader S(Seq);
  if (!S.ReadExpected(DER_SEQUENCE, AlgorithmId) || !S.ReadExpected(DER_OCTET_STRING, Hash) || !S.AtEnd())
    return false;
  TDERReader A(AlgorithmId);
  if (!A.ReadExpected(DER_OID, OID) || !A.ReadExpected(DER_NULL, Null) || !A.AtEnd() || !Null.empty()) return false;
  const std::string Name = DERDecodeOID(OID);
  // A name that is not the SHA-256 one is provisionally taken as SHA-1, and the next line refuses
  // it if it is not that either.
  uint8_t Algorithm = Name == DigestOID(1) ? 1 : 0;
  if (Name != DigestOID(Algorithm) || Hash.size() != (Algorithm == 1 ? 32u : 20u)) return false;
  Digest = Hash;
  return true;
}

// Signature stays empty on each failure: a key that does not load, one too short for the digest,
// or a result longer than the key.
bool RSASignText(const std::string& Text, const std::string& PrivateKey, uint8_t Algorithm, std::string& Signature) {
  Signature.clear();
  TRSAKey Key;
  if (!LoadRSAPrivateKey(PrivateKey, Key, true, true)) return false;
  const int32_t KeyBytes = RSAKeyBytes(Key);
  std::string Block, Result;
  if (!EncodePKCS1Digest(Digest(Text, Algorithm), KeyBytes, Algorithm, Block)) return false;
  RSAPrivateOp(Block, Key.D, Key.N, Result);
  if (Result.size() > static_cast<size_t>(KeyBytes)) return false;
  // The RSA result is a number and may come back without its leading zero bytes. They are put
  // back, because RSAVerifyText demands exactly the key's length: 127 result bytes for a 128-byte
  // key get one zero.
  Signature = Base64Encode(std::string(static_cast<size_t>(KeyBytes) - Result.size(), '\0') + Result);
  return true;
}

bool RSAVerifyText(const std::string& Text, const std::string& PublicKey, const std::string& Signature,
                   uint8_t Algorithm) {
  TRSAKey Key;
  if (!LoadRSAPublicKey(PublicKey, Key, true, true)) return false;
  // Limits the cost and the form of a key that comes from DNS: 1024 to 4096 bits, with an odd
  // exponent of at most four bytes that is not 1. The common exponent 65537 takes three bytes and
  // passes.
  if (Key.KeyBits < 1024 || Key.KeyBits > 4096 || Key.EBytes.empty() || Key.EBytes.size() > 4 ||
      (static_cast<uint8_t>(Key.EBytes.back()) & 1) == 0 || (Key.EBytes.size() == 1 && Key.EBytes[0] < 3)) {
    LogLine("DKIM public key refused: " + std::to_string(Key.KeyBits) + " bits, exponent of " +
            std::to_string(Key.EBytes.size()) + " bytes");
    return false;
  }
  const size_t KeyBytes = static_cast<size_t>(RSAKeyBytes(Key));
  const std::string Raw = Base64Decode(Signature);
  if (Raw.size() != KeyBytes) return false;
  TFGInt S;
  FGIntFromBytes(Raw, S);
  if (FGIntCompareAbs(S, Key.N) != 1) return false;  // not below the modulus
  std::string Opened, Expected;
  RSAPublicOp(Raw, Key.E, Key.N, Opened);
  if (Opened.size() > KeyBytes) return false;
  // Restores the leading zeros lost in the number form, at least the one that starts a PKCS #1
  // block, so the comparison below works on equal lengths.
  Opened = std::string(KeyBytes - Opened.size(), '\0') + Opened;
  if (!EncodePKCS1Digest(Digest(Text, Algorithm), static_cast<int32_t>(KeyBytes), Algorithm, Expected)) return false;
  // The expected block is built and compared whole, so padding, algorithm and hash must all match
  // byte for byte and nothing received has to be parsed.
  return Opened == std::string(1, '\0') + Expected;
}

// Adds a DKIM-Signature header to the message; OutFile stays empty when there is no key or signing
// fails. The text is built first, because the h= tag needs the names BuildText found. One Canon
// serves header and body alike.
void DKIMSign(const std::string& FileName, const std::string& Selector, const std::string& Domain,
              const std::string& PrivateKey, uint8_t Algorithm, uint8_t Canon, int32_t BodyLength,
              const std::string& Headers, bool DotStuffed, std::string& OutFile) {
  OutFile.clear();
  if (PrivateKey.empty()) return;
  const char* AlgorithmName = Algorithm == 1 ? "rsa-sha256" : "rsa-sha1";
  const char* Name = CanonName(Canon);
  std::string SignedNames, Text;
  BuildDKIMText(FileName, Canon, Canon, BodyLength, Headers.empty() ? DKIMDefaultHeaders : Headers, DotStuffed,
                SignedNames, Text);
  // SignedNames starts with a colon, as in ":From:To", so its first character is dropped.
  std::string HTag = "h=" + (SignedNames.empty() ? SignedNames : SignedNames.substr(1)) + ";";
  if (BodyLength != -1) HTag += " l=" + std::to_string(BodyLength) + ";";
  const int64_t T = UnixNow();
  // Called twice, first with an empty b= for hashing and then with the signature. T is read once
  // outside, so both lists carry the same times and differ only in b=. The x= time lies 7 * 86400
  // = 604800 seconds after t=.
  auto TagList = [&](const std::string& B) {
    return std::string("a=") + AlgorithmName + "; t=" + std::to_string(T) + "; x=" + std::to_string(T + 7 * 86400) +
           "; s=" + Selector + "; d=" + Domain + "; c=" + Name + "/" + Name + "; q=dns; " + HTag + "\r\n   b=" + B;
  };
  std::string H;
  CanonicalizeLine(Canon, H, "DKIM-Signature: " + TagList("") + "\r\n", true);
  while (!H.empty() && (H.back() == '\r' || H.back() == '\n')) H.pop_back();
  std::string Signature;
  // The signature header comes last and without a line end; DKIMVerify joins its text in the same
  // way.
  if (!RSASignText(Text + "\r\n" + H, PrivateKey, Algorithm, Signature)) {
    LogLine("DKIM signing of " + FileName + " for " + Domain + " failed: the private key cannot be read");
    return;
  }
  OutFile = AddFileHeader(FileName, "DKIM-Signature: ", TagList(Signature), "", true);
}

// Returns the first reason that applies. Checks on the tags and the message come first, the DNS
// lookup follows, and the hash and RSA work come last, so a malformed signature costs no query.
uint8_t DKIMVerify(const std::string& FileName, const std::string& Tags, bool DotStuffed,
                   const std::string& HeaderLine) {
  if (Tags.empty()) return dkimNoSignature;
  std::vector<THeaderField> Fields;
  TBodyLines Lines;
  const bool Readable = ReadMessage(FileName, Fields, &Lines);
  std::string Header = HeaderLine;
  // A HeaderLine that is passed in is used as it stands, so its b= value must already be empty.
  // Otherwise the first DKIM-Signature field of the message is taken and emptied here.
  if (Header.empty()) {
    for (const THeaderField& F : Fields)
      if (F.Name == "dkim-signature") {
        Header = F.Raw;
        StripSignatureValue(Header);
        break;
      }
  }
  const std::string S = DKIMTagValue(Tags, "s");
  const std::string D = platform::LowerCase(DKIMTagValue(Tags, "d"));
  const std::string B = WithoutWhite(DKIMTagValue(Tags, "b"));
  const std::string C = platform::LowerCase(DKIMTagValue(Tags, "c"));
  const std::string H = DKIMTagValue(Tags, "h");
  const std::string A = DKIMTagValue(Tags, "a");
  const std::string L = DKIMTagValue(Tags, "l");
  const size_t Slash = C.find('/');
  const uint8_t HeaderCanon = CanonCode(C.substr(0, Slash));
  // The two halves are separate: "c=relaxed" alone means a relaxed header and a simple body.
  const uint8_t BodyCanon = Slash == std::string::npos ? 1 : CanonCode(C.substr(Slash + 1));
  const uint8_t Algorithm = A == "rsa-sha256" ? 1 : 0;
  if (S.empty() || D.empty()) return dkimNoSelectorOrDomain;
  if (B.empty()) return dkimNoSignature;
  int32_t BodyLength = -1;
  if (!L.empty() && !ReadPlainDecimal(L, BodyLength)) return dkimBadSignature;
  const std::vector<std::string> Names = SplitNames(H);
  if (Names.size() > MaxSignedNames) return dkimBadSignature;
  // The signature must cover From, the field whose address is compared with d= below when there is
  // no Sender.
  bool SignsFrom = false;
  for (const std::string& N : Names) SignsFrom = SignsFrom || platform::LowerCase(N) == "from";
  if (!SignsFrom) return dkimBadSignature;
  if (!Readable) return dkimNoSenderDomain;  // no header block, so no sender
  int Senders = 0, Froms = 0;
  const std::string Sender = SenderAddress(Fields, Senders, Froms);
  // SenderAddress reads just the first field of each kind, so with a repeated one the address
  // checked might not be the one a reader sees.
  if (Senders > 1 || Froms > 1) return dkimBadSignature;
  const size_t At = Sender.find('@');
  const std::string SenderDomain = At == std::string::npos ? std::string() : Sender.substr(At + 1);
  if (SenderDomain.empty()) return dkimNoSenderDomain;
  // The sender's domain must be d= or lie below it. With d=corp.test, "mail.corp.test" passes
  // because its tail from position 4 is ".corp.test", while "xcorp.test" fails for want of the
  // dot.
  if (SenderDomain != D && !(SenderDomain.size() > D.size() + 1 &&
                             SenderDomain.compare(SenderDomain.size() - D.size() - 1, std::string::npos, "." + D) == 0))
    return dkimForeignDomain;
  std::string Record;
  if (!GetDKIMKey(S, D, Record)) return dkimNoKeyRecord;
  const std::string P = WithoutWhite(DKIMTagValue(Record, "p"));
  const std::string G = platform::LowerCase(ExtractLongAddress(DKIMTagValue(Record, "g"), true, true, false));
  // A g= tag in the key record restricts the key to sender addresses that match its pattern;
  // without one there is no restriction.
  if (!G.empty() && !WildMatch(Sender, G)) return dkimGranularity;
  // A record that was found but has no p= value means the key was withdrawn, which is told apart
  // from a missing record.
  if (P.empty()) return dkimKeyRevoked;
  std::string SignedNames, Text;
  // Fails when l= claims more bytes than the canonical body holds.
  if (!BuildText(Fields, Lines, HeaderCanon, BodyCanon, BodyLength, H, DotStuffed, SignedNames, Text))
    return dkimBadSignature;
  std::string CanonHeader;
  // The simple form copies the line end along, so it is cut here to match the text DKIMSign
  // hashed.
  CanonicalizeLine(HeaderCanon, CanonHeader, Header + "\r\n", true);
  while (!CanonHeader.empty() && (CanonHeader.back() == '\r' || CanonHeader.back() == '\n')) CanonHeader.pop_back();
  return RSAVerifyText(Text + "\r\n" + CanonHeader, P, B, Algorithm) ? dkimValid : dkimBadSignature;
}

}  // namespace qz
