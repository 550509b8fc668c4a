// A small XML toolkit for the short documents the system exchanges and
// stores (the TLS start element on a BEEP channel, the user-settings
// documents, language files): entity encoding and decoding with optional
// conversion between the Windows code page and UTF-8; an element tree
// (TXMLObject) with a writer and a tolerant parser; and a tag scanner
// (TXMLType) that finds elements of one name without building a tree.
//
// Not a conforming parser: no DTD, namespaces, CDATA or comment nodes; text
// is kept raw (as read) and decoded only when asked; mixed content is not
// kept (an element with children loses its text); any closing tag ends the
// element being read. Nesting deeper than MaxXMLDepth ends the parse there.
//
// Mode byte of every encode and decode:
//   0 entities and code page <-> UTF-8, 1 entities only,
//   2 code page <-> UTF-8 only, 3 raw (unchanged).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace qz {

// Elements nested deeper than this are not read (the parse stops there).
constexpr int32_t MaxXMLDepth = 256;

// Modes 0/1: & " < > ' as entities; modes 0/2 then Windows code page -> UTF-8.
std::string XMLEncode(const std::string& Text, uint8_t Mode);
// Entity references replaced, scanning backwards so that replaced text is
// never read again: "&#N;" / "&#xN;" (N read with TextToNum) by the UTF-8
// of code point N (0, surrogates and N above 0x10FFFF stay); amp, quot,
// apos, lt, gt and nbsp (any case); the HTML 4 Latin-1 names (iexcl .. yuml)
// by their UTF-8; anything else stays. The ";" must come within 8 characters
// of the "&". Charset is accepted for the callers' sake; numeric references
// are Unicode and need no charset.
std::string DecodeEntities(const std::string& Text, const std::string& Charset);
// Modes 0/1: entities decoded; modes 0/2: UTF-8 -> Windows code page.
std::string XMLDecode(const std::string& Text, uint8_t Mode);

struct TXMLAttribute {
  std::string Name;
  std::string Value;  // stored encoded (as given for mode 3)
};

// One element (or the nameless root container of a document); owns its
// children. Kind 0 element, 3 processing instruction.
class TXMLObject : public platform::TObject {
 public:
  TXMLObject() = default;
  ~TXMLObject() override;
  TXMLObject(const TXMLObject&) = delete;
  TXMLObject& operator=(const TXMLObject&) = delete;

  std::vector<std::unique_ptr<TXMLObject>> Children;
  std::vector<TXMLAttribute> Attributes;
  std::string Text;  // stored encoded; raw as read by the parser
  std::string Name;  // at most 255 characters; empty for the root container
  uint8_t Kind = 0;

  // Frees attributes and children, empties Text and Name.
  void Clear();
  // Nothing for an empty Value. With Replace an attribute of the same name
  // gets the value, else one is appended; stored XMLEncode'd unless mode 3.
  void AddAttribute(const std::string& AttrName, const std::string& Value, uint8_t Mode, bool Replace);
  // A new last child (owned by this object) with SetText when Text is given.
  TXMLObject* AddChild(const std::string& ChildName, const std::string& ChildText, uint8_t Mode);
  // Text := XMLEncode(NewText, Mode), or NewText itself for mode 3.
  void SetText(const std::string& NewText, uint8_t Mode);
  // This object and its subtree as text; Indent: one element per CRLF-ended
  // line, 3 blanks per level (Depth 0 for a root container). Declaration puts
  // the UTF-8 XML declaration line in front.
  std::string GetXML(bool Indent, bool Declaration, int32_t Depth) const;
  // Parses Text into children of this object. ProcessingInstructions keeps
  // top-level "<?name ...?>" tags as kind 3 children. Broken text is read
  // as far as it goes; the result says whether it was one well-formed
  // document: False when an element is left open (also a "<" without ">"
  // and nesting past MaxXMLDepth), a closing tag does not match its element,
  // or anything but blanks and processing instructions lies outside exactly
  // one root element (so an empty text is False too).
  bool ParseXML(const std::string& XMLText, bool ProcessingInstructions);
  // Reads (LoadFileText, UTF-8 name) and parses a whole file; False when it
  // is missing or empty. A read error after opening raises EInOutError.
  bool LoadFromFile(const std::string& FileName, bool ProcessingInstructions);
  // Text decoded with Mode (XMLDecode); Text itself for mode 3.
  std::string GetText(uint8_t Mode) const;
  // The first attribute of exactly that name, decoded with Mode; '' if none.
  std::string GetAttribute(const std::string& AttrName, uint8_t Mode) const;
  // The first direct child of exactly that name; nullptr if none (owned by this).
  TXMLObject* FindChild(const std::string& ChildName) const;
};

// Default when Obj is nullptr or has no child ChildName; else its GetText(Mode).
std::string GetChildText(const TXMLObject* Obj, const std::string& ChildName, uint8_t Mode,
                         const std::string& Default);

// Tag scanner state: the document, the element name searched for, and the
// 1-based position where the next search goes on (0 = from the start).
struct TXMLType {
  std::string Text;
  std::string Tag;
  int32_t Position = 0;
};

// X := (Text, Tag, position 0).
void XMLTypeSetText(TXMLType& X, const std::string& Text, const std::string& Tag);
// A new tag to search for, from the start of the same text.
void XMLTypeSetTag(TXMLType& X, const std::string& Tag);
// Empties Text and Tag (position 0).
void XMLTypeClear(TXMLType& X);
// X cleared, then the whole file (LoadFileText, UTF-8 name) as Text; False
// for an empty name or a file that cannot be opened; an empty file gives
// True. A read error after opening raises EInOutError.
bool XMLTypeLoadFile(TXMLType& X, const std::string& FileName);
// Tag set, Position 0, then XMLTypeNext.
bool XMLTypeFindFirst(TXMLType& X, const std::string& Tag, std::string& Value, bool WithTag, uint8_t Mode);
// The next element named Tag after Position: True with Value = its content
// (decoded with Mode unless 3), or with WithTag the whole element; an
// empty-element tag gives True and, without WithTag, an empty Value. The
// first closing tag of that name ends the element. False when there is none.
bool XMLTypeNext(TXMLType& X, std::string& Value, bool WithTag, uint8_t Mode);

// Text without its tags. AddLink appends the scheme and host of the first
// "http://" link; BrToSpace puts a blank for each <br> / <br/>;
// DecodeEntities decodes entity references afterwards.
std::string StripHTMLTags(const std::string& Text, bool AddLink, bool BrToSpace, bool DecodeEntities);
// True for "true" in any letter case and for "1".
bool TextToBool(const std::string& Text);

}  // namespace qz
