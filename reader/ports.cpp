// rf_list_ports: the system's serial ports, described by the platform's
// listing (port/port_list_*.cpp) into the caller's array.
#include "api/velkar.h"
#include "port/port_list.h"

extern "C" VELKAR_API int VELKAR_CALL rf_list_ports(rf_port_info* ports, int capacity) {
  if (capacity < 0 || (ports == nullptr && capacity > 0)) return RF_PARAM_ERROR;
  return velkar::port::list_ports(ports, capacity);
}
