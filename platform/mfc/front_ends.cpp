// The scripted and the terminal front end (front_ends.h).
#include "platform/mfc/front_ends.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "platform/kernel/kernel_host.h"
#include "platform/mfc/mfc_host.h"

namespace mfc_front {

namespace {

// Text of the model as the terminal and standard output take it.
std::string Utf8(const std::u16string& s) { return kernel_host::ToUtf8(s); }

// Folds only ASCII 'A' to 'Z'. Every other byte, including each byte of a multi-byte UTF-8
// character, passes through unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares byte by byte with ASCII case folding, so "ok" matches "OK". Strings of different byte
// length never match.
bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Strips only spaces and tabs, so " Dial\t" becomes "Dial". A string made only of blanks becomes
// empty.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// A key of 0 means that no key was assigned. AssignKeys sets the key, and the terminal front end
// never matches a 0 key.
struct Button {
  int id;
  std::string name;  // the text without '&'
  bool enabled;
  char key = 0;
};

// Yields an empty list when the dialog cannot be read, and skips children that cannot be read.
// Every '&' is dropped, so "&&" in a text loses both characters.
std::vector<Button> ButtonsOf(HWND dialog) {
  std::vector<Button> out;
  mfc_host::WindowModel d;
  if (!mfc_host::ReadWindow(dialog, d)) return out;
  for (HWND child : d.children) {
    mfc_host::WindowModel c;
    if (!mfc_host::ReadWindow(child, c)) continue;
    std::string cls = Utf8(c.className);
    if (!SameNoCase(cls, "BUTTON")) continue;
    std::string name;
    for (char ch : Utf8(c.text)) {
      if (ch != '&') name.push_back(ch);
    }
    out.push_back({c.id, name, (c.style & WS_DISABLED) == 0});
  }
  return out;
}

// Accepts only direct children of the dialog. The window's class is not checked.
bool IsEditOf(HWND edit, HWND dialog) {
  mfc_host::WindowModel m;
  return mfc_host::ReadWindow(edit, m) && m.parent == dialog;
}

// Flushes after each piece so that text shows up as it arrives, not when the stream's buffer
// fills.
void Write(FILE* out, const std::string& s) {
  if (s.empty()) return;
  std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
}

}  // namespace

// Each comma-separated piece is trimmed, and any empty piece fails the whole list. For example,
// "Dial,,OK" and "Dial," are both rejected, and `names` may already hold the pieces read before
// the failure.
bool SplitPressList(const std::string& list, std::vector<std::string>& names, std::string& error) {
  names.clear();
  if (Trim(list).empty()) {
    error = "--press needs button names, such as Dial,Status,OK";
    return false;
  }
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string name = Trim(list.substr(start, comma == std::string::npos ? std::string::npos
                                                                           : comma - start));
    if (name.empty()) {
      error = "--press has an empty button name in '" + list + "'";
      return false;
    }
    names.push_back(name);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// The pending state carries over between calls. Converting "a\r" gives "a" and holds the "\r"; a
// following "\nb" then gives "\nb". A following "x" instead gives "\rx".
std::string LineEndFilter::Convert(const std::u16string& piece) {
  std::string out;
  std::string text = Utf8(piece);
  size_t i = 0;
  if (m_pendingCr) {
    m_pendingCr = false;
    if (!text.empty() && text[0] == '\n') {
      out.push_back('\n');
      i = 1;
    } else {
      out.push_back('\r');
    }
  }
  for (; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
    } else if (i + 1 == text.size()) {
      m_pendingCr = true;
    } else if (text[i + 1] == '\n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back('\r');
    }
  }
  return out;
}

// Emits the held "\r", if there is one, and clears it, so the same filter can be used again.
std::string LineEndFilter::Finish() {
  bool cr = m_pendingCr;
  m_pendingCr = false;
  return cr ? "\r" : "";
}

// ---- scripted ----------------------------------------------------------------------------
ScriptedFrontEnd::ScriptedFrontEnd(std::vector<std::string> names, FILE* out)
    : m_names(std::move(names)), m_out(out) {}

// All names are resolved before anything is pressed, so one unknown name stops the run before any
// handler runs.
void ScriptedFrontEnd::Run(HWND dialog) {
  struct Step {
    bool command;
    int id;
  };
  const std::vector<Button> buttons = ButtonsOf(dialog);
  std::vector<Step> steps;
  for (const std::string& name : m_names) {
    const Button* hit = nullptr;
    for (const Button& b : buttons) {
      // A button's text beats the built-in OK and Cancel meanings, and when two buttons match, the
      // first in child order wins.
      if (SameNoCase(b.name, name)) {
        hit = &b;
        break;
      }
    }
    if (hit) {
      steps.push_back({false, hit->id});
    } else if (SameNoCase(name, "OK")) {
      steps.push_back({true, IDOK});
    } else if (SameNoCase(name, "Cancel")) {
      steps.push_back({true, IDCANCEL});
    } else {
      std::string known;
      for (const Button& b : buttons) known += b.name + ", ";
      m_usageError = "no button '" + name + "' in the dialog (its buttons: " + known + "OK, Cancel)";
      // The cancel command ends the modal loop, so the dialog does not stay open with nothing left
      // to drive it.
      mfc_host::SendCommand(dialog, IDCANCEL);
      return;
    }
  }

  LineEndFilter filter;
  // The observer captures `filter`, `dialog` and `this` by reference, so the previous observer
  // must be put back before Run returns.
  auto previous = mfc_host::SetEditInsertObserver(
      [&](HWND edit, const std::u16string& text) {
        if (IsEditOf(edit, dialog)) Write(m_out, filter.Convert(text));
      });
  for (const Step& step : steps) {
    if (step.command) {
      mfc_host::SendCommand(dialog, step.id);
    } else {
      mfc_host::PressButton(dialog, step.id);
    }
    // Once a press ends the dialog, the remaining names are not pressed.
    if (mfc_host::ModalEnded(dialog)) break;
  }
  if (!mfc_host::ModalEnded(dialog)) mfc_host::SendCommand(dialog, IDCANCEL);
  mfc_host::SetEditInsertObserver(std::move(previous));
  // Runs after the observer is restored, so nothing new can arrive. A lone "\r" held from the last
  // piece is written here.
  Write(m_out, filter.Finish());
}

// ---- terminal ----------------------------------------------------------------------------
namespace {

// Raw mode and its undoing from a signal handler: plain globals, since a
// handler may touch nothing else.
struct termios g_savedMode;
// Of type sig_atomic_t so that the handler reads a whole value even when it interrupts an update.
volatile sig_atomic_t g_rawFd = -1;  // the terminal in raw mode, -1 when none
// Write end of the stop pipe, or -1 when there is none. The handler writes a byte here to wake the
// poll in TerminalFrontEnd::Run.
volatile sig_atomic_t g_stopWrite = -1;
struct sigaction g_oldInt, g_oldTerm;

// Restores the terminal at most once, because g_rawFd is cleared afterwards. It saves errno and
// puts it back because tcsetattr and write may change it.
void OnStopSignal(int) {
  int saved = errno;
  int fd = g_rawFd;
  if (fd >= 0) {
    tcsetattr(fd, TCSANOW, &g_savedMode);
    g_rawFd = -1;
  }
  int w = g_stopWrite;
  if (w >= 0) {
    char c = 1;
    ssize_t ignored = write(w, &c, 1);
    (void)ignored;
  }
  errno = saved;
}

class RawMode {
 public:
  // Any failure leaves the object inactive with nothing changed. g_rawFd is set before the mode
  // switch, so a signal that arrives right after the switch still restores the terminal.
  explicit RawMode(int fd) {
    if (!isatty(fd) || tcgetattr(fd, &g_savedMode) != 0) return;
    if (pipe(m_stop) != 0) return;
    g_stopWrite = m_stop[1];
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // A second signal has its usual effect. A write or read the signal
    // breaks into goes on: output cut short by it would be lost.
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &sa, &g_oldInt);
    sigaction(SIGTERM, &sa, &g_oldTerm);
    // Only canonical input and echo are turned off. With VMIN 1 and VTIME 0, each read waits for a
    // single byte.
    struct termios raw = g_savedMode;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_rawFd = fd;
    tcsetattr(fd, TCSANOW, &raw);
    m_active = true;
  }
  // Blocks SIGINT and SIGTERM during teardown so the handler cannot restore the terminal a second
  // time or write into a pipe that is being closed.
  ~RawMode() {
    if (!m_active) return;
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int fd = g_rawFd;
    if (fd >= 0) tcsetattr(fd, TCSANOW, &g_savedMode);
    g_rawFd = -1;
    g_stopWrite = -1;
    sigaction(SIGINT, &g_oldInt, nullptr);
    sigaction(SIGTERM, &g_oldTerm, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The pipe is closed only after the handlers are restored and g_stopWrite is cleared, so no
    // handler still refers to it.
    close(m_stop[0]);
    close(m_stop[1]);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  bool Active() const { return m_active; }
  // Returns -1 when inactive. Run then polls only its first entry, so this entry is never looked
  // at.
  int StopFd() const { return m_active ? m_stop[0] : -1; }

 private:
  bool m_active = false;
  int m_stop[2] = {-1, -1};
};

// After an Escape from a terminal: a key such as an arrow sends Escape and
// more at once (ESC [ parameters final, or ESC O key). Reads that sequence
// and returns true; false when nothing follows soon, which is the Escape
// key itself.
bool ReadRestOfEscapeSequence(int fd) {
  // Waits at most 30 ms for each further byte. Bytes that arrive later are treated as separate
  // keys.
  auto next = [fd](unsigned char& c) {
    struct pollfd more = {fd, POLLIN, 0};
    return poll(&more, 1, 30) > 0 && read(fd, &c, 1) == 1;
  };
  unsigned char c = 0;
  if (!next(c)) return false;
  if (c == '[') {
    // Consumes a CSI sequence up to its final byte in 0x40 to 0x7E, or until a byte is late. For
    // up arrow, ESC [ A stops at 'A' (0x41).
    while (next(c) && !(c >= 0x40 && c <= 0x7E)) {
    }
  } else if (c == 'O') {
    // An SS3 sequence has exactly one more byte after 'O'.
    next(c);
  }
  // Any other byte after Escape is also consumed and dropped, so that pair counts as a sequence
  // and not as the Escape key.
  return true;
}

// 'q' is reserved for closing. Each enabled button, in order, takes the first letter or digit of
// its name that is still free. For example, "Dial", "Delete" and "Quit" get 'd', 'e' and 'u'. A
// name with no free character gets no key.
void AssignKeys(std::vector<Button>& buttons) {
  std::string taken = "q";
  for (Button& b : buttons) {
    if (!b.enabled) continue;
    for (char c : b.name) {
      char k = Lower(c);
      bool usable = (k >= 'a' && k <= 'z') || (k >= '0' && k <= '9');
      if (usable && taken.find(k) == std::string::npos) {
        b.key = k;
        taken.push_back(k);
        break;
      }
    }
  }
}

void Draw(HWND dialog, const std::vector<Button>& buttons, FILE* out) {
  mfc_host::WindowModel d;
  if (!mfc_host::ReadWindow(dialog, d)) return;
  std::string s;
  // The home and clear-screen sequences are sent only to a terminal, so redirected output holds
  // plain snapshots one after another.
  if (isatty(fileno(out))) s += "\x1b[H\x1b[2J";
  s += "== " + Utf8(d.text) + " ==\n";
  for (const Button& b : buttons) {
    // A button without a key is shown as "[ ]".
    s += std::string("[") + (b.key ? b.key : ' ') + "] " + b.name + "  ";
  }
  s += "[q] close\n";
  for (HWND child : d.children) {
    mfc_host::WindowModel c;
    if (!mfc_host::ReadWindow(child, c) || !SameNoCase(Utf8(c.className), "EDIT")) continue;
    s += "----\n";
    LineEndFilter filter;
    // A new filter for each draw means a lone trailing "\r" is kept as is, through Finish.
    std::string text = filter.Convert(c.text) + filter.Finish();
    s += text;
    // Ends each edit's text with a newline so that the next "----" starts on a line of its own.
    if (!text.empty() && text.back() != '\n') s += "\n";
  }
  Write(out, s);
}

}  // namespace

TerminalFrontEnd::TerminalFrontEnd(int inFd, FILE* out) : m_inFd(inFd), m_out(out) {}

void TerminalFrontEnd::Run(HWND dialog) {
  std::vector<Button> buttons = ButtonsOf(dialog);
  AssignKeys(buttons);
  RawMode raw(m_inFd);
  // The button list and keys are fixed when Run starts. Each text taken by an edit of this dialog
  // redraws the whole screen.
  auto previous = mfc_host::SetEditInsertObserver([&](HWND edit, const std::u16string&) {
    if (IsEditOf(edit, dialog)) Draw(dialog, buttons, m_out);
  });
  Draw(dialog, buttons, m_out);
  while (!mfc_host::ModalEnded(dialog)) {
    struct pollfd fds[2] = {{m_inFd, POLLIN, 0}, {raw.StopFd(), POLLIN, 0}};
    int n = poll(fds, raw.Active() ? 2 : 1, -1);
    // A poll interrupted by a signal is retried. If the signal was a stop signal, its pipe byte is
    // seen on the next pass.
    if (n < 0 && errno == EINTR) continue;
    // A byte on the stop pipe means SIGINT or SIGTERM arrived. Leaving the loop turns it into the
    // cancel command.
    if (n < 0 || (raw.Active() && fds[1].revents)) break;
    unsigned char c = 0;
    ssize_t got = read(m_inFd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of input: the cancel command
    if (c == 0x1B) {
      // When the input is not a terminal, Escape always cancels. In raw mode, the sequences sent
      // by arrow and similar keys are skipped.
      if (!raw.Active() || !ReadRestOfEscapeSequence(m_inFd)) break;
      continue;
    }
    char key = Lower(static_cast<char>(c));
    if (key == 'q') break;
    for (const Button& b : buttons) {
      if (b.key && b.key == key) {
        mfc_host::PressButton(dialog, b.id);
        // Redraws only while the dialog is still open. Drawing a dialog that has ended would show
        // nothing useful.
        if (!mfc_host::ModalEnded(dialog)) Draw(dialog, buttons, m_out);
        break;
      }
    }
  }
  // RawMode's destructor runs after this, at the end of Run, so the terminal mode is restored
  // last.
  if (!mfc_host::ModalEnded(dialog)) mfc_host::SendCommand(dialog, IDCANCEL);
  mfc_host::SetEditInsertObserver(std::move(previous));
}

}  // namespace mfc_front
