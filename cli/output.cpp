#include "output.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "errors.h"
#include "text.h"

namespace velkar::cli {

JsonObject& JsonObject::raw(const std::string& key, const std::string& json_value) {
  fields_.emplace_back(key, json_value);
  return *this;
}
JsonObject& JsonObject::str(const std::string& key, const std::string& value) {
  return raw(key, json_string(value));
}
JsonObject& JsonObject::num(const std::string& key, long long value) {
  return raw(key, std::to_string(value));
}
JsonObject& JsonObject::boolean(const std::string& key, bool value) {
  return raw(key, value ? "true" : "false");
}
std::string JsonObject::text() const {
  std::string out = "{";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    out += json_string(fields_[i].first) + ": " + fields_[i].second;
  }
  return out + "}";
}

std::string json_array(const std::vector<std::string>& json_values) {
  std::string out = "[";
  for (std::size_t i = 0; i < json_values.size(); ++i) {
    if (i) out += ", ";
    out += json_values[i];
  }
  return out + "]";
}

void emit(const Context& ctx, const std::string& human, const JsonObject& json) {
  std::cout << (ctx.json ? json.text() : human) << '\n' << std::flush;
}

Progress::Progress(const Context& ctx, std::string label, int total)
    : shown_(!ctx.json && ::isatty(STDOUT_FILENO) && ::isatty(STDERR_FILENO)),
      label_(std::move(label)),
      total_(total) {
  step(0);
}

Progress::~Progress() {
  if (shown_) std::fprintf(stderr, "\r%*s\r", static_cast<int>(label_.size()) + 50, "");
}

void Progress::step(int done) {
  if (!shown_ || total_ <= 0) return;
  constexpr int kWidth = 32;
  const int filled = done * kWidth / total_;
  std::fprintf(stderr, "\r%s [%s%s] %d/%d", label_.c_str(), std::string(filled, '#').c_str(),
               std::string(kWidth - filled, '.').c_str(), done, total_);
  std::fflush(stderr);
}

void add_key_options(CLI::App& sub, KeyOptions& keys, bool many) {
  auto* key =
      sub.add_option("--key", keys.keys,
                     many ? "a key to try, 12 hex digits (repeatable)" : "the key, 12 hex digits");
  if (!many) key->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  sub.add_option("--keys", keys.key_file, "key file: one 12-digit hex key a line, '#' comments");
  if (!many) {
    sub.add_flag("--key-b", keys.key_b, "authenticate with key B instead of key A");
  }
}

Session open_session(const Context& ctx) {
  if (!ctx.device_named) throw UsageError("name the reader with --port N, --device PATH or --sim");
  return Session(ctx.device);
}

}  // namespace velkar::cli
