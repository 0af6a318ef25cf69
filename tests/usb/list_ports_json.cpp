// Prints what rf_list_ports lists as a JSON array on stdout, one object per
// port with the fields of rf_port_info as they are (kind and IDs as
// numbers), for a test to compare with pyserial's listing and with the
// tool's `velkar ports --json`. Checks on the way that a count-only call and
// a short array agree with the full listing.
#include <velkar.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "list_ports_json: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  const int count = rf_list_ports(nullptr, 0);
  if (count < 0) return fail("counting the ports failed");
  std::vector<rf_port_info> ports(static_cast<std::size_t>(count) + 1);
  if (rf_list_ports(ports.data(), static_cast<int>(ports.size())) != count)
    return fail("a second listing found another number of ports");
  if (count > 0) {
    rf_port_info first;
    if (rf_list_ports(&first, 1) != count) return fail("a short array changed the count");
    if (std::memcmp(&first, &ports[0], sizeof first) != 0)
      return fail("a short array got another first port");
  }
  if (rf_list_ports(nullptr, 1) != RF_PARAM_ERROR ||
      rf_list_ports(ports.data(), -1) != RF_PARAM_ERROR)
    return fail("bad arguments were taken");

  auto list = nlohmann::ordered_json::array();
  for (int i = 0; i < count; ++i) {
    const rf_port_info& p = ports[static_cast<std::size_t>(i)];
    list.push_back({{"device", p.device},
                    {"stable_path", p.stable_path},
                    {"kind", p.kind},
                    {"vid", p.vid},
                    {"pid", p.pid},
                    {"serial_number", p.serial_number},
                    {"manufacturer", p.manufacturer},
                    {"product", p.product},
                    {"interface_name", p.interface_name},
                    {"location", p.location},
                    {"description", p.description},
                    {"hardware_id", p.hardware_id}});
  }
  std::printf("%s\n", list.dump(2).c_str());
  return 0;
}
