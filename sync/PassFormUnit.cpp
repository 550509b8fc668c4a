#include "sync/PassFormUnit.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/forms/Messages.h"
#include "platform/win/CodePage.h"
#include "sync/SettingsUnit.h"

namespace qz {

using namespace platform;

TPassForm* PassForm = nullptr;

// One question: the values shown, and after OK the values entered.
struct TPassForm::TRequest {
  std::string AskedUserName;
  std::string AskedPassword;
  bool Accepted = false;
  std::unique_ptr<TEvent> Done;  // signalled when answered; only for a question from another thread
};

// Questions of other threads not yet answered, oldest first.
struct TPassForm::TRequests {
  std::mutex Lock;
  std::deque<std::shared_ptr<TRequest>> Waiting;
};

namespace {

// Guards PassForm against the form going while another thread asks.
std::mutex gFormLock;

template <class T>
T* Make(TComponent* owner, const char* name, TWinControl* parent, const std::u16string& text = u"") {
  auto* c = new T(owner);
  c->SetName(name);
  c->SetParent(parent);
  c->SetText(text);
  return c;
}

}  // namespace

TPassForm::TPassForm(TComponent* owner) : TForm(owner), FRequests(std::make_shared<TRequests>()) {
  SetName("PassForm");
  SetCaption(u"Password");
  PassBox = Make<TGroupBox>(this, "PassBox", this, u"User");
  EmailL = Make<TLabel>(this, "EmailL", PassBox, u"Email:");
  PassL = Make<TLabel>(this, "PassL", PassBox, u"Password:");
  UserName = Make<TEdit>(this, "UserName", PassBox);
  Password = Make<TEdit>(this, "Password", PassBox);
  OKButton = Make<TButton>(this, "OKButton", this, u"&OK");
  OKButton->SetModalResult(mrOk);
  CancelButton = Make<TButton>(this, "CancelButton", this, u"&Cancel");
  CancelButton->SetModalResult(mrCancel);
  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  // Escape reaches the form while an edit has the focus.
  SetKeyPreview(true);
  OnKeyPress = [this](TObject* Sender, char& Key) { FormKeyPress(Sender, Key); };
  SetMessageHandler(WM_ASKPASSWORD, [this](TMessage& Message) { WMAsk(Message); });
  std::lock_guard<std::mutex> guard(gFormLock);
  PassForm = this;
}

TPassForm::~TPassForm() {
  std::lock_guard<std::mutex> guard(gFormLock);
  if (PassForm == this) PassForm = nullptr;
  // The window goes with the base class, which releases the threads waiting for it.
}

void TPassForm::FormShow(TObject*) {
  Password->SetFocus();
  Password->SelectAll();
}

void TPassForm::FormKeyPress(TObject*, char& Key) {
  if (Key == 27) {
    Key = 0;
    Close();
  }
}

void TPassForm::Answer(TRequest& Request) {
  Request.Accepted = false;
  FAnswering = true;
  try {
    UserName->SetText(AnsiToWide(Request.AskedUserName));
    Password->SetText(AnsiToWide(Request.AskedPassword));
    if (ShowModal() == mrOk) {
      std::string user = WideToAnsi(UserName->GetText());
      std::string pass = WideToAnsi(Password->GetText());
      Request.AskedUserName = std::move(user);
      Request.AskedPassword = std::move(pass);
      Request.Accepted = true;
    }
  } catch (const std::exception& e) {
    SettingsLog(std::string("Error: ") + e.what());
  }
  FAnswering = false;
  // The asker reads the values once it sees the signal.
  if (Request.Done) Request.Done->SetEvent();
  // A question that came while this one was on screen is asked next.
  bool more;
  {
    std::lock_guard<std::mutex> guard(FRequests->Lock);
    more = !FRequests->Waiting.empty();
  }
  if (more) PostMessage(Handle(), WM_ASKPASSWORD, 0, 0);
}

void TPassForm::WMAsk(TMessage&) {
  if (FAnswering) return;  // asked again when the question on screen is answered
  std::shared_ptr<TRequest> request;
  {
    std::lock_guard<std::mutex> guard(FRequests->Lock);
    if (FRequests->Waiting.empty()) return;  // its asker gave up
    request = FRequests->Waiting.front();
    FRequests->Waiting.pop_front();
  }
  Answer(*request);
}

bool TPassForm::Ask(TPassForm* Main, HWND Window, const std::shared_ptr<TRequests>& Requests,
                    std::string& AUserName, std::string& APassword) {
  auto request = std::make_shared<TRequest>();
  request->AskedUserName = AUserName;
  request->AskedPassword = APassword;
  if (Main) {
    Main->Answer(*request);
  } else {
    request->Done = std::make_unique<TEvent>(false, false);
    {
      std::lock_guard<std::mutex> guard(Requests->Lock);
      Requests->Waiting.push_back(request);
    }
    const bool answered = PostMessage(Window, WM_ASKPASSWORD, 0, 0) &&
                          WaitForReply(Window, *request->Done, INFINITE) == TWaitResult::wrSignaled;
    if (!answered) {
      // Nobody will answer: the main thread's queue ended or the form went.
      std::lock_guard<std::mutex> guard(Requests->Lock);
      auto& waiting = Requests->Waiting;
      waiting.erase(std::remove(waiting.begin(), waiting.end(), request), waiting.end());
      return false;
    }
  }
  AUserName = request->AskedUserName;
  APassword = request->AskedPassword;
  return request->Accepted;
}

bool TPassForm::Ask(std::string& AUserName, std::string& APassword) {
  return Ask(IsMainThread() ? this : nullptr, Handle(), FRequests, AUserName, APassword);
}

bool AskPassword(std::string& UserName, std::string& Password) {
  TPassForm* form = nullptr;
  HWND window = nullptr;
  std::shared_ptr<TPassForm::TRequests> requests;
  {
    std::lock_guard<std::mutex> guard(gFormLock);
    if (!PassForm) return false;
    form = PassForm;
    window = PassForm->Handle();
    requests = PassForm->FRequests;
  }
  // Another thread keeps only the window and the question list: the form may go while it waits.
  return TPassForm::Ask(IsMainThread() ? form : nullptr, window, requests, UserName, Password);
}

}  // namespace qz
