// The reference side of the DKIM and RSA tests: dkim_peer.py (dkimpy's
// canonicalisation and RSASSA-PKCS1-v1_5, openssl, opendkim-genkey's key
// files in dkim/) called with one JSON request; its answer comes back as
// "path<TAB>value" lines, read into a map.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace qz::test {

inline std::string JsonText(const std::string& S) {
  std::string Out = "\"";
  for (unsigned char C : S) {
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += static_cast<char>(C);
    } else if (C < 0x20 || C >= 0x7F) {
      char Buf[8];
      std::snprintf(Buf, sizeof Buf, "\\u%04x", C);
      Out += Buf;
    } else {
      Out += static_cast<char>(C);
    }
  }
  return Out + "\"";
}

using TPeerAnswer = std::map<std::string, std::string>;

// Runs dkim_peer.py with Request (a JSON object text).
inline TPeerAnswer DKIMPeer(const std::string& Request) {
  const std::string Script = "import runpy, sys\nsys.argv = ['dkim_peer.py']\nrunpy.run_path(" +
                             JsonText(DataPath("server/antispam/dkim_peer.py")) + ", run_name='__main__')\n";
  const std::string Out = RunPython(Script, Request);
  TPeerAnswer Answer;
  std::istringstream In(Out);
  std::string Line;
  while (std::getline(In, Line)) {
    size_t Tab = Line.find('\t');
    if (Tab == std::string::npos) continue;
    std::string Value = Line.substr(Tab + 1);
    for (size_t P = 0; (P = Value.find("\\n", P)) != std::string::npos;) Value.replace(P, 2, "\n");
    Answer[Line.substr(0, Tab)] = Value;
  }
  return Answer;
}

inline std::string KeyDir() { return DataPath("server/antispam/dkim"); }

// The key files' fields, public keys and record strings (read once).
inline const TPeerAnswer& KeyInfo() {
  static const TPeerAnswer Info = DKIMPeer("{\"cmd\": \"info\", \"dir\": " + JsonText(KeyDir()) + "}");
  return Info;
}

// The record strings opendkim-genkey wrote for a key, in order.
inline std::vector<std::string> RecordStrings(const std::string& Key) {
  std::vector<std::string> Out;
  for (int I = 0;; ++I) {
    auto It = KeyInfo().find(Key + ".txt." + std::to_string(I));
    if (It == KeyInfo().end()) break;
    Out.push_back(It->second);
  }
  return Out;
}

}  // namespace qz::test
