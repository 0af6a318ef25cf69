#include <windows.h>

#include <cstdio>

#include "transport/trace_file.h"

namespace velkar::trace_file {

Sink standard_error() { return reinterpret_cast<Sink>(GetStdHandle(STD_ERROR_HANDLE)); }

Sink open_append(const char* path, char* why, std::size_t room) {
  // Appending only: every write lands at the end, whoever else appends. The
  // file gets the security of the folder it is made in.
  HANDLE h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::snprintf(why, room, "system error %lu", static_cast<unsigned long>(GetLastError()));
    return kNone;
  }
  return reinterpret_cast<Sink>(h);
}

void write_line(Sink sink, const char* line, std::size_t n) {
  HANDLE h = reinterpret_cast<HANDLE>(sink);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, line, static_cast<DWORD>(n), &written, nullptr);
}

}  // namespace velkar::trace_file
