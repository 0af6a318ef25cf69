// PLACEHOLDER: the probe and the search are being written.
#include "api/velkar.h"

extern "C" {

VELKAR_API int VELKAR_CALL rf_probe_device(const char*, rf_probe_result*) { return RF_PARAM_ERROR; }

VELKAR_API int VELKAR_CALL rf_find_readers(const char* const*, int, rf_probe_result*, int) {
  return RF_PARAM_ERROR;
}

VELKAR_API const char* VELKAR_CALL rf_result_name(int) { return "RF_UNKNOWN"; }

VELKAR_API const char* VELKAR_CALL rf_result_text(int) { return "unknown result"; }

}  // extern "C"
