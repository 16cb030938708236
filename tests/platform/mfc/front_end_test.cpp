// The scripted and the terminal front end, run as the modal driver of the
// test dialog, with their output in a temporary file and the terminal's
// keys from a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/mfc/front_ends.h"
#include "platform/mfc/mfc_host.h"
#include "tests/platform/mfc/mfc_fixture.h"

namespace {

using Calls = std::vector<std::string>;

std::string ReadAll(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// Calls after the init's, which every run starts with.
Calls After(const Calls& calls) {
  EXPECT_GE(calls.size(), 2u);
  return calls.size() < 2 ? calls : Calls(calls.begin() + 2, calls.end());
}

class FrontEndTest : public MfcTest {
 protected:
  void SetUp() override {
    MfcTest::SetUp();
    m_out = std::tmpfile();
    ASSERT_NE(m_out, nullptr);
  }
  void TearDown() override {
    if (m_out) std::fclose(m_out);
    MfcTest::TearDown();
  }
  FILE* m_out = nullptr;
};

// Presses run in order, each to its end; the log's lines reach the output
// as the edit takes them, "\r\n" as "\n"; OK or Cancel in the list ends
// the run there; without either the run ends as cancelled after the last
// press. Names match the button texts in any case, the '&' left out.
TEST_F(FrontEndTest, ScriptedPressesInOrder) {
  struct Case {
    std::vector<std::string> names;
    INT_PTR result;
    Calls calls;
    std::string output;
  };
  const Case cases[] = {
      {{"Ping", "pong", "PING", "OK"}, IDOK, {"ping", "pong", "ping", "ok", "exchange save"},
       "ping\npong\nping\n"},
      {{"ping"}, IDCANCEL, {"ping", "cancel"}, "ping\n"},
      {{"ping", "ok", "pong"}, IDOK, {"ping", "ok", "exchange save"}, "ping\n"},
      {{"Cancel", "ping"}, IDCANCEL, {"cancel"}, ""},
      {{"ping", "clear", "pong", "cancel"}, IDCANCEL, {"ping", "clear", "pong", "cancel"},
       "ping\npong\n"},
      // A disabled button sends nothing.
      {{"off", "ok"}, IDOK, {"ok", "exchange save"}, ""},
  };
  for (const Case& c : cases) {
    std::string list;
    for (const auto& n : c.names) list += n + ",";
    SCOPED_TRACE(list);
    ASSERT_EQ(ftruncate(fileno(m_out), 0), 0);
    std::rewind(m_out);
    CTestDlg dlg;
    m_app.m_pMainWnd = &dlg;
    mfc_front::ScriptedFrontEnd script(c.names, m_out);
    mfc_host::SetModalDriver([&](HWND h) { script.Run(h); });
    EXPECT_EQ(dlg.DoModal(), c.result);
    mfc_host::SetModalDriver(nullptr);
    EXPECT_EQ(script.UsageError(), "");
    EXPECT_EQ(After(dlg.calls), c.calls);
    EXPECT_EQ(ReadAll(m_out), c.output);
  }
}

// A name that is no button of the dialog: nothing at all is pressed (not
// even the names before it), the run ends as cancelled, and the reason
// names the stranger and the buttons there are.
TEST_F(FrontEndTest, ScriptedUnknownNameIsBadUse) {
  CTestDlg dlg;
  m_app.m_pMainWnd = &dlg;
  mfc_front::ScriptedFrontEnd script({"ping", "Dial", "ok"}, m_out);
  mfc_host::SetModalDriver([&](HWND h) { script.Run(h); });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_EQ(After(dlg.calls), (Calls{"cancel"}));
  EXPECT_EQ(ReadAll(m_out), "");
  const std::string& e = script.UsageError();
  EXPECT_NE(e.find("'Dial'"), std::string::npos) << e;
  EXPECT_NE(e.find("Ping, Pong, Clear"), std::string::npos) << e;
}

// Only the running dialog's edits reach the output: a line written into
// another dialog's log while the script runs does not.
TEST_F(FrontEndTest, ScriptedOutputIsTheRunningDialogsOnly) {
  CTestDlg outer;
  m_app.m_pMainWnd = &outer;
  RunModal(outer, [&](HWND outerHwnd) {
    CTestDlg inner(&outer);
    mfc_front::ScriptedFrontEnd script({"ping", "ok"}, m_out);
    mfc_host::SetModalDriver([&](HWND h) { script.Run(h); });
    inner.DoModal();  // its presses log into the main window: the outer dialog
    EXPECT_EQ(Read(mfc_host::FindChild(outerHwnd, IDC_TESTLOG)).text, u"ping\r\n");
  });
  EXPECT_EQ(ReadAll(m_out), "");
}

// The terminal front end on piped keys: a button's key presses it (either
// case), unknown keys do nothing, and q, Escape or the end of the input is
// the cancel command.
TEST_F(FrontEndTest, TerminalKeys) {
  struct Case {
    std::string keys;
    Calls calls;
  };
  const Case cases[] = {
      {"pp", {"ping", "ping", "cancel"}},
      {"pqp", {"ping", "cancel"}},
      {"p\x1bp", {"ping", "cancel"}},
      {"Poc", {"ping", "pong", "clear", "cancel"}},
      {"x 3\no", {"pong", "cancel"}},
      {"", {"cancel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("keys '" + c.keys + "'");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.keys.data(), c.keys.size()), static_cast<ssize_t>(c.keys.size()));
    close(fds[1]);
    CTestDlg dlg;
    m_app.m_pMainWnd = &dlg;
    mfc_front::TerminalFrontEnd term(fds[0], m_out);
    mfc_host::SetModalDriver([&](HWND h) { term.Run(h); });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    mfc_host::SetModalDriver(nullptr);
    close(fds[0]);
    EXPECT_EQ(After(dlg.calls), c.calls);
  }
}

// What the terminal shows: the caption, every button with its key (the
// first free letter of its text; "Off" is disabled and has none, so Pong
// gets 'o'), and below them the log, drawn again after each press.
TEST_F(FrontEndTest, TerminalDrawsTheDialog) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "pop", 3), 3);
  close(fds[1]);
  CTestDlg dlg;
  m_app.m_pMainWnd = &dlg;
  mfc_front::TerminalFrontEnd term(fds[0], m_out);
  mfc_host::SetModalDriver([&](HWND h) { term.Run(h); });
  dlg.DoModal();
  close(fds[0]);
  std::string out = ReadAll(m_out);
  const std::string header = "== Test Dialog ==\n[ ] Off  [p] Ping  [o] Pong  [c] Clear  [q] close\n";
  ASSERT_EQ(out.compare(0, header.size(), header), 0) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << "line ends not converted";
  // The last frame holds the whole log.
  size_t last = out.rfind("== Test Dialog ==");
  EXPECT_EQ(out.substr(last), header + "----\nping\npong\nping\n");
  // One frame at the start, then one per line written and one per press.
  size_t frames = 0;
  for (size_t at = out.find("== Test"); at != std::string::npos; at = out.find("== Test", at + 1))
    ++frames;
  EXPECT_EQ(frames, 7u);
}

// Splitting --press lists: names trimmed, an empty list or name refused.
TEST(FrontEndParseTest, SplitPressList) {
  struct Case {
    std::string list;
    bool ok;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"Dial,Status,Handup,Status,OK", true, {"Dial", "Status", "Handup", "Status", "OK"}},
      {" Dial , ok", true, {"Dial", "ok"}},
      {"Dial", true, {"Dial"}},
      {"", false, {}},
      {"  ", false, {}},
      {"Dial,,OK", false, {}},
      {"Dial,", false, {}},
      {",Dial", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.list + "'");
    std::vector<std::string> names{"poison"};
    std::string error;
    EXPECT_EQ(mfc_front::SplitPressList(c.list, names, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(names, c.names);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

// "\r\n" becomes "\n" also across pieces; a lone CR stays a CR.
TEST(FrontEndParseTest, LineEndFilter) {
  struct Case {
    std::vector<std::u16string> pieces;
    std::string out;
  };
  const Case cases[] = {
      {{u"a\r\nb\r\n"}, "a\nb\n"},
      {{u"a\r", u"\nb"}, "a\nb"},
      {{u"a\r", u"b"}, "a\rb"},
      {{u"a\r"}, "a\r"},
      {{u"\r", u"\r", u"\n"}, "\r\n"},
      {{u"x\ry"}, "x\ry"},
      {{u"\u00e9\u4e2d"}, "\xc3\xa9\xe4\xb8\xad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    mfc_front::LineEndFilter f;
    std::string out;
    for (const auto& p : c.pieces) out += f.Convert(p);
    out += f.Finish();
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
