// The framework tests' fixture: an application object for the test's
// length (the current application, as the program's global would be) and a
// helper that runs a dialog modally with a driver of the test's own. The
// tear-down checks that no window outlived its run and puts every host
// hook back.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/mfc/mfc_host.h"
#include "tests/platform/mfc/test_dialog.h"

class MfcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AfxGetApp(), &m_app);
    m_windowsBefore = mfc_host::WindowCount();
  }
  void TearDown() override {
    mfc_host::SetModalDriver(nullptr);
    mfc_host::SetEditInsertObserver(nullptr);
    mfc_host::ClearResourceOverride();
    EXPECT_EQ(mfc_host::WindowCount(), m_windowsBefore) << "a window outlived its modal run";
  }

  // DoModal with `body` as the modal driver; `ran` tells whether the body
  // was called at all.
  INT_PTR RunModal(CDialog& dlg, const std::function<void(HWND)>& body, bool* ran = nullptr) {
    bool called = false;
    mfc_host::SetModalDriver([&](HWND h) {
      called = true;
      body(h);
    });
    INT_PTR result = dlg.DoModal();
    mfc_host::SetModalDriver(nullptr);
    if (ran) *ran = called;
    return result;
  }

  static mfc_host::WindowModel Read(HWND hwnd) {
    mfc_host::WindowModel m;
    EXPECT_TRUE(mfc_host::ReadWindow(hwnd, m)) << "no window " << hwnd;
    return m;
  }

  CTestApp m_app;
  size_t m_windowsBefore = 0;
};
