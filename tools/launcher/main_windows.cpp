// quorbanelle-proxy-launcher.exe: what starts at sign-in on Windows. It runs the service from
// its own folder with no console window, keeps the service's output in a size-rotated log file
// under the user's local application data, starts it again when it fails (the rules in
// restart.hpp, as the Linux user unit's), and ends it when the user signs out or the launcher is
// asked to close. The service is tied to the launcher by a job object that kills it when the
// launcher's last handle goes, so it never outlives the launcher, however the launcher ends.
#include <windows.h>

#include <shlobj.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launcher/log_file.hpp"
#include "launcher/restart.hpp"

namespace {

using qlaunch::Clock;

constexpr wchar_t serviceExe[] = L"quorbanelle-proxy.exe";
constexpr wchar_t instanceMutex[] = L"Local\\QuorbanelleProxyLauncher";
constexpr wchar_t windowClass[] = L"QuorbanelleProxyLauncher";
constexpr wchar_t windowTitle[] = L"Quorbanelle Proxy launcher";

// The one log, written by the main thread (the launcher's own lines) and by the thread that
// drains the service's output.
struct Log {
  std::mutex lock;
  qlaunch::RotatingLog file;
  bool open = false;

  void raw(std::string_view bytes) {
    const std::lock_guard<std::mutex> hold(lock);
    if (open) (void)file.write(bytes);
  }
  // A line of the launcher's own: the full local date (the file spans days), then the text.
  void note(std::string_view text) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    std::array<char, 32> stamp{};
    std::snprintf(stamp.data(), stamp.size(), "%04u-%02u-%02u %02u:%02u:%02u ", t.wYear, t.wMonth,
                  t.wDay, t.wHour, t.wMinute, t.wSecond);
    raw(std::string(stamp.data()) + "launcher: " + std::string(text) + "\n");
  }
};

// Set by the hidden window when the session ends or the launcher is asked to close.
struct Stop {
  bool requested = false;
  HANDLE job = nullptr;
  HANDLE service = nullptr; // the running service, for when it could not be tied to the job
  Log *log = nullptr;
};
Stop stop;

std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string lastError() {
  const DWORD code = GetLastError();
  wchar_t *text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::wstring msg = n != 0 ? std::wstring(text, n) : L"error " + std::to_wstring(code);
  LocalFree(text);
  while (!msg.empty() && (msg.back() == L'\n' || msg.back() == L'\r' || msg.back() == L'.'))
    msg.pop_back();
  return utf8(msg);
}

std::wstring ownFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::filesystem::path logPath() {
  std::filesystem::path base;
  wchar_t *known = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &known)))
    base = known;
  CoTaskMemFree(known);
  if (base.empty()) base = std::filesystem::temp_directory_path();
  return base / L"Quorbanelle Proxy" / L"quorbanelle-proxy.log";
}

void endService(const char *why) {
  if (stop.requested) return;
  stop.requested = true;
  if (stop.log != nullptr) stop.log->note(std::string("stopping quorbanelle-proxy.exe: ") + why);
  TerminateJobObject(stop.job, 1);
  if (stop.service != nullptr) TerminateProcess(stop.service, 1);
}

// A hidden top-level window (not a message-only one, which no broadcast reaches): it hears the
// session end, and the WM_CLOSE that `taskkill /im quorbanelle-proxy-launcher.exe` sends.
LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
  case WM_QUERYENDSESSION: return TRUE;
  case WM_ENDSESSION:
    // Windows may end this process as soon as this returns: the service goes now.
    if (wp != 0) endService("the user signs out");
    return 0;
  case WM_CLOSE: endService("asked to close"); return 0;
  default: return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Handles messages until `handle` is signalled (or at most `ms`); false once a stop is asked.
bool waitPumping(HANDLE handle, DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE) != 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    if (stop.requested) return false;
    const ULONGLONG now = GetTickCount64();
    if (ms != INFINITE && now >= end) return true;
    const DWORD left = ms == INFINITE ? INFINITE : static_cast<DWORD>(end - now);
    const DWORD r =
        MsgWaitForMultipleObjects(handle != nullptr ? 1 : 0, &handle, FALSE, left, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0 && handle != nullptr) return true;
  }
}

// Starts the service with its output into the log; waits for it to end and gives its status.
// A start that fails counts as a failed run (the unit treats a missing program the same way).
DWORD runOnce(const std::wstring &folder, Log &log) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (CreatePipe(&readEnd, &writeEnd, &inherit, 0) == 0) {
    log.note("cannot make a pipe for quorbanelle-proxy.exe: " + lastError());
    return 1;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);

  const std::wstring program = folder + serviceExe;
  std::wstring commandLine = L"\"" + program + L"\"";
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = writeEnd;
  si.StartupInfo.hStdError = writeEnd;
  // The service inherits these two handles and no other, whatever the launcher itself was
  // handed by whoever started it.
  std::array<HANDLE, 2> inherited{writeEnd, nul};
  const DWORD count = nul != INVALID_HANDLE_VALUE ? 2 : 1;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
  if (InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) != 0 &&
      UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                inherited.data(), count * sizeof(HANDLE), nullptr, nullptr) != 0)
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      flags, nullptr, folder.c_str(), &si.StartupInfo, &pi);
  const std::string startError = started == 0 ? lastError() : std::string();
  if ((flags & EXTENDED_STARTUPINFO_PRESENT) != 0)
    DeleteProcThreadAttributeList(si.lpAttributeList);
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (started == 0) {
    CloseHandle(readEnd);
    log.note("cannot start " + utf8(program) + ": " + startError);
    return 1;
  }
  if (AssignProcessToJobObject(stop.job, pi.hProcess) == 0) {
    log.note("cannot tie quorbanelle-proxy.exe to the launcher (it may outlive it): " +
             lastError());
    stop.service = pi.hProcess; // (ended on its own when a stop is asked)
  }
  log.note("started " + utf8(program) + " (process " + std::to_string(pi.dwProcessId) + ")");
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  // The pipe ends when the service (and anything it started) has let go of it.
  std::thread drain([readEnd, &log] {
    std::array<char, 4096> buf{};
    DWORD got = 0;
    while (ReadFile(readEnd, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) != 0 &&
           got > 0)
      log.raw(std::string_view(buf.data(), got));
  });
  if (!waitPumping(pi.hProcess, INFINITE))
    WaitForSingleObject(pi.hProcess, INFINITE); // stopping: the job has ended it
  DWORD status = 1;
  GetExitCodeProcess(pi.hProcess, &status);
  stop.service = nullptr;
  CloseHandle(pi.hProcess);
  drain.join();
  CloseHandle(readEnd);
  return status;
}

// `--stop`: asks the running launcher to close, as the installer does before it replaces or
// removes the files in use, and waits (at most 10 s) until it has ended the service and itself.
int stopRunning() {
  HWND other = FindWindowW(windowClass, nullptr);
  if (other == nullptr) other = FindWindowExW(HWND_MESSAGE, nullptr, windowClass, nullptr);
  if (other == nullptr) return 0;
  DWORD pid = 0;
  GetWindowThreadProcessId(other, &pid);
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  PostMessageW(other, WM_CLOSE, 0, 0);
  if (process != nullptr) {
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
  }
  return 0;
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*prev*/, PWSTR cmd, int /*show*/) {
  if (cmd != nullptr && std::wstring_view(cmd).find(L"--stop") != std::wstring_view::npos)
    return stopRunning();

  // One launcher per user session: a second start (the Start-menu entry while one runs) leaves.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, instanceMutex);
  if (mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 0;

  Log log{{}, qlaunch::RotatingLog(logPath())};
  log.open = log.file.open().ok();
  stop.log = &log;

  stop.job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(stop.job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.lpszClassName = windowClass;
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, windowClass, windowTitle, WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, instance, nullptr);
  // Without a desktop to put it on, a message-only window still hears `--stop`.
  if (window == nullptr)
    window = CreateWindowExW(0, windowClass, windowTitle, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             instance, nullptr);

  const std::wstring folder = ownFolder();
  qlaunch::Supervisor supervisor;
  int result = 0;
  while (!stop.requested) {
    if (!supervisor.mayStart(Clock::now())) {
      log.note(supervisor.givingUpLine());
      result = 1;
      break;
    }
    const DWORD status = runOnce(folder, log);
    if (stop.requested) break;
    const qlaunch::Verdict verdict = supervisor.afterExit(status);
    log.note(verdict.line);
    if (!verdict.restart) break;
    const auto delay =
        std::chrono::duration_cast<std::chrono::milliseconds>(supervisor.rules().delay);
    if (!waitPumping(nullptr, static_cast<DWORD>(delay.count()))) break;
  }

  DestroyWindow(window);
  CloseHandle(stop.job);
  CloseHandle(mutex);
  return result;
}
