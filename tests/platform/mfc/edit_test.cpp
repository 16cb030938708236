// The edit control's model through the messages the dialer and a user's
// selection send: the log of the test dialog is a read-only multi-line
// edit, as the dialer's is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mfc/mfc_host.h"
#include "tests/platform/mfc/mfc_fixture.h"

namespace {

class EditTest : public MfcTest {
 protected:
  // Runs the test dialog and hands `body` its log control.
  void WithLog(const std::function<void(HWND log, CEdit& edit)>& body) {
    CTestDlg dlg;
    RunModal(dlg, [&](HWND h) {
      HWND log = mfc_host::FindChild(h, IDC_TESTLOG);
      ASSERT_NE(log, nullptr);
      ASSERT_TRUE(Read(log).style & ES_READONLY) << "the cases are about a read-only edit";
      CEdit* edit = dynamic_cast<CEdit*>(dlg.GetDlgItem(IDC_TESTLOG));
      ASSERT_NE(edit, nullptr);
      body(log, *edit);
    });
  }
  static LRESULT Send(HWND h, UINT m, WPARAM w, LPARAM l) { return mfc_host::Send(h, m, w, l); }
  static void SetText(HWND h, const std::u16string& t) {
    Send(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t.c_str()));
  }
  static void SetSel(HWND h, INT_PTR start, INT_PTR end) {
    Send(h, EM_SETSEL, static_cast<WPARAM>(start), static_cast<LPARAM>(end));
  }
  static void Replace(HWND h, const std::u16string& t) {
    Send(h, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(t.c_str()));
  }
};

// EM_REPLACESEL after a selection: the selected text is replaced, with no
// selection the text goes in at the caret, and either way the caret (with
// the anchor) ends behind the inserted text, so a second insert follows
// the first. Positions past the end are clipped; a reversed selection is
// the same selection; start -1 keeps only the caret.
TEST_F(EditTest, ReplaceSelection) {
  struct Case {
    const char* name;
    INT_PTR selStart, selEnd;
    std::u16string after;  // text after inserting "<x>" then "<y>"
    DWORD caret;
    INT_PTR preStart = 8, preEnd = 8;  // the selection before
  };
  const std::u16string start = u"abcdefgh";
  const Case cases[] = {
      {"caret at the end", 8, 8, u"abcdefgh<x><y>", 14},
      {"caret in the middle", 3, 3, u"abc<x><y>defgh", 9},
      {"caret at the start", 0, 0, u"<x><y>abcdefgh", 6},
      {"selection", 2, 5, u"ab<x><y>fgh", 8},
      {"reversed selection", 5, 2, u"ab<x><y>fgh", 8},
      {"select all", 0, -1, u"<x><y>", 6},
      {"past the end", 100, 200, u"abcdefgh<x><y>", 14},
      {"start -1 keeps the caret", -1, 0, u"abcde<x><y>fgh", 11, 2, 5},
  };
  WithLog([&](HWND log, CEdit&) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SetText(log, start);
      SetSel(log, c.preStart, c.preEnd);
      SetSel(log, c.selStart, c.selEnd);
      Replace(log, u"<x>");
      mfc_host::WindowModel m = Read(log);
      EXPECT_EQ(m.selStart, m.selEnd) << "nothing is selected after an insert";
      Replace(log, u"<y>");
      m = Read(log);
      EXPECT_EQ(m.text, c.after);
      EXPECT_EQ(m.caret, c.caret);
      EXPECT_EQ(m.selStart, c.caret);
      EXPECT_EQ(m.selEnd, c.caret);
    }
  });
}

// EM_GETSEL gives the lower and the higher end, through both pointers and
// packed in its result; WM_SETTEXT puts the caret at the start, so an
// insert after it goes first.
TEST_F(EditTest, SelectionReadBackAndSetText) {
  WithLog([&](HWND log, CEdit& edit) {
    SetText(log, u"0123456789");
    edit.SetSel(7, 3);
    DWORD s = 0xBDBDBDBD, e = 0xBDBDBDBD;
    LRESULT r = Send(log, EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
    EXPECT_EQ(s, 3u);
    EXPECT_EQ(e, 7u);
    EXPECT_EQ(LOWORD(r), 3);
    EXPECT_EQ(HIWORD(r), 7);
    int a = -5, b = -5;
    edit.GetSel(a, b);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(edit.GetSel(), static_cast<DWORD>(MAKELONG(3, 7)));
    EXPECT_EQ(Read(log).caret, 3u) << "the caret is where the selection was dragged to";

    SetText(log, u"tail");
    EXPECT_EQ(edit.GetSel(), 0u);
    edit.ReplaceSel(u"head ");
    EXPECT_EQ(Read(log).text, u"head tail");
    EXPECT_EQ(Read(log).caret, 5u);
  });
}

// Text read back: WM_GETTEXT copies at most the buffer's size less the
// terminator and says how many it copied; WM_GETTEXTLENGTH gives the
// whole length; a buffer of size 0 is left alone.
TEST_F(EditTest, GetText) {
  WithLog([&](HWND log, CEdit& edit) {
    SetText(log, u"status : RASCS_Connected");
    EXPECT_EQ(Send(log, WM_GETTEXTLENGTH, 0, 0), 24);
    EXPECT_EQ(edit.GetWindowTextLength(), 24);
    struct Case {
      int size;
      LRESULT copied;
      std::u16string text;
    };
    for (const Case& c : {Case{100, 24, u"status : RASCS_Connected"}, Case{7, 6, u"status"},
                          Case{1, 0, u""}}) {
      SCOPED_TRACE(c.size);
      std::vector<char16_t> buf(101, u'\xBDBD');
      EXPECT_EQ(Send(log, WM_GETTEXT, static_cast<WPARAM>(c.size),
                     reinterpret_cast<LPARAM>(buf.data())),
                c.copied);
      EXPECT_EQ(std::u16string(buf.data()), c.text);
      EXPECT_EQ(buf[static_cast<size_t>(c.size)], u'\xBDBD') << "written past the buffer";
    }
    std::vector<char16_t> buf(4, u'\xBDBD');
    EXPECT_EQ(Send(log, WM_GETTEXT, 0, reinterpret_cast<LPARAM>(buf.data())), 0);
    EXPECT_EQ(buf[0], u'\xBDBD');
  });
}

// The insert observer sees each text the edit takes, once, with the
// control's handle, after the model has it.
TEST_F(EditTest, InsertObserverSeesEachInsert) {
  WithLog([&](HWND log, CEdit& edit) {
    std::vector<std::u16string> seen;
    mfc_host::SetEditInsertObserver([&](HWND h, const std::u16string& text) {
      EXPECT_EQ(h, log);
      mfc_host::WindowModel m;
      ASSERT_TRUE(mfc_host::ReadWindow(h, m));
      EXPECT_NE(m.text.find(text), std::u16string::npos) << "observer called before the model";
      seen.push_back(text);
    });
    edit.ReplaceSel(u"one\r\n");
    SetText(log, u"not an insert");
    edit.ReplaceSel(u"two\r\n");
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"one\r\n", u"two\r\n"}));
  });
}

// Edit messages sent to a control that is no edit change nothing.
TEST_F(EditTest, EditMessagesToAButtonDoNothing) {
  CTestDlg dlg;
  RunModal(dlg, [&](HWND h) {
    HWND ping = mfc_host::FindChild(h, IDC_PING);
    Replace(ping, u"x");
    EXPECT_EQ(Read(ping).text, u"&Ping");
    EXPECT_EQ(Send(ping, EM_GETSEL, 0, 0), 0);
  });
}

}  // namespace
