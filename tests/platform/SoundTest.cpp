// The silent media player: what it records, and how it fails.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/win/Sound.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

// Turns the recorded calls into lines such as "Open /tmp/a.wav failed". The blank after the call
// name is always written, so a call made before a name was set reads "Close " with a trailing
// blank.
std::vector<std::string> Calls() {
  std::vector<std::string> r;
  for (const TSoundRecord& c : RecordedSoundCalls()) {
    const char* call = c.Call == TSoundCall::Open ? "Open" : c.Call == TSoundCall::Play ? "Play" : "Close";
    r.push_back(std::string(call) + " " + c.FileName + (c.Ok ? "" : " failed"));
  }
  return r;
}

// The way a caller plays one file: close, name, open, play; errors ignored.
void PlayFile(TMediaPlayer& player, const std::string& file) {
  // Close runs before the new name is set, so its record carries the previous file's name. When
  // Open throws, Play is skipped and leaves no record.
  try {
    player.Close();
    player.SetFileName(file);
    player.Open();
    player.Play();
  } catch (const EMCIDeviceError&) {
  }
}

TEST(Sound, RecordsEveryCallInOrder) {
  qz::test::TempDir dir;
  const std::string start = dir.File("start.wav");
  const std::string missing = dir.File("missing.wav");
  qz::test::WriteFileBytes(start, "RIFF");
  ClearRecordedSoundCalls();
  {
    TMediaPlayer player;
    PlayFile(player, start);
    EXPECT_TRUE(player.IsOpen());
    PlayFile(player, missing);
    EXPECT_FALSE(player.IsOpen());
    PlayFile(player, dir.Path());  // a folder is no sound
  }
  // Three files give 3 + 2 + 2 records: the first run reaches Play, the other two stop at the
  // failed Open.
  EXPECT_EQ((std::vector<std::string>{"Close ", "Open " + start, "Play " + start, "Close " + start,
                                      "Open " + missing + " failed", "Close " + missing,
                                      "Open " + dir.Path() + " failed"}),
            Calls());
}

TEST(Sound, FailuresRaiseTheDeviceError) {
  qz::test::TempDir dir;
  TMediaPlayer player;
  EXPECT_THROW(player.Play(), EMCIDeviceError);  // not open
  player.SetFileName(dir.File("none.wav"));
  try {
    player.Open();
    FAIL() << "a missing file opened";
  } catch (const EMCIDeviceError& e) {
    EXPECT_EQ("The specified file cannot be found. Make sure the path and filename are correct.", e.Message);
  }
  std::string message;
  std::thread worker([&] {
    // The exception has to be caught inside the worker, because one leaving a std::thread function
    // ends the process. The join makes message readable here.
    try {
      player.Close();
    } catch (const Exception& e) {
      message = e.Message;
    }
  });
  worker.join();
  EXPECT_EQ("TMediaPlayer touched outside its UI thread", message);
}

}  // namespace
}  // namespace qz::platform
