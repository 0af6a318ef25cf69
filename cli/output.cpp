#include "cli/output.h"

#include <iostream>

namespace velkar::cli {

std::string json_text(const Json& j) {
  // ASCII only, with bytes that are not UTF-8 replaced: what the tool
  // prints stays valid JSON even for a name or text in another encoding.
  return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string count_of(long long n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

void emit(const Context& ctx, const std::string& human, const Json& json) {
  std::cout << (ctx.json ? json_text(json) : human) << '\n' << std::flush;
}

}  // namespace velkar::cli
