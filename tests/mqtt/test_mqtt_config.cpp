// What watch --mqtt accepts before it connects: broker addresses, topic
// names, credentials, and the reconnection wait.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "cli/errors.h"
#include "cli/mqtt_config.h"

using namespace velkar::cli;

namespace {

// One address and the parts it must split into. The host is expected without the brackets of an
// IPv6 address, and the prefix without its outer slashes.
struct UrlCase {
  const char* url;
  bool tls;
  const char* host;
  int port;
  const char* prefix;
};

TEST(MqttUrl, Accepted) {
  // With no port given, mqtt means 1883 and mqtts 8883. A single trailing slash is dropped, so
  // /a/b/ yields a/b.
  const UrlCase cases[] = {
      {"mqtt://broker", false, "broker", 1883, ""},
      {"mqtt://broker/", false, "broker", 1883, ""},
      {"mqtt://broker:1884/site", false, "broker", 1884, "site"},
      {"mqtts://broker.example/a/b/", true, "broker.example", 8883, "a/b"},
      {"mqtts://10.0.0.1:18883/x", true, "10.0.0.1", 18883, "x"},
      {"mqtt://[::1]:1999/x", false, "::1", 1999, "x"},
      {"mqtt://[fe80::1]", false, "fe80::1", 1883, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const BrokerUrl b = parse_broker_url(c.url);
    EXPECT_EQ(b.tls, c.tls);
    EXPECT_EQ(b.host, c.host);
    EXPECT_EQ(b.port, c.port);
    EXPECT_EQ(b.prefix, c.prefix);
  }
}

TEST(MqttUrl, Refused) {
  // Each refusal is matched by a fragment of its message, so that an address refused for the wrong
  // reason still fails. 65536 is one past the highest TCP port, and an IPv6 address without
  // brackets is refused because its colons could also introduce a port.
  const struct {
    const char* url;
    const char* says;
  } cases[] = {
      {"tcp://broker", "not an mqtt://"},
      {"mqtt://", "no host"},
      {"mqtt://:1883/x", "no host"},
      {"mqtt://broker:0", "port"},
      {"mqtt://broker:65536", "port"},
      {"mqtt://broker:12ab", "port"},
      {"mqtt://broker:", "port"},
      {"mqtt://::1/x", "brackets"},
      {"mqtt://[::1/x", "unclosed"},
      {"mqtt://user:pw@broker/x", "--mqtt-credentials"},
      {"mqtt://broker/site/#", "'+' and '#'"},
      {"mqtt://broker/+/x", "'+' and '#'"},
      {"mqtt://broker/a//b", "empty level"},
      {"mqtt://broker//a", "empty level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      parse_broker_url(c.url);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining addresses
      // are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // The address is quoted back, but never a password in it.
  try {
    parse_broker_url("mqtt://user:pw@broker/x");
  } catch (const UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("--mqtt-credentials"), std::string::npos);
  }
}

TEST(MqttTopics, NamesFitOneLevel) {
  EXPECT_EQ(topic_level("door-1.a_b", "x"), "door-1.a_b");
  // The slash, plus, hash, space and tab each become one underscore. A slash left in would split
  // the name into two topic levels.
  EXPECT_EQ(topic_level("a/b+c#d e\tf", "x"), "a_b_c_d_e_f");
  EXPECT_THROW(topic_level("", "x"), UsageError);
  EXPECT_EQ(reader_name("/dev/ttyUSB0"), "ttyUSB0");
  // Only the leading /dev/ goes; later slashes turn into underscores, which keeps devices in
  // subfolders apart.
  EXPECT_EQ(reader_name("/dev/serial/by-id/usb-x"), "serial_by-id_usb-x");
  EXPECT_EQ(reader_name("rfc2217://host:4000"), "rfc2217:__host:4000");
  EXPECT_EQ(reader_name("/dev/"), "reader");
}

TEST(MqttBackoff, QuarterSecondDoublingToThirty) {
  Backoff b;
  std::vector<long> waits;
  // next() hands out the current wait and then moves on. After 16000 a doubling would give 32000,
  // so the cap of 30000 takes over and holds until reset().
  for (int i = 0; i < 10; ++i) waits.push_back(static_cast<long>(b.next().count()));
  EXPECT_EQ(waits,
            (std::vector<long>{250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  b.reset();
  EXPECT_EQ(b.next().count(), 250);
}

class MqttCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/velkar-cred-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::unsetenv("VELKAR_MQTT_USERNAME");
    ::unsetenv("VELKAR_MQTT_PASSWORD");
  }
  void TearDown() override {
    // The file goes first because rmdir removes only an empty folder.
    std::remove(file().c_str());
    ::rmdir(dir_.c_str());
    ::unsetenv("VELKAR_MQTT_USERNAME");
    ::unsetenv("VELKAR_MQTT_PASSWORD");
  }
  std::string file() const { return dir_ + "/credentials"; }
  // The message of the usage error the file gets.
  std::string refusal() const {
    try {
      load_credentials(file());
    } catch (const UsageError& e) {
      return e.what();
    }
    // Unlike a fatal assertion, ADD_FAILURE may be used in a function that returns a value.
    ADD_FAILURE() << "accepted";
    return "";
  }
  void write(const std::string& text, mode_t mode) const {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode changes. The chmod sets the exact mode whatever the umask was.
    std::ofstream(file(), std::ios::trunc) << text;
    ASSERT_EQ(::chmod(file().c_str(), mode), 0);
  }
  std::string dir_;
};

TEST_F(MqttCredentials, FromAnOwnerOnlyFile) {
  // Spaces around the user name are trimmed, while the password is everything after the equals
  // sign.
  write("# the door's account\nusername = door\npassword= two  words \n", 0600);
  const Credentials c = load_credentials(file());
  EXPECT_TRUE(c.given);
  EXPECT_EQ(c.username, "door");
  EXPECT_EQ(c.password, " two  words ");  // a password keeps its spaces
}

TEST_F(MqttCredentials, AFileOthersMayReadOrChangeIsRefused) {
  // One bit for group or others is enough for a refusal, be it read or write. The trace prints the
  // mode in decimal, so 0640 appears as 416.
  for (const mode_t mode : {0640, 0604, 0620, 0602, 0644}) {
    SCOPED_TRACE(mode);
    write("username=door\npassword=hunter2\n", mode);
    const std::string said = refusal();
    EXPECT_NE(said.find("chmod 600"), std::string::npos) << said;
    EXPECT_EQ(said.find("hunter2"), std::string::npos) << said;
  }
}

TEST_F(MqttCredentials, AMalformedLineIsNamedButNotQuoted) {
  // The second line has no equals sign and may be the password itself, hence a message that gives
  // only its number.
  write("username=door\nhunter2\n", 0600);
  const std::string said = refusal();
  EXPECT_NE(said.find("line 2"), std::string::npos) << said;
  EXPECT_EQ(said.find("hunter2"), std::string::npos) << said;
  write("password=hunter2\n", 0600);
  EXPECT_THROW(load_credentials(file()), UsageError);  // no user name
}

TEST_F(MqttCredentials, FromTheEnvironment) {
  EXPECT_FALSE(load_credentials("").given);
  ::setenv("VELKAR_MQTT_PASSWORD", "hunter2", 1);
  // A password alone is refused. It stays set below, so adding the user name completes the pair.
  EXPECT_THROW(load_credentials(""), UsageError);
  ::setenv("VELKAR_MQTT_USERNAME", "door", 1);
  const Credentials c = load_credentials("");
  EXPECT_TRUE(c.given);
  EXPECT_EQ(c.username, "door");
  EXPECT_EQ(c.password, "hunter2");
}

}  // namespace
