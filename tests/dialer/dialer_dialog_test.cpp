// The dialer's dialog and application on a booted device: the real
// theApp.InitInstance() runs the dialog modally, and a driver of the
// test's own presses its buttons and reads the log edit's model, while
// the remote access service dials the simulated modem through the driver.
#include <gtest/gtest.h>

#include <ras.h>
#include <windows.h>

#include <fstream>
#include <ostream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "dialer/DialerApp.h"
#include "dialer/resource.h"
#include "platform/mfc/mfc_host.h"
#include "platform/mfc/res_reader.h"
#include "sim/modem/modem_device.h"
#include "tests/dialer/system_fixture.h"
#include "tools/boot/dialer_account.h"

namespace {

using ras_host::Op;

const char16_t kLocations[] = u"ControlPanel\\Dial\\Locations";

const std::u16string kDialStart = u"Dialing start, wait .......\r\n";
const std::u16string kDialOk = u"Dialing start ok .......\r\n";
const std::u16string kDialFailed = u"Dialing failed\r\n";
const std::u16string kHandupStart = u"Dialing handup, wait .......\r\n";
const std::u16string kHandupOk = u"Handup ok\r\n";
const std::u16string kHandupFailed = u"Handup failed\r\n";
const std::u16string kStatusConnected = u"status : RASCS_Connected  , errCode : 0\r\n";
const std::u16string kStatusIdle = u"status : RASCS_Disconnected  , errCode : 0\r\n";

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c == u'\r') {
      out += "\\r";
    } else if (c == u'\n') {
      out += "\\n";
    } else {
      out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
  }
  return out;
}

size_t CountOf(Op op) {
  size_t n = 0;
  for (const ras_host::Call& c : ras_host::Calls()) n += c.op == op;
  return n;
}

// A text field of a record the service got, by byte offset and capacity in
// characters.
std::u16string FieldAt(const std::vector<uint8_t>& b, size_t at, size_t capacity) {
  std::u16string out;
  for (size_t i = 0; i < capacity && at + 2 * i + 1 < b.size(); ++i) {
    const char16_t unit = static_cast<char16_t>(b[at + 2 * i] | (b[at + 2 * i + 1] << 8));
    if (unit == 0) break;
    out.push_back(unit);
  }
  return out;
}

// True when the dialling location value is there; its first string in
// `first`.
bool ReadLocation(std::u16string* first = nullptr) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kLocations, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  std::vector<uint8_t> data(1024, 0xBD);
  DWORD size = static_cast<DWORD>(data.size());
  DWORD type = 0;
  const bool found =
      RegQueryValueExW(key, u"0", nullptr, &type, data.data(), &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  if (found && first) *first = FieldAt(data, 0, size / 2);
  return found && type == REG_MULTI_SZ && size == 512;
}

void DeleteLocation() {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kLocations, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  RegDeleteValueW(key, u"0");
  RegCloseKey(key);
  ASSERT_FALSE(ReadLocation());
}

// The program's resources with dialog 102 taken out, and the dialogs of
// `extraRes` (a .res file) put in.
std::vector<mfc_res::Resource> ProgramResourcesWith(const char* extraRes) {
  std::vector<mfc_res::Resource> out;
  for (const mfc_res::Resource& r : mfc_res::ProgramResources()) {
    if (!(r.type == mfc_res::kTypeDialog && r.id == IDD_DIALER_DIALOG)) out.push_back(r);
  }
  if (extraRes) {
    std::ifstream in(extraRes, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    std::vector<mfc_res::Resource> extra;
    std::string error;
    EXPECT_TRUE(mfc_res::ParseRes(bytes.data(), bytes.size(), extra, error))
        << extraRes << ": " << error;
    for (const mfc_res::Resource& r : extra) {
      if (r.type == mfc_res::kTypeDialog) out.push_back(r);
    }
  }
  return out;
}

class DialerDialogTest : public DialerSystemTest {
 protected:
  void SetUp() override {
    DialerSystemTest::SetUp();
    ASSERT_EQ(AfxGetApp(), &theApp) << "the dialer's application is not the current one";
    m_windowsBefore = mfc_host::WindowCount();
    mfc_host::SetEditInsertObserver([this](HWND, const std::u16string& text) {
      m_inserts.push_back(text);
    });
  }

  void TearDown() override {
    mfc_host::SetModalDriver(nullptr);
    mfc_host::SetEditInsertObserver(nullptr);
    mfc_host::ClearResourceOverride();
    EXPECT_EQ(mfc_host::WindowCount(), m_windowsBefore) << "a window outlived the run";
    EXPECT_EQ(theApp.m_pMainWnd, nullptr) << "the main window outlived the run";
    theApp.m_pMainWnd = nullptr;
    DialerSystemTest::TearDown();
  }

  // theApp.InitInstance() with `body` as the dialog's life; its result.
  // `ran` tells whether the dialog came up at all.
  BOOL RunDialer(const std::function<void(HWND dialog)>& body, bool* ran = nullptr) {
    bool called = false;
    mfc_host::SetModalDriver([&](HWND dialog) {
      called = true;
      body(dialog);
    });
    const BOOL result = theApp.InitInstance();
    mfc_host::SetModalDriver(nullptr);
    if (ran) *ran = called;
    return result;
  }

  static void Press(HWND dialog, int id) {
    ASSERT_TRUE(mfc_host::PressButton(dialog, id)) << "no button " << id;
  }

  static std::u16string LogOf(HWND dialog, int id = IDC_LOG) {
    mfc_host::WindowModel m;
    HWND log = mfc_host::FindChild(dialog, id);
    EXPECT_TRUE(log && mfc_host::ReadWindow(log, m)) << "no log control " << id;
    return m.text;
  }

  size_t m_windowsBefore = 0;
  std::vector<std::u16string> m_inserts;  // every EM_REPLACESEL text, in order
};

// ---- the handlers ----------------------------------------------------------------------

struct Step {
  int press = 0;                   // a button, or 0 for `knob`
  std::function<void(sim::ModemDevice&)> knob;
};
Step PressStep(int id) { return {id, nullptr}; }
Step Knob(std::function<void(sim::ModemDevice&)> f) { return {0, std::move(f)}; }

struct HandlerCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::u16string> lines;  // the log, line by line
  size_t dials;                       // RasDial calls the service got
  bool hungUp;                        // RasHangUp reached the service
  bool modemReset;                    // "ATH\r" reached COM4:
};

void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.name; }

class HandlerTest : public DialerDialogTest, public ::testing::WithParamInterface<HandlerCase> {};

// Each press writes its lines, exactly and in order, one EM_REPLACESEL
// per line; the log only grows. A second Dial is refused without a call
// to the service; a status query that fails without a record reads as
// state 0 with the failure as its error, printed unsigned; a hang-up whose
// status reads 0 is refused and touches nothing.
TEST_P(HandlerTest, LogLines) {
  const HandlerCase& c = GetParam();
  std::u16string log;
  EXPECT_FALSE(RunDialer([&](HWND dialog) {
    for (const Step& step : c.steps) {
      if (step.press) {
        Press(dialog, step.press);
      } else {
        step.knob(m_device.Modem());
      }
    }
    log = LogOf(dialog);
  }));
  std::u16string expected;
  for (const std::u16string& line : c.lines) expected += line;
  EXPECT_EQ(log, expected) << "log: " << Narrow(log) << "\nexpected: " << Narrow(expected);
  EXPECT_EQ(m_inserts, c.lines) << "one insert per line, in order";
  EXPECT_EQ(CountOf(Op::kDial), c.dials);
  EXPECT_EQ(CountOf(Op::kHangUp) > 0, c.hungUp);
  EXPECT_EQ(m_device.Modem().ReceivedOn(kCom4Interface), c.modemReset ? "ATH\r" : "");
}

const HandlerCase kHandlerCases[] = {
    {"RoundTrip",
     {PressStep(IDC_DIAL), PressStep(IDC_STATUS), PressStep(IDC_HANDUP), PressStep(IDC_STATUS)},
     {kDialStart, kDialOk, kStatusConnected, kHandupStart, kHandupOk, kStatusIdle},
     1, true, true},
    {"StatusWithoutConnection", {PressStep(IDC_STATUS)}, {kStatusIdle}, 0, false, false},
    {"HandupWithoutConnection", {PressStep(IDC_HANDUP)}, {kHandupStart, kHandupOk}, 0, false, true},
    {"SecondDialRefused",
     {PressStep(IDC_DIAL), PressStep(IDC_DIAL), PressStep(IDC_STATUS)},
     {kDialStart, kDialOk, kDialStart, kDialFailed, kStatusConnected},
     1, false, false},
    {"DialBusy",
     {Knob([](sim::ModemDevice& m) { m.SetDialOutcome(sim::DialOutcome::kBusy); }),
      PressStep(IDC_DIAL), PressStep(IDC_STATUS)},
     {kDialStart, kDialFailed, kStatusIdle},
     1, true, false},
    {"DialRefusedByTheService",
     {Knob([](sim::ModemDevice&) { ras_host::FailNextDial(ERROR_PORT_NOT_AVAILABLE, false); }),
      PressStep(IDC_DIAL)},
     {kDialStart, kDialFailed},
     1, false, false},
    {"ErrorCodeAllOnes",
     {PressStep(IDC_DIAL), Knob([](sim::ModemDevice&) { ras_host::AnswerStatus(0xFFFFFFFF, 1); }),
      PressStep(IDC_STATUS), PressStep(IDC_STATUS)},
     {kDialStart, kDialOk, u"status : RASCS_OpenPort  , errCode : 4294967295\r\n",
      kStatusConnected},
     1, false, false},
    {"HandupRefused",
     {PressStep(IDC_DIAL), Knob([](sim::ModemDevice&) { ras_host::AnswerStatus(5, 1); }),
      PressStep(IDC_HANDUP), PressStep(IDC_STATUS)},
     {kDialStart, kDialOk, kHandupStart, kHandupFailed, kStatusConnected},
     1, false, false},
};

INSTANTIATE_TEST_SUITE_P(Dialer, HandlerTest, ::testing::ValuesIn(kHandlerCases),
                         [](const ::testing::TestParamInfo<HandlerCase>& info) {
                           return std::string(info.param.name);
                         });

// The account settings are read at every press of Dial and go into the
// dial record with the dialog's fixed entry values; unset reads as empty.
TEST_F(DialerDialogTest, DialRecordCarriesTheAccountOfEachPress) {
  struct Account {
    const char16_t* setUser;      // null: leave as it is
    const char16_t* setPassword;
    std::u16string user, password;  // what the dial must carry
  };
  const Account accounts[] = {
      {nullptr, nullptr, u"", u""},
      {u"alice@wireless", u"s3cret pw", u"alice@wireless", u"s3cret pw"},
      {u"bob", nullptr, u"bob", u"s3cret pw"},
      {u"", u"", u"", u""},
  };
  EXPECT_FALSE(RunDialer([&](HWND dialog) {
    for (const Account& p : accounts) {
      std::string error;
      if (p.setUser) {
        ASSERT_TRUE(boot::SetDialerUserName(p.setUser, error)) << error;
      }
      if (p.setPassword) {
        ASSERT_TRUE(boot::SetDialerPassword(p.setPassword, error)) << error;
      }
      ras_host::ClearCalls();
      Press(dialog, IDC_DIAL);
      Press(dialog, IDC_HANDUP);
      std::vector<ras_host::Call> dials;
      for (const ras_host::Call& c : ras_host::Calls()) {
        if (c.op == Op::kDial) dials.push_back(c);
      }
      ASSERT_EQ(dials.size(), 1u);
      const std::vector<uint8_t>& r = dials[0].record;
      SCOPED_TRACE("user " + Narrow(p.user) + ", password " + Narrow(p.password));
      ASSERT_EQ(r.size(), 1464u);
      EXPECT_EQ(FieldAt(r, 4, 21), u"wireless terminal");
      EXPECT_EQ(FieldAt(r, 46, 129), u"#777");
      EXPECT_EQ(FieldAt(r, 402, 257), p.user);
      EXPECT_EQ(FieldAt(r, 916, 257), p.password);
    }
    EXPECT_EQ(LogOf(dialog), kDialStart + kDialOk + kHandupStart + kHandupOk + kDialStart +
                                 kDialOk + kHandupStart + kHandupOk + kDialStart + kDialOk +
                                 kHandupStart + kHandupOk + kDialStart + kDialOk + kHandupStart +
                                 kHandupOk);
  }));
}

// A line goes in place of the user's selection, or at the caret when
// nothing is selected, and the next line follows it there.
TEST_F(DialerDialogTest, LineReplacesTheSelectionOrGoesInAtTheCaret) {
  const std::u16string L = kStatusIdle;
  struct Case {
    const char* name;
    INT_PTR start, end;  // EM_SETSEL
    std::u16string after;  // after two Status presses
  };
  const Case cases[] = {
      {"selection", 2, 5, u"ab" + L + L + u"fgh"},
      {"reversed selection", 5, 2, u"ab" + L + L + u"fgh"},
      {"caret in the middle", 3, 3, u"abc" + L + L + u"defgh"},
      {"caret at the start", 0, 0, L + L + u"abcdefgh"},
      {"everything selected", 0, -1, L + L},
  };
  EXPECT_FALSE(RunDialer([&](HWND dialog) {
    HWND log = mfc_host::FindChild(dialog, IDC_LOG);
    ASSERT_NE(log, nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::u16string start = u"abcdefgh";
      mfc_host::Send(log, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(start.c_str()));
      mfc_host::Send(log, EM_SETSEL, static_cast<WPARAM>(c.start), static_cast<LPARAM>(c.end));
      Press(dialog, IDC_STATUS);
      Press(dialog, IDC_STATUS);
      EXPECT_EQ(LogOf(dialog), c.after) << Narrow(LogOf(dialog));
    }
  }));
}

// The log is found through the application's main window, and its
// control 1003: without the main window, or in a dialog without 1003, the
// handlers still run but their lines go nowhere, not even to another edit.
TEST_F(DialerDialogTest, LineDroppedWithoutMainWindow) {
  EXPECT_FALSE(RunDialer([&](HWND dialog) {
    ASSERT_NE(theApp.m_pMainWnd, nullptr);
    EXPECT_EQ(theApp.m_pMainWnd->m_hWnd, dialog) << "the dialog is the main window";
    CWnd* main = theApp.m_pMainWnd;
    theApp.m_pMainWnd = nullptr;
    Press(dialog, IDC_STATUS);
    Press(dialog, IDC_HANDUP);
    EXPECT_EQ(LogOf(dialog), u"");
    EXPECT_EQ(m_device.Modem().ReceivedOn(kCom4Interface), "ATH\r") << "Handup did not run";
    theApp.m_pMainWnd = main;
    Press(dialog, IDC_STATUS);
    EXPECT_EQ(LogOf(dialog), kStatusIdle);
  }));
  EXPECT_EQ(m_inserts, std::vector<std::u16string>{kStatusIdle});
}

TEST_F(DialerDialogTest, LineDroppedWithoutLogControl) {
  mfc_host::OverrideResources(ProgramResourcesWith(NO_LOG_RES_FILE));
  bool ran = false;
  EXPECT_FALSE(RunDialer(
      [&](HWND dialog) {
        ASSERT_EQ(mfc_host::FindChild(dialog, IDC_LOG), nullptr) << "the test template has 1003";
        ASSERT_NE(mfc_host::FindChild(dialog, IDC_LOG + 1), nullptr);
        Press(dialog, IDC_STATUS);
        Press(dialog, IDC_HANDUP);
        EXPECT_EQ(LogOf(dialog, IDC_LOG + 1), u"");
        EXPECT_EQ(m_device.Modem().ReceivedOn(kCom4Interface), "ATH\r") << "Handup did not run";
      },
      &ran));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(m_inserts.empty());
}

// ---- the application -------------------------------------------------------------------

// The dialog as it comes up: the dialer's template, both icons from group
// 128, the focus on Dial; the application's profile key set, the dialog as
// its main window while it runs and no longer once it is gone.
TEST_F(DialerDialogTest, DialogComesUpAsTheMainWindow) {
  bool ran = false;
  EXPECT_FALSE(RunDialer(
      [&](HWND dialog) {
        mfc_host::WindowModel m;
        ASSERT_TRUE(mfc_host::ReadWindow(dialog, m));
        EXPECT_EQ(m.text, u"Tarnex");
        ASSERT_EQ(m.children.size(), 4u);
        ASSERT_NE(m.bigIcon, nullptr);
        EXPECT_EQ(m.smallIcon, m.bigIcon);
        mfc_host::IconModel icon;
        ASSERT_TRUE(mfc_host::ReadIcon(m.bigIcon, icon));
        EXPECT_EQ(icon.groupId, IDR_MAINFRAME);
        EXPECT_EQ(icon.images.size(), 9u);
        EXPECT_EQ(mfc_host::FocusWindow(), mfc_host::FindChild(dialog, IDC_DIAL));
        ASSERT_NE(theApp.m_pMainWnd, nullptr);
        EXPECT_EQ(theApp.m_pMainWnd->m_hWnd, dialog);
      },
      &ran));
  EXPECT_TRUE(ran);
  EXPECT_EQ(theApp.m_pMainWnd, nullptr);
  ASSERT_NE(theApp.m_pszRegistryKey, nullptr);
  EXPECT_EQ(std::u16string(theApp.m_pszRegistryKey), u"Local AppWizard-Generated Applications");
}

// However the dialog is closed while connected, InitInstance returns
// FALSE, the window is gone, nothing more is logged, and the connection
// stays up: no hang-up, no "ATH\r".
TEST_F(DialerDialogTest, ClosingWhileConnectedLeavesTheConnectionUp) {
  struct Close {
    const char* name;
    int command;  // 0: the driver just returns
  };
  const Close closes[] = {{"OK", IDOK}, {"cancel", IDCANCEL}, {"driver returns", 0}};
  for (const Close& close : closes) {
    SCOPED_TRACE(close.name);
    ras_host::Reset();
    m_device.Modem().ClearTraffic();
    m_inserts.clear();
    HWND closed = nullptr;
    EXPECT_FALSE(RunDialer([&](HWND dialog) {
      closed = dialog;
      Press(dialog, IDC_DIAL);
      ASSERT_EQ(LogOf(dialog), kDialStart + kDialOk);
      if (close.command) {
        ASSERT_TRUE(mfc_host::SendCommand(dialog, close.command));
        INT_PTR result = 0;
        EXPECT_TRUE(mfc_host::ModalEnded(dialog, &result));
        EXPECT_EQ(result, close.command);
      }
    }));
    mfc_host::WindowModel gone;
    EXPECT_FALSE(mfc_host::ReadWindow(closed, gone)) << "the window outlived the run";
    EXPECT_EQ(mfc_host::WindowCount(), m_windowsBefore);
    EXPECT_EQ(theApp.m_pMainWnd, nullptr);
    EXPECT_EQ(m_inserts, (std::vector<std::u16string>{kDialStart, kDialOk}));
    EXPECT_EQ(CountOf(Op::kHangUp), 0u);
    EXPECT_EQ(m_device.Modem().ReceivedOn(kCom4Interface), "");
    EXPECT_EQ(ras_host::ConnectionCount(), 1u);
    EXPECT_TRUE(m_device.Modem().InCall());
  }
}

// Every run writes the dialling location while building the dialog, before
// its window: it is there once the window is up, each run writes it anew,
// and a run whose window cannot be made writes it all the same. A new run
// knows nothing of the connection a previous one left up.
TEST_F(DialerDialogTest, EveryRunWritesTheDiallingLocationFirst) {
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    DeleteLocation();
    std::u16string first;
    ras_host::ClearCalls();
    // The first run's connection is still up when the second starts.
    EXPECT_EQ(ras_host::ConnectionCount(), run == 1 ? 0u : 1u);
    EXPECT_FALSE(RunDialer([&](HWND dialog) {
      EXPECT_TRUE(ReadLocation(&first)) << "no dialling location when the window is up";
      Press(dialog, IDC_STATUS);
      EXPECT_EQ(LogOf(dialog), kStatusIdle);
      Press(dialog, IDC_DIAL);
    }));
    EXPECT_EQ(first, u"WirelessWork");
    EXPECT_EQ(CountOf(Op::kDial), 1u) << "the new run's dialog did not dial";
  }

  DeleteLocation();
  mfc_host::OverrideResources(ProgramResourcesWith(nullptr));
  bool ran = false;
  EXPECT_FALSE(RunDialer([](HWND) {}, &ran));
  EXPECT_FALSE(ran) << "a dialog came up without its template";
  EXPECT_NE(mfc_host::LastDialogFailure(), "");
  EXPECT_TRUE(ReadLocation()) << "the location waited for the window";
  // With no window made, the framework never let go of the main-window
  // pointer; the program ends here, the fixture goes on.
  theApp.m_pMainWnd = nullptr;
}

}  // namespace
