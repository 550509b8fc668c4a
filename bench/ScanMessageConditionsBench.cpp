// The content-filter scan, ScanMessageConditions, with 20 body keys and 20
// attachment-name keys on 1,000 generated MIME messages (a quoted-printable
// text part, a Base64 HTML part, two or three named attachments, every
// fifth message with an attached message), against a Python program that
// parses the same files with the email package, walks them and makes the
// same tests (lower-cased contains, starts, ends, equals and their
// negations over the decoded text lines and the file names). One timed run
// each; the Python side times its own loop (the interpreter's start is not
// counted). Prints both rates in messages per second, ours/Python, and how
// many keys matched on each side (they must agree).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "server/core/SMTPUnit.h"
#include "server/rules/ContentFilterMatchUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "server/rules/MessageScanUnit.h"

namespace {

const int Messages = 1000;

const char* const Words[] = {"offer", "meeting", "price", "report", "cash", "team", "free", "plan",
                             "deal",  "note",    "win",   "urgent", "lunch", "cheap", "invoice", "hello"};

// Joins Count words with single spaces, each ending in a number from 0 to 49, as in "offer12
// team3". The keys are built from the same words, so some of them can be found.
std::string Line(std::mt19937& Random, int Count) {
  std::string L;
  for (int W = 0; W < Count; ++W) L += std::string(W ? " " : "") + Words[Random() % 16] + std::to_string(Random() % 50);
  return L;
}

// Escapes "=" alone. The lines it is given hold only letters, digits and spaces, so they come out
// unchanged and the decoder still has to pass over them.
std::string QP(const std::string& Text) {
  std::string Out;
  for (char C : Text) {
    if (C == '=') {
      Out += "=3D";
    } else {
      Out += C;
    }
  }
  return Out;
}

// Turns three bytes into four characters by way of a 24-bit number: "Man" is 0x4D616E, which
// splits into 19, 22, 5 and 46, or "TWFu".
std::string Base64(const std::string& In) {
  static const char* T = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Out;
  size_t I = 0, Col = 0;
  for (; I + 2 < In.size(); I += 3) {
    const uint32_t V = static_cast<uint8_t>(In[I]) << 16 | static_cast<uint8_t>(In[I + 1]) << 8 | static_cast<uint8_t>(In[I + 2]);
    Out += T[V >> 18];
    Out += T[(V >> 12) & 63];
    Out += T[(V >> 6) & 63];
    Out += T[V & 63];
    // Breaks the line after 76 characters, which is 19 groups or 57 input bytes.
    if ((Col += 4) == 76) {
      Out += "\r\n";
      Col = 0;
    }
  }
  // One or two bytes are left over; the missing ones count as zero bits and "=" fills the group:
  // "M" gives "TQ==" and "Ma" gives "TWE=".
  if (I < In.size()) {
    uint32_t V = static_cast<uint8_t>(In[I]) << 16;
    if (I + 1 < In.size()) V |= static_cast<uint8_t>(In[I + 1]) << 8;
    Out += T[V >> 18];
    Out += T[(V >> 12) & 63];
    Out += I + 1 < In.size() ? T[(V >> 6) & 63] : '=';
    Out += '=';
  }
  return Out + "\r\n";
}

std::string MakeMessage(std::mt19937& Random, int Index) {
  // "=_" cannot occur in quoted-printable or Base64 data, so the boundary cannot turn up inside an
  // encoded part.
  const std::string B = "=_outer" + std::to_string(Index);
  std::string M = "From: sender@example.com\r\nTo: user@example.org\r\nSubject: " + Line(Random, 4) +
                  "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + B + "\"\r\n\r\n";
  M += "--" + B + "\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  // 20 to 79 lines, so the messages differ in length.
  const int Lines = 20 + static_cast<int>(Random() % 60);
  for (int L = 0; L < Lines; ++L) M += QP(Line(Random, 8)) + "\r\n";
  std::string Html = "<html><body>\r\n";
  for (int L = 0; L < 15; ++L) Html += "<p>" + Line(Random, 6) + "</p>\r\n";
  Html += "</body></html>\r\n";
  M += "--" + B + "\r\nContent-Type: text/html; charset=us-ascii\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
       Base64(Html);
  const int Attachments = 2 + static_cast<int>(Random() % 2);
  static const char* const Ext[] = {".pdf", ".zip", ".exe", ".doc", ".txt", ".jpg"};
  for (int A = 0; A < Attachments; ++A) {
    // The same name goes into both the name and the filename parameter, so the two sides see one
    // name whichever of them they read.
    const std::string Name = std::string(Words[Random() % 16]) + std::to_string(Random() % 20) + Ext[Random() % 6];
    M += "--" + B + "\r\nContent-Type: application/octet-stream; name=\"" + Name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + Name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         Base64(Line(Random, 60));
  }
  // Indexes 0, 5, 10 and so on, 200 of the 1,000 messages. The inner text is reached only by
  // descending into the attached message, and it adds two lines for the body keys.
  if (Index % 5 == 0) {
    M += "--" + B + "\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\nContent-Type: text/plain\r\n\r\n" +
         Line(Random, 8) + "\r\n" + Line(Random, 8) + "\r\n";
  }
  // The parts before this end in a line break, which a boundary needs in front of it; the closing
  // "--" marks the end of the multipart.
  M += "--" + B + "--\r\n";
  return M;
}

// Kind 6 is tested against the text lines and 8 against the file names. Cmp is 0 equals, 2 starts,
// 3 ends and 4 contains, with 1, 6, 7 and 5 as their negations, as the table in the Python program
// shows.
struct TKey {
  uint8_t Kind, Cmp;
  std::string Value;
};

std::vector<TKey> Keys() {
  std::vector<TKey> K;
  const uint8_t BodyCmps[] = {4, 5, 2, 3, 0, 4, 4, 5, 6, 7};
  // Every third key gets 200 added, which puts it out of reach of the text, where numbers stop at
  // 49. I = 2 gives 14 + 200, "price214", a key that cannot be found, so hits and full scans are
  // mixed.
  for (int I = 0; I < 20; ++I)
    K.push_back({6, BodyCmps[I % 10], std::string(Words[I % 16]) + std::to_string((I * 7) % 50 + 200 * (I % 3 == 2))});
  const uint8_t NameCmps[] = {3, 4, 0, 2, 5, 7, 4, 3, 1, 6};
  static const char* const Ext[] = {".pdf", ".zip", ".exe", ".doc", ".txt", ".jpg", ".scr", ".bat"};
  for (int I = 0; I < 20; ++I) {
    const uint8_t Cmp = NameCmps[I % 10];
    // The ends and not-ends tests get an extension, the rest a word with a number: I = 0 gives
    // ".pdf", I = 1 gives "report1". Names always carry an extension, so an equals test on a bare
    // word fails for every name.
    std::string V = (Cmp == 3 || Cmp == 7) ? Ext[I % 8] : std::string(Words[(I * 3) % 16]) + std::to_string(I % 20);
    K.push_back({8, Cmp, V});
  }
  return K;
}

// Reads the tab-separated keys and the list of files, and prints its seconds and the number of
// keys matched. A plain key starts false and the first line or name that passes makes it true; a
// negated key starts true and the first one that fails makes it false. Either way the key is then
// done and skipped for the rest of the message. A part with a file name is tested by name only,
// and walk() also enters attached messages.
const char* const PythonPeer = R"PY(
import sys, time, email
from email import policy
keys = [l.split('\t') for l in open(sys.argv[1]).read().splitlines()]
keys = [(int(k), int(c), v.encode().lower()) for k, c, v in keys]
neg = {1, 5, 6, 7, 9, 11, 13}
def test(f, p, c):
    return {0: f == p, 1: f != p, 2: f.startswith(p), 6: not f.startswith(p), 3: f.endswith(p),
            7: not f.endswith(p), 4: p in f, 5: p not in f}[c]
files = open(sys.argv[2]).read().splitlines()
start = time.perf_counter()
hits = 0
for name in files:
    with open(name, 'rb') as fh:
        msg = email.message_from_binary_file(fh, policy=policy.compat32)
    res = [c in neg for k, c, v in keys]
    done = [False] * len(keys)
    for part in msg.walk():
        fn = part.get_filename()
        if fn is not None:
            n = fn.encode().lower()
            for i, (k, c, v) in enumerate(keys):
                if k == 8 and not done[i]:
                    t = test(n, v, c)
                    if t != (c in neg):
                        res[i] = t; done[i] = True
            continue
        if part.is_multipart() or part.get_content_maintype() != 'text':
            continue
        for line in part.get_payload(decode=True).split(b'\n'):
            line = line.rstrip(b'\r').lower()
            for i, (k, c, v) in enumerate(keys):
                if k == 6 and not done[i]:
                    t = test(line, v, c)
                    if t != (c in neg):
                        res[i] = t; done[i] = True
    hits += sum(res)
print(time.perf_counter() - start, hits)
)PY";

double Seconds(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace

int main() {
  char Template[] = "/tmp/qz-scanbench-XXXXXX";
  if (mkdtemp(Template) == nullptr) return 1;
  const std::string Dir = Template;
  // A fixed seed gives the same sequence of random numbers on each run.
  std::mt19937 Random(7);
  std::vector<std::string> Files;
  std::string List;
  for (int I = 0; I < Messages; ++I) {
    const std::string Name = Dir + "/m" + std::to_string(I) + ".eml";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // either side opens it. Binary mode leaves the CRLF line ends alone.
    std::ofstream(Name, std::ios::binary) << MakeMessage(Random, I);
    Files.push_back(Name);
    List += Name + "\n";
  }
  const std::vector<TKey> K = Keys();
  qz::TContentFilterConditions Conditions;
  std::string KeyText;
  // One list feeds both sides, as conditions for the scan and as text for Python, so they cannot
  // drift apart. The tab works as a separator because no key value contains one.
  for (const TKey& Key : K) {
    qz::TContentFilterCondition C;
    C.HeaderType = Key.Kind;
    C.ContainType = Key.Cmp;
    C.Contain = Key.Value;
    Conditions.push_back(C);
    KeyText += std::to_string(Key.Kind) + "\t" + std::to_string(Key.Cmp) + "\t" + Key.Value + "\n";
  }
  std::ofstream(Dir + "/keys") << KeyText;
  std::ofstream(Dir + "/list") << List;
  std::ofstream(Dir + "/peer.py") << PythonPeer;

  // The clock starts after the messages, keys and script are written, so making them is not
  // counted.
  auto Start = std::chrono::steady_clock::now();
  long OursHits = 0;
  for (const std::string& Name : Files) {
    qz::TSMTPConnection Conn;
    Conn.FileName = Name;
    // Conn and State are new for each message, so no result carries over to the next. State only
    // points at Conditions, which therefore has to outlive the loop.
    qz::TContentFilterRecord State;
    State.ConditionList = &Conditions;
    // The scan goes once over the message with the whole condition list and must come first; the
    // calls after it ask for one key at a time with the same State.
    qz::ScanMessageConditions(Conn, State);
    for (const TKey& Key : K) OursHits += qz::EvaluateCachedCondition(Conn, Key.Kind, Key.Cmp, State, Key.Value, 0);
  }
  const double Ours = Seconds(Start);

  // The output goes to a file because std::system returns only an exit status; the two figures are
  // read back from there.
  const std::string Command = "/usr/bin/python3 " + Dir + "/peer.py " + Dir + "/keys " + Dir + "/list > " + Dir + "/peer.out";
  const int Rc = std::system(Command.c_str());
  double Theirs = 0;
  // -1 can never equal a real count, so an unread result cannot pass for agreement.
  long TheirsHits = -1;
  std::ifstream(Dir + "/peer.out") >> Theirs >> TheirsHits;
  // Removed before the result is checked, so the folder also goes away when the Python side
  // failed.
  std::filesystem::remove_all(Dir);
  if (Rc != 0 || Theirs <= 0) {
    std::fprintf(stderr, "the Python peer failed\n");
    return 1;
  }
  std::printf("messages: %d, keys: %zu, keys matched: ours %ld, Python %ld\n", Messages, K.size(), OursHits, TheirsHits);
  std::printf("ours:   %.3f s, %.0f messages/s\n", Ours, Messages / Ours);
  std::printf("Python: %.3f s, %.0f messages/s\n", Theirs, Messages / Theirs);
  // The message count cancels out, so the ratio of the rates is the inverse ratio of the times:
  // 0.5 s against 5 s prints 10.00.
  std::printf("ours/Python messages per second: %.2f\n", Theirs / Ours);
  // A differing count gives exit status 2, apart from the 1 for a failed setup or Python run,
  // since the rates compare only if both sides reached the same answers.
  return OursHits == TheirsHits ? 0 : 2;
}
