// end_task.exe NAME: ends every process of that image name the way Task Manager's "End task" and
// `taskkill /f` do on Windows, with exit status 1 (Wine's taskkill and a killed Wine process
// leave status 0, which would read as a clean exit). Exit status: 0 if one was ended, else 1.
#include <windows.h>

#include <tlhelp32.h>

#include <cwchar>

int wmain(int argc, wchar_t **argv) {
  if (argc != 2) return 2;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 1;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  int ended = 0;
  for (BOOL more = Process32FirstW(snap, &e); more != 0; more = Process32NextW(snap, &e)) {
    if (_wcsicmp(e.szExeFile, argv[1]) != 0) continue;
    HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, e.th32ProcessID);
    if (p != nullptr && TerminateProcess(p, 1) != 0) ++ended;
    if (p != nullptr) CloseHandle(p);
  }
  CloseHandle(snap);
  return ended > 0 ? 0 : 1;
}
