// The headless forms layer: posted messages across threads, the modal driver,
// key handling, the UI-thread rule, and waits for answers from a UI thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/ConnectionPoints.h"
#include "platform/forms/Forms.h"
#include "platform/forms/Messages.h"
#include "platform/forms/ModalDriver.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/win/Handles.h"
#include "platform/win/Processes.h"
#include "support/FakeTime.h"

namespace qz::platform {
namespace {

// Above WM_USER (0x400), in the range that Windows leaves to a window class for messages of its
// own.
constexpr UINT WM_ASK = 0x4C8;

// Creates a control with its owner and parent set separately: the owner frees it and finds it by
// name, the parent contains it on screen. Callers therefore never delete the result, unless they
// want it gone early.
template <class T>
T* Make(TComponent* owner, const std::string& name, TWinControl* parent, const std::u16string& text = u"") {
  auto* c = new T(owner);
  c->SetName(name);
  c->SetParent(parent);
  c->SetText(text);
  return c;
}

// A prompt such as the add-in's dialogs: two edits in a group box, OK
// (modal result OK, default) and Cancel (modal result Cancel) buttons.
// OnShow focuses Password and selects its text; OnClose is counted.
class TPromptForm : public TForm {
 public:
  // The order of creation counts: the driver's record lists the controls as box, the three inside
  // it, OK, Cancel, and a test reads them by position.
  explicit TPromptForm(TComponent* owner) : TForm(owner) {
    SetCaption(u"Password");
    Box = Make<TGroupBox>(this, "PassBox", this, u"User");
    EmailL = Make<TLabel>(this, "EmailL", Box, u"Email:");
    UserName = Make<TEdit>(this, "UserName", Box);
    Password = Make<TEdit>(this, "Password", Box);
    OKButton = Make<TButton>(this, "OKButton", this, u"&OK");
    // A button with a modal result ends ShowModal when it is clicked; no OnClick handler is needed
    // for that.
    OKButton->SetModalResult(mrOk);
    OKButton->SetDefault(true);
    CancelButton = Make<TButton>(this, "CancelButton", this, u"&Cancel");
    CancelButton->SetModalResult(mrCancel);
    // Runs as part of showing, so the focus and selection are in place before the driver acts. It
    // needs Password to be able to take the focus, which is why the case with the disabled box
    // removes this handler.
    OnShow = [this](TObject*) {
      Password->SetFocus();
      Password->SelectAll();
    };
    // A test that installs its own OnClose replaces this one and must keep the count itself.
    OnClose = [this](TObject*, TCloseAction&) { ++Closes; };
  }
  // Plain pointers into the form's own components, which go with the form. After a control is
  // deleted by hand, its pointer here must not be used.
  TGroupBox* Box;
  TLabel* EmailL;
  TEdit* UserName;
  TEdit* Password;
  TButton* OKButton;
  TButton* CancelButton;
  int Closes = 0;
};

// Swallows Escape in OnKeyPress and closes, as the add-in's windows do.
void CloseOnEscape(TForm& form, std::vector<int>* seen = nullptr) {
  // Keeps a reference to the form and the bare pointer `seen`, so the vector has to live as long
  // as keys can arrive.
  form.OnKeyPress = [&form, seen](TObject*, char& key) {
    if (seen) seen->push_back(key);
    if (key == 27) {
      // A zero marks the key as used up, so it goes no further. It is recorded above while it
      // still has its value.
      key = 0;
      form.Close();
    }
  };
}

TEST(Forms, ControlsReportClassNamesAndAreFoundByName) {
  TPromptForm form(nullptr);
  EXPECT_EQ("TPromptForm", form.ClassName());
  EXPECT_EQ("TGroupBox", form.Box->ClassName());
  EXPECT_EQ("TLabel", form.EmailL->ClassName());
  EXPECT_EQ("TEdit", form.UserName->ClassName());
  EXPECT_EQ("TButton", form.OKButton->ClassName());
  // Names are looked up without regard to case.
  EXPECT_EQ(form.Password, form.FindComponent("password"));
  EXPECT_EQ(nullptr, form.FindComponent("Nothing"));
  EXPECT_EQ(6, form.ComponentCount());
  EXPECT_EQ(3, form.Box->ControlCount());
  EXPECT_EQ(&form, GetParentForm(form.Password));
  try {
    // Clashes with "Password" despite the different case. The message quotes the name as it was
    // asked for, not the one that exists.
    form.UserName->SetName("PASSWORD");
    FAIL() << "a second component of one name";
  } catch (const EComponentError& e) {
    EXPECT_EQ("A component named PASSWORD already exists", e.Message);
  }
  // A control that goes leaves its owner and parent lists.
  delete form.EmailL;
  EXPECT_EQ(5, form.ComponentCount());
  EXPECT_EQ(2, form.Box->ControlCount());

  // Has the form as owner but no parent, and is made after the component counts were checked.
  auto* bar = new TProgressBar(&form);
  EXPECT_EQ("TProgressBar", bar->ClassName());
  bar->SetMax(10);
  // A position beyond the maximum is clamped: 12 becomes 10. Lowering the maximum pulls the
  // position down with it, to 4 and then to 0.
  bar->SetPosition(12);
  EXPECT_EQ(10, bar->GetPosition());
  bar->SetMax(4);
  EXPECT_EQ(4, bar->GetPosition());
  bar->SetMax(0);
  EXPECT_EQ(0, bar->GetPosition());
  EXPECT_THROW(bar->SetMax(-1), EInvalidOperation);
  // With the maximum now 0, a minimum of 1 would turn the range around, so it is refused rather
  // than clamped.
  EXPECT_THROW(bar->SetMin(1), EInvalidOperation);

  auto* image = new TImage(&form);
  EXPECT_THROW(image->LoadFromResourceName("NOSUCH"), EResNotFound);
  RegisterBitmapResource("ABOUT", 32, 32);
  // Found although it was registered in upper case; the picture then reports the registered
  // spelling.
  image->LoadFromResourceName("about");
  EXPECT_EQ("ABOUT", image->GetPictureName());
  EXPECT_EQ(32, image->GetPictureWidth());
}

TEST(Forms, ShowModalWithoutDriverCancelsAtOnce) {
  TPromptForm form(nullptr);
  int shows = 0;
  form.OnShow = [&shows](TObject*) { ++shows; };
  // With no driver installed nobody could answer, so the form is shown, closed and cancelled
  // rather than left waiting. OnShow and OnClose still run once each.
  EXPECT_EQ(mrCancel, form.ShowModal());
  EXPECT_EQ(1, shows);
  EXPECT_EQ(1, form.Closes);
  EXPECT_FALSE(form.GetVisible());
  form.Show();
  // A form that is already visible cannot be shown modally.
  EXPECT_THROW(form.ShowModal(), EInvalidOperation);
}

// Scripted answers and what each leaves behind.
TEST(Forms, ScriptedAnswersEndTheModalLoop) {
  struct Case {
    const char* what;
    std::function<void(TScriptedModalDriver&)> script;
    std::function<void(TPromptForm&, std::vector<int>&)> setUp;
    int result;
    std::u16string user;
    std::vector<int> keysSeen;  // by OnKeyPress
    // What ScriptErrors gives afterwards. An edit or a press that cannot be carried out counts,
    // and so does a form left modal when its script ends. Two edits of unusable controls make 2,
    // while a form with no answer queued is just cancelled and makes 0.
    int errors;
    int closes;
  };
  const auto none = [](TPromptForm&, std::vector<int>&) {};
  const Case cases[] = {
      {"OK with edits",
       [](TScriptedModalDriver& d) {
         d.QueueOk("TPromptForm", {{"UserName", u"ann@example.com"}, {"Password", u"pw"}});
       },
       none, mrOk, u"ann@example.com", {}, 0, 1},
      {"Cancel after edits",
       [](TScriptedModalDriver& d) { d.Queue("TPromptForm", {{{"UserName", u"x"}}, TModalAction::Cancel, ""}); },
       none, mrCancel, u"x", {}, 0, 1},
      {"answer by form name", [](TScriptedModalDriver& d) { d.QueueOk("PassForm", {{"UserName", u"by name"}}); }, none,
       mrOk, u"by name", {}, 0, 1},
      {"no answer for this form", [](TScriptedModalDriver& d) { d.QueueOk("TOtherForm"); }, none, mrCancel, u"", {}, 0,
       1},
      {"edit of a control that is not there",
       [](TScriptedModalDriver& d) { d.QueueOk("TPromptForm", {{"Nothing", u"x"}, {"EmailL", u"label"}}); }, none, mrOk,
       u"", {}, 2, 1},
      {"an edit in a disabled box is refused",
       [](TScriptedModalDriver& d) { d.QueueOk("TPromptForm", {{"UserName", u"x"}}); },
       [](TPromptForm& f, std::vector<int>&) {
         f.OnShow = nullptr;  // Password cannot take the focus either
         // Disabling the box reaches the edits inside it, so the edit is refused and the text
         // stays empty. The OK button is outside the box and still works.
         f.Box->SetEnabled(false);
       },
       mrOk, u"", {}, 1, 1},
      {"OK refused by its handler, then OK again",
       [](TScriptedModalDriver& d) {
         // Two answers for one showing: the second is used when the first leaves the form modal.
         d.QueueOk("TPromptForm");
         d.QueueOk("TPromptForm", {{"UserName", u"now"}});
       },
       [](TPromptForm& f, std::vector<int>&) {
         f.OKButton->OnClick = [&f](TObject*) {
           // The button's result is already set when its handler runs, so the handler can take it
           // back with mrNone. The first press finds no name and the loop goes on; the second
           // answer types "now" and passes.
           if (f.UserName->GetText().empty()) f.SetModalResult(mrNone);
         };
       },
       mrOk, u"now", {}, 0, 1},
      {"OnClose keeps the form open once",
       [](TScriptedModalDriver& d) {
         d.QueueOk("TPromptForm");
         d.QueueClick("TPromptForm", "CancelButton");
       },
       [](TPromptForm& f, std::vector<int>&) {
         f.OnClose = [&f](TObject*, TCloseAction& action) {
           // caNone cancels the first close, so the OK does not end the loop. The click on Cancel
           // closes the form for good, which gives two closes and mrCancel.
           if (++f.Closes == 1) action = caNone;
         };
       },
       mrCancel, u"", {}, 0, 2},
      {"Escape through KeyPreview and OnKeyPress", [](TScriptedModalDriver& d) { d.QueueEscape("TPromptForm"); },
       [](TPromptForm& f, std::vector<int>& seen) {
         // With KeyPreview the form sees the key before the focused Password edit. Close on a
         // modal form then ends it with mrCancel.
         f.SetKeyPreview(true);
         CloseOnEscape(f, &seen);
       },
       mrCancel, u"", {27}, 0, 1},
      {"Escape clicks the Cancel button first", [](TScriptedModalDriver& d) { d.QueueEscape("TPromptForm"); },
       [](TPromptForm& f, std::vector<int>& seen) {
         f.SetKeyPreview(true);
         CloseOnEscape(f, &seen);
         f.CancelButton->SetCancel(true);
         // mrAbort tells the two routes apart: Close would give mrCancel. The empty key list shows
         // that the Cancel button took Escape before OnKeyPress.
         f.CancelButton->SetModalResult(mrAbort);
       },
       mrAbort, u"", {}, 0, 1},
      // The form stays modal after its script: cancelled, and reported as a failure of the script.
      {"Escape to a focused edit without KeyPreview does nothing; the form is then cancelled",
       [](TScriptedModalDriver& d) { d.QueueEscape("TPromptForm"); },
       [](TPromptForm& f, std::vector<int>& seen) { CloseOnEscape(f, &seen); }, mrCancel, u"", {}, 1, 1},
      {"OK without an OK button presses the default button",
       [](TScriptedModalDriver& d) { d.QueueOk("TPromptForm"); },
       [](TPromptForm& f, std::vector<int>&) {
         // Leaves no button with mrOk, so the driver falls back on the default button, and the
         // handler supplies the result.
         f.OKButton->SetModalResult(mrNone);
         f.OKButton->OnClick = [&f](TObject*) { f.SetModalResult(mrYes); };
       },
       mrYes, u"", {}, 0, 1},
      {"OK on a form whose buttons are hidden is a script error",
       [](TScriptedModalDriver& d) { d.QueueOk("TPromptForm"); },
       [](TPromptForm& f, std::vector<int>&) { f.OKButton->SetVisible(false); }, mrCancel, u"", {}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TScriptedModalDriver driver;
    // Installs the driver for the rest of this pass. Being declared after the driver, it is
    // destroyed before it.
    TModalDriverScope scope(&driver);
    TPromptForm form(nullptr);
    // Lets an answer match by this name as well as by the class name.
    form.SetName("PassForm");
    std::vector<int> seen;
    c.setUp(form, seen);
    c.script(driver);
    EXPECT_EQ(c.result, form.ShowModal());
    EXPECT_EQ(c.result, form.GetModalResult());
    EXPECT_FALSE(form.GetVisible());
    EXPECT_EQ(c.user, form.UserName->GetText());
    EXPECT_EQ(c.keysSeen, seen);
    EXPECT_EQ(c.errors, driver.ScriptErrors());
    EXPECT_EQ(c.closes, form.Closes);
    // One entry per showing, however many answers it took to end it.
    ASSERT_EQ(1u, driver.Shows().size());
    EXPECT_EQ(c.result, driver.Shows()[0].Result);
  }
}

TEST(Forms, DriverRecordsTheFormAsShown) {
  TScriptedModalDriver driver;
  TModalDriverScope scope(&driver);
  TPromptForm form(nullptr);
  form.SetName("PassForm");
  form.UserName->SetText(u"old@example.com");
  form.Password->SetText(u"secret");
  // The OK handler asks a second dialog; both showings are recorded, the inner one ending first.
  TPromptForm confirm(nullptr);
  confirm.SetCaption(u"Confirm");
  // The nested ShowModal runs inside the click. Its mrCancel belongs to `confirm`, and the outer
  // form still ends with mrOk.
  form.OKButton->OnClick = [&confirm](TObject*) { confirm.ShowModal(); };
  driver.QueueOk("PassForm", {{"UserName", u"new@example.com"}});
  // `confirm` has no name, so it is matched by its class. The outer form is of that class too, but
  // takes the answer queued before this one.
  driver.QueueCancel("TPromptForm");

  EXPECT_EQ(mrOk, form.ShowModal());
  std::vector<TModalShow> shows = driver.Shows();
  ASSERT_EQ(2u, shows.size());
  // Entries stand in the order in which the forms opened, so the outer form is first although its
  // result was filled in last.
  const TModalShow& shown = shows[0];
  EXPECT_EQ("TPromptForm", shown.FormClass);
  EXPECT_EQ("PassForm", shown.FormName);
  EXPECT_EQ(u"Password", shown.Caption);
  // The record is made after OnShow, which moved the focus here.
  EXPECT_EQ("Password", shown.ActiveControl);
  std::vector<std::string> names;
  for (const TShownControl& c : shown.Controls) names.push_back(c.Name + ":" + c.ClassName);
  EXPECT_EQ((std::vector<std::string>{"PassBox:TGroupBox", "EmailL:TLabel", "UserName:TEdit", "Password:TEdit",
                                      "OKButton:TButton", "CancelButton:TButton"}),
            names);
  EXPECT_EQ(u"old@example.com", shown.Controls[2].Text);  // as shown, before the edit
  EXPECT_EQ(u"&OK", shown.Controls[4].Text);
  EXPECT_EQ(mrOk, shown.Result);
  EXPECT_EQ(u"Confirm", shows[1].Caption);
  EXPECT_EQ(mrCancel, shows[1].Result);
  // OnShow selected the password; the user's entry went to the user name.
  EXPECT_EQ(u"new@example.com", form.UserName->GetText());
  // "secret" has six characters, and the whole text is still selected.
  EXPECT_EQ(6, form.Password->GetSelLength());
  EXPECT_EQ(0u, driver.Pending());
}

TEST(Forms, EscapeAndCloseHideAModelessForm) {
  TForm form(nullptr);
  int shows = 0;
  std::vector<TCloseAction> closes;
  form.OnShow = [&shows](TObject*) { ++shows; };
  form.OnClose = [&closes](TObject*, TCloseAction& action) { closes.push_back(action); };
  std::vector<int> seen;
  CloseOnEscape(form, &seen);
  form.Show();
  // Posting just queues the key. The form stays visible until ProcessMessages handles that one
  // message.
  ASSERT_TRUE(PostMessage(form.Handle(), WM_KEYDOWN, VK_ESCAPE, 0));
  EXPECT_TRUE(form.GetVisible());
  EXPECT_EQ(1u, ProcessMessages());
  EXPECT_FALSE(form.GetVisible());
  EXPECT_EQ(std::vector<int>{27}, seen);
  form.Show();
  EXPECT_EQ(2, shows);
  // SendMessage, by contrast, runs the handler before it returns, so no ProcessMessages is needed.
  EXPECT_EQ(0, SendMessage(form.Handle(), WM_CLOSE, 0, 0));
  EXPECT_FALSE(form.GetVisible());
  EXPECT_EQ((std::vector<TCloseAction>{caHide, caHide}), closes);
}

TEST(Forms, CloseWithCaFreeFreesTheFormAfterItsMessages) {
  // Static because a member function of a local class cannot use the test's automatic variables.
  // It is reset below so that a repeated run starts from false.
  static bool gone;
  gone = false;
  struct TDying : TForm {
    using TForm::TForm;
    ~TDying() override { gone = true; }
  };
  auto* form = new TDying(nullptr);
  form->OnClose = [](TObject*, TCloseAction& action) { action = caFree; };
  HWND window = form->Handle();
  // The form is not destroyed while its own Close is still running; it goes when the messages are
  // processed. The test must not delete it as well.
  form->Close();
  EXPECT_FALSE(gone);
  ProcessMessages();
  EXPECT_TRUE(gone);
  EXPECT_FALSE(IsWindow(window));
}

TEST(Forms, TouchingAFormOrControlOffItsThreadRaises) {
  TPromptForm form(nullptr);
  auto* bar = new TProgressBar(&form);
  // Each case names the class of the object touched, not of the form around it: an edit on
  // TPromptForm reports TEdit. Reading is refused just like writing.
  const struct {
    const char* what;
    std::function<void()> touch;
    const char* message;
  } touches[] = {
      {"caption", [&] { form.SetCaption(u"x"); }, "TPromptForm touched outside its UI thread"},
      {"read caption", [&] { (void)form.GetCaption(); }, "TPromptForm touched outside its UI thread"},
      {"show", [&] { form.Show(); }, "TPromptForm touched outside its UI thread"},
      {"show modally", [&] { form.ShowModal(); }, "TPromptForm touched outside its UI thread"},
      {"close", [&] { form.Close(); }, "TPromptForm touched outside its UI thread"},
      {"edit text", [&] { form.UserName->SetText(u"x"); }, "TEdit touched outside its UI thread"},
      {"label", [&] { (void)form.EmailL->GetCaption(); }, "TLabel touched outside its UI thread"},
      {"button", [&] { form.OKButton->Click(); }, "TButton touched outside its UI thread"},
      {"progress", [&] { bar->SetPosition(3); }, "TProgressBar touched outside its UI thread"},
      {"key", [&] { form.PressKey(VK_ESCAPE); }, "TPromptForm touched outside its UI thread"},
  };
  for (const auto& t : touches) {
    SCOPED_TRACE(t.what);
    std::string message;
    std::thread worker([&] {
      try {
        t.touch();
      } catch (const EInvalidOperation& e) {
        message = e.Message;
      }
    });
    worker.join();
    EXPECT_EQ(t.message, message);
  }
  // The check comes before any change, so the refused calls leave the form and its controls as
  // they were.
  EXPECT_EQ(u"Password", form.GetCaption());
  EXPECT_FALSE(form.GetVisible());
  EXPECT_EQ(u"", form.UserName->GetText());
  EXPECT_EQ(0, bar->GetPosition());

  // What a worker may do: read the handle and post to it.
  HWND window = nullptr;
  bool posted = false;
  std::thread worker([&] {
    // Handle is the exception to the rule, as a worker needs it to post. The posted WM_CLOSE stays
    // in the queue, since this test does not process messages.
    window = form.Handle();
    posted = PostMessage(window, WM_CLOSE, 0, 0);
  });
  worker.join();
  EXPECT_TRUE(posted);
  EXPECT_EQ(form.Handle(), window);
}

// ---- messages ---------------------------------------------------------------------------------------
TEST(FormsMessages, PostsFromWorkersArriveOnceInOrderOnTheUIThread) {
  constexpr int kSenders = 4;
  constexpr int kEach = 300;
  TForm form(nullptr);
  const DWORD ui = GetCurrentThreadId();
  // One list per sender, chosen by WParam. It needs no lock as long as the handler runs on the UI
  // thread alone, which offThread checks.
  std::vector<std::vector<LPARAM>> got(kSenders);
  int offThread = 0;
  form.SetMessageHandler(WM_USER + 1, [&](TMessage& m) {
    got[m.WParam].push_back(m.LParam);
    if (GetCurrentThreadId() != ui) ++offThread;
  });
  const HWND window = form.Handle();
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([window, s, &refused] {
      for (int i = 0; i < kEach; ++i)
        if (!PostMessage(window, WM_USER + 1, static_cast<WPARAM>(s), i)) ++refused;
    });
  size_t received = 0;
  // Expects 4 × 300 = 1200 messages. The check of `refused` is there because a message that was
  // never queued would leave WaitMessage waiting for ever.
  while (received < static_cast<size_t>(kSenders * kEach) && refused == 0) {
    WaitMessage();
    received += ProcessMessages();
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(0, refused);
  // Nothing is left over, so no message was delivered twice.
  EXPECT_EQ(0u, ProcessMessages());
  EXPECT_EQ(0, offThread);
  std::vector<LPARAM> expected;
  for (int i = 0; i < kEach; ++i) expected.push_back(i);
  // The order is fixed within one sender; how the four senders interleave is left open.
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(expected, got[s]) << "sender " << s;
}

TEST(FormsMessages, WindowsThatAreGoneRefusePosts) {
  auto* form = new TForm(nullptr);
  int handled = 0;
  form->SetMessageHandler(WM_USER, [&handled](TMessage&) { ++handled; });
  HWND window = form->Handle();
  EXPECT_TRUE(PostMessage(window, WM_USER, 0, 0));
  delete form;  // its queued message goes with it
  EXPECT_EQ(0u, ProcessMessages());
  EXPECT_EQ(0, handled);
  // Cleared so that the error read afterwards must come from this PostMessage.
  SetLastError(0);
  EXPECT_FALSE(PostMessage(window, WM_USER, 0, 0));
  EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, GetLastError());
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(0, SendMessage(window, WM_USER, 0, 0));

  // A window whose thread ended: its queue went with the thread.
  HWND orphan = nullptr;
  // A window belongs to the thread that allocated it, so this one is already gone when join
  // returns.
  std::thread owner([&orphan] { orphan = AllocateHWnd([](TMessage&) {}); });
  owner.join();
  EXPECT_FALSE(IsWindow(orphan));
  EXPECT_FALSE(PostMessage(orphan, WM_USER, 0, 0));
  // Deallocating a handle whose window is already gone must be tolerated.
  DeallocateHWnd(orphan);
}

TEST(FormsMessages, SendMessageIsForTheWindowsOwnThread) {
  TForm form(nullptr);
  form.SetMessageHandler(WM_USER + 7, [](TMessage& m) { m.Result = static_cast<LRESULT>(m.WParam + m.LParam); });
  EXPECT_EQ(42, SendMessage(form.Handle(), WM_USER + 7, 40, 2));
  bool raised = false;
  std::thread worker([&] {
    try {
      // Raises instead of waiting for the owning thread, as Windows itself would do.
      SendMessage(form.Handle(), WM_USER + 7, 1, 1);
    } catch (const Exception&) {
      raised = true;
    }
  });
  worker.join();
  EXPECT_TRUE(raised);
}

// A worker asks the UI thread and waits for the answer, as the password prompt does.
class AskTest : public ::testing::Test {
 protected:
  // Runs a UI thread with a form that answers WM_ASK by signalling the
  // asker's event (when `answer`), and a worker that posts WM_ASK and waits.
  // `ui` runs on the UI thread after the question arrived.
  TWaitResult Ask(bool answer, const std::function<void()>& ui) {
    // Manual reset and not yet signalled. It also orders the threads: `window` is written before
    // SetEvent and read after WaitFor, so it needs no atomic.
    TEvent ready(true, false);
    // Points at the worker's event, which exists only while the worker runs. It is stored before
    // the question is posted, so the handler finds it set.
    std::atomic<TEvent*> pending{nullptr};
    HWND window = nullptr;
    std::thread uiThread([&] {
      // Created on this thread, which makes it the form's UI thread. The form is destroyed when
      // the lambda returns, after `ui` has run.
      TForm form(nullptr);
      form.SetMessageHandler(WM_ASK, [&](TMessage&) {
        AnsweredOn = GetCurrentThreadId();
        if (answer) pending.load()->SetEvent();
      });
      window = form.Handle();
      ready.SetEvent();
      WaitMessage();
      ui();
      // Records whether the queue still accepts messages after `ui`; it does not after a shutdown.
      PostedAfter = PostMessage(window, WM_USER, 0, 0);
    });
    EXPECT_EQ(TWaitResult::wrSignaled, ready.WaitFor(INFINITE));
    // Remains wrError if the question could not be posted at all.
    TWaitResult result = TWaitResult::wrError;
    std::thread worker([&] {
      TEvent done(false, false);
      pending = &done;
      // Waits without a time limit, so nothing but the answer or the loss of the window or its
      // queue can release the worker. If that failed, the join below would hang.
      if (PostMessage(window, WM_ASK, 0, 0)) result = WaitForReply(window, done, INFINITE);
    });
    worker.join();
    uiThread.join();
    return result;
  }
  // Zero means the question never reached the handler.
  DWORD AnsweredOn = 0;
  bool PostedAfter = false;
};

TEST_F(AskTest, TheAnswerReleasesTheWorker) {
  DWORD uiThread = 0;
  EXPECT_EQ(TWaitResult::wrSignaled, Ask(true, [&] {
              uiThread = GetCurrentThreadId();
              ProcessMessages();
            }));
  EXPECT_EQ(uiThread, AnsweredOn);
  EXPECT_TRUE(PostedAfter);
}

TEST_F(AskTest, ShutdownReleasesAWorkerThatGetsNoAnswer) {
  EXPECT_EQ(TWaitResult::wrAbandoned, Ask(false, [] { ShutdownMessageQueue(); }));
  EXPECT_EQ(0u, AnsweredOn);  // the question was dropped
  EXPECT_FALSE(PostedAfter);
}

TEST_F(AskTest, AFormThatGoesReleasesTheWorker) {
  EXPECT_EQ(TWaitResult::wrAbandoned, Ask(false, [] { ProcessMessages(); }));
  EXPECT_NE(0u, AnsweredOn);  // handled without an answer; the worker learns it when the form goes
}

TEST(FormsMessages, EventsAndTimeOutsOnTheFakeClock) {
  qz::test::FakeClock clock(qz::test::SystemTime(2024, 5, 1), 1000);
  TEvent autoReset(false, true);
  EXPECT_EQ(TWaitResult::wrSignaled, autoReset.WaitFor(0));
  EXPECT_EQ(TWaitResult::wrTimeout, autoReset.WaitFor(0));  // the wait took the signal
  TEvent manual(true, false);
  manual.SetEvent();
  EXPECT_EQ(TWaitResult::wrSignaled, manual.WaitFor(10));
  EXPECT_EQ(TWaitResult::wrSignaled, manual.WaitFor(10));
  manual.ResetEvent();
  // A timed wait moves the fake clock by its full length: 1000 + 5000 = 6000. The waits that found
  // the event signalled took no time.
  EXPECT_EQ(TWaitResult::wrTimeout, manual.WaitFor(5000));
  EXPECT_EQ(6000u, GetTickCount64());

  TForm form(nullptr);
  TEvent answer(false, false);
  EXPECT_EQ(TWaitResult::wrTimeout, WaitForReply(form.Handle(), answer, 2000));
  EXPECT_EQ(8000u, GetTickCount64());
  HWND gone = AllocateHWnd([](TMessage&) {});
  DeallocateHWnd(gone);
  // A window that is already gone ends the wait at once, so the clock stays at 8000 rather than
  // going on to 10000.
  EXPECT_EQ(TWaitResult::wrAbandoned, WaitForReply(gone, answer, 2000));
  EXPECT_EQ(8000u, GetTickCount64());
}

TEST(FormsMessages, MainThreadIsTheFirstUntilTheApplicationNamesAnother) {
  EXPECT_TRUE(IsMainThread());
  // Both flags start with the opposite of what is expected, so the checks fail if the worker does
  // not set them.
  bool workerIsMain = true;
  bool initializedIsMain = false;
  std::thread worker([&] {
    workerIsMain = IsMainThread();
    Application().Initialize();
    initializedIsMain = IsMainThread();
  });
  worker.join();
  EXPECT_FALSE(workerIsMain);
  EXPECT_TRUE(initializedIsMain);
  EXPECT_FALSE(IsMainThread());
  // Claims the role back for this thread, so later tests do not find a finished worker as the main
  // thread.
  Application().Initialize();
  EXPECT_TRUE(IsMainThread());
}

TEST(FormsMessages, ApplicationOwnsItsFormsUntilDone) {
  // Owned by the application, so DoneApplication frees it and the test does not.
  auto* form = new TPromptForm(&Application());
  form->SetName("PassForm");
  HWND window = form->Handle();
  EXPECT_EQ(form, Application().FindComponent("PassForm"));
  Application().SetHandle(window);
  DoneApplication();
  EXPECT_EQ(0, Application().ComponentCount());
  EXPECT_EQ(nullptr, Application().GetHandle());
  EXPECT_FALSE(IsWindow(window));
}

// The Outlook stand-in queues events raised on other threads for Outlook's
// thread; its message loop delivers them.
class CountingSink final : public IDispatch {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      // The caller gets a reference of its own and must release it.
      AddRef();
      *out = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++FRefs; }
  uint32_t Release() override {
    uint32_t n = --FRefs;
    if (!n) delete this;
    return n;
  }
  HRESULT GetIDsOfNames(const std::u16string&, DISPID&) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID, uint16_t, std::vector<Variant>&, Variant*, EXCEPINFO*) override {
    // Notes the thread of each call, whatever the event, so the test can see where it was
    // delivered. There is no lock, as delivery is expected on one thread.
    Threads.push_back(GetCurrentThreadId());
    return S_OK;
  }
  std::vector<DWORD> Threads;

 private:
  // Starts at 1 for the reference that Adopt takes over in the test.
  std::atomic<uint32_t> FRefs{1};
};

TEST(FormsMessages, ProcessMessagesDeliversQueuedOutlookEvents) {
  const IID events = StringToGUID("{5A2C6D1E-0000-4000-8000-00000000F0F0}");
  const outlook::SourceKey key{outlook::SourceKind::Items, "store", 7};
  EventSource source(nullptr, {events});
  auto sink = ComPtr<CountingSink>::Adopt(new CountingSink);
  uint32_t cookie = 0;
  ASSERT_EQ(S_OK, source.Point(events)->Advise(sink.Get(), cookie));
  outlook::RegisterEventSource(key, &source);
  // Makes this thread the one that receives events. Without an owner there would be no other
  // thread to queue them for.
  outlook::SetOutlookOwnerThread();
  std::thread worker([&] {
    std::vector<Variant> args;
    // Fired on the worker, so the sink is not called here; the event waits, as the pending count
    // of 1 shows.
    outlook::FireOutlookEvent(key, events, 1, args);
  });
  worker.join();
  EXPECT_EQ(1u, outlook::PendingOutlookEvents());
  WaitMessage();  // returns at once: an event waits
  // A delivered Outlook event counts in the result like a window message.
  EXPECT_EQ(1u, ProcessMessages());
  EXPECT_EQ(std::vector<DWORD>{GetCurrentThreadId()}, sink->Threads);
  outlook::ClearOutlookOwnerThread();
  // The source is a local and was registered by address, so it has to be taken out before it is
  // destroyed.
  outlook::UnregisterEventSource(&source);
  source.Point(events)->Unadvise(cookie);
}

// The message loop: posted work runs in order, an exception from a handler
// goes to OnException and the loop goes on, the idle handler plays the next
// move when the queue is empty, Terminate ends the loop; Halt runs its handler.
TEST(Forms, RunDispatchesUntilTerminatedAndHandsExceptionsOn) {
  // Names this thread as the main one, so the test does not depend on what earlier tests left.
  SetMainThread();
  std::vector<std::string> seen;
  HWND window = AllocateHWnd([&](TMessage& m) {
    if (m.Msg == WM_USER + 1) throw EConvertError("bad input");
    seen.push_back("msg" + std::to_string(m.WParam));
  });
  TApplication& app = Application();
  app.OnException = [&](const Exception& e) { seen.push_back("exception " + e.Message); };
  int idles = 0;
  // The first idle call comes after "msg1" and posts two messages. The first of them throws, and
  // the second still arrives as "msg2", which shows that the loop survived. The queue then empties
  // again and the second idle call ends it.
  app.SetIdleHandler([&] {
    ++idles;
    if (idles == 1) {
      PostMessage(window, WM_USER + 1, 0, 0);
      PostMessage(window, WM_USER, 2, 0);
    } else {
      app.Terminate();
    }
    return true;
  });
  PostMessage(window, WM_USER, 1, 0);
  app.Run();
  EXPECT_EQ(seen, (std::vector<std::string>{"msg1", "exception bad input", "msg2"}));
  EXPECT_EQ(idles, 2);
  // The handler refers to the local `seen`, so it must not stay in the shared application object.
  app.OnException = nullptr;
  DoneApplication();
  DeallocateHWnd(window);

  struct Halted {
    int Code;
  };
  // Throwing is how this handler gets control back from Halt, which is meant to end the program.
  // The old handler is put back at the end.
  THaltHandler previous = SetHaltHandler([](int code) { throw Halted{code}; });
  try {
    Halt(3);
  } catch (const Halted& h) {
    EXPECT_EQ(h.Code, 3);
  }
  SetHaltHandler(previous);
}

}  // namespace
}  // namespace qz::platform
