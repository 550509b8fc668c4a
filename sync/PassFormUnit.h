// The password prompt (TPassForm) that lets the user correct the user name
// (e-mail address) and password after the server refused a login.
//
// Dialogs belong to the main (UI) thread. Ask shows the prompt at once when
// called there; on any other thread it posts WM_ASKPASSWORD to the form and
// waits until the main thread has answered, or gives up with Cancel when the
// main thread's message queue has ended or the form is gone. Each Ask
// carries its own question and answer, so prompts asked by several threads
// at once are answered one after the other, each with its own values.
//
// Names and passwords are 8-bit texts in the system code page; a character
// typed into the prompt that the code page lacks arrives as '?'.
#pragma once

#include <memory>
#include <string>

#include "platform/forms/Forms.h"

namespace qz {

// Message of a prompt asked by another thread.
inline constexpr platform::UINT WM_ASKPASSWORD = 0x4C8;

class TPassForm : public platform::TForm {
 public:
  // Made on the main thread; becomes the PassForm.
  explicit TPassForm(platform::TComponent* owner);
  // Stops being the PassForm; threads still waiting for it get Cancel.
  ~TPassForm() override;

  platform::TGroupBox* PassBox;
  platform::TLabel* EmailL;
  platform::TLabel* PassL;
  platform::TEdit* UserName;
  platform::TEdit* Password;
  platform::TButton* OKButton;
  platform::TButton* CancelButton;

  // True when the user confirmed with OK; the arguments then hold the
  // entered values, otherwise they come back unchanged.
  bool Ask(std::string& AUserName, std::string& APassword);

  // Handlers.
  void FormShow(platform::TObject* Sender);
  void FormKeyPress(platform::TObject* Sender, char& Key);
  // Answers the oldest question waiting from another thread.
  void WMAsk(platform::TMessage& Message);

 private:
  struct TRequest;
  struct TRequests;
  friend bool AskPassword(std::string& UserName, std::string& Password);
  // Shows the prompt for one question and signals its asker.
  void Answer(TRequest& Request);
  // Asks on the main thread through Main (null elsewhere: through Window's
  // message and the waiting list Requests, which outlive the form).
  static bool Ask(TPassForm* Main, platform::HWND Window, const std::shared_ptr<TRequests>& Requests,
                  std::string& AUserName, std::string& APassword);

  std::shared_ptr<TRequests> FRequests;  // shared with the askers, which may outlive the form
  // A question is on screen: one that arrives meanwhile (its message
  // dispatched by the modal loop) waits for it to be answered.
  bool FAnswering = false;
};

// The prompt of the add-in (null while there is none); set and cleared by
// TPassForm's constructor and destructor.
extern TPassForm* PassForm;

// PassForm's Ask; False (values unchanged) when there is no prompt. The
// signature of TSessionHooks::AskPassword.
bool AskPassword(std::string& UserName, std::string& Password);

}  // namespace qz
