// The reader itself: its status, the antenna field, the buzzers, the line
// rate and the display.
#include "sim/reader.h"

namespace velkar::sim {

std::string Reader::display_text() const {
  std::string s;
  for (int p = 4; p >= 0; --p) {
    const std::uint8_t v = display_[static_cast<std::size_t>(p)];
    if (v <= 9) {
      s += static_cast<char>('0' + v);
    } else if (v >= 0x10 && v <= 0x19) {
      s += static_cast<char>('0' + (v - 0x10));
      s += '.';
    } else if (v >= 0x20 && v < 0x7F) {
      s += static_cast<char>(v);
    } else {
      s += '?';
    }
  }
  return s;
}

std::array<std::uint8_t, 14> Reader::status_bytes() const {
  std::array<std::uint8_t, 14> s{};
  s[0] = 1;  // firmware 1.0
  s[1] = 0;
  s[2] = rate_ == 19200 ? 1 : 0;
  s[3] = config_mode_;
  s[4] = config_value_;
  s[5] = field_on_ ? 1 : 0;
  s[6] = in_field_ ? 1 : 0;
  s[7] = static_cast<std::uint8_t>(state_);
  s[8] = card_.four_k() ? 4 : 1;
  s[9] = auth_.valid ? static_cast<std::uint8_t>(auth_.sector) : 0xFF;
  s[10] = !auth_.valid ? 0xFF : auth_.key == KeyType::A ? 0 : 4;
  s[11] = transfer_.valid ? 1 : 0;
  s[12] = static_cast<std::uint8_t>(beeps_);
  s[13] = static_cast<std::uint8_t>(beeps_ >> 8);
  return s;
}

Bytes Reader::cmd_get_status() {
  const std::array<std::uint8_t, 14> s = status_bytes();
  return answer(kOk, Bytes(s.begin(), s.end()));
}

// d0 0xC6 field on, 0xD6 field off; d1 must be 0x0E.
Bytes Reader::cmd_config(const std::uint8_t* d) {
  if ((d[0] != 0xC6 && d[0] != 0xD6) || d[1] != 0x0E) return answer(kBadArgument);
  config_mode_ = d[0];
  config_value_ = d[1];
  if (field_on_ && d[0] == 0xD6) drop_to_idle();  // the card loses power
  field_on_ = d[0] == 0xC6;
  return answer(kOk);
}

Bytes Reader::cmd_probe() { return answer(kOk); }

// d0-d1 milliseconds.
Bytes Reader::cmd_beep(const std::uint8_t* d) {
  beep_ = le16_at(d);
  ++beeps_;
  return answer(kOk);
}

// d0 0 for 9600, 1 for 19200: answered at the old rate, then switched.
Bytes Reader::cmd_baud_switch(const std::uint8_t* d) {
  if (d[0] > 1) return answer(kBadArgument);
  Bytes body = answer(kOk);
  rate_ = d[0] == 0 ? 9600 : 19200;
  rate_changed_ = true;
  return body;
}

// d0-d1 short beeps.
Bytes Reader::cmd_beep1(const std::uint8_t* d) {
  beep1_ = le16_at(d);
  ++beeps_;
  return answer(kOk);
}

// Display positions 4, 3, 2, 1, 0 in d0-d4.
Bytes Reader::cmd_disp_msg(const std::uint8_t* d) {
  for (int p = 0; p < 5; ++p) display_[static_cast<std::size_t>(p)] = d[4 - p];
  return answer(kOk);
}

}  // namespace velkar::sim
