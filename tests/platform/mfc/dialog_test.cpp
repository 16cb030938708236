#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mfc/mfc_host.h"
#include "platform/mfc/res_reader.h"
#include "tests/platform/mfc/mfc_fixture.h"

namespace {

using Calls = std::vector<std::string>;

// ---- message maps without a window ------------------------------------------------------
// A map two levels deep over CDialog: the derived map takes its own ids and
// IDOK, shadows one of the base's ids and leaves the rest to the chain.
class CBaseMapDlg : public CDialog {
 public:
  CBaseMapDlg() : CDialog(IDD_TEST) {}
  Calls calls;
  void OnOK() override { calls.push_back("OnOK"); }
  void OnCancel() override { calls.push_back("OnCancel"); }

 protected:
  afx_msg void OnA() { calls.push_back("base A"); }
  afx_msg void OnB() { calls.push_back("base B"); }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CBaseMapDlg, CDialog)
  ON_BN_CLICKED(10, &CBaseMapDlg::OnA)
  ON_BN_CLICKED(11, &CBaseMapDlg::OnB)
END_MESSAGE_MAP()

class CDerivedMapDlg : public CBaseMapDlg {
 protected:
  afx_msg void OnB() { calls.push_back("derived B"); }
  afx_msg void OnC() { calls.push_back("derived C"); }
  afx_msg void OnOwnOk() { calls.push_back("derived OK"); }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CDerivedMapDlg, CBaseMapDlg)
  ON_BN_CLICKED(11, &CDerivedMapDlg::OnB)
  ON_BN_CLICKED(12, &CDerivedMapDlg::OnC)
  ON_BN_CLICKED(IDOK, &CDerivedMapDlg::OnOwnOk)
END_MESSAGE_MAP()

// A command reaches the first entry for its id walking from the object's
// own map to CDialog's, whose entries send IDOK and IDCANCEL to the
// virtual OnOK / OnCancel; a notification other than BN_CLICKED or an
// unknown id reaches nothing.
TEST(MessageMapTest, ChainFindsTheMostDerivedEntry) {
  struct Case {
    UINT id;
    int code;
    Calls base;     // on a CBaseMapDlg
    Calls derived;  // on a CDerivedMapDlg
  };
  const Case cases[] = {
      {10, BN_CLICKED, {"base A"}, {"base A"}},
      {11, BN_CLICKED, {"base B"}, {"derived B"}},
      {12, BN_CLICKED, {}, {"derived C"}},
      {IDOK, BN_CLICKED, {"OnOK"}, {"derived OK"}},
      {IDCANCEL, BN_CLICKED, {"OnCancel"}, {"OnCancel"}},
      {10, 1, {}, {}},
      {13, BN_CLICKED, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("id " + std::to_string(c.id) + " code " + std::to_string(c.code));
    CBaseMapDlg base;
    CDerivedMapDlg derived;
    // Handled exactly when a handler ran.
    EXPECT_EQ(base.OnCmdMsg(c.id, c.code, nullptr, nullptr), c.base.empty() ? FALSE : TRUE);
    EXPECT_EQ(derived.OnCmdMsg(c.id, c.code, nullptr, nullptr), c.derived.empty() ? FALSE : TRUE);
    EXPECT_EQ(base.calls, c.base);
    EXPECT_EQ(derived.calls, c.derived);
  }
}

// An application's map with no entries still chains to CWinApp's and ends
// at the root without taking anything.
TEST(MessageMapTest, EmptyAppMapTakesNothing) {
  CTestApp app;
  EXPECT_FALSE(app.OnCmdMsg(IDOK, BN_CLICKED, nullptr, nullptr));
}

// ---- the modal run ------------------------------------------------------------------------
using DialogTest = MfcTest;

// The window is the template's: the dialog with its caption, styles,
// position and size in dialog units, then its controls in template order
// with their ids, classes (a CONTROL's "Button" and PUSHBUTTON's ordinal
// alike), texts, styles, positions and sizes.
TEST_F(DialogTest, WindowIsBuiltFromTheTemplate) {
  CTestDlg dlg;
  HWND seen = nullptr;
  INT_PTR result = RunModal(dlg, [&](HWND h) {
    seen = h;
    EXPECT_EQ(dlg.m_hWnd, h);
    mfc_host::WindowModel d = Read(h);
    EXPECT_EQ(d.className, mfc_host::kDialogClass);
    EXPECT_EQ(d.text, u"Test Dialog");
    EXPECT_EQ(d.style, 0x90C800C8u);
    EXPECT_EQ(d.exStyle, 0x80040000u);
    EXPECT_EQ(d.x, 10);
    EXPECT_EQ(d.y, 20);
    EXPECT_EQ(d.cx, 200);
    EXPECT_EQ(d.cy, 100);
    EXPECT_EQ(d.fontPointSize, 8);
    EXPECT_EQ(d.fontFace, u"MS Shell Dlg");
    EXPECT_EQ(d.parent, nullptr);
    struct Control {
      int id;
      std::u16string cls, text;
      int x, y, cx, cy;
    };
    const Control expected[] = {
        {IDC_LABEL, u"STATIC", u"Label", 2, 2, 40, 8},
        {IDC_OFF, u"BUTTON", u"Off", 4, 12, 30, 14},
        {IDC_PING, u"BUTTON", u"&Ping", 40, 12, 30, 14},
        {IDC_PONG, u"BUTTON", u"Pong", 80, 12, 30, 14},
        {IDC_CLEAR, u"BUTTON", u"Clear", 120, 12, 30, 14},
        {IDC_TESTLOG, u"EDIT", u"", 9, 33, 180, 60},
    };
    ASSERT_EQ(d.children.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
      SCOPED_TRACE("control " + std::to_string(i));
      mfc_host::WindowModel c = Read(d.children[i]);
      EXPECT_EQ(c.id, expected[i].id);
      EXPECT_EQ(c.className, expected[i].cls);
      EXPECT_EQ(c.text, expected[i].text);
      EXPECT_EQ(c.parent, h);
      EXPECT_EQ(c.x, expected[i].x);
      EXPECT_EQ(c.y, expected[i].y);
      EXPECT_EQ(c.cx, expected[i].cx);
      EXPECT_EQ(c.cy, expected[i].cy);
      EXPECT_EQ(mfc_host::FindChild(h, expected[i].id), d.children[i]);
    }
    EXPECT_EQ(Read(d.children[1]).style, 0x58010000u);
    EXPECT_EQ(Read(d.children[5]).style, 0x50A108C4u);
    mfc_host::SendCommand(h, IDOK);
  });
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(dlg.m_hWnd, nullptr);
  mfc_host::WindowModel gone;
  EXPECT_FALSE(mfc_host::ReadWindow(seen, gone));
}

// The init runs once the window is up and before the driver (with the
// data exchange of the base's init), sets both icons to the application's
// icon, and with TRUE puts the focus on the first tab-stop control that is
// visible and enabled: not the label (no tab stop), not "Off" (disabled).
// With FALSE the focus stays where it was.
TEST_F(DialogTest, InitSetsIconsAndFocus) {
  for (BOOL initResult : {TRUE, FALSE}) {
    SCOPED_TRACE(initResult ? "init TRUE" : "init FALSE");
    CTestDlg dlg;
    dlg.initResult = initResult;
    ASSERT_NE(dlg.m_hIcon, nullptr);
    RunModal(dlg, [&](HWND h) {
      EXPECT_EQ(dlg.calls, (Calls{"exchange load", "init"}));
      mfc_host::WindowModel d = Read(h);
      EXPECT_EQ(d.bigIcon, dlg.m_hIcon);
      EXPECT_EQ(d.smallIcon, dlg.m_hIcon);
      EXPECT_EQ(dlg.GetIcon(TRUE), dlg.m_hIcon);
      HWND ping = mfc_host::FindChild(h, IDC_PING);
      if (initResult) {
        EXPECT_EQ(mfc_host::FocusWindow(), ping);
        EXPECT_TRUE(Read(ping).focused);
      } else {
        EXPECT_EQ(mfc_host::FocusWindow(), nullptr);
      }
      mfc_host::SendCommand(h, IDCANCEL);
    });
    EXPECT_EQ(mfc_host::FocusWindow(), nullptr) << "focus left on a destroyed window";
  }
}

// WM_SETICON hands back the icon it replaces.
TEST_F(DialogTest, SetIconReturnsThePreviousIcon) {
  CTestDlg dlg;
  RunModal(dlg, [&](HWND) {
    HICON other = reinterpret_cast<HICON>(0x1234);
    EXPECT_EQ(dlg.SetIcon(other, TRUE), dlg.m_hIcon);
    EXPECT_EQ(dlg.SetIcon(nullptr, TRUE), other);
    EXPECT_EQ(dlg.GetIcon(FALSE), dlg.m_hIcon);
  });
}

// The icon loader: the group's images as the resources give them; the same
// id gives the same handle; an id without a group gives NULL.
TEST_F(DialogTest, LoadIconReadsTheIconGroup) {
  HICON icon = m_app.LoadIcon(IDI_TEST);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(m_app.LoadIcon(IDI_TEST), icon);
  mfc_host::IconModel model;
  ASSERT_TRUE(mfc_host::ReadIcon(icon, model));
  EXPECT_EQ(model.groupId, IDI_TEST);
  std::vector<mfc_res::IconImage> images;
  std::string error;
  ASSERT_TRUE(mfc_res::ReadIconGroup(mfc_res::ProgramResources(), IDI_TEST, images, error)) << error;
  ASSERT_EQ(model.images.size(), images.size());
  ASSERT_FALSE(images.empty());
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(model.images[i].id, images[i].id);
    EXPECT_EQ(model.images[i].data, images[i].data);
  }
  EXPECT_EQ(m_app.LoadIcon(IDD_TEST), nullptr) << "a dialog id is no icon group";
  EXPECT_EQ(m_app.LoadIcon(12345), nullptr);
  EXPECT_FALSE(mfc_host::ReadIcon(nullptr, model));
}

// Every way of ending the run gives its command back: the caption's OK and
// close (a WM_COMMAND with no control), the handler's own EndDialog value,
// and a driver that returns without ending (the cancel command). An OnOK
// that does not call the base's does not end the run.
TEST_F(DialogTest, RunEndsWithTheEndingCommand) {
  struct Case {
    const char* name;
    std::function<void(HWND, CTestDlg&)> body;
    INT_PTR result;
    Calls calls;  // after init
  };
  const Case cases[] = {
      {"OK", [](HWND h, CTestDlg&) { mfc_host::SendCommand(h, IDOK); }, IDOK,
       {"ok", "exchange save"}},
      {"cancel", [](HWND h, CTestDlg&) { mfc_host::SendCommand(h, IDCANCEL); }, IDCANCEL,
       {"cancel"}},
      {"EndDialog(42)", [](HWND, CTestDlg& d) { d.EndDialog(42); }, 42, {}},
      {"driver returns", [](HWND, CTestDlg&) {}, IDCANCEL, {}},
      {"OK refused, then cancel",
       [](HWND h, CTestDlg& d) {
         d.okEnds = false;
         mfc_host::SendCommand(h, IDOK);
         EXPECT_FALSE(mfc_host::ModalEnded(h));
         mfc_host::SendCommand(h, IDCANCEL);
       },
       IDCANCEL, {"ok", "cancel"}},
      {"first end counts",
       [](HWND h, CTestDlg& d) {
         d.EndDialog(7);
         mfc_host::SendCommand(h, IDOK);
       },
       7, {"ok", "exchange save"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTestDlg dlg;
    INT_PTR result = RunModal(dlg, [&](HWND h) { c.body(h, dlg); });
    EXPECT_EQ(result, c.result);
    Calls expected{"exchange load", "init"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(dlg.calls, expected);
    EXPECT_EQ(dlg.m_hWnd, nullptr);
  }
}

// A dialog that ends itself in its init never reaches the driver.
class CEndsInInitDlg : public CTestDlg {
 protected:
  BOOL OnInitDialog() override {
    EndDialog(5);
    return TRUE;
  }
};

TEST_F(DialogTest, EndDialogInInitSkipsTheDriver) {
  CEndsInInitDlg dlg;
  bool ran = true;
  EXPECT_EQ(RunModal(dlg, [](HWND) {}, &ran), 5);
  EXPECT_FALSE(ran);
}

// With no driver installed the run ends at once as cancelled.
TEST_F(DialogTest, NoDriverEndsAsCancel) {
  CTestDlg dlg;
  mfc_host::SetModalDriver(nullptr);
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_EQ(dlg.calls, (Calls{"exchange load", "init"}));
}

// Button presses go through the dialog's map on the calling thread and each
// ends before the next; a press of an id the dialog lacks sends nothing.
TEST_F(DialogTest, PressRunsTheHandlers) {
  CTestDlg dlg;
  m_app.m_pMainWnd = &dlg;
  RunModal(dlg, [&](HWND h) {
    EXPECT_TRUE(mfc_host::PressButton(h, IDC_PING));
    EXPECT_TRUE(mfc_host::PressButton(h, IDC_PONG));
    EXPECT_FALSE(mfc_host::PressButton(h, 4242));
    EXPECT_TRUE(mfc_host::PressButton(h, IDC_PING));
    EXPECT_EQ(Read(mfc_host::FindChild(h, IDC_TESTLOG)).text, u"ping\r\npong\r\nping\r\n");
    EXPECT_TRUE(mfc_host::PressButton(h, IDC_CLEAR));
    EXPECT_EQ(Read(mfc_host::FindChild(h, IDC_TESTLOG)).text, u"");
    mfc_host::SendCommand(h, IDOK);
  });
  EXPECT_EQ(dlg.calls, (Calls{"exchange load", "init", "ping", "pong", "ping", "clear", "ok",
                              "exchange save"}));
}

// The main-window pointer: set back to NULL when the destroyed window was
// the main window, left alone when the main window is another object; a
// log line with no main window is dropped.
TEST_F(DialogTest, MainWindowPointerAfterTheRun) {
  CTestDlg main;
  m_app.m_pMainWnd = &main;
  RunModal(main, [](HWND) {});
  EXPECT_EQ(m_app.m_pMainWnd, nullptr);

  CTestDlg other;
  CTestDlg second;
  m_app.m_pMainWnd = &other;
  RunModal(second, [&](HWND h) {
    // The log is found through the main window, which has no window now.
    mfc_host::PressButton(h, IDC_PING);
    EXPECT_EQ(Read(mfc_host::FindChild(h, IDC_TESTLOG)).text, u"");
  });
  EXPECT_EQ(m_app.m_pMainWnd, &other);
  m_app.m_pMainWnd = nullptr;

  CTestDlg third;
  RunModal(third, [&](HWND h) {
    mfc_host::PressButton(h, IDC_PING);
    EXPECT_EQ(Read(mfc_host::FindChild(h, IDC_TESTLOG)).text, u"");
  });
  EXPECT_EQ(third.calls.back(), "ping");
}

// GetDlgItem: the same object for the same control during the run, an
// edit's as a CEdit, NULL for an id the dialog lacks and once the window is
// gone; the child's object knows its id and text.
TEST_F(DialogTest, GetDlgItem) {
  CTestDlg dlg;
  EXPECT_EQ(dlg.GetDlgItem(IDC_PING), nullptr) << "no window yet";
  RunModal(dlg, [&](HWND h) {
    CWnd* ping = dlg.GetDlgItem(IDC_PING);
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(dlg.GetDlgItem(IDC_PING), ping);
    EXPECT_EQ(ping->m_hWnd, mfc_host::FindChild(h, IDC_PING));
    EXPECT_EQ(ping->GetDlgCtrlID(), IDC_PING);
    char16_t text[16];
    EXPECT_EQ(ping->GetWindowText(text, 16), 5);
    EXPECT_EQ(std::u16string(text), u"&Ping");
    EXPECT_NE(dynamic_cast<CEdit*>(dlg.GetDlgItem(IDC_TESTLOG)), nullptr);
    EXPECT_EQ(dynamic_cast<CEdit*>(ping), nullptr);
    EXPECT_EQ(dlg.GetDlgItem(4242), nullptr);
  });
  EXPECT_EQ(dlg.GetDlgItem(IDC_PING), nullptr);
}

// A parent's window is the dialog's parent in the model.
TEST_F(DialogTest, ParentWindow) {
  CTestDlg outer;
  RunModal(outer, [&](HWND outerHwnd) {
    CTestDlg inner(&outer);
    RunModal(inner, [&](HWND innerHwnd) {
      EXPECT_EQ(Read(innerHwnd).parent, outerHwnd);
      mfc_host::SendCommand(innerHwnd, IDOK);
    });
    EXPECT_EQ(Read(outerHwnd).children.size(), 6u) << "the inner dialog is gone again";
    mfc_host::SendCommand(outerHwnd, IDCANCEL);
  });
}

// Templates the framework cannot use: no resource of that id, an extended
// template, a classic one cut short (through the override). Each gives -1
// with no window made, no init, no driver, and a reason to show.
TEST_F(DialogTest, UnusableTemplateGivesMinusOne) {
  const auto& own = mfc_res::ProgramResources();
  const mfc_res::Resource* good = mfc_res::FindResource(own, mfc_res::kTypeDialog, IDD_TEST);
  ASSERT_NE(good, nullptr);
  mfc_res::Resource cut = *good;
  cut.data.resize(cut.data.size() / 2);

  struct Case {
    const char* name;
    UINT id;
    bool overrideWithCut;
    const char* reasonHas;
  };
  const Case cases[] = {
      {"missing", IDD_TEST_MISSING, false, "299"},
      {"extended", IDD_TEST_EXTENDED, false, "201"},
      {"cut short", IDD_TEST, true, "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.overrideWithCut) mfc_host::OverrideResources({cut});
    CTestDlg dlg(nullptr, c.id);
    m_app.m_pMainWnd = &dlg;
    bool ran = true;
    size_t before = mfc_host::WindowCount();
    EXPECT_EQ(RunModal(dlg, [](HWND) {}, &ran), -1);
    EXPECT_FALSE(ran);
    EXPECT_EQ(mfc_host::WindowCount(), before);
    EXPECT_EQ(dlg.m_hWnd, nullptr);
    EXPECT_TRUE(dlg.calls.empty());
    std::string reason = mfc_host::LastDialogFailure();
    EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << reason;
    m_app.m_pMainWnd = nullptr;
    mfc_host::ClearResourceOverride();
  }
  // A good run afterwards clears the reason.
  CTestDlg dlg;
  RunModal(dlg, [](HWND) {});
  EXPECT_EQ(mfc_host::LastDialogFailure(), "");
}

// The override stands in for the program's resources until cleared: here
// a template with a different caption under the same id, and no icons.
TEST_F(DialogTest, OverrideReplacesTheProgramsResources) {
  // The classic template of IDD_TEST, with "Test Dialog" changed to "Best Dialog".
  mfc_res::Resource changed =
      *mfc_res::FindResource(mfc_res::ProgramResources(), mfc_res::kTypeDialog, IDD_TEST);
  const std::u16string from = u"Test Dialog";
  bool replaced = false;
  for (size_t i = 0; i + from.size() * 2 <= changed.data.size() && !replaced; ++i) {
    bool match = true;
    for (size_t k = 0; k < from.size() && match; ++k) {
      match = changed.data[i + 2 * k] == from[k] && changed.data[i + 2 * k + 1] == 0;
    }
    if (match) {
      changed.data[i] = 'B';
      replaced = true;
    }
  }
  ASSERT_TRUE(replaced);
  mfc_host::OverrideResources({changed});
  EXPECT_EQ(m_app.LoadIcon(IDI_TEST), nullptr) << "the override has no icons";
  CTestDlg dlg;
  RunModal(dlg, [&](HWND h) { EXPECT_EQ(Read(h).text, u"Best Dialog"); });
  mfc_host::ClearResourceOverride();
  CTestDlg again;
  RunModal(again, [&](HWND h) { EXPECT_EQ(Read(h).text, u"Test Dialog"); });
  EXPECT_NE(m_app.LoadIcon(IDI_TEST), nullptr);
}

// The application registers itself as the current one and withdraws when
// destroyed; SetRegistryKey keeps its own copy of the key.
TEST(AppTest, CurrentApplicationAndRegistryKey) {
  EXPECT_EQ(AfxGetApp(), nullptr);
  {
    CTestApp app;
    EXPECT_EQ(AfxGetApp(), &app);
    EXPECT_EQ(app.m_pszRegistryKey, nullptr);
    EXPECT_EQ(app.m_pszAppName, nullptr) << "no name given: the start-up fills in the default";
    std::u16string key = u"Local AppWizard-Generated Applications";
    app.SetRegistryKey(key.c_str());
    key.assign(key.size(), u'x');
    ASSERT_NE(app.m_pszRegistryKey, nullptr);
    EXPECT_EQ(std::u16string(app.m_pszRegistryKey), u"Local AppWizard-Generated Applications");
    EXPECT_EQ(app.m_pMainWnd, nullptr);
  }
  EXPECT_EQ(AfxGetApp(), nullptr);
}

// The application's start-up operation runs the dialog modally as its main
// window and comes back with the pointer cleared.
TEST(AppTest, InitInstanceRunsTheMainDialog) {
  CTestApp app;
  std::vector<std::u16string> captions;
  mfc_host::SetModalDriver([&](HWND h) {
    mfc_host::WindowModel m;
    ASSERT_TRUE(mfc_host::ReadWindow(h, m));
    captions.push_back(m.text);
    EXPECT_EQ(app.m_pMainWnd->m_hWnd, h);
    mfc_host::PressButton(h, IDC_PING);
    EXPECT_EQ(mfc_host::FindChild(h, IDC_TESTLOG) != nullptr, true);
    mfc_host::WindowModel log;
    ASSERT_TRUE(mfc_host::ReadWindow(mfc_host::FindChild(h, IDC_TESTLOG), log));
    EXPECT_EQ(log.text, u"ping\r\n");
  });
  EXPECT_FALSE(app.InitInstance());
  mfc_host::SetModalDriver(nullptr);
  EXPECT_EQ(captions, (std::vector<std::u16string>{u"Test Dialog"}));
  EXPECT_EQ(app.m_pMainWnd, nullptr);
  EXPECT_EQ(app.Run(), 0);
  EXPECT_EQ(app.ExitInstance(), 0);
}

}  // namespace
