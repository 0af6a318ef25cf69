// Win32 port backend on the Windows serial API. Every transfer is
// synchronous; the port's time-out record bounds each wait. The handle crosses the port interface
// as an int: Windows kernel handles fit in 32 bits, also in 64-bit processes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "port/backend.h"
#include "port/clock.h"
#include "port/port.h"
#include "port/port_name.h"

namespace velkar::port {

namespace {

constexpr DWORD kQueueSize = 1024;
constexpr DWORD kReadIntervalMs = 5;

HANDLE to_native(int handle) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle));
}

// A handle outside the int range (never handed out by Windows for a file)
// cannot cross the interface; neither can the value reserved for "invalid".
// (One that another kind of port would claim is refused by the port layer.)
int to_int(HANDLE native) {
  const auto value = reinterpret_cast<std::intptr_t>(native);
  if (value < 0 || value > INT_MAX) return kInvalidHandle;
  return static_cast<int>(value);
}

// The reason CreateFile failed with `err`. A COM port is opened for
// exclusive use, so a port another program has open is refused as access
// denied.
void fail_with(DWORD err, OpenFailure* why) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_UNIT:
    case ERROR_NOT_READY: fail_open(why, OpenError::kNoDevice); return;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY: fail_open(why, OpenError::kBusy, "another program has the port open"); return;
    default: {
      char words[64];
      std::snprintf(words, sizeof words, "system error %lu", static_cast<unsigned long>(err));
      fail_open(why, OpenError::kOther, words);
    }
  }
}

}  // namespace

namespace serial {

void purge_port(int handle);

int open_named(const char* name, int baud, OpenFailure* why) {
  HANDLE native =
      CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (native == INVALID_HANDLE_VALUE) {
    fail_with(GetLastError(), why);
    return kInvalidHandle;
  }

  // A name may lead to something other than a serial port (a disk file, a
  // pipe, the console); none of them may receive reader frames. A serial
  // port is a character device that has a line-settings record.
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  const int handle = to_int(native);
  if (handle == kInvalidHandle || GetFileType(native) != FILE_TYPE_CHAR ||
      !GetCommState(native, &dcb)) {
    CloseHandle(native);
    fail_open(why, handle == kInvalidHandle ? OpenError::kOther : OpenError::kNotSerial,
              handle == kInvalidHandle ? "a handle out of range" : "not a serial port");
    return kInvalidHandle;
  }

  // 8N1 at the caller's rate; flow control, special characters and error
  // handling stay as the port had them, except what would change the
  // binary frames: software flow control would swallow 0x11 and 0x13
  // (command codes), and null stripping would drop 0x00 bytes.
  const DWORD previous_rate = dcb.BaudRate;
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  if (!SetCommState(native, &dcb)) {
    // The driver refused the record, most likely the rate: keep the rate
    // it had and still get the line to 8N1.
    dcb.BaudRate = previous_rate;
    SetCommState(native, &dcb);
  }
  SetupComm(native, kQueueSize, kQueueSize);
  purge_port(handle);
  return handle;
}

int open_port(int port, int baud, OpenFailure* why) {
  char name[kComNameSize];
  if (!format_com_name(port, name)) {
    fail_open(why, OpenError::kNoDevice, "a port index past the last COM name");
    return kInvalidHandle;
  }
  return serial::open_named(name, baud, why);
}

void set_timeouts(int handle) {
  COMMTIMEOUTS timeouts{};
  GetCommTimeouts(to_native(handle), &timeouts);
  // ReadTotalTimeoutMultiplier keeps the port's own value.
  timeouts.ReadIntervalTimeout = kReadIntervalMs;
  timeouts.ReadTotalTimeoutConstant = kReadTimeoutMs;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
  SetCommTimeouts(to_native(handle), &timeouts);
}

void set_line_rate(int handle, int rate) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(to_native(handle), &dcb)) return;
  dcb.BaudRate = static_cast<DWORD>(rate);
  SetCommState(to_native(handle), &dcb);
}

void purge_port(int handle) {
  // Two requests, transmit queue first. Transfers are synchronous, so there
  // is nothing pending to abort.
  PurgeComm(to_native(handle), PURGE_TXCLEAR);
  PurgeComm(to_native(handle), PURGE_RXCLEAR);
}

std::size_t read_some(int handle, std::uint8_t* dst, std::size_t max) {
  // The first byte under the port's time-outs, exactly as a one-byte read
  // (a larger request would stretch the total time-out by its multiplier
  // and end early on the interval time-out); then what the driver already
  // holds, which a read returns at once.
  const HANDLE native = to_native(handle);
  DWORD got = 0;
  if (!ReadFile(native, dst, 1, &got, nullptr) || got != 1) return 0;
  std::size_t n = 1;
  DWORD errors = 0;
  COMSTAT stat{};
  if (max > 1 && ClearCommError(native, &errors, &stat) && stat.cbInQue > 0) {
    const DWORD more = static_cast<DWORD>(std::min<std::size_t>(stat.cbInQue, max - 1));
    got = 0;
    if (ReadFile(native, dst + 1, more, &got, nullptr)) n += got;
  }
  return n;
}

std::size_t write_bytes(int handle, const std::uint8_t* src, std::size_t n) {
  // One request for the whole frame; the write time-out bounds each
  // request, so a request that made progress is followed by one for the
  // rest.
  std::size_t done = 0;
  while (done < n) {
    DWORD put = 0;
    const BOOL ok =
        WriteFile(to_native(handle), src + done, static_cast<DWORD>(n - done), &put, nullptr);
    done += put;
    if (!ok || put == 0) break;
  }
  return done;
}

void drain_port(int handle) {
  // FlushFileBuffers has no time-out of its own: first watch the driver's
  // transmit queue empty within the write time-out.
  const HANDLE native = to_native(handle);
  const ULONGLONG deadline = static_cast<ULONGLONG>(monotonic::now_ms()) + kWriteTimeoutMs;
  for (;;) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(native, &errors, &stat)) return;
    if (stat.cbOutQue == 0) break;
    if (static_cast<ULONGLONG>(monotonic::now_ms()) >= deadline) return;
    Sleep(1);
  }
  FlushFileBuffers(native);
}

void close_port(int handle) { CloseHandle(to_native(handle)); }

const Backend kBackend = {nullptr,      nullptr,       open_named, open_port,
                          set_timeouts, set_line_rate, purge_port, read_some,
                          write_bytes,  drain_port,    close_port};

}  // namespace serial

void pause_ms(std::uint32_t ms) { Sleep(ms); }

}  // namespace velkar::port
