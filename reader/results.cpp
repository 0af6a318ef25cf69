// Result codes by name and in words, for programs that report them.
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
};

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

}  // extern "C"
