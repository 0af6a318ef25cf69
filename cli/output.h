// Printing for people or, with --json, for programs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "cli/context.h"

namespace velkar::cli {

// JSON objects keep their fields in the order they were set.
using Json = nlohmann::ordered_json;

// `j` on one line, in ASCII; bytes that are not UTF-8 are replaced, so the
// output stays valid JSON whatever the input's encoding.
std::string json_text(const Json& j);

// "1 block", "3 blocks": a count with its noun, plural when it is not 1.
std::string count_of(long long n, const std::string& noun);

// Prints `human` (when not --json) or the object's text (with --json) to
// stdout, each followed by a newline.
void emit(const Context& ctx, const std::string& human, const Json& json);

}  // namespace velkar::cli
