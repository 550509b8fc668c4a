/*
 * Turns a mail-style message into an XMPP stanza and hands it to the IM service for a local
 * account. SendIMMessage reduces the recipient to a bare address, asks GetIMPresence for the
 * account's stored state, has BuildIMStanza make the XML and passes it on through
 * IMServiceCommand. The state is needed first, because it decides both whether an online-only
 * message goes out and whether the stanza carries a delay stamp.
 */
#include "server/services/IMUnit.h"

#include <exception>

#include "base/FileUnit.h"
#include "base/SystemUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/ServiceCommandUnit.h"
#include "base/StringUnit.h"
#include "base/XMLUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/MailboxUnit.h"

namespace qz {
namespace {

constexpr const char* kNickNamespace = "http://jabber.org/protocol/nick";
constexpr uint8_t kXMLMode = 1;  // entities; the texts are UTF-8 already

// Breaks are dropped with no space in their place: the lines "ab" and "cd" become "abcd".
std::string OneLine(const std::string& Text) {
  std::string Out;
  for (char C : Text)
    if (C != '\r' && C != '\n') Out += C;
  return Out;
}

// The display name of a "Name <address>" sender; '' when it has none.
std::string DisplayName(const std::string& Sender) {
  const size_t Open = Sender.find('<');
  if (Open == std::string::npos || Open == 0) return "";
  std::string Name;
  for (char C : Sender.substr(0, Open))
    if (C != '"') Name += C;
  return Trim(OneLine(Name));
}

std::string UTCStamp() {
  platform::SYSTEMTIME St;
  platform::GetSystemTime(St);
  // The quoted T is literal text, and nn stands for the minutes because mm is the month here.
  return platform::FormatDateTime("yyyymmdd\"T\"hh:nn:ss", platform::SystemTimeToDateTime(St));
}

}  // namespace

bool IsXMPPAddress(const std::string& Address) { return Address.find("xmpp:") != std::string::npos; }

bool GetIMPresence(const std::string& Address, TAccountRecord& Account, std::string& FileName, int32_t& State) {
  // Cleared before the lookup, so an unknown account does not leave the caller with an older
  // state.
  State = 0;
  FileName.clear();
  try {
    if (!GetAccount(Address, Account)) return false;
    std::string Folder;
    GetAccountMailboxPath(Account, Address, Folder);
    if (Folder.empty()) return false;
    FileName = Folder + "~im/last.dat";
    std::string Text;
    // A missing file leaves Text empty and the state 0, yet the result is True: the account exists
    // and counts as not online.
    if (FileExistsU(FileName, false)) Text = LoadFileText(FileName, false, false);
    State = TextToNum(Trim(Text));
    return true;
  } catch (const std::exception&) {
    State = 0;
    return false;
  }
}

std::string BuildIMStanza(const std::string& From, const std::string& Recipient, const std::string& Subject,
                          const std::string& Body, const std::string& MessageType, const std::string& ExtraXML,
                          const std::string& ElementName, const TIMMessageAttributes& Attributes, int32_t State) {
  const std::string Sender = ExtractLongAddress(From, true, false, false);
  TXMLObject Stanza;
  Stanza.Name = ElementName.empty() ? "message" : OneLine(ElementName);
  Stanza.AddAttribute("from", OneLine(Sender), kXMLMode, false);
  Stanza.AddAttribute("to", OneLine(Recipient), kXMLMode, false);
  Stanza.AddAttribute("type", OneLine(MessageType), kXMLMode, false);
  for (const auto& [Name, Value] : Attributes)
    if (!OneLine(Name).empty()) Stanza.AddAttribute(OneLine(Name), OneLine(Value), kXMLMode, false);
  const std::string Nick = DisplayName(From);
  if (!Nick.empty()) Stanza.AddChild("nick", Nick, kXMLMode)->AddAttribute("xmlns", kNickNamespace, kXMLMode, false);
  if (!Subject.empty()) Stanza.AddChild("subject", OneLine(Subject), kXMLMode);
  Stanza.AddChild("body", Body, kXMLMode);
  if (!Body.empty() && State == 0) {
    TXMLObject* Delay = Stanza.AddChild("x", "", kXMLMode);
    Delay->AddAttribute("from", OneLine(Sender), kXMLMode, false);
    Delay->AddAttribute("stamp", UTCStamp(), kXMLMode, false);
    Delay->AddAttribute("xmlns", "jabber:x:delay", kXMLMode, false);
  }
  std::string XML = Stanza.GetXML(false, false, 0);
  if (!ExtraXML.empty()) {
    // The last closing tag is the stanza's own, so the extra XML lands after the other children.
    // It goes in unescaped and has to be well formed already.
    const size_t Close = XML.rfind("</");
    if (Close != std::string::npos) XML.insert(Close, ExtraXML);
  }
  return XML;
}

void SendIMMessage(const std::string& From, const std::string& To, const std::string& Subject,
                   const std::string& Body, const std::string& MessageType, const std::string& ExtraXML,
                   const std::string& ElementName, const TIMMessageAttributes& Attributes) {
  try {
    std::string Recipient = ExtractLongAddress(To, true, false, false);
    bool OnlineOnly = false;
    const size_t Scheme = Recipient.find("xmpp:");
    if (Scheme != std::string::npos) {
      Recipient = Recipient.substr(Scheme + 5);
      const size_t Query = Recipient.find('?');
      if (Query != std::string::npos) {
        // The option ends at the first ';': in "desk?online;a=1" the '?' is at 4 and the ';' at
        // 11, so 6 characters are taken. Without a ';' the count is huge and substr stops at the
        // end of the text.
        const std::string Option = Recipient.substr(Query + 1, Recipient.find(';', Query) - Query - 1);
        OnlineOnly = Option == "online";
        // The query has to go before the account lookup, which would otherwise search for it as
        // part of the address.
        Recipient.erase(Query);
      }
    }
    TAccountRecord Account;
    std::string FileName;
    int32_t State = 0;
    if (!GetIMPresence(Recipient, Account, FileName, State)) return;
    if (OnlineOnly && State == 0) return;
    const std::string Stanza =
        BuildIMStanza(From, Recipient, Subject, Body, MessageType, ExtraXML, ElementName, Attributes, State);
    std::string Reply;
    IMServiceCommand(Reply, "IMSendMessage", Recipient, "", Stanza,
                     ExtractLongAddress(From, true, false, false));
  } catch (const std::exception&) {
  }
}

}  // namespace qz
