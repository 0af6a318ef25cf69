#include <windows.h>

#include <cstdio>

#include "frame/trace_file.h"

namespace velkar::trace_file {

Sink standard_error() { return reinterpret_cast<Sink>(GetStdHandle(STD_ERROR_HANDLE)); }

Sink open_append(const char* path, char* why, std::size_t room) {
  // Appending only: every write lands at the end, whoever else appends. The
  // file gets the security of the folder it is made in. A symbolic link or
  // junction is opened as itself, not followed (a dangling one's target is
  // not created), and then refused.
  HANDLE h =
      CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::snprintf(why, room, "system error %lu", static_cast<unsigned long>(GetLastError()));
    return kNone;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(h);
    std::snprintf(why, room, "a symbolic link, which the trace does not follow");
    return kNone;
  }
  return reinterpret_cast<Sink>(h);
}

bool write_line(Sink sink, const char* line, std::size_t n, char* why, std::size_t room) {
  HANDLE h = reinterpret_cast<HANDLE>(sink);
  // A program without a console has no standard error: nothing to stop.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
  DWORD written = 0;
  if (WriteFile(h, line, static_cast<DWORD>(n), &written, nullptr) && written == n) return true;
  std::snprintf(why, room, "system error %lu", static_cast<unsigned long>(GetLastError()));
  return false;
}

}  // namespace velkar::trace_file
