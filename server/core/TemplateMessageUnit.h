// One message made from a template and sent: the header block comes from
// the template (through the template slot of CoreServiceHooks(), which also
// gives the envelope its "$$setsender" and "$$setrecipient" commands set),
// the body from the template file or text, each line expanded by the
// message variables. The message goes by e-mail, as an instant message, or
// both.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"

namespace qz {

struct TSMTPConnection;

// Sending modes of SendTemplateMessage.
constexpr uint8_t tmMail = 0;
constexpr uint8_t tmInstant = 1;
constexpr uint8_t tmBoth = 2;

// Builds one message in a new ".tmp" file of the delivery's temporary folder
// (DeliveryTempFolder) and sends it to To (or the template's
// "$$setrecipient"). Conn (may be nil) gives the
// variables of From, To and Subject (expanded without includes) and of the
// template, and the session id and depth of the new message. The envelope
// sender is "<>" with NullSender, else From or the template's "$$setsender".
// Template is a template text, or with FromFile the name of the body's file
// (relative names below the configuration folder; none when unreadable).
// Includes and programs ("%%include", "%%include_base64", "%%exec",
// "$$exec") run only for a template file that lies inside the configuration
// folder once ".." and symbolic links are resolved; a template text or a
// file elsewhere is expanded without them.
// Nothing is sent when the file cannot be created; the file is gone
// afterwards. ExtraHeaders (header lines, each ended by CR LF) follow the
// template's header block. With NoQueue the message is delivered at once,
// never through the incoming queue. Without Conn the new message's depth is
// Depth (the depth of the message that caused it, when there is one).
void SendTemplateMessage(TSMTPConnection* Conn, const TShortString& From, const TShortString& To,
                         const TShortString& Subject, const std::string& Template, bool FromFile, uint8_t Mode,
                         bool NullSender, const std::string& ExtraHeaders = std::string(), bool NoQueue = false,
                         uint16_t Depth = 0);

}  // namespace qz
