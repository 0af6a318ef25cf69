#include "cli/mqtt_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "cli/errors.h"

namespace velkar::cli {

BrokerUrl parse_broker_url(const std::string& url) {
  BrokerUrl b;
  std::string rest;
  const auto bad = [&](const std::string& why) {
    return UsageError("--mqtt " + url + ": " + why +
                      " (mqtt://HOST[:PORT]/PREFIX or mqtts://HOST[:PORT]/PREFIX)");
  };
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
    b.port = 1883;
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    b.tls = true;
    b.port = 8883;
  } else {
    throw bad("not an mqtt:// or mqtts:// address");
  }
  const auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) b.prefix = rest.substr(slash + 1);
  if (authority.find('@') != std::string::npos)
    throw bad("no user or password in the address; give --mqtt-credentials");
  std::string port_text;
  bool port_given = false;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) throw bad("an unclosed '['");
    b.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw bad("text after ']'");
      port_text = after.substr(1);
      port_given = true;
    }
  } else {
    const auto colon = authority.find(':');
    if (colon != std::string::npos && authority.find(':', colon + 1) != std::string::npos)
      throw bad("an IPv6 address goes in brackets");
    b.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = authority.substr(colon + 1);
      port_given = true;
    }
  }
  if (b.host.empty()) throw bad("no host");
  if (port_given) {
    char* end = nullptr;
    errno = 0;
    const long p = port_text.empty() ? 0 : std::strtol(port_text.c_str(), &end, 10);
    if (port_text.empty() || *end || errno || p < 1 || p > 65535)
      throw bad("the port is not a number from 1 to 65535");
    b.port = static_cast<int>(p);
  }
  while (!b.prefix.empty() && b.prefix.back() == '/') b.prefix.pop_back();
  for (const char c : b.prefix) {
    if (c == '+' || c == '#') throw bad("'+' and '#' match topics; a prefix names one");
    if (static_cast<unsigned char>(c) < 0x20) throw bad("a control character in the prefix");
  }
  if (b.prefix.find("//") != std::string::npos || (!b.prefix.empty() && b.prefix[0] == '/'))
    throw bad("an empty level in the prefix");
  return b;
}

std::string topic_level(const std::string& name, const std::string& what) {
  if (name.empty()) throw UsageError(what + ": an empty name");
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(c == '/' || c == '+' || c == '#' || u <= 0x20 || u == 0x7F ? '_' : c);
  }
  return out;
}

std::string reader_name(const std::string& where) {
  std::string name = where;
  if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
  while (!name.empty() && name[0] == '/') name.erase(0, 1);
  return topic_level(name.empty() ? "reader" : name, "reader name");
}

namespace {

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

}  // namespace

Credentials load_credentials(const std::string& file) {
  Credentials c;
  if (file.empty()) {
    const char* user = std::getenv("VELKAR_MQTT_USERNAME");
    const char* password = std::getenv("VELKAR_MQTT_PASSWORD");
    if (password && !user)
      throw UsageError("VELKAR_MQTT_PASSWORD is set but VELKAR_MQTT_USERNAME is not");
    if (user) {
      c.given = true;
      c.username = user;
      if (password) c.password = password;
    }
    return c;
  }
  const std::string where = "--mqtt-credentials " + file;
  std::ifstream in(file);
  if (!in) throw UsageError(where + ": " + std::strerror(errno));
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw UsageError(where + ": " + std::strerror(errno));
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    throw UsageError(where + ": other users may read or change it; make it the owner's only " +
                     "(chmod 600)");
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string t = trimmed(line);
    if (t.empty() || t[0] == '#') continue;
    const auto eq = t.find('=');
    const std::string key = eq == std::string::npos ? t : trimmed(t.substr(0, eq));
    // The value is never quoted back: it may be the password.
    if (eq == std::string::npos || (key != "username" && key != "password")) {
      throw UsageError(where + ": line " + std::to_string(number) +
                       ": expected username=... or password=...");
    }
    const std::string value = t.substr(eq + 1);
    if (key == "username") {
      c.username = trimmed(value);
      c.given = true;
    } else {
      // A password may begin or end with a space; only the line end goes.
      std::string v = line.substr(line.find('=') + 1);
      if (!v.empty() && v.back() == '\r') v.pop_back();
      c.password = v;
    }
  }
  if (!c.given) throw UsageError(where + ": no username=... line");
  return c;
}

}  // namespace velkar::cli
