// velkar: the command-line tool for the card reader. Global options name the
// reader; each subcommand is one job on it.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "cli/cmd_ports.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/platform.h"
#include "cli/text.h"
#include "cli/trace.h"
#include "velkar.h"

using namespace velkar::cli;

namespace {

int report(const Context& ctx, const std::string& message, int code, int exit_status,
           bool result_printed = false) {
  std::cerr << "velkar: " << message << '\n';
  if (ctx.json && !result_printed) {
    // "code" is the library's result code, 0 where none applies (a usage
    // error, a file that cannot be read): a script reads the same three
    // fields from every failure.
    Json j{{"ok", false}, {"code", code}, {"error", message}};
    std::cout << json_text(j) << '\n';
  }
  return exit_status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{platform::kTexts.summary};
  app.require_subcommand(1);
  app.fallthrough();
  char version[16];
  rf_lib_ver(version);
  app.set_version_flag("--version",
                       std::string("velkar " VELKAR_TOOL_VERSION " (library ") + version + ")");

  Context ctx;
  auto* port =
      app.add_option("--port", ctx.device.port, platform::kTexts.port)->check(CLI::Range(0, 255));
  auto* device = app.add_option("--device", ctx.device.device, platform::kTexts.device);
  auto* sim = app.add_option("--sim", ctx.device.sim_image, platform::kTexts.sim)
                  ->expected(0, 1)
                  ->type_name("[IMAGE]");
  port->excludes(device)->excludes(sim);
  device->excludes(sim);
  app.add_option("--baud", ctx.device.baud, "line rate: 9600 or 19200")
      ->check(CLI::IsMember({9600, 19200}));
  auto* four_k = app.add_flag("--4k", ctx.device.geometry.four_k,
                              "the card is a 4 KiB card (40 sectors), whatever it answers");
  auto* one_k = app.add_flag("--1k", "the card is a 1 KiB card (16 sectors), whatever it answers");
  one_k->excludes(four_k);
  app.add_option("--default-key", ctx.default_key,
                 "key tried when no --key or --keys is given (default: the transport key)");
  app.add_option("--retries", ctx.device.retries,
                 "send a step again up to N times after a damaged or missing answer (default 3)")
      ->check(CLI::Range(0, 20))
      ->type_name("N");
  app.add_flag("--json", ctx.json, "machine-readable output on stdout");
  bool trace = false;
  bool trace_keys = false;
  app.add_flag("--trace", trace, "every frame to and from the reader on stderr, decoded");
  app.add_flag("--trace-keys", trace_keys, "--trace, showing the key bytes too");

  Actions actions;
  add_reader_commands(app, ctx, actions);
  add_block_commands(app, ctx, actions);
  add_image_commands(app, ctx, actions);
  add_value_commands(app, ctx, actions);
  add_port_commands(app, ctx, actions);
  for (auto& a : actions) a.first->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // --json may sit after the word that failed to parse: look for it in
    // the words themselves, so a script still gets its JSON object.
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) == "--json") ctx.json = true;
    }
    if (!ctx.json) {
      app.exit(e);
      return kExitUsage;
    }
    return report(ctx, e.what(), 0, kExitUsage);
  }

  if (trace || trace_keys) start_trace(trace_keys);
  ctx.device.sim = sim->count() > 0;
  ctx.device_named = port->count() > 0 || device->count() > 0 || ctx.device.sim;
  ctx.device.size_given = four_k->count() > 0 || one_k->count() > 0;
  ctx.device.key_progress = !ctx.json && platform::stderr_is_terminal();
  try {
    parse_key(ctx.default_key, "--default-key");
    validate_device_options(ctx.device);
    for (const auto& a : actions) {
      if (a.first->parsed()) {
        a.second();
        // Output that did not reach its file (a full disk, a closed pipe)
        // is a failed run, not a success.
        if (!(std::cout << std::flush))
          return report(ctx, "cannot write the output", 0, kExitFailed);
        return kExitOk;
      }
    }
    throw UsageError("no subcommand given");
  } catch (const UsageError& e) {
    return report(ctx, e.what(), 0, kExitUsage);
  } catch (const Failure& e) {
    return report(ctx, e.what(), e.code, kExitFailed, e.result_printed);
  } catch (const std::exception& e) {
    return report(ctx, e.what(), 0, kExitFailed);
  }
}
