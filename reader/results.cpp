// Result codes by name and in words, and the words for each outcome of a
// probe or an open, for programs that report them.
#include "api/velkar.h"

namespace {

struct Result {
  int code;
  const char* name;
  const char* text;
};

constexpr Result kResults[] = {
    {RF_OK, "RF_OK", "success"},
    {RF_FAIL, "RF_FAIL", "the reader refused the command or its answer was damaged"},
    {RF_WRITE_ERROR, "RF_WRITE_ERROR", "a request byte could not be written to the port"},
    {RF_READ_ERROR, "RF_READ_ERROR", "the read was refused or its answer was damaged"},
    {RF_OPEN_ERROR, "RF_OPEN_ERROR", "port not opened or no reader found"},
    {RF_NO_RESPONSE, "RF_NO_RESPONSE", "no response from the reader"},
    {RF_PARAM_ERROR, "RF_PARAM_ERROR", "argument out of range"},
    {RF_IMAGE_BAD, "RF_IMAGE_BAD", "malformed image or key file, or data unfit for a card"},
    {RF_IMAGE_FILE, "RF_IMAGE_FILE", "a file could not be read or written, or memory ran out"},
    {RF_IMAGE_GAPS, "RF_IMAGE_GAPS", "the image has unknown bytes the format cannot mark"},
    {RF_CARD_STOPPED, "RF_CARD_STOPPED", "stopped at the caller's request"},
};

// The words a person reads for each RF_PROBE_* outcome; the velkar tool
// prints them as they are.
constexpr const char* kProbeWords[] = {
    "a reader answered",                           // RF_PROBE_READER
    "no such device",                              // RF_PROBE_NO_DEVICE
    "permission denied",                           // RF_PROBE_PERMISSION
    "in use by another program",                   // RF_PROBE_BUSY
    "not a serial device",                         // RF_PROBE_NOT_SERIAL
    "no reader answered at 9600 or 19200 baud",    // RF_PROBE_NO_READER
    "a device string velkar does not understand",  // RF_PROBE_BAD_NAME
    "the device could not be opened",              // RF_PROBE_NOT_OPENED
};
static_assert(RF_PROBE_READER == 0 && RF_PROBE_NOT_OPENED == 7 &&
                  sizeof kProbeWords / sizeof kProbeWords[0] == RF_PROBE_NOT_OPENED + 1,
              "one text per outcome, in the outcomes' order");

const Result* find(int code) {
  for (const Result& r : kResults)
    if (r.code == code) return &r;
  return nullptr;
}

}  // namespace

extern "C" {

VELKAR_API const char* VELKAR_CALL rf_result_name(int result) {
  const Result* r = find(result);
  return r != nullptr ? r->name : "RF_UNKNOWN";
}

VELKAR_API const char* VELKAR_CALL rf_result_text(int result) {
  const Result* r = find(result);
  return r != nullptr ? r->text : "unknown result";
}

VELKAR_API const char* VELKAR_CALL rf_probe_text(int outcome) {
  if (outcome < RF_PROBE_READER || outcome > RF_PROBE_NOT_OPENED) return "unknown outcome";
  return kProbeWords[outcome];
}

}  // extern "C"
