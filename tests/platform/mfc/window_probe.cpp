// The window tests' helper on the test's own display:
//   window_probe units        the dialog base units ("cx cy") that the
//                             window front end uses for Tarnex's dialog
//   window_probe icon WINDOW  the window's _NET_WM_ICON images, one line
//                             each: "WxH opaque=N transparent=N"
//   window_probe close WINDOW the window manager's close request
//                             (WM_DELETE_WINDOW), as the close button sends it
// Exit 0 done, 1 failed, 2 bad use.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/mfc/res_reader.h"
#include "platform/mfc/window_front_end.h"

namespace {

constexpr uint16_t kDialerDialog = 102;

int Units() {
  const mfc_res::Resource* res =
      mfc_res::FindResource(mfc_res::ProgramResources(), mfc_res::kTypeDialog, kDialerDialog);
  mfc_res::DialogTemplate tmpl;
  std::string error;
  if (!res || !mfc_res::ParseDialogTemplate(res->data.data(), res->data.size(), tmpl, error)) {
    std::fprintf(stderr, "window_probe: no dialog template %u: %s\n", kDialerDialog, error.c_str());
    return 1;
  }
  mfc_window::BaseUnits units;
  if (!mfc_window::MeasureDialogFont(tmpl.faceName, tmpl.pointSize, units)) {
    std::fprintf(stderr, "window_probe: no display\n");
    return 1;
  }
  std::printf("%d %d\n", units.cx, units.cy);
  return 0;
}

int Icon(Display* d, Window w) {
  Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success || !data || format != 32) {
    std::fprintf(stderr, "window_probe: the window has no _NET_WM_ICON\n");
    if (data) XFree(data);
    return 1;
  }
  // Format 32 comes as longs, one value each.
  const unsigned long* v = reinterpret_cast<const unsigned long*>(data);
  unsigned long at = 0;
  while (at + 2 <= count) {
    unsigned long width = v[at], height = v[at + 1];
    at += 2;
    if (width * height > count - at) break;
    unsigned long opaque = 0, transparent = 0;
    for (unsigned long i = 0; i < width * height; ++i) {
      unsigned long alpha = (v[at + i] >> 24) & 0xFF;
      if (alpha == 0xFF) ++opaque;
      if (alpha == 0) ++transparent;
    }
    at += width * height;
    std::printf("%lux%lu opaque=%lu transparent=%lu\n", width, height, opaque, transparent);
  }
  XFree(data);
  return 0;
}

int Close(Display* d, Window w) {
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XSync(d, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "units" && argc == 2) return Units();
  if ((what == "icon" || what == "close") && argc == 3) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
      std::fprintf(stderr, "window_probe: no display\n");
      return 1;
    }
    Window w = static_cast<Window>(std::strtoul(argv[2], nullptr, 0));
    int rc = what == "icon" ? Icon(d, w) : Close(d, w);
    XCloseDisplay(d);
    return rc;
  }
  std::fprintf(stderr, "usage: window_probe units | icon WINDOW | close WINDOW\n");
  return 2;
}
