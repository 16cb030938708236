// The window layer: one model per window, the class procedures, focus,
// modal-run state, icons and the resources the framework reads.
//
// The state lives in one object that is made on first use and never
// destroyed, so that an application object destroyed at program exit (in
// whatever order the runtime picks) still finds it.
#include <afxwin.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/mfc/mfc_host.h"
#include "platform/mfc/mfc_internal.h"

namespace mfc_host {
// The class name a dialog window gets when its template names none.
const char16_t kDialogClass[] = u"Dialog";
}

namespace mfc_internal {

namespace {

// The layer's record for one window: the model that ReadWindow copies out, plus the selection, the
// attached or made object and the modal-run state. When madeObject is set, object points at it.
struct Window {
  mfc_host::WindowModel model;
  // The anchor may lie after the caret; every reader orders the two with min and max.
  size_t anchor = 0;  // edit selection: anchor and caret, in characters
  size_t caret = 0;
  CWnd* object = nullptr;               // attached object, not owned
  std::unique_ptr<CWnd> madeObject;     // the one made for GetDlgItem
  bool modal = false;
  bool modalEnded = false;
  INT_PTR modalResult = 0;
};

struct Icon {
  mfc_host::IconModel model;
};

// The whole layer's state behind one mutex. The mutex is not recursive, so no function here may
// call another that locks while holding it.
struct State {
  std::mutex lock;
  // Window and icon handles both come from this counter in steps of 4. No handle of either kind is
  // ever handed out twice.
  uintptr_t nextHandle = 0x10000;
  std::map<HWND, Window> windows;
  HWND focus = nullptr;
  mfc_host::ModalDriver driver;
  mfc_host::EditInsertObserver insertObserver;
  std::string lastDialogFailure;
  bool overridden = false;
  std::vector<mfc_res::Resource> overrideResources;
  unsigned resourceGeneration = 0;
  // Keyed by the resource generation as well as the group id. After an override is set or cleared,
  // the same group id loads again from the resources in use then. Handles loaded before stay in
  // icons.
  std::map<std::pair<unsigned, uint16_t>, HICON> iconByGroup;
  std::map<HICON, Icon> icons;
  // Equal texts share one element. Elements of a std::set do not move, and this set is never
  // erased here, so pointers into it stay valid.
  std::set<std::u16string> texts;
};

State& S() {
  static State* state = new State;  // never destroyed: see the file comment
  return *state;
}

Window* Find(State& s, HWND hwnd) {
  auto it = s.windows.find(hwnd);
  return it == s.windows.end() ? nullptr : &it->second;
}

// Uppercases ASCII letters only and needs b nul-terminated. "Edit" against "EDIT" ends with n 4,
// equal to the size, and gives true. "EDITX" ends with n 4 against size 5 and gives false.
bool EqualNoCase(const std::u16string& a, const char* b) {
  size_t n = 0;
  for (; b[n] != 0; ++n) {
    if (n >= a.size()) return false;
    char16_t c = a[n];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    char d = b[n];
    if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 'a' + 'A');
    if (c != static_cast<char16_t>(d)) return false;
  }
  return n == a.size();
}

bool IsEdit(const Window& w) { return EqualNoCase(w.model.className, "EDIT"); }

// A null lParam reads as the empty text.
std::u16string TextOf(LPARAM lParam) {
  const char16_t* p = reinterpret_cast<const char16_t*>(lParam);
  return p ? std::u16string(p) : std::u16string();
}

// Children are listed before their parent, deepest first, so a tree can be erased in that order.
// An unknown hwnd adds nothing, which leaves order empty.
void CollectTree(State& s, HWND hwnd, std::vector<HWND>& order) {
  Window* w = Find(s, hwnd);
  if (!w) return;
  for (HWND child : w->model.children) CollectTree(s, child, order);
  order.push_back(hwnd);
}

}  // namespace

// A parent that is not found leaves the new window with no parent. Its handle comes from the
// shared counter even so.
HWND CreateWindowModel(const WindowInit& init) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  HWND hwnd = reinterpret_cast<HWND>(s.nextHandle);
  s.nextHandle += 4;
  Window w;
  w.model.hwnd = hwnd;
  w.model.id = init.id;
  w.model.className = init.className;
  w.model.text = init.text;
  w.model.style = init.style;
  w.model.exStyle = init.exStyle;
  w.model.x = init.x;
  w.model.y = init.y;
  w.model.cx = init.cx;
  w.model.cy = init.cy;
  w.model.fontPointSize = init.fontPointSize;
  w.model.fontFace = init.fontFace;
  if (Window* parent = Find(s, init.parent)) {
    w.model.parent = init.parent;
    parent->model.children.push_back(hwnd);
  }
  s.windows.emplace(hwnd, std::move(w));
  return hwnd;
}

void AttachObject(HWND hwnd, CWnd* object) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  if (Window* w = Find(s, hwnd)) w->object = object;
}

void DestroyWindowTree(HWND hwnd) {
  State& s = S();
  std::vector<std::unique_ptr<CWnd>> made;
  {
    std::lock_guard<std::mutex> l(s.lock);
    std::vector<HWND> order;
    CollectTree(s, hwnd, order);
    if (order.empty()) return;
    // Only the root leaves its parent's child list; the children go with it, so nothing else needs
    // unlinking.
    if (Window* w = Find(s, hwnd)) {
      if (Window* parent = Find(s, w->model.parent)) {
        auto& c = parent->model.children;
        c.erase(std::remove(c.begin(), c.end(), hwnd), c.end());
      }
    }
    for (HWND h : order) {
      Window& w = s.windows.at(h);
      // The object is not owned here, so it is only cut loose from the dead window.
      if (w.object) w.object->m_hWnd = nullptr;
      if (w.madeObject) made.push_back(std::move(w.madeObject));
      if (s.focus == h) s.focus = nullptr;
      s.windows.erase(h);
    }
  }
  // Deleted outside the lock: their destructors find no window left.
  made.clear();
}

// The object pointer is copied and the lock released before the call, so a handler may send
// messages back into this layer. An unknown window gives 0.
LRESULT Dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CWnd* object = nullptr;
  {
    State& s = S();
    std::lock_guard<std::mutex> l(s.lock);
    Window* w = Find(s, hwnd);
    if (!w) return 0;
    object = w->object;
  }
  if (object) return AfxCallWndProc(object, hwnd, message, wParam, lParam);
  return ClassProc(hwnd, message, wParam, lParam);
}

// The common messages come first, then those for edit controls; any other window gives 0. A
// unique_lock lets EM_REPLACESEL unlock before its observer runs.
LRESULT ClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  State& s = S();
  std::unique_lock<std::mutex> l(s.lock);
  Window* w = Find(s, hwnd);
  if (!w) return 0;
  std::u16string& text = w->model.text;
  switch (message) {
    case WM_SETTEXT:
      text = TextOf(lParam);
      w->anchor = w->caret = 0;
      return TRUE;
    case WM_GETTEXT: {
      char16_t* out = reinterpret_cast<char16_t*>(lParam);
      if (!out || wParam == 0) return 0;
      // wParam counts the terminator. For the text "Hello" with wParam 4, n is 3, the buffer gets
      // "Hel" and a terminator, and the result is 3.
      size_t n = std::min<size_t>(text.size(), wParam - 1);
      std::copy(text.begin(), text.begin() + static_cast<ptrdiff_t>(n), out);
      out[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(text.size());
    case WM_SETICON: {
      HICON icon = reinterpret_cast<HICON>(lParam);
      // Any wParam other than ICON_BIG or ICON_SMALL returns 0 and sets nothing.
      HICON* slot = wParam == ICON_BIG     ? &w->model.bigIcon
                    : wParam == ICON_SMALL ? &w->model.smallIcon
                                           : nullptr;
      if (!slot) return 0;
      HICON old = *slot;
      *slot = icon;
      return reinterpret_cast<LRESULT>(old);
    }
    default:
      break;
  }
  if (!IsEdit(*w)) return 0;
  switch (message) {
    case EM_GETSEL: {
      size_t lo = std::min(w->anchor, w->caret), hi = std::max(w->anchor, w->caret);
      if (DWORD* start = reinterpret_cast<DWORD*>(wParam)) *start = static_cast<DWORD>(lo);
      if (DWORD* end = reinterpret_cast<DWORD*>(lParam)) *end = static_cast<DWORD>(hi);
      // The packed result holds two 16-bit halves. Past 0xFFFF it is -1, while the DWORD outputs
      // above still carry the full values.
      if (hi > 0xFFFF) return -1;
      return MAKELRESULT(lo, hi);
    }
    case EM_SETSEL: {
      auto start = static_cast<INT_PTR>(wParam);
      auto end = static_cast<INT_PTR>(lParam);
      size_t length = text.size();
      if (start < 0) {
        w->anchor = w->caret;
        return 0;
      }
      // With the text "abc", EM_SETSEL(5, -1) clips the anchor to 3 and puts the caret at 3.
      // EM_SETSEL(2, 0) puts the anchor at 2 and the caret at 0, and EM_GETSEL then gives 0 and 2.
      w->anchor = std::min(static_cast<size_t>(start), length);
      w->caret = end < 0 ? length : std::min(static_cast<size_t>(end), length);
      return 0;
    }
    case EM_REPLACESEL: {
      std::u16string insert = TextOf(lParam);
      size_t lo = std::min(w->anchor, w->caret), hi = std::max(w->anchor, w->caret);
      // With "abcdef", anchor 4 and caret 1, the range is [1, 4). Inserting "XY" gives "aXYef" and
      // puts both anchor and caret at 3.
      text.replace(lo, hi - lo, insert);
      w->anchor = w->caret = lo + insert.size();
      // Copied under the lock and called after unlocking, so the observer may send messages or
      // replace itself.
      mfc_host::EditInsertObserver observer = s.insertObserver;
      l.unlock();
      if (observer) observer(hwnd, insert);
      return 0;
    }
    default:
      return 0;
  }
}

// The first call for a window without an object makes one (a CEdit for an edit control, else a
// plain CWnd). Later calls return that same object until DestroyWindowTree deletes it.
CWnd* ObjectForControl(HWND hwnd) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  Window* w = Find(s, hwnd);
  if (!w) return nullptr;
  if (w->object) return w->object;
  std::unique_ptr<CWnd> made = IsEdit(*w) ? std::make_unique<CEdit>() : std::make_unique<CWnd>();
  made->m_hWnd = hwnd;
  w->object = made.get();
  w->madeObject = std::move(made);
  return w->object;
}

int ControlId(HWND hwnd) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  Window* w = Find(s, hwnd);
  return w ? w->model.id : 0;
}

void FocusFirstTabStop(HWND dialog) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  Window* d = Find(s, dialog);
  if (!d) return;
  // Children are checked in creation order. A child that cannot be found reads as style 0 and is
  // passed over.
  for (HWND child : d->model.children) {
    Window* c = Find(s, child);
    DWORD style = c ? c->model.style : 0;
    if ((style & WS_TABSTOP) && (style & WS_VISIBLE) && !(style & WS_DISABLED)) {
      s.focus = child;
      return;
    }
  }
}

// Starts a fresh run, dropping any end and result that an earlier run of this window left.
void BeginModal(HWND dialog) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  if (Window* w = Find(s, dialog)) {
    w->modal = true;
    w->modalEnded = false;
    w->modalResult = 0;
  }
}

void EndModal(HWND dialog, INT_PTR result) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  Window* w = Find(s, dialog);
  if (!w || !w->modal || w->modalEnded) return;  // the first EndDialog of a run counts
  w->modalEnded = true;
  w->modalResult = result;
}

bool IsModalEnded(HWND dialog, INT_PTR* result) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  Window* w = Find(s, dialog);
  if (!w || !w->modal || !w->modalEnded) return false;
  if (result) *result = w->modalResult;
  return true;
}

mfc_host::ModalDriver CurrentModalDriver() {
  State& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  return s.driver;
}

void SetLastDialogFailure(std::string reason) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  s.lastDialogFailure = std::move(reason);
}

// The reference outlives the lock. An override vector stays in place only until the next
// OverrideResources or ClearResourceOverride.
const std::vector<mfc_res::Resource>& Resources() {
  State& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  return s.overridden ? s.overrideResources : mfc_res::ProgramResources();
}

HICON LoadIconGroup(uint16_t groupId) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  auto key = std::make_pair(s.resourceGeneration, groupId);
  auto found = s.iconByGroup.find(key);
  if (found != s.iconByGroup.end()) return found->second;
  const auto& all = s.overridden ? s.overrideResources : mfc_res::ProgramResources();
  // A failed load returns null and caches nothing, so a later call tries again. The reader's error
  // text is dropped.
  if (!mfc_res::FindResource(all, mfc_res::kTypeGroupIcon, groupId)) return nullptr;
  Icon icon;
  std::string error;
  if (!mfc_res::ReadIconGroup(all, groupId, icon.model.images, error)) return nullptr;
  icon.model.groupId = groupId;
  HICON handle = reinterpret_cast<HICON>(s.nextHandle);
  s.nextHandle += 4;
  s.icons.emplace(handle, std::move(icon));
  s.iconByGroup.emplace(key, handle);
  return handle;
}

const char16_t* KeepText(const std::u16string& text) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  // For a text that is already kept, insert finds the existing element, so equal texts give the
  // same pointer.
  return s.texts.insert(text).first->c_str();
}

}  // namespace mfc_internal

namespace mfc_host {

using mfc_internal::S;

bool ReadWindow(HWND hwnd, WindowModel& out) {
  auto& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  auto* w = mfc_internal::Find(s, hwnd);
  if (!w) return false;
  // focused and the selection fields are worked out here, at read time, from the focus and the
  // anchor and caret. They overwrite whatever the stored model holds.
  out = w->model;
  out.focused = s.focus == hwnd;
  out.selStart = static_cast<DWORD>(std::min(w->anchor, w->caret));
  out.selEnd = static_cast<DWORD>(std::max(w->anchor, w->caret));
  out.caret = static_cast<DWORD>(w->caret);
  return true;
}

HWND FindChild(HWND parent, int id) {
  auto& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  auto* p = mfc_internal::Find(s, parent);
  if (!p) return nullptr;
  // Direct children only; the first with that id in creation order wins.
  for (HWND child : p->model.children) {
    auto* c = mfc_internal::Find(s, child);
    if (c && c->model.id == id) return child;
  }
  return nullptr;
}

HWND FocusWindow() {
  auto& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  return s.focus;
}

size_t WindowCount() {
  auto& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  return s.windows.size();
}

LRESULT Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return mfc_internal::Dispatch(hwnd, message, wParam, lParam);
}

bool PressButton(HWND dialog, int id) {
  HWND control = FindChild(dialog, id);
  WindowModel m;
  // ReadWindow locks and unlocks on its own, so no lock is held when Dispatch runs the handler.
  // The control's handle goes in lParam, as a button's click sends it.
  if (!control || !ReadWindow(control, m) || (m.style & WS_DISABLED)) return false;
  mfc_internal::Dispatch(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                         reinterpret_cast<LPARAM>(control));
  return true;
}

bool SendCommand(HWND dialog, int command) {
  {
    auto& s = S();
    std::lock_guard<std::mutex> l(s.lock);
    if (!mfc_internal::Find(s, dialog)) return false;
  }
  // The lock was released above because the handler may call back into this layer. If the dialog
  // is destroyed in between, Dispatch gives 0.
  mfc_internal::Dispatch(dialog, WM_COMMAND, MAKEWPARAM(command, 0), 0);
  return true;
}

bool ModalEnded(HWND dialog, INT_PTR* result) {
  return mfc_internal::IsModalEnded(dialog, result);
}

ModalDriver SetModalDriver(ModalDriver driver) {
  auto& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  // Swapping leaves the previous driver in the parameter, which is returned for the caller to
  // restore later.
  std::swap(s.driver, driver);
  return driver;
}

std::string LastDialogFailure() {
  auto& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  return s.lastDialogFailure;
}

void OverrideResources(std::vector<mfc_res::Resource> resources) {
  auto& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  s.overridden = true;
  s.overrideResources = std::move(resources);
  // The new generation makes LoadIconGroup miss its cache for groups loaded from the earlier
  // resources.
  ++s.resourceGeneration;
}

void ClearResourceOverride() {
  auto& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  s.overridden = false;
  s.overrideResources.clear();
  ++s.resourceGeneration;
}

EditInsertObserver SetEditInsertObserver(EditInsertObserver observer) {
  auto& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  std::swap(s.insertObserver, observer);
  return observer;
}

// Icons are never erased here, so every handle LoadIconGroup returned stays readable.
bool ReadIcon(HICON icon, IconModel& out) {
  auto& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  auto it = s.icons.find(icon);
  if (it == s.icons.end()) return false;
  out = it->second.model;
  return true;
}

}  // namespace mfc_host
