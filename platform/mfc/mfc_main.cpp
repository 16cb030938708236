// The framework's start-up: the entry of every program built on it (the
// program adds no main of its own). Static initialisation has run by now
// (the application object registered itself); exit-time destruction comes
// after main returns, in the C++ runtime's order.
//
// Order: options, the simulated device, the front end, then the current
// application's InitInstance, Run when it returned TRUE, ExitInstance, and
// the device's shutdown.
#include <afxwin.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/mfc/front_ends.h"
#include "platform/mfc/mfc_host.h"
#include "platform/mfc/mfc_internal.h"
#include "platform/mfc/mfc_main_options.h"
#ifdef CEDEV_WINDOW_FRONT_END
#include "platform/mfc/window_front_end.h"
#endif
#include "platform/kernel/kernel_host.h"
#include "tools/boot/boot.h"
#include "tools/boot/dialer_account.h"

namespace {

std::string ProgramName(const char* argv0) {
  std::string name = argv0 && *argv0 ? argv0 : "program";
  size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::u16string Widen(const std::string& s) {
  // File names of programs are ASCII here; anything else shows as '?'.
  std::u16string out;
  for (char c : s) out.push_back(static_cast<unsigned char>(c) < 0x80 ? c : u'?');
  return out;
}

void Say(const std::string& program, const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), line.c_str());
}

// One line from standard input, without its line end; the terminal does
// not echo it.
bool ReadSecretLine(std::string& line) {
  termios saved{};
  const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    std::fputs("Password: ", stderr);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  line.clear();
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  const bool gotLine = c == '\n' || !line.empty();
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return gotLine;
}

void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

void Wipe(std::u16string& s) {
  volatile char16_t* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// --set-user and --set-password on the started device; its shutdown then
// saves them with the hive.
bool StoreAccount(const mfc_main::Options& options, std::string& error) {
  if (options.setUserGiven &&
      !boot::SetDialerUserName(kernel_host::FromUtf8(options.setUser), error)) {
    return false;
  }
  if (options.setPassword) {
    std::string line;
    if (!ReadSecretLine(line)) {
      error = "--set-password: no password on standard input";
      return false;
    }
    std::u16string password = kernel_host::FromUtf8(line);
    Wipe(line);
    bool stored = boot::SetDialerPassword(password, error);
    Wipe(password);
    if (!stored) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
  mfc_main::Options options;
  std::string error;
  if (!mfc_main::ParseOptions(argc, argv, options, error)) {
    Say(program, error);
    return boot::kExitUsage;
  }
  if (options.help) {
    std::fputs(mfc_main::UsageText(program).c_str(), stdout);
    return boot::kExitOk;
  }
  CWinApp* app = AfxGetApp();
  if (!app) {
    Say(program, "the program has no application object");
    return boot::kExitFailed;
  }
  if (!app->m_pszAppName) app->m_pszAppName = mfc_internal::KeepText(Widen(program));
  if (!options.stateGiven) options.boot.stateDir = boot::DefaultStateDir(program);
  // A reader that went away shows as a failed write, not as a dead program
  // that leaves the device's state unsaved.
  signal(SIGPIPE, SIG_IGN);

  boot::SimulatedDevice device;
  boot::Failure failure;
  if (!device.Start(options.boot, failure)) {
    device.Shutdown();
    Say(program, failure.line);
    return failure.code != boot::kExitOk ? failure.code : boot::kExitFailed;
  }
  if (options.traceLevelGiven) device.RelayDebugOutput();

  if (options.setUserGiven || options.setPassword) {
    std::string accountError;
    const bool stored = StoreAccount(options, accountError);
    device.Shutdown();
    if (!stored) {
      Say(program, accountError);
      return boot::kExitFailed;
    }
    return boot::ExitCodeWithOutput(device, program, boot::kExitOk);
  }

  std::optional<mfc_front::ScriptedFrontEnd> scripted;
  std::optional<mfc_front::TerminalFrontEnd> terminal;
#ifdef CEDEV_WINDOW_FRONT_END
  std::optional<mfc_window::WindowFrontEnd> window;
#endif
  const char* display = std::getenv("DISPLAY");
  const bool displayNamed = display && *display;
  mfc_host::ModalDriver driver;
  if (options.pressGiven) {
    scripted.emplace(options.presses, stdout);
    driver = [&](HWND dialog) { scripted->Run(dialog); };
#ifdef CEDEV_WINDOW_FRONT_END
  } else if (displayNamed && mfc_window::OpenDisplay()) {
    window.emplace(options.logFile);
    driver = [&](HWND dialog) { window->Run(dialog); };
#endif
  } else {
    if (displayNamed) {
#ifdef CEDEV_WINDOW_FRONT_END
      Say(program, std::string("cannot open the display '") + display + "'; the dialog as text");
#else
      Say(program, "built without the window front end; the dialog as text");
#endif
    }
    terminal.emplace(STDIN_FILENO, stdout);
    driver = [&](HWND dialog) { terminal->Run(dialog); };
  }
  mfc_host::ModalDriver previous = mfc_host::SetModalDriver(driver);

  if (app->InitInstance()) app->Run();
  int code = app->ExitInstance();

  mfc_host::SetModalDriver(std::move(previous));
  const std::string windowFailure = mfc_host::LastDialogFailure();
  std::fflush(stdout);
  device.Shutdown();

#ifdef CEDEV_WINDOW_FRONT_END
  if (window && !window->Warning().empty()) Say(program, window->Warning());
#endif
  if (scripted && !scripted->UsageError().empty()) {
    Say(program, "--press: " + scripted->UsageError());
    code = boot::kExitUsage;
  } else if (!windowFailure.empty()) {
    Say(program, "the dialog's window could not be created: " + windowFailure);
    code = boot::kExitFailed;
  }
  return boot::ExitCodeWithOutput(device, program, code);
}
