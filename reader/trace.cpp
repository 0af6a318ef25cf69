// PLACEHOLDER: the frame trace is being written.
#include "api/velkar.h"

extern "C" VELKAR_API int VELKAR_CALL rf_set_trace(rf_trace_hook, void*, int) {
  return RF_PARAM_ERROR;
}
