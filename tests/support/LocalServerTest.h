// The fixture of tests that hand messages to the server's delivery
// routines: a server folder with one local domain, local.test (host name
// mx.local.test); connections of test messages from <s@remote.test>; and the
// lines of the server log that hold a text.
#pragma once

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "base/ServerConfigUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/SMTPUnit.h"
#include "testsupport/ServerFixture.h"

namespace qz::test {

class LocalServerTest : public ::testing::Test {
 protected:
  static TServerLayout LocalLayout() {
    TServerLayout L;
    L.Domains = {{"local.test", {}}};
    L.Config = [](TServerConfig& C) { C.HostName = "mx.local.test"; };
    return L;
  }
  // A ready connection of Message, written to a new file below temp/, from
  // <s@remote.test> to the one Recipient.
  TSMTPConnection LocalConn(const std::string& Message, const std::string& Recipient) {
    TSMTPConnection C;
    C.FileName = Server.TempFile("in" + std::to_string(++FCount) + ".eml", Message);
    C.MailFrom = "<s@remote.test>";
    C.Recipients = Recipient;
    C.RecipientCount = 1;
    C.State = csReady;
    C.Size = static_cast<int32_t>(Message.size());
    return C;
  }
  // How many lines of today's server log hold Text.
  size_t LogCount(const std::string& Text) const {
    size_t N = 0;
    for (const std::string& Line : Server.LogLines(0, platform::Date()))
      if (Line.find(Text) != std::string::npos) ++N;
    return N;
  }

  TServerFixture Server{LocalLayout()};

 private:
  int FCount = 0;
};

}  // namespace qz::test
