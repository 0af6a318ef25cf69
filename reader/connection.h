// What the connection start, the device forms and the reader search share:
// the probe that finds a reader's line rate, and the names a device may go
// by besides its path ("usb:VID:PID[:SERIAL]", "auto").
#pragma once

#include <vector>

#include "api/velkar.h"

namespace velkar::reader {

// Readies a port just opened (time-outs, empty queues). Returns the handle,
// or RF_OPEN_ERROR for the invalid handle.
int finish_open(int handle);

// The connection start's probe: the line at 9600 baud and a probe, then at
// 19200 and a probe. Returns the rate a reader answered at, or 0, with the
// line left at that rate (19200 when none answered). With `bytes_seen`,
// also tells whether anything came back during the probes that was not a
// reader's answer, at no cost in time.
int find_rate(int handle, bool* bytes_seen = nullptr);

// What a connection start's probes found, for a caller that says why the
// start failed.
struct StartReport {
  int answered_at = 0;      // the rate a reader answered the first probes at; 0: neither
  bool bytes_seen = false;  // neither rate, but bytes came back
};

// Everything of rf_init after the port has opened: the rate found, the
// switch to `baud` and the confirming probes. Returns the handle, or
// RF_OPEN_ERROR with the port closed; `report` (when not null) is filled
// once the first probes are done.
int start_reader(int handle, int baud, StartReport* report = nullptr);

// "usb:VID:PID[:SERIAL]": VID and PID of 1 to 4 hex digits in either case;
// SERIAL, when given, is the rest of the string and not empty.
struct UsbId {
  int vid = -1;
  int pid = -1;
  char serial[RF_TEXT_SIZE] = {};  // "" matches any serial number
};

// A device name. The library's own types only: a standard library
// container of standard types would be exported from the shared library.
struct DeviceName {
  char text[RF_TEXT_SIZE];
};
// Whether `name` and its terminator fit in RF_TEXT_SIZE bytes: longer
// device names are refused by the open, the probe and the search alike.
bool fits_text(const char* name);
bool is_usb_form(const char* device);
bool is_auto(const char* device);
// False for a string of the usb: form that is malformed.
bool parse_usb(const char* device, UsbId& id);

// The system's ports, listed anew.
std::vector<rf_port_info> list_all();

// The listed ports with that USB identity.
std::vector<DeviceName> match_usb(const UsbId& id);

// The search behind rf_find_readers over the listed ports and the `count`
// devices of `extra`, and one device's probe.
std::vector<rf_probe_result> search(const char* const* extra, int count);
void probe(const char* device, rf_probe_result& result);

// The one reader among a search's results, for "auto": its device into
// `path`. False when there is none or several, with `why` (when not null)
// concluded: what the search found, every reader with its rate.
bool pick_reader(const std::vector<rf_probe_result>& found, rf_probe_result* why, DeviceName& path);

}  // namespace velkar::reader
