// Commands of the loopback groupware server that the add-in's dialogs send:
// dialling a phone number and storing the account's settings document.
//
//   DialSIPNumber SID Number     "1" when the call is placed ("0" for an
//                                unknown session or an empty number);
//                                GWStore::DialAnswer, when set, is the answer
//                                to every dial of a known session
//   setusersettings SID XML      stores the account's settings; "0" for an
//                                unknown session
//
// A settings document is one root element with top-level sections
// ("<settings><responder>..</responder><forwarder>..</forwarder></settings>").
// Storing one replaces only the sections it carries, each by name, and
// appends those the stored document lacks; the other stored sections stay.
// A text that is not such a document (or a first document) is stored as
// sent. A section "password" is not stored: its "newpassword" (UTF-8,
// entities decoded, then taken into the Windows code page as the client's
// logon sends passwords) becomes the user's login password when the answer
// is "1" (GWStore::PasswordAnswer, when set, else "1"; "0" when the section
// has no "newpassword").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testsupport/GWCommands.h"

namespace qz::gwserver {

void RegisterDialogCommands(GWDispatcher& dispatcher);

// One element of a document, as positions into its text.
struct GWXmlSpan {
  std::string Name;
  size_t Begin = 0;       // at its "<"
  size_t ContentBegin = 0;  // after its start tag (== End for an empty-element tag)
  size_t ContentEnd = 0;    // at its end tag's "<" (== End for an empty-element tag)
  size_t End = 0;         // after its end
  bool Empty = false;     // written as "<name .../>"
};

// The root element of Text (declarations, processing instructions and
// comments before it skipped); nothing when Text holds no well-nested element.
std::optional<GWXmlSpan> XmlRootElement(const std::string& Text);
// The child elements of Element within Text, in order.
std::vector<GWXmlSpan> XmlChildElements(const std::string& Text, const GWXmlSpan& Element);
// Text with the five entities and numeric character references decoded (to UTF-8).
std::string XmlDecodeText(const std::string& Text);
// Text with Sections merged in as described above; Sent is the whole sent document.
std::string MergeSettings(const std::string& Stored, const std::string& Sent, const std::vector<GWXmlSpan>& Sections);

}  // namespace qz::gwserver
