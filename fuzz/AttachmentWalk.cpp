// The attachment walk on any message file, then the cleaning of what it
// found. Every item's file lies directly in the walk's folder (or is the
// message itself), a readable message is walked to its end, at most 201
// items come from the walk, and the cleaning leaves no file beside the
// message; the cleaned message can be walked again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/ServerConfigUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "server/antispam/AntiVirusUnit.h"

namespace {

namespace fs = std::filesystem;

class TItems : public qz::TObjectCollection {
 public:
  ~TItems() override { FreeAll(); }
  qz::TAttachmentObject* At(int32_t I) const { return dynamic_cast<qz::TAttachmentObject*>(Get(I)); }
};

// Walks Message into Out (emptied first) and checks where the items lie.
void WalkChecked(const std::string& Message, const std::string& Out, uint8_t Mode, TItems& Items) {
  fs::remove_all(Out);
  fs::create_directories(Out);
  if (!qz::WalkAttachments(Message, Out, Items, Mode, (Mode & 1) != 0, false)) abort();
  int32_t FromWalk = 0;
  for (int32_t I = 0; I < Items.Count(); ++I) {
    const qz::TAttachmentObject* A = Items.At(I);
    if (A->Path == Message) continue;
    ++FromWalk;
    if (fs::path(A->Path).parent_path().string() + "/" != Out || A->Path.size() > 255) abort();
    if (A->Extracted != 1 || !fs::is_regular_file(fs::symlink_status(A->Path))) abort();
  }
  if (FromWalk > 201) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string& Dir = qz::fuzz::FuzzFolder("qz-fuzz-attachmentwalk", {"box", "logs", "temp"});
  static const bool Ready = [&] {
    qz::ServerConfig.TempPath = Dir + "temp/";
    qz::ServerConfig.LogPath = Dir + "logs/";
    return true;
  }();
  (void)Ready;
  const std::string Box = Dir + "box/";
  const std::string Message = Box + "m.eml";
  const std::string Out = Box + "out/";
  qz::fuzz::WriteFuzzFile(Message, std::string(reinterpret_cast<const char*>(Data), Size));

  for (uint8_t Mode = 0; Mode < 2; ++Mode) {
    TItems Items;
    WalkChecked(Message, Out, Mode, Items);
  }

  // Every item found is removable: the warning form, then the renaming forms.
  for (int Form = 0; Form < 3; ++Form) {
    TItems Items;
    WalkChecked(Message, Out, 0, Items);
    for (int32_t I = 0; I < Items.Count(); ++I) {
      Items.At(I)->Status = 2;
      Items.At(I)->VirusName = "Fuzz.Virus";
    }
    (void)qz::CleanInfectedMessage(Items, Form > 0, false, Form == 2 ? "*.renamed" : "");
    for (const auto& E : fs::directory_iterator(Box)) {
      const std::string Name = E.path().filename().string();
      if (Name != "m.eml" && Name != "out") abort();
    }
  }
  TItems Again;
  WalkChecked(Message, Out, 1, Again);
  return 0;
}
