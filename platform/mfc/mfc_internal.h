// Inside the dialog framework stand-in: what the classes (mfc_classes.cpp)
// need of the window layer (mfc_window.cpp). Not for programs or tests.
#pragma once

#include <afxwin.h>

#include <string>
#include <vector>

#include "platform/mfc/mfc_host.h"
#include "platform/mfc/res_reader.h"

namespace mfc_internal {

struct WindowInit {
  int id = 0;
  std::u16string className;
  std::u16string text;
  DWORD style = 0, exStyle = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  HWND parent = nullptr;  // null, or an existing window (the new one joins its children)
  int fontPointSize = 0;
  std::u16string fontFace;
};
HWND CreateWindowModel(const WindowInit& init);

// The object whose window procedure takes the window's messages; not
// owned. A window with none is handled by its class procedure alone.
void AttachObject(HWND hwnd, CWnd* object);
// Destroys the window and its children (children first), sets m_hWnd of
// every attached object to null, and deletes the objects the framework
// made for GetDlgItem.
void DestroyWindowTree(HWND hwnd);

// Through the attached object's window procedure, else the class's.
LRESULT Dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The class procedure: text, icons, edit messages.
LRESULT ClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// The object for a child control: its attached object, else one the
// framework makes (a CEdit for an edit control) and keeps until the window
// is destroyed. Null when hwnd does not exist.
CWnd* ObjectForControl(HWND hwnd);
int ControlId(HWND hwnd);

// The first child with WS_TABSTOP that is visible and enabled gets the
// focus; none when there is no such child.
void FocusFirstTabStop(HWND dialog);

void BeginModal(HWND dialog);
void EndModal(HWND dialog, INT_PTR result);
bool IsModalEnded(HWND dialog, INT_PTR* result);
mfc_host::ModalDriver CurrentModalDriver();
void SetLastDialogFailure(std::string reason);

// The override when one is set, else the program's own.
const std::vector<mfc_res::Resource>& Resources();
HICON LoadIconGroup(uint16_t groupId);

// The framework's own copy of a text, kept for the whole run (what the
// application's text members point to).
const char16_t* KeepText(const std::u16string& text);

}  // namespace mfc_internal
