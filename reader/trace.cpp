// The frame trace's export; the trace itself is in the frame layer
// (frame/trace.cpp).
#include "frame/trace.h"

#include "api/velkar.h"

extern "C" VELKAR_API int VELKAR_CALL rf_set_trace(rf_trace_hook hook, void* context, int flags) {
  return velkar::trace::install(hook, context, flags);
}
