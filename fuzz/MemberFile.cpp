// A list's member file: the input is the member file of the list fz in a
// server folder where the list a names fz, the AccountType 7 list s7 reads
// the same file, and example.com and other.org have users. Every list is
// collected with each option and suffix and the input is read as a list
// text; membership is asked with patterns and plain addresses. Every search
// ends (lists naming each other included), every line collected with a
// suffix carries it, and each plain address collected from fz is a member
// of fz.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/StructureUnit.h"
#include "fuzz/support/FuzzRecords.h"
#include "server/core/AccountUnit.h"
#include "server/core/AddressListUnit.h"
#include "testsupport/ServerFixture.h"

namespace {

using qz::fuzz::Records;

qz::TAccountRecord User(const std::string& Alias, const std::string& Name, bool Hidden) {
  qz::TAccountRecord R;
  R.Set(qz::AccountField::Aliases, Alias);
  R.Set(qz::AccountField::Name, Name);
  R.Set(qz::AccountField::User::HideFromLists, Hidden);
  return R;
}

qz::TAccountRecord List(const std::string& Alias, uint8_t Type, const std::string& File) {
  qz::TAccountRecord R;
  R.Set(qz::AccountField::AccountType, Type);
  R.Set(qz::AccountField::Aliases, Alias);
  R.Set(qz::AccountField::List::MembersFile, File);
  return R;
}

qz::test::TServerLayout Layout() {
  qz::test::TServerLayout L;
  L.Domains = {
      {"example.com",
       {{"users.cfg", Records({User("u1", "U One", false), User("u2", "", false), User("hid", "", true),
                               List("fz", 1, "lists/fz.txt"), List("a", 1, "lists/a.txt"),
                               List("s7", 7, "lists/fz.txt")})}}},
      {"other.org", {{"users.cfg", Records({User("ann", "", false)})}}},
  };
  L.ConfigFiles = {{"lists/a.txt", "[fz@example.com];A\r\nx@y.com\r\n[other.org]\r\n"}, {"lists/fz.txt", ""}};
  return L;
}

bool Simple(const std::string& S) {
  if (S.empty() || S.back() == '.' || S.find('@') == std::string::npos) return false;
  for (char C : S)
    if (!((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '@' || C == '.' ||
          C == '-' || C == '_'))
      return false;
  return true;
}

bool EndsWith(const std::string& S, const std::string& End) {
  return S.size() >= End.size() && S.compare(S.size() - End.size(), End.size(), End) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qz::test::TServerFixture Server(Layout());
  const std::string Input(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream Out(Server.ConfigDir() + "lists/fz.txt", std::ios::binary | std::ios::trunc);
    Out.write(Input.data(), static_cast<std::streamsize>(Input.size()));
  }
  const char* Refs[] = {"[fz@example.com]", "[a@example.com]", "[s7@example.com]", "[fz]"};
  for (const char* Ref : Refs) {
    for (int32_t Options : {0, 1, 3})
      for (const char* Suffix : {"", "S"}) {
        qz::TStringList L;
        qz::MatchMemberList(Ref, &L, "", false, true, nullptr, Options, Suffix);
        if (*Suffix)
          for (int32_t i = 0; i < L.Count(); ++i)
            if (!EndsWith(L[i], ";S")) std::abort();
      }
    std::string Found;
    for (const char* Address : {"*", "*@example.com", "x@y.com", "u1@example.com", "fz@example.com"}) {
      qz::IsAddressInList(Address, Ref, true, &Found);
      qz::IsAddressInList(Address, Ref, false, nullptr);
    }
  }
  // Every plain address collected from fz is found in it.
  qz::TStringList Collected;
  qz::MatchMemberList("[fz@example.com]", &Collected, "", false, true, nullptr, 3, "");
  for (int32_t i = 0; i < Collected.Count() && i < 64; ++i)
    if (Simple(Collected[i]) && !qz::IsAddressInList(Collected[i], "[fz@example.com]", true, nullptr)) std::abort();
  // The input as a list text.
  const std::string Text = Input.substr(0, 255);
  qz::TStringList FromText;
  qz::MatchListText(Text, &FromText, "");
  qz::AddressInListText("x@y.com", Text);
  qz::AddressInListText("ann@other.org", Text);
  return 0;
}
