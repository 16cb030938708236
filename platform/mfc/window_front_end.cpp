// The window front end (window_front_end.h), on FLTK and Xlib.
#include "platform/mfc/window_front_end.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Editor.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "platform/mfc/mfc_host.h"

namespace mfc_window {

// ---- pure helpers -------------------------------------------------------------------------
int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  long long n = static_cast<long long>(a) * b;
  long long d = c;
  if (d < 0) {
    n = -n;
    d = -d;
  }
  long long q = n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d);
  return static_cast<int>(q);
}

int PointsToPixels(int points) { return MulDiv(points, 96, 72); }

BaseUnits BaseUnitsFromMetrics(int alphabetWidth, int lineHeight) {
  return {(alphabetWidth / 26 + 1) / 2, lineHeight};
}

PixelRect DialogToPixels(int x, int y, int cx, int cy, BaseUnits units) {
  return {MulDiv(x, units.cx, 4), MulDiv(y, units.cy, 8), MulDiv(cx, units.cx, 4),
          MulDiv(cy, units.cy, 8)};
}

namespace {

bool IsHigh(char16_t c) { return c >= 0xD800 && c < 0xDC00; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c < 0xE000; }

// The model units and view bytes of the character at model[i].
struct Step {
  size_t units;
  size_t bytes;
  uint32_t code;
};

Step StepAt(const std::u16string& model, size_t i) {
  char16_t c = model[i];
  if (c == u'\r' && i + 1 < model.size() && model[i + 1] == u'\n') return {2, 1, u'\n'};
  if (IsHigh(c) && i + 1 < model.size() && IsLow(model[i + 1])) {
    uint32_t code = 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) + (model[i + 1] - 0xDC00);
    return {2, 4, code};
  }
  uint32_t code = (IsHigh(c) || IsLow(c)) ? 0xFFFD : c;
  return {1, code < 0x80 ? 1u : code < 0x800 ? 2u : 3u, code};
}

void PutUtf8(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::string ViewText(const std::u16string& model) {
  std::string out;
  out.reserve(model.size());
  for (size_t i = 0; i < model.size();) {
    Step s = StepAt(model, i);
    PutUtf8(s.code, out);
    i += s.units;
  }
  return out;
}

size_t ViewOffset(const std::u16string& model, size_t modelOffset) {
  size_t view = 0;
  for (size_t i = 0; i < model.size();) {
    Step s = StepAt(model, i);
    if (i + s.units > modelOffset) break;
    view += s.bytes;
    i += s.units;
  }
  return view;
}

size_t ModelOffset(const std::u16string& model, size_t viewOffset) {
  size_t view = 0, i = 0;
  while (i < model.size()) {
    Step s = StepAt(model, i);
    if (view + s.bytes > viewOffset) break;
    view += s.bytes;
    i += s.units;
  }
  return i;
}

bool DecodeIconImage(const mfc_res::IconImage& image, int& width, int& height,
                     std::vector<uint8_t>& rgba) {
  const std::vector<uint8_t>& d = image.data;
  if (d.size() < 40) return false;
  const uint32_t headerSize = Le32(&d[0]);
  const int32_t w = static_cast<int32_t>(Le32(&d[4]));
  const int32_t doubled = static_cast<int32_t>(Le32(&d[8]));
  const uint16_t bpp = Le16(&d[14]);
  const uint32_t compression = Le32(&d[16]);
  const uint32_t colorsUsed = Le32(&d[32]);
  if (headerSize < 40 || headerSize > d.size() || compression != 0) return false;
  if (w <= 0 || w > 256 || doubled <= 0 || doubled % 2 != 0 || doubled / 2 > 256) return false;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return false;
  const int h = doubled / 2;
  size_t paletteCount = bpp <= 8 ? (colorsUsed ? colorsUsed : (1u << bpp)) : 0;
  if (paletteCount > 256) return false;
  const size_t paletteAt = headerSize;
  const size_t colorAt = paletteAt + paletteCount * 4;
  const size_t colorStride = ((static_cast<size_t>(w) * bpp + 31) / 32) * 4;
  const size_t maskAt = colorAt + colorStride * h;
  const size_t maskStride = ((static_cast<size_t>(w) + 31) / 32) * 4;
  if (maskAt + maskStride * h > d.size()) return false;

  width = w;
  height = h;
  rgba.assign(static_cast<size_t>(w) * h * 4, 0);
  for (int row = 0; row < h; ++row) {
    // Rows are stored bottom-up.
    const uint8_t* color = &d[colorAt + colorStride * (h - 1 - row)];
    const uint8_t* mask = &d[maskAt + maskStride * (h - 1 - row)];
    for (int x = 0; x < w; ++x) {
      uint8_t r, g, b, a = 255;
      if (bpp <= 8) {
        size_t bit = static_cast<size_t>(x) * bpp;
        unsigned index = (color[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        if (index >= paletteCount) return false;
        const uint8_t* q = &d[paletteAt + index * 4];
        b = q[0];
        g = q[1];
        r = q[2];
      } else {
        const uint8_t* p = color + static_cast<size_t>(x) * (bpp / 8);
        b = p[0];
        g = p[1];
        r = p[2];
        if (bpp == 32) a = p[3];
      }
      if ((mask[x / 8] >> (7 - x % 8)) & 1) a = 0;
      uint8_t* out = &rgba[(static_cast<size_t>(row) * w + x) * 4];
      out[0] = r;
      out[1] = g;
      out[2] = b;
      out[3] = a;
    }
  }
  return true;
}

// ---- the display ---------------------------------------------------------------------------
bool OpenDisplay() {
  if (fl_display) return true;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  // Opened here and handed to FLTK, which would end the program when it
  // cannot open one itself. One connection for the whole run: a server
  // with no other client resets when its last one leaves, and a second
  // connection made then would be refused.
  Display* d = XOpenDisplay(name);
  if (!d) return false;
  fl_open_display(d);
  return true;
}

namespace {

// Every face is shown as the display's sans font: the dialog faces of the
// platform are all sans faces, and no display here has them.
constexpr Fl_Font kDialogFont = FL_HELVETICA;
// WS_BORDER: the platform's headers here declare only what the programs use.
constexpr DWORD kBorderStyle = 0x00800000;

bool SameNoCase(const std::u16string& a, const char* b) {
  size_t n = 0;
  for (; b[n]; ++n) {
    if (n >= a.size()) return false;
    char16_t c = a[n];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    char e = b[n];
    if (e >= 'a' && e <= 'z') e = static_cast<char>(e - 'a' + 'A');
    if (c != static_cast<char16_t>(e)) return false;
  }
  return n == a.size();
}

}  // namespace

bool MeasureDialogFont(const std::u16string& /*faceName*/, int pointSize, BaseUnits& out) {
  if (!OpenDisplay()) return false;
  fl_font(kDialogFont, PointsToPixels(pointSize > 0 ? pointSize : 8));
  const int width = static_cast<int>(fl_width("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") + 0.5);
  out = BaseUnitsFromMetrics(width, fl_height());
  return out.cx > 0 && out.cy > 0;
}

// ---- the window ----------------------------------------------------------------------------
namespace {

// SIGINT and SIGTERM end the run as the cancel command, through a pipe the
// event loop watches (a handler may touch nothing else).
volatile sig_atomic_t g_signalWrite = -1;

void OnStopSignal(int) {
  int saved = errno;
  int fd = g_signalWrite;
  if (fd >= 0) {
    char c = 1;
    ssize_t ignored = write(fd, &c, 1);
    (void)ignored;
  }
  errno = saved;
}

class Session;

class PushButton : public Fl_Button {
 public:
  PushButton(int x, int y, int w, int h, Session* session, int id)
      : Fl_Button(x, y, w, h), m_session(session), m_id(id) {
    callback([](Fl_Widget* w, void*) { static_cast<PushButton*>(w)->Pressed(); });
  }
  int handle(int event) override {
    // Enter presses the focused button, as Space does.
    if (event == FL_KEYBOARD && Fl::focus() == this &&
        (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter) &&
        !(Fl::event_state() & (FL_SHIFT | FL_CTRL | FL_ALT | FL_META))) {
      do_callback();
      return 1;
    }
    return Fl_Button::handle(event);
  }

 private:
  void Pressed();

  Session* m_session;
  int m_id;
};

// An edit control: the editor's selection and caret keys, nothing that
// changes the text (typing, deleting, pasting, dropping). What the keys
// and the mouse do to the selection goes to the session after each event.
class LogView : public Fl_Text_Editor {
 public:
  LogView(int x, int y, int w, int h, Session* session, HWND hwnd)
      : Fl_Text_Editor(x, y, w, h), m_session(session), m_hwnd(hwnd) {}
  int handle(int event) override;

 private:
  static bool MovesOnly() {
    const int key = Fl::event_key();
    const int state = Fl::event_state() & (FL_SHIFT | FL_CTRL | FL_ALT | FL_META);
    if (state & (FL_ALT | FL_META)) return false;
    switch (key) {
      case FL_Left: case FL_Right: case FL_Up: case FL_Down:
      case FL_Home: case FL_End: case FL_Page_Up: case FL_Page_Down:
        return true;
      case 'a': case 'c':  // select all, copy
        return state == FL_CTRL;
      case FL_Insert:  // copy
        return state == FL_CTRL;
      default:
        return false;
    }
  }

  Session* m_session;
  HWND m_hwnd;
};

class DialogWindow : public Fl_Double_Window {
 public:
  DialogWindow(int x, int y, int w, int h, Session* session)
      : Fl_Double_Window(x, y, w, h), m_session(session) {}
  int handle(int event) override;

 private:
  Session* m_session;
};

struct Control {
  HWND hwnd = nullptr;
  Fl_Widget* widget = nullptr;  // owned by the window
  bool edit = false;
  std::u16string shownText;     // edits: the model text the view holds
  std::string label;            // others: the label the widget points to
  bool active = true;
};

class Session {
 public:
  Session(HWND dialog, std::string logFile, std::string& warning)
      : m_dialog(dialog), m_logFile(std::move(logFile)), m_warning(warning) {}
  ~Session() {
    if (m_window) {
      m_window->hide();
      delete m_window;
    }
    // One last round so the server sees the window go before the
    // program's shutdown, which may take a while.
    if (fl_display) XSync(fl_display, False);
  }

  bool Build();
  void Loop();

  void Press(int id) { AfterHandler(mfc_host::PressButton(m_dialog, id)); }
  void Command(int command) { AfterHandler(mfc_host::SendCommand(m_dialog, command)); }
  // The person moved the selection or the caret in an edit.
  void SelectionMoved(LogView* view, HWND hwnd);

 private:
  void AfterHandler(bool) {
    DropInput();
    Sync();
    // Drawn before the log file says so: a reader of the file may take a
    // picture of the window next.
    Fl::flush();
    if (fl_display) XSync(fl_display, False);
    WriteLogIfChanged();
  }
  void WriteLogIfChanged();
  void DropInput();
  void Sync();
  void SyncEdit(Control& c, const mfc_host::WindowModel& m);
  void WriteLog(const std::u16string& text);
  void SetIcons(HICON icon);

  HWND m_dialog;
  std::string m_logFile;
  std::string& m_warning;
  DialogWindow* m_window = nullptr;
  std::vector<Control> m_controls;
  HWND m_logEdit = nullptr;
  std::u16string m_writtenLog;
  std::string m_caption;
  std::vector<std::vector<uint8_t>> m_iconPixels;
  std::vector<std::unique_ptr<Fl_RGB_Image>> m_icons;
  std::vector<std::unique_ptr<Fl_Text_Buffer>> m_buffers;
};

void PushButton::Pressed() { m_session->Press(m_id); }

int LogView::handle(int event) {
  switch (event) {
    case FL_PASTE:
    case FL_DND_ENTER:
    case FL_DND_DRAG:
    case FL_DND_LEAVE:
    case FL_DND_RELEASE:
      return 0;
    case FL_PUSH:
      if (Fl::event_button() == FL_MIDDLE_MOUSE) return 1;  // no paste
      break;
    case FL_KEYBOARD:
      // Tab, Enter, Escape and typing are the dialog's, not the log's.
      if (!MovesOnly()) return 0;
      break;
    default:
      return Fl_Text_Editor::handle(event);
  }
  int used = Fl_Text_Editor::handle(event);
  m_session->SelectionMoved(this, m_hwnd);
  return used;
}

int DialogWindow::handle(int event) {
  if (event == FL_SHORTCUT && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter) &&
      !(Fl::event_state() & (FL_SHIFT | FL_CTRL | FL_ALT | FL_META))) {
    // Enter that no focused button took: the dialog's OK.
    m_session->Command(IDOK);
    return 1;
  }
  return Fl_Double_Window::handle(event);
}

void Session::SetIcons(HICON icon) {
  mfc_host::IconModel model;
  if (!icon || !mfc_host::ReadIcon(icon, model)) return;
  // The deepest image of each size.
  std::map<int, const mfc_res::IconImage*> best;
  for (const mfc_res::IconImage& image : model.images) {
    const int size = image.width ? image.width : 256;
    auto& slot = best[size];
    if (!slot || slot->bitCount < image.bitCount) slot = &image;
  }
  std::vector<const Fl_RGB_Image*> list;
  for (auto it = best.rbegin(); it != best.rend(); ++it) {
    int w = 0, h = 0;
    std::vector<uint8_t> pixels;
    if (!DecodeIconImage(*it->second, w, h, pixels)) continue;
    m_iconPixels.push_back(std::move(pixels));
    m_icons.push_back(std::make_unique<Fl_RGB_Image>(m_iconPixels.back().data(), w, h, 4));
    list.push_back(m_icons.back().get());
  }
  if (!list.empty()) m_window->icons(list.data(), static_cast<int>(list.size()));
}

bool Session::Build() {
  mfc_host::WindowModel d;
  if (!mfc_host::ReadWindow(m_dialog, d) || !OpenDisplay()) return false;
  // A template without a font of its own gets the system's 8 points.
  const int pointSize = d.fontPointSize > 0 ? d.fontPointSize : 8;
  BaseUnits units;
  if (!MeasureDialogFont(d.fontFace, pointSize, units)) return false;
  const int pixels = PointsToPixels(pointSize);
  Fl::scheme("gtk+");

  PixelRect r = DialogToPixels(d.x, d.y, d.cx, d.cy, units);
  m_window = new DialogWindow(r.x, r.y, r.w, r.h, this);
  m_caption = ViewText(d.text);
  m_window->label(m_caption.c_str());
  m_window->xclass(m_caption.empty() ? "Dialog" : m_caption.c_str());
  m_window->callback([](Fl_Widget*, void* self) {
    // Escape and the close button.
    static_cast<Session*>(self)->Command(IDCANCEL);
  }, this);
  for (HWND child : d.children) {
    mfc_host::WindowModel c;
    if (!mfc_host::ReadWindow(child, c)) continue;
    PixelRect p = DialogToPixels(c.x, c.y, c.cx, c.cy, units);
    Control control;
    control.hwnd = child;
    if (SameNoCase(c.className, "EDIT")) {
      auto* view = new LogView(p.x, p.y, p.w, p.h, this, child);
      m_buffers.push_back(std::make_unique<Fl_Text_Buffer>());
      view->buffer(m_buffers.back().get());
      view->textfont(kDialogFont);
      view->textsize(pixels);
      view->box((c.style & kBorderStyle) ? FL_DOWN_BOX : FL_FLAT_BOX);
      // Only a vertical bar: no horizontal one without WS_HSCROLL, and the
      // lines are not wrapped.
      view->scrollbar_align(FL_ALIGN_RIGHT);
      control.widget = view;
      control.edit = true;
      if (!m_logEdit) m_logEdit = child;
    } else if (SameNoCase(c.className, "BUTTON")) {
      auto* button = new PushButton(p.x, p.y, p.w, p.h, this, c.id);
      button->labelfont(kDialogFont);
      button->labelsize(pixels);
      control.widget = button;
    } else {
      auto* box = new Fl_Box(p.x, p.y, p.w, p.h);
      box->labelfont(kDialogFont);
      box->labelsize(pixels);
      box->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_CLIP);
      if (!SameNoCase(c.className, "STATIC")) box->box(FL_BORDER_FRAME);
      control.widget = box;
    }
    if (!(c.style & WS_VISIBLE)) control.widget->hide();
    if (!(c.style & WS_TABSTOP) && !control.edit) control.widget->clear_visible_focus();
    m_controls.push_back(std::move(control));
  }
  m_window->end();
  m_window->size_range(r.w, r.h, r.w, r.h);  // a modal frame: no resizing
  SetIcons(d.bigIcon ? d.bigIcon : d.smallIcon);
  Sync();
  m_window->show();
  HWND focus = mfc_host::FocusWindow();
  for (Control& c : m_controls) {
    if (c.hwnd == focus) c.widget->take_focus();
  }
  if (m_logEdit) {
    mfc_host::WindowModel log;
    if (mfc_host::ReadWindow(m_logEdit, log)) WriteLog(log.text);
  }
  return true;
}

void Session::Loop() {
  int pipeFds[2] = {-1, -1};
  struct sigaction oldInt {}, oldTerm {};
  const bool watchSignals = pipe(pipeFds) == 0;
  if (watchSignals) {
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    g_signalWrite = pipeFds[1];
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // A second signal has its usual effect. A write or read the signal
    // breaks into goes on: output cut short by it would be lost.
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
    Fl::add_fd(pipeFds[0], FL_READ, [](int fd, void* self) {
      char c;
      while (read(fd, &c, 1) == 1) {
      }
      static_cast<Session*>(self)->Command(IDCANCEL);
    }, this);
  }
  while (!mfc_host::ModalEnded(m_dialog)) {
    if (Fl::wait() < 0) break;
  }
  if (watchSignals) {
    Fl::remove_fd(pipeFds[0]);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    g_signalWrite = -1;
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(pipeFds[0]);
    close(pipeFds[1]);
  }
}

void Session::DropInput() {
  // What the person did while the handler ran is not taken, as a dialog
  // on the platform takes no input while its handler runs.
  if (!fl_display) return;
  XSync(fl_display, False);
  XEvent ignored;
  const long mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                    PointerMotionMask | ButtonMotionMask;
  while (XCheckMaskEvent(fl_display, mask, &ignored)) {
  }
}

void Session::SelectionMoved(LogView* view, HWND hwnd) {
  mfc_host::WindowModel m;
  if (!mfc_host::ReadWindow(hwnd, m)) return;
  Fl_Text_Buffer* buffer = view->buffer();
  size_t caret = ModelOffset(m.text, static_cast<size_t>(view->insert_position()));
  size_t anchor = caret;
  int start = 0, end = 0;
  if (buffer->selection_position(&start, &end) && start != end) {
    const size_t lo = ModelOffset(m.text, static_cast<size_t>(start));
    const size_t hi = ModelOffset(m.text, static_cast<size_t>(end));
    // The caret stands at one end of the selection, the anchor at the
    // other; a caret elsewhere (the editor allows it) counts as at the end.
    if (caret == lo) {
      anchor = hi;
    } else {
      anchor = lo;
      caret = hi;
    }
  }
  mfc_host::Send(hwnd, EM_SETSEL, static_cast<WPARAM>(anchor), static_cast<LPARAM>(caret));
}

void Session::WriteLogIfChanged() {
  mfc_host::WindowModel m;
  if (!m_logEdit || !mfc_host::ReadWindow(m_logEdit, m) || m.text == m_writtenLog) return;
  WriteLog(m.text);
}

void Session::WriteLog(const std::u16string& text) {
  m_writtenLog = text;
  if (m_logFile.empty()) return;
  std::string view = ViewText(text);
  const std::string tmp = m_logFile + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  bool ok = f && std::fwrite(view.data(), 1, view.size(), f) == view.size();
  if (f && std::fclose(f) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), m_logFile.c_str()) != 0) ok = false;
  if (!ok && m_warning.empty()) m_warning = "the log file " + m_logFile + " could not be written";
}

void Session::SyncEdit(Control& c, const mfc_host::WindowModel& m) {
  auto* view = static_cast<LogView*>(c.widget);
  if (m.text != c.shownText) {
    view->buffer()->text(ViewText(m.text).c_str());
    c.shownText = m.text;
  }
  const size_t anchor = m.caret == m.selStart ? m.selEnd : m.selStart;
  const int a = static_cast<int>(ViewOffset(m.text, anchor));
  const int k = static_cast<int>(ViewOffset(m.text, m.caret));
  if (a != k) {
    view->buffer()->select(std::min(a, k), std::max(a, k));
  } else {
    view->buffer()->unselect();
  }
  view->insert_position(k);
  view->show_insert_position();
}

void Session::Sync() {
  if (!m_window) return;
  mfc_host::WindowModel d;
  if (!mfc_host::ReadWindow(m_dialog, d)) return;
  std::string caption = ViewText(d.text);
  if (caption != m_caption) {
    m_caption = caption;
    m_window->label(m_caption.c_str());
  }
  for (Control& c : m_controls) {
    mfc_host::WindowModel m;
    if (!mfc_host::ReadWindow(c.hwnd, m)) continue;
    if (c.edit) {
      SyncEdit(c, m);
    } else {
      std::string label = ViewText(m.text);
      if (label != c.label || !c.widget->label()) {
        c.label = label;
        c.widget->copy_label(c.label.c_str());
      }
    }
    const bool active = !(m.style & WS_DISABLED);
    if (active && !c.widget->active()) c.widget->activate();
    if (!active && c.widget->active()) c.widget->deactivate();
  }
  m_window->redraw();
}

}  // namespace

WindowFrontEnd::WindowFrontEnd(std::string logFile) : m_logFile(std::move(logFile)) {}

void WindowFrontEnd::Run(HWND dialog) {
  {
    Session session(dialog, m_logFile, m_warning);
    if (session.Build()) {
      session.Loop();
    } else if (m_warning.empty()) {
      m_warning = "no display to show the dialog on";
    }
  }
  if (!mfc_host::ModalEnded(dialog)) mfc_host::SendCommand(dialog, IDCANCEL);
}

}  // namespace mfc_window
