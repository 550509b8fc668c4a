// Envelope files of the incoming queue of any bytes: the input is written
// as an envelope and read. A read envelope keeps its fields within their
// rooms, and writing it again and reading that back gives the same record
// image, peer address, recipients and attributes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/support/FuzzFolder.h"
#include "server/core/SMTPUnit.h"
#include "server/services/MailQueueUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string folder = qz::fuzz::FuzzFolder("qzfuzz-envelope");
  qz::fuzz::WriteFuzzFile(folder + "in.dat", std::string(reinterpret_cast<const char*>(data), size));
  qz::TSMTPConnection conn;
  if (!qz::QueueEnvelopeFile(conn, folder + "in.dat", true)) return 0;
  if (conn.RemoteIP.size() > 63 || conn.MailFrom.size() > 255 || conn.HeloName.size() > 63 ||
      conn.SessionID.size() > 31 || conn.DeadAddressFile.size() > 127)
    std::abort();
  if (!qz::QueueEnvelopeFile(conn, folder + "out.dat", false)) std::abort();
  qz::TSMTPConnection again;
  if (!qz::QueueEnvelopeFile(again, folder + "out.dat", true)) std::abort();
  qz::TSMTPImage a, b;
  qz::StoreSMTPImage(conn, a);
  qz::StoreSMTPImage(again, b);
  if (a.Bytes != b.Bytes || again.RemoteIP != conn.RemoteIP || again.Attributes.size() != conn.Attributes.size())
    std::abort();
  for (size_t i = 0; i < conn.Attributes.size(); ++i)
    if (again.Attributes[i].Notify != conn.Attributes[i].Notify ||
        again.Attributes[i].Folder != conn.Attributes[i].Folder ||
        again.Attributes[i].Action != conn.Attributes[i].Action)
      std::abort();
  return 0;
}
