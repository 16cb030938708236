// The window front end: a running dialog as a real window on an X display,
// drawn with FLTK. It is a modal driver (mfc_host.h) like the scripted and
// the terminal front end, and the window model stays the one truth: the
// window shows the model and feeds the person's actions into it through
// the same host calls the other front ends use (PressButton, SendCommand,
// EM_SETSEL to an edit control).
//
// What the window does:
// - Layout from the template: dialog units become pixels by the dialog
//   font's average character size (x * width / 4, y * height / 8, rounded
//   as MulDiv does). The template's face is shown as the display's sans
//   font at the template's point size taken at 96 dots per inch.
// - Buttons press by mouse, by Space or Enter while focused; Tab walks the
//   controls in template order; focus starts where the model put it.
//   Escape and the window's close button are the cancel command; Enter
//   with no button focused is OK.
// - Edit controls are read-only views of the model's text, no word wrap;
//   the person's selection and caret moves (mouse and keys) go into the
//   model at once, so the next EM_REPLACESEL lands where the person sees.
// - While a handler runs, the window takes no input: what the person
//   typed or clicked meanwhile is dropped, and the window is redrawn from
//   the model once the handler returns.
//
// Everything runs on the thread that runs the modal driver. Host-only: not
// for driver/ or dialer/. This header needs no toolkit header, so the
// start-up includes it whether or not the toolkit was found; the functions
// below the front end class are pure and need no display.
#pragma once

#include <afxwin.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mfc/res_reader.h"

namespace mfc_window {

// Opens the X display that DISPLAY names, for the rest of the program's
// run; true when it is open (now or before), false when there is none.
bool OpenDisplay();

class WindowFrontEnd {
 public:
  // `logFile`: when not empty, kept equal to the text of the dialog's first
  // edit control (UTF-8, "\r\n" as "\n"): written at the start and after
  // each handler that changed it, once the window shows the change, whole
  // through a temporary file and a rename, so a reader never sees half.
  explicit WindowFrontEnd(std::string logFile);
  void Run(HWND dialog);
  // A problem that did not stop the run (the log file could not be
  // written); empty when none.
  const std::string& Warning() const { return m_warning; }

 private:
  std::string m_logFile;
  std::string m_warning;
};

// ---- pure helpers, shared with the tests ------------------------------------------------

// The dialog font's average character size in pixels.
struct BaseUnits {
  int cx = 0;
  int cy = 0;
};

struct PixelRect {
  int x = 0, y = 0, w = 0, h = 0;
};

// (a * b) / c rounded half away from zero; -1 when c is 0.
int MulDiv(int a, int b, int c);
// The template's point size as a pixel size at 96 dots per inch.
int PointsToPixels(int points);
// From the width of "A".."Z" "a".."z" drawn in one run and the font's line
// height: width (total / 26 + 1) / 2, height as given.
BaseUnits BaseUnitsFromMetrics(int alphabetWidth, int lineHeight);
PixelRect DialogToPixels(int x, int y, int cx, int cy, BaseUnits units);

// Measures the dialog font on the open display: the font the front end
// shows for that face and point size. Opens the display if needed; false
// when there is none.
bool MeasureDialogFont(const std::u16string& faceName, int pointSize, BaseUnits& out);

// An edit control's text as the window shows it: UTF-8, each "\r\n" one
// "\n", a lone surrogate as U+FFFD. Offsets map between the model's UTF-16
// units and the view's bytes; a model offset inside a "\r\n" or a
// surrogate pair maps to the view position before it, a view offset inside
// a UTF-8 sequence to the model position before that character.
std::string ViewText(const std::u16string& model);
size_t ViewOffset(const std::u16string& model, size_t modelOffset);
size_t ModelOffset(const std::u16string& model, size_t viewOffset);

// One icon image (a DIB with its AND mask, 1/4/8/24/32 bits per pixel) as
// straight RGBA rows, top row first; masked pixels get alpha 0. False for
// a header that disagrees with the data or a size past the data.
bool DecodeIconImage(const mfc_res::IconImage& image, int& width, int& height,
                     std::vector<uint8_t>& rgba);

}  // namespace mfc_window
