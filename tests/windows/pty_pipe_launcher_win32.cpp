// Starts a program with its standard output on a named pipe of the given name, the way Cygwin
// and MSYS terminals hand their pseudo-terminal to a Windows program, and copies what arrives
// to its own standard output. Standard input and error are passed through. Exits with the
// program's exit status, or 125 when it cannot start it.
//
// Usage: pty_pipe_launcher PIPE-NAME PROGRAM [ARGUMENT...]
//   e.g. pty_pipe_launcher msys-1888ae32e00d56aa-pty0-to-master zentavo.exe help
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

int fail(const char* what) {
  std::fprintf(stderr, "pty_pipe_launcher: %s failed with error %lu\n", what, GetLastError());
  return 125;
}

void inherit(HANDLE h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) {
    std::fprintf(stderr, "usage: pty_pipe_launcher PIPE-NAME PROGRAM [ARGUMENT...]\n");
    return 125;
  }
  std::wstring pipeName = std::wstring(L"\\\\.\\pipe\\") + argv[1];
  HANDLE server = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 65536, 0,
                                   nullptr);
  if (server == INVALID_HANDLE_VALUE) return fail("CreateNamedPipe");
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE client = CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                              0, nullptr);
  if (client == INVALID_HANDLE_VALUE) return fail("CreateFile on the pipe");

  std::wstring commandLine;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) commandLine += L' ';
    commandLine += quoteArgument(argv[i]);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = client;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  inherit(startup.hStdInput);
  inherit(startup.hStdError);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return fail("CreateProcess");
  }
  // Only the child holds the writing end now, so the reads below end when it exits.
  CloseHandle(client);
  CloseHandle(process.hThread);

  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(server, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    DWORD done = 0;
    while (done < got) {
      DWORD written = 0;
      if (!WriteFile(out, buffer + done, got - done, &written, nullptr)) break;
      done += written;
    }
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 125;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
