// Instant messages from mail: an XMPP message stanza built for a local
// recipient and handed to the server's IM service ("IMSendMessage").
//
// The stanza (no XML declaration): an element ("message" unless named) with
// the attributes from (the bare sender), to, type and any extra ones; its
// children in order: "nick" (XEP-0172, the sender's display name, when the
// sender text has one), "subject" (when given), "body", "x" (jabber:x:delay
// with a UTC stamp "yyyymmddThh:nn:ss", when the body is not empty and the
// recipient is offline), then the caller's extra XML as it is. Attribute
// values, the nick and the subject lose CR and LF; texts are XML-escaped.
//
// The presence file "~im/last.dat" of an account's mailbox folder holds the
// account's last IM state (0 = not online).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/core/AccountUnit.h"

namespace qz {

// Extra attributes of the stanza element: name and value pairs.
using TIMMessageAttributes = std::vector<std::pair<std::string, std::string>>;

// Whether Address holds "xmpp:".
bool IsXMPPAddress(const std::string& Address);
// For the local account of Address: FileName := its "~im/last.dat", State :=
// the number in it (0 when missing or no number); True. False when Address
// is no local account (or anything fails).
bool GetIMPresence(const std::string& Address, TAccountRecord& Account, std::string& FileName, int32_t& State);
// The stanza as SendIMMessage sends it to the bare recipient Recipient in
// presence State.
std::string BuildIMStanza(const std::string& From, const std::string& Recipient, const std::string& Subject,
                          const std::string& Body, const std::string& MessageType, const std::string& ExtraXML,
                          const std::string& ElementName, const TIMMessageAttributes& Attributes, int32_t State);
// Sends the message to the recipient To (an address, or "xmpp:" address with
// an optional "?online" option: only when the recipient is online). Nothing
// is sent for a recipient that is no local account. No result; failures are
// swallowed.
void SendIMMessage(const std::string& From, const std::string& To, const std::string& Subject,
                   const std::string& Body, const std::string& MessageType, const std::string& ExtraXML,
                   const std::string& ElementName, const TIMMessageAttributes& Attributes);

}  // namespace qz
