// Host-side controls of the dialog framework stand-in, for tests, the front
// ends and the program's start-up. Nothing in driver/ or dialer/ includes
// this header.
//
// The window layer keeps one model per window, with no display: what a
// person would see is what ReadWindow gives. How its windows behave where a
// caller may rely on it:
// - Window handles come from a growing counter and are never handed out
//   again; a destroyed or unknown handle reads as absent and messages sent
//   to it give 0.
// - Every window takes WM_SETTEXT, WM_GETTEXT (wParam: buffer size in
//   characters, terminator included; the result leaves the terminator out),
//   WM_GETTEXTLENGTH and WM_SETICON (wParam ICON_BIG or ICON_SMALL; the
//   result is the icon set before).
// - Edit controls (class "EDIT", any case) keep a selection as an anchor
//   and a caret. EM_SETSEL(start, end) puts the anchor at start and the
//   caret at end, both clipped to the text; end -1 is the end of the text;
//   start -1 drops the selection and leaves the caret. EM_GETSEL gives the
//   lower and the higher of the two. EM_REPLACESEL puts its text in place
//   of the selection, or at the caret when nothing is selected, and leaves
//   the caret (and the anchor) behind the inserted text; a read-only edit
//   takes it too (read-only only stops the user's typing). WM_SETTEXT puts
//   the caret at 0.
// - A dialog's window is made from its template: the dialog first, then
//   its controls in template order (which is the tab order). Position and
//   size stay in dialog units.
// - Everything runs on the calling thread; the model has a lock of its own
//   so that a reader on another thread sees whole updates, but no handler
//   is ever called with it held.
#pragma once

#include <afxwin.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/mfc/res_reader.h"

namespace mfc_host {

// The class of a dialog window made from a template that names none.
extern const char16_t kDialogClass[];

struct WindowModel {
  HWND hwnd = nullptr;
  int id = 0;                  // control id; 0 for a dialog
  std::u16string className;    // "BUTTON", "EDIT", ... as the template gives it
  std::u16string text;
  DWORD style = 0;
  DWORD exStyle = 0;
  int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  HWND parent = nullptr;
  std::vector<HWND> children;  // creation order
  HICON bigIcon = nullptr;
  HICON smallIcon = nullptr;
  bool focused = false;
  // Dialogs: the template's font (0 and empty when it names none).
  int fontPointSize = 0;
  std::u16string fontFace;
  // Edit controls: the selection [selStart, selEnd) and the caret.
  DWORD selStart = 0, selEnd = 0, caret = 0;
};

// False when the window does not exist (any more).
bool ReadWindow(HWND hwnd, WindowModel& out);
// The child of parent with that control id; null when none.
HWND FindChild(HWND parent, int id);
// The window that has the focus; null when none.
HWND FocusWindow();
// Windows that exist now, dialogs and controls alike.
size_t WindowCount();
// Sends a message to a window as SendMessage would.
LRESULT Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// WM_COMMAND BN_CLICKED for control id to the dialog, through its message
// map, on the calling thread; returns once the handler did. False (and
// nothing sent) when the dialog has no such control or it is disabled
// (WS_DISABLED), as a disabled button sends nothing.
bool PressButton(HWND dialog, int id);
// The dialog's OK (IDOK) or cancel (IDCANCEL) command as the caption's
// buttons and the keyboard send it: a WM_COMMAND with no control. False
// when the dialog does not exist.
bool SendCommand(HWND dialog, int command);
// Whether the modal run of this dialog has been ended (EndDialog), and
// with what. False for a window that is not in a modal run.
bool ModalEnded(HWND dialog, INT_PTR* result = nullptr);

// The modal driver runs inside DoModal once the dialog is up (after
// WM_INITDIALOG) and is the dialog's whole life: it presses, reads and ends
// the run. When it returns and the run was not ended, the run ends with
// IDCANCEL. With no driver installed the run ends with IDCANCEL at once.
// The front ends are drivers; tests install their own. Returns the driver
// that was installed before.
using ModalDriver = std::function<void(HWND dialog)>;
ModalDriver SetModalDriver(ModalDriver driver);

// Why the last DoModal could not make its window (no template, a template
// refused by the reader); empty when it could. For a front end to print.
std::string LastDialogFailure();

// Resources used in place of the program's own (dialog templates, icons)
// until ClearResourceOverride. Icons already loaded keep their handles.
void OverrideResources(std::vector<mfc_res::Resource> resources);
void ClearResourceOverride();

// Called for each text an edit control takes by EM_REPLACESEL, after the
// model has it. Returns the observer installed before.
using EditInsertObserver = std::function<void(HWND edit, const std::u16string& text)>;
EditInsertObserver SetEditInsertObserver(EditInsertObserver observer);

// An icon handle from CWinApp::LoadIcon: its group id and images.
struct IconModel {
  uint16_t groupId = 0;
  std::vector<mfc_res::IconImage> images;
};
bool ReadIcon(HICON icon, IconModel& out);

}  // namespace mfc_host
