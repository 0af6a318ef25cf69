// `velkar ports [--probe]`: what rf_list_ports lists, as a table or, with
// --json, an array of objects with every field; --probe adds what
// rf_find_readers found on each port. Needs no reader named.
#include "cli/cmd_ports.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "cli/output.h"
#include "cli/text.h"
#include "velkar.h"

namespace velkar::cli {

namespace {

const char* kind_word(int kind) {
  switch (kind) {
    case RF_PORT_USB: return "usb";
    case RF_PORT_PCI: return "pci";
    case RF_PORT_BUILTIN: return "builtin";
    case RF_PORT_BLUETOOTH: return "bluetooth";
    case RF_PORT_VIRTUAL: return "virtual";
    default: return "unknown";
  }
}

const char* outcome_word(int outcome) {
  switch (outcome) {
    case RF_PROBE_READER: return "reader";
    case RF_PROBE_NO_DEVICE: return "no such device";
    case RF_PROBE_PERMISSION: return "permission denied";
    case RF_PROBE_BUSY: return "in use";
    case RF_PROBE_NOT_SERIAL: return "not a serial device";
    case RF_PROBE_NO_READER: return "no reader";
    case RF_PROBE_BAD_NAME: return "device name not understood";
    default: return "not opened";
  }
}

std::vector<rf_port_info> list_ports() {
  // The listing is made anew on each call, so a port plugged in between the
  // count and the fill is caught by asking again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int count = rf_list_ports(nullptr, 0);
    check(count < 0 ? count : RF_OK, "listing the serial ports");
    std::vector<rf_port_info> ports(static_cast<std::size_t>(count) + 4);
    const int found = rf_list_ports(ports.data(), static_cast<int>(ports.size()));
    check(found < 0 ? found : RF_OK, "listing the serial ports");
    if (static_cast<std::size_t>(found) <= ports.size()) {
      ports.resize(static_cast<std::size_t>(found));
      return ports;
    }
  }
  throw Failure("listing the serial ports: the ports kept changing");
}

std::vector<rf_probe_result> find_readers() {
  // Every port is probed once, whatever the array holds; room for a few
  // more than were listed covers a port that came up in between.
  std::vector<rf_probe_result> results(
      static_cast<std::size_t>(std::max(rf_list_ports(nullptr, 0), 0)) + 16);
  const int probed = rf_find_readers(nullptr, 0, results.data(), static_cast<int>(results.size()));
  check(probed < 0 ? probed : RF_OK, "probing the serial ports");
  results.resize(std::min(results.size(), static_cast<std::size_t>(probed)));
  return results;
}

const rf_probe_result* probe_of(const std::vector<rf_probe_result>& results, const char* device) {
  for (const auto& r : results) {
    if (std::string(r.device) == device) return &r;
  }
  return nullptr;
}

std::string usb_id(const rf_port_info& p) {
  if (p.vid < 0 || p.pid < 0) return "";
  char text[24];
  std::snprintf(text, sizeof text, "%04x:%04x", static_cast<unsigned>(p.vid),
                static_cast<unsigned>(p.pid));
  return text;
}

std::string probe_text(const rf_probe_result* r) {
  if (r == nullptr) return "not probed";
  if (r->outcome == RF_PROBE_READER) return "reader at " + std::to_string(r->baud) + " baud";
  std::string text = outcome_word(r->outcome);
  if (r->detail[0] != '\0') text += " (" + terminal_text(r->detail) + ")";
  return text;
}

Json port_json(const rf_port_info& p) {
  const auto id = [](int v) { return v < 0 ? Json(nullptr) : Json(v); };
  return Json{{"device", p.device},
              {"stable_path", p.stable_path},
              {"kind", kind_word(p.kind)},
              {"vid", id(p.vid)},
              {"pid", id(p.pid)},
              {"serial_number", p.serial_number},
              {"manufacturer", p.manufacturer},
              {"product", p.product},
              {"interface", p.interface_name},
              {"location", p.location},
              {"description", p.description},
              {"hwid", p.hardware_id}};
}

Json probe_json(const rf_probe_result* r) {
  if (r == nullptr) return Json(nullptr);
  return Json{{"outcome", outcome_word(r->outcome)},
              {"baud", r->outcome == RF_PROBE_READER ? Json(r->baud) : Json(nullptr)},
              {"detail", r->detail}};
}

std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + (&row == &rows.back() ? "" : "\n");
  }
  return out;
}

void run_ports(const Context& ctx, bool probe) {
  const std::vector<rf_port_info> ports = list_ports();
  const std::vector<rf_probe_result> results =
      probe ? find_readers() : std::vector<rf_probe_result>{};

  Json list = Json::array();
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"DEVICE", "STABLE PATH", "KIND", "USB ID", "SERIAL", "PRODUCT"});
  if (probe) rows.back().push_back("PROBE");
  for (const auto& p : ports) {
    const rf_probe_result* r = probe ? probe_of(results, p.device) : nullptr;
    Json j = port_json(p);
    if (probe) j["probe"] = probe_json(r);
    list.push_back(j);
    // Every text here but the kind and the ID is the device's or the
    // system's, and a USB device names itself as it likes.
    rows.push_back({terminal_text(p.device), terminal_text(p.stable_path), kind_word(p.kind),
                    usb_id(p), terminal_text(p.serial_number),
                    terminal_text(p.product[0] != '\0' ? p.product : p.description)});
    if (probe) rows.back().push_back(probe_text(r));
  }
  // A port the search probed that the listing did not show (plugged in
  // between the two) is still reported.
  for (const auto& r : results) {
    const bool listed = std::any_of(ports.begin(), ports.end(), [&r](const rf_port_info& p) {
      return std::string(p.device) == r.device;
    });
    if (listed) continue;
    list.push_back(Json{{"device", r.device}, {"probe", probe_json(&r)}});
    rows.push_back({terminal_text(r.device), "", "", "", "", "", probe_text(&r)});
  }
  const std::string human =
      ports.empty() && results.empty() ? "no serial ports found" : table(rows);
  emit(ctx, human, list);
}

}  // namespace

void add_port_commands(CLI::App& app, Context& ctx, Actions& actions) {
  auto probe = std::make_shared<bool>(false);
  auto* ports = app.add_subcommand(
      "ports", "list the serial ports: device, stable path, kind and USB identity (no reader)");
  ports->add_flag("--probe", *probe,
                  "also look for a reader on every port (9600, then 19200 baud); sends bytes "
                  "to each port that is not in use");
  actions.emplace_back(ports, [&ctx, probe] { run_ports(ctx, *probe); });
}

}  // namespace velkar::cli
