/*
 * Maps class names to creators in one locked registry that is built on first use, so units may
 * register during static initialization in whatever order.
 */
#include "platform/forms/FormFactory.h"

#include <map>
#include <mutex>

namespace qz::platform {

namespace {

struct TFormClasses {
  std::mutex Lock;
  std::map<std::string, TFormCreator> Classes;
};

TFormClasses& Registry() {
  static TFormClasses registry;
  return registry;
}

}  // namespace

void RegisterFormClass(const std::string& ClassName, TFormCreator Creator) {
  TFormClasses& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  r.Classes[ClassName] = std::move(Creator);
}

bool RegisterDefaultFormClass(const std::string& ClassName, TFormCreator Creator) {
  TFormClasses& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  // emplace leaves an existing entry alone, which is how a default gives way to a creator
  // registered earlier.
  return r.Classes.emplace(ClassName, std::move(Creator)).second;
}

bool IsFormClassRegistered(const std::string& ClassName) {
  TFormClasses& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  return r.Classes.count(ClassName) != 0;
}

void UnregisterFormClass(const std::string& ClassName) {
  TFormClasses& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  r.Classes.erase(ClassName);
}

TForm* CreateFormByClass(const std::string& ClassName, TComponent* Owner) {
  TFormCreator creator;
  {
    TFormClasses& r = Registry();
    std::lock_guard<std::mutex> guard(r.Lock);
    auto it = r.Classes.find(ClassName);
    // The creator is copied and run after the lock is released, so it may create further forms or
    // register classes itself.
    if (it != r.Classes.end()) creator = it->second;
  }
  if (!creator) throw EClassNotFound("Class " + ClassName + " not found");
  return creator(Owner);
}

std::string FormNameOfClass(const std::string& ClassName) {
  // One letter is dropped, in either case: "TTestForm" gives "TestForm", while "MainForm" stays
  // whole.
  if (!ClassName.empty() && (ClassName[0] == 'T' || ClassName[0] == 't')) return ClassName.substr(1);
  return ClassName;
}

}  // namespace qz::platform
