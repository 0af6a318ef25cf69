// The driver's reader over the scripted port, with the simulator's engine
// as the reader and its card: what goes on the wire for each command, that
// refused commands send nothing, that presence polls leave the card's
// session alone, and a reader that goes away and comes back.
#include <gtest/gtest.h>

#include <cstring>

#include "pcsc/reader.h"
#include "scripted_port.h"
#include "sim/reader.h"

namespace {

using velkar::pcsc::Outcome;
using velkar::pcsc::Presence;
using velkar::testing::bytes;
using velkar::testing::Bytes;
using velkar::testing::Event;
using velkar::testing::ScriptedPort;

const Bytes kStatusRequest = bytes("A7 01 11 B7");

class PcscReader : public ::testing::Test {
 protected:
  void SetUp() override {
    port.respond_with([this](const Bytes& request, int rate) -> Bytes {
      requests.push_back(request);
      if (silent || rate != engine.rate()) return {};
      Bytes answer = engine.handle(request.data(), request.size());
      if (tamper) tamper(request, answer);
      return answer;
    });
    ASSERT_TRUE(reader.connect());
    ASSERT_EQ(reader.power_up(), Outcome::Ok);
    requests.clear();
  }

  // One command; its answer as hex-free bytes (data and status word).
  Bytes send(const char* hex) {
    const Bytes apdu = bytes(hex);
    Bytes response;
    EXPECT_EQ(reader.transmit(apdu.data(), apdu.size(), response), Outcome::Ok) << hex;
    return response;
  }
  void authenticate_sector_1() {
    ASSERT_EQ(send("FF 82 00 00 06 FF FF FF FF FF FF"), bytes("90 00"));
    ASSERT_EQ(send("FF 86 00 00 05 01 00 04 60 00"), bytes("90 00"));
  }

  ScriptedPort port;
  velkar::sim::Reader engine{9600};
  velkar::pcsc::Reader reader{ScriptedPort::kDevice};
  std::vector<Bytes> requests;  // every request frame the reader got
  bool silent = false;
  std::function<void(const Bytes&, Bytes&)> tamper;
};

TEST_F(PcscReader, PowerUpTakesUpTheCardAndBuildsItsAtr) {
  EXPECT_EQ(reader.atr(), bytes("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A"));
  // The serial as the card sends it: the fresh card's 78 56 34 12.
  EXPECT_EQ(send("FF CA 00 00 00"), bytes("78 56 34 12 90 00"));
  EXPECT_TRUE(requests.empty());  // the serial is known from the take-up
}

TEST_F(PcscReader, AFourKCardHasItsNameAndItsBlocks) {
  engine.card() = velkar::sim::Card(true);
  ASSERT_EQ(reader.power_up(), Outcome::Ok);
  EXPECT_EQ(reader.atr(), bytes("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 02 00 00 00 00 69"));
  ASSERT_EQ(send("FF 82 00 01 06 FF FF FF FF FF FF"), bytes("90 00"));
  ASSERT_EQ(send("FF 86 00 00 05 01 00 90 60 01"), bytes("90 00"));  // block 144: sector 33
  EXPECT_EQ(send("FF B0 00 9F 10").size(), 18u);                     // 159: same sector
  requests.clear();
  EXPECT_EQ(send("FF B0 00 A0 10"), bytes("69 82"));  // 160: sector 34
  EXPECT_TRUE(requests.empty());
}

TEST_F(PcscReader, RefusedCommandsSendNothing) {
  authenticate_sector_1();
  port.clear_log();
  const char* refused[] = {
      "FF B0 00 40 10",  // block out of range
      "FF B0 00 04 04",  // wrong length
      "FF B0 00 08 10",  // another sector than the authenticated one
      "FF D6 00 08 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
      "FF D7 00 08 05 00 00 00 00 01",
      "FF B1 00 08 04",
      "FF 86 00 00 05 01 00 04 60 02",  // an empty key slot
      "FF 00 00 00 00",
      "00 B0 00 04 10",
      "FF",
  };
  for (const char* hex : refused) {
    const Bytes r = send(hex);
    EXPECT_EQ(r.size(), 2u) << hex;
    EXPECT_NE(r, bytes("90 00")) << hex;
  }
  EXPECT_EQ(port.count(Event::Write), 0u);
  EXPECT_EQ(port.count(Event::Purge), 0u);
}

TEST_F(PcscReader, AuthenticatedReadAndVerifiedUpdate) {
  authenticate_sector_1();
  EXPECT_EQ(send("FF D6 00 05 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"), bytes("90 00"));
  EXPECT_EQ(send("FF B0 00 05 10"), bytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 90 00"));
  EXPECT_EQ(send("FF B0 00 05 00").size(), 18u);
  // The key went to the reader for key A of sector 1, then the
  // authentication, a write, its read-back, two reads.
  const Bytes key_load = bytes("A7 09 05 00 01 FF FF FF FF FF FF AA");
  EXPECT_EQ(requests.front(), key_load);
  EXPECT_EQ(requests[1], bytes("A7 03 09 00 01 AC"));
}

TEST_F(PcscReader, AnUpdateThatDoesNotReadBackIsAMemoryFailure) {
  authenticate_sector_1();
  // The card answers the read-back with a changed byte.
  tamper = [](const Bytes& request, Bytes& answer) {
    if (request[2] == 0x07 && answer.size() > 4) {
      answer[4] ^= 0x01;
      answer.back() ^= 0x01;  // check byte kept right
    }
  };
  EXPECT_EQ(send("FF D6 00 05 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"), bytes("65 81"));
  tamper = nullptr;
  // A trailer is written and not read back (its key A reads as zeros).
  requests.clear();
  EXPECT_EQ(send("FF D6 00 07 10 FF FF FF FF FF FF FF 07 80 69 FF FF FF FF FF FF"), bytes("90 00"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0][2], 0x08);
  // Block 0 is never written.
  ASSERT_EQ(send("FF 86 00 00 05 01 00 00 60 00"), bytes("90 00"));
  requests.clear();
  EXPECT_EQ(send("FF D6 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), bytes("69 86"));
  EXPECT_TRUE(requests.empty());
}

TEST_F(PcscReader, WrongKeyFailsAndTheCardIsTakenUpAgain) {
  ASSERT_EQ(send("FF 82 00 01 06 00 00 00 00 00 00"), bytes("90 00"));
  const std::int64_t before = port.now_ms();
  EXPECT_EQ(send("FF 86 00 00 05 01 00 04 60 01"), bytes("63 00"));
  EXPECT_GE(port.now_ms() - before, 1000);  // the reader's failure pause
  EXPECT_EQ(engine.card_state(), velkar::sim::CardState::Active);
  // The session goes on: the right key works without a new connection.
  EXPECT_EQ(reader.presence(), Presence::Present);
  authenticate_sector_1();
  EXPECT_EQ(send("FF B0 00 04 10").size(), 18u);
}

TEST_F(PcscReader, PresencePollsKeepTheAuthentication) {
  authenticate_sector_1();
  requests.clear();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(reader.presence(), Presence::Present);
  // Each poll asked for the reader's status and nothing else.
  ASSERT_EQ(requests.size(), 20u);
  for (const Bytes& r : requests) EXPECT_EQ(r, kStatusRequest);
  EXPECT_EQ(send("FF B0 00 04 10").size(), 18u);
}

TEST_F(PcscReader, CardOutAndInAreSeen) {
  engine.remove_card();
  EXPECT_EQ(reader.presence(), Presence::Absent);
  EXPECT_FALSE(reader.powered());
  engine.insert_card();
  EXPECT_EQ(reader.presence(), Presence::Present);
  ASSERT_EQ(reader.power_up(), Outcome::Ok);
  // Out and back in between two polls: the session is gone, said once.
  engine.remove_card();
  engine.insert_card();
  EXPECT_EQ(reader.presence(), Presence::Absent);
  EXPECT_EQ(reader.presence(), Presence::Present);
}

TEST_F(PcscReader, AReaderThatGoesAwayComesBack) {
  silent = true;
  EXPECT_EQ(reader.presence(), Presence::ReaderDown);
  EXPECT_FALSE(reader.connected());
  EXPECT_EQ(reader.presence(), Presence::ReaderDown);  // tried again, still silent
  Bytes response;
  const Bytes apdu = bytes("FF CA 00 00 00");
  EXPECT_EQ(reader.transmit(apdu.data(), apdu.size(), response), Outcome::ReaderDown);
  silent = false;
  engine.set_rate(9600);  // a reader that starts afresh
  EXPECT_EQ(reader.presence(), Presence::Present);
  EXPECT_TRUE(reader.connected());
  ASSERT_EQ(reader.power_up(), Outcome::Ok);
}

TEST_F(PcscReader, ValueBlocks) {
  authenticate_sector_1();
  EXPECT_EQ(send("FF D7 00 05 05 00 00 00 00 64"), bytes("90 00"));  // store 100
  EXPECT_EQ(send("FF D7 00 05 05 01 00 00 00 0A"), bytes("90 00"));  // + 10
  EXPECT_EQ(send("FF D7 00 05 05 02 00 00 00 03"), bytes("90 00"));  // - 3
  EXPECT_EQ(send("FF B1 00 05 04"), bytes("00 00 00 6B 90 00"));     // 107
  EXPECT_EQ(send("FF D7 00 05 02 03 06"), bytes("90 00"));           // copy to 6
  EXPECT_EQ(send("FF B1 00 06 04"), bytes("00 00 00 6B 90 00"));
  EXPECT_EQ(send("FF D7 00 05 05 00 FF FF FF FF"), bytes("90 00"));  // store -1
  EXPECT_EQ(send("FF B1 00 05 00"), bytes("FF FF FF FF 90 00"));
  EXPECT_EQ(send("FF D7 00 05 05 01 7F FF FF FF"), bytes("90 00"));  // -1 + max
  EXPECT_EQ(send("FF D7 00 05 05 01 00 00 00 02"), bytes("63 00"));  // overflow
  EXPECT_EQ(send("FF B1 00 04 04"), bytes("63 00"));                 // not a value block
  requests.clear();
  EXPECT_EQ(send("FF D7 00 07 05 00 00 00 00 01"), bytes("69 86"));  // the trailer
  EXPECT_TRUE(requests.empty());
}

TEST_F(PcscReader, PowerDownHaltsAndTheNextPowerUpWakesTheCard) {
  reader.power_down();
  EXPECT_EQ(engine.card_state(), velkar::sim::CardState::Halted);
  EXPECT_EQ(reader.presence(), Presence::Present);
  ASSERT_EQ(reader.power_up(), Outcome::Ok);
  EXPECT_EQ(engine.card_state(), velkar::sim::CardState::Active);
  reader.power_down();
  engine.remove_card();
  EXPECT_EQ(reader.power_up(), Outcome::NoCard);
}

TEST_F(PcscReader, ControlCodes) {
  Bytes out;
  const std::uint8_t beep[] = {0x01, 0xF4};
  EXPECT_EQ(reader.control(velkar::pcsc::kCtlBeep, beep, 2, 0, out), Outcome::Ok);
  EXPECT_EQ(engine.last_beep(), 500);
  EXPECT_EQ(reader.control(velkar::pcsc::kCtlBeep, beep, 1, 0, out), Outcome::BadRequest);
  const char text[] = "12.5";
  EXPECT_EQ(reader.control(velkar::pcsc::kCtlDisplay, reinterpret_cast<const std::uint8_t*>(text),
                           4, 0, out),
            Outcome::Ok);
  EXPECT_EQ(engine.display_text(), "  12.5");
  EXPECT_EQ(reader.control(velkar::pcsc::kCtlStatus, nullptr, 0, 13, out), Outcome::TooSmall);
  ASSERT_EQ(reader.control(velkar::pcsc::kCtlStatus, nullptr, 0, 14, out), Outcome::Ok);
  ASSERT_EQ(out.size(), 14u);
  const auto s = engine.status_bytes();
  EXPECT_TRUE(std::equal(out.begin(), out.end(), s.begin()));
  EXPECT_EQ(reader.control(velkar::pcsc::kCtlGetFeatureRequest, nullptr, 0, 256, out), Outcome::Ok);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(reader.control(velkar::pcsc::ctl_code(3600), nullptr, 0, 256, out),
            Outcome::NotSupported);
}

}  // namespace
