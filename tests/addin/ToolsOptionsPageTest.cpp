// The options page: its class keys after DllRegisterServer; made through its
// factory it docks the Accounts dialog (which then cannot be closed or
// dragged out) and answers PropertyPage with written outs; released, it
// leaves a fresh undocked Accounts dialog that the toolbar's Accounts
// command shows.
#include "addin/fPropertyPage.h"

#include <gtest/gtest.h>

#include "DialogTestSupport.h"
#include "addin/PropertiesFormUnit.h"
#include "addin/uAddin.h"
#include "addin/uAddinToolbar.h"
#include "platform/forms/FormFactory.h"
#include "platform/registry/Registry.h"

namespace qz {
namespace {


std::string ClassesValue(const std::string& key, const std::string& name = "") {
  uint32_t type = 0;
  std::string data;
  return platform::RegQueryValue(platform::HKEY_CLASSES_ROOT, key, name, type, data) ? data : "<missing>";
}

class ToolsOptionsPageTest : public test::DialogFixture {
 protected:
  void SetUp() override {
    DialogFixture::SetUp();
    InitAddinUnit();
    InitToolsOptionsPage();
  }
  void TearDown() override {
    DoneAddinUnit();  // frees the Accounts dialog with the application's forms
    DoneToolsOptionsPage();
    platform::DoneComServer();
    DialogFixture::TearDown();
  }
};

TEST_F(ToolsOptionsPageTest, RegistersItsControlClass) {
  ASSERT_EQ(platform::DllRegisterServer(), platform::S_OK);
  const std::string key = "CLSID\\{8AF3CAC3-153F-42B8-8A01-C8E6A38DD0BA}";
  EXPECT_EQ(ClassesValue(key + "\\InprocServer32"), platform::ComServer().ServerFileName());
  EXPECT_EQ(ClassesValue(key + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(ClassesValue(key + "\\ProgID"), "QZOutlook.ToolsOptionsPage");
  EXPECT_EQ(ClassesValue("QZOutlook.ToolsOptionsPage\\CLSID"), "{8AF3CAC3-153F-42B8-8A01-C8E6A38DD0BA}");
  EXPECT_TRUE(platform::RegKeyExists(platform::HKEY_CLASSES_ROOT, key + "\\Control"));
  EXPECT_EQ(ClassesValue(key + "\\MiscStatus"), "0");
  EXPECT_EQ(ClassesValue(key + "\\MiscStatus\\1"), "73728");  // 0x12000
  EXPECT_EQ(ClassesValue(key + "\\ToolboxBitmap32"), platform::ComServer().ServerFileName() + ", 2");
  // The add-in's own class is registered alongside.
  EXPECT_TRUE(platform::RegKeyExists(platform::HKEY_CLASSES_ROOT, "CLSID\\{A30175FA-68A4-4D8D-8D49-3ED2AB4881AE}"));

  ASSERT_EQ(platform::DllUnregisterServer(), platform::S_OK);
  EXPECT_FALSE(platform::RegKeyExists(platform::HKEY_CLASSES_ROOT, key));
  EXPECT_FALSE(platform::RegKeyExists(platform::HKEY_CLASSES_ROOT, "QZOutlook.ToolsOptionsPage"));
}

TEST_F(ToolsOptionsPageTest, DocksTheAccountsDialogAndLeavesAFreshOneBehind) {
  RegisterPropertiesForm();
  platform::CreateFormByClass("TPropertiesForm", &platform::Application());
  TPropertiesForm* docked = PropertiesForm;
  ASSERT_NE(docked, nullptr);

  platform::ComPtr<platform::IClassFactory> factory;
  ASSERT_EQ(platform::ComServer().GetClassObject(CLASS_ToolsOptionsPage, platform::IID_IClassFactory,
                                                 reinterpret_cast<void**>(&factory)),
            platform::S_OK);
  void* out = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, platform::IID_PropertyPage, &out), platform::S_OK);
  auto* page = static_cast<platform::PropertyPage*>(out);
  auto* form = dynamic_cast<TToolsOptionsPage*>(page);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->GetCaption(), u"ToolsOptionsPage");

  // Docked: shown, no close button, not closable, not to be dragged out.
  EXPECT_EQ(platform::HostDockSite(*docked), form->DockPanel);
  EXPECT_EQ(docked->GetParentWindow(), form->DockPanel->Handle());
  EXPECT_FALSE(docked->CanClose);
  EXPECT_FALSE(docked->CloseButton->GetVisible());
  EXPECT_TRUE(docked->GetVisible());
  EXPECT_FALSE(platform::UnDock(*docked, nullptr));
  EXPECT_EQ(platform::HostDockSite(*docked), form->DockPanel);
  docked->Close();
  EXPECT_TRUE(docked->GetVisible());

  // The PropertyPage methods answer S_OK and write their outs.
  std::u16string helpFile = u"garbage";
  int32_t context = 77;
  bool dirty = true;
  EXPECT_EQ(page->GetPageInfo(helpFile, context), platform::S_OK);
  EXPECT_EQ(helpFile, u"");
  EXPECT_EQ(context, 0);
  EXPECT_EQ(page->Get_Dirty(dirty), platform::S_OK);
  EXPECT_FALSE(dirty);
  EXPECT_EQ(page->Apply(), platform::S_OK);

  // The other interface is the same object's.
  void* other = nullptr;
  ASSERT_EQ(page->QueryInterface(IID_IToolsOptionsPage, &other), platform::S_OK);
  EXPECT_EQ(static_cast<IToolsOptionsPage*>(other), static_cast<IToolsOptionsPage*>(form));
  static_cast<IToolsOptionsPage*>(other)->Release();
  EXPECT_EQ(platform::ComServer().ObjectCount(), 1);

  // Released: the docked dialog is gone and a fresh one stands in its place.
  page->Release();
  EXPECT_EQ(platform::ComServer().ObjectCount(), 0);
  TPropertiesForm* fresh = PropertiesForm;
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->CanClose);
  EXPECT_TRUE(fresh->CloseButton->GetVisible());
  EXPECT_FALSE(fresh->GetVisible());
  EXPECT_EQ(platform::HostDockSite(*fresh), nullptr);
  EXPECT_EQ(fresh->GetParentWindow(), nullptr);

  // The toolbar's Accounts command reads the global afresh and shows it.
  TAddinToolbar toolbar;
  Driver.QueueEscape("PropertiesForm");
  toolbar.AccountsClick(nullptr);
  EXPECT_EQ(fresh->GetModalResult(), platform::mrCancel);
  EXPECT_EQ(Driver.Pending(), 0u);
}

}  // namespace
}  // namespace qz
