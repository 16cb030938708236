#include "sim/modem/at_modem.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace sim {
namespace {

constexpr const char* kOk = "\r\nOK\r\n";
constexpr const char* kNoCarrier = "\r\nNO CARRIER\r\n";
constexpr const char* kConnect = "\r\nCONNECT 3600000\r\n";

class AtModemTest : public ::testing::Test {
 protected:
  std::string Send(int port, const std::string& bytes) {
    modem.FromHost(port, bytes);
    return modem.TakeOutput(port);
  }
  // Dials on port 0 with echo off and expects the call up in data mode.
  void Connect() {
    Send(0, "ATE0\r");
    ASSERT_EQ(Send(0, "ATD#777\r"), kConnect);
    ASSERT_TRUE(modem.InCall());
    ASSERT_TRUE(modem.InDataMode());
    ASSERT_EQ(modem.TakeLineStates(), (std::vector<uint16_t>{kLineDcd | kLineDsr}));
  }
  // Sends +++ after a full guard time of silence and waits out the
  // trailing guard time.
  void Escape() {
    clock.Advance(1000);
    Send(0, "+++");
    clock.Advance(1000);
    modem.Poll();
    ASSERT_EQ(modem.TakeOutput(0), kOk);
    ASSERT_FALSE(modem.InDataMode());
  }

  ManualModemClock clock;
  AtModem modem{&clock};
};

// ---- command lines on a fresh modem: a script of inputs and exact answers ----
struct Step {
  const char* in;
  const char* out;
};
constexpr Step kEchoOff = {"ATE0\r", "ATE0\r\r\nOK\r\n"};
struct Script {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

class AtScriptTest : public AtModemTest, public ::testing::WithParamInterface<Script> {};

// Guards the answers a terminal, a chat script or the dialer sees for each
// command line, including framing, echo and the settings a line leaves.
TEST_P(AtScriptTest, AnswersEachLine) {
  int n = 0;
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(n++) + ": " + s.in);
    EXPECT_EQ(Send(0, s.in), s.out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, AtScriptTest,
    ::testing::Values(
        Script{"EchoOnByDefault", {{"AT\r", "AT\r\r\nOK\r\n"}}},
        Script{"EchoOff", {{"ATE0\r", "ATE0\r\r\nOK\r\n"}, {"AT\r", kOk}}},
        Script{"MissingNumberMeansZero", {{"ATE\r", "ATE\r\r\nOK\r\n"}, {"AT\r", kOk}}},
        Script{"NumericResults",
               {{"ATE0V0\r", "ATE0V0\r0\r"}, {"ATY\r", "4\r"}, {"ATI\r", "Simulated USB wireless modem\r\n0\r"}}},
        Script{"QuietKeepsInformationText",
               {{"ATE0Q1\r", "ATE0Q1\r"}, {"ATY\r", ""}, {"ATS3?\r", "\r\n013\r\n"}, {"ATQ0\r", kOk}}},
        Script{"S4FramesResponses", {{"ATE0S4=64\r", "ATE0S4=64\r\r@OK\r@"}}},
        Script{"S3EndsTheLine",
               {{"ATE0S3=42\r", "ATE0S3=42\r*\nOK*\n"}, {"AT\r", ""}, {"*", "*\nOK*\n"}}},
        Script{"SRegisterReadsThreeDigits",
               {kEchoOff, {"ATS7=5S7?S12?\r", "\r\n005\r\n\r\n050\r\n\r\nOK\r\n"}}},
        Script{"MinicomInit",
               {{"AT S7=45 S0=0 L1 V1 X4 &c1 E1 Q0\r",
                 "AT S7=45 S0=0 L1 V1 X4 &c1 E1 Q0\r\r\nOK\r\n"}}},
        Script{"CaseInsensitiveAndNoiseBeforePrefix",
               {{"xyat&d2\r", "xyat&d2\r\r\nOK\r\n"}, {"aT\r", "aT\r\r\nOK\r\n"}}},
        Script{"BackspaceEdits",
               {kEchoOff, {"ATY\b\r", kOk}, {"ATS5=35\r", kOk}, {"ATY#\r", kOk}}},
        Script{"RepeatLastLine",
               {kEchoOff, {"ATS7=9\r", kOk}, {"ATS7?\r", "\r\n009\r\n\r\nOK\r\n"},
                {"A/", "\r\n009\r\n\r\nOK\r\n"}}},
        Script{"UnknownOrOutOfRangeIsError",
               {kEchoOff, {"AT+CGMI\r", "\r\nERROR\r\n"}, {"ATE2\r", "\r\nERROR\r\n"},
                {"ATS13?\r", "\r\nERROR\r\n"}, {"ATS7\r", "\r\nERROR\r\n"},
                {"ATS7=256\r", "\r\nERROR\r\n"}, {"AT&D4\r", "\r\nERROR\r\n"},
                {"ATX5\r", "\r\nERROR\r\n"}}},
        Script{"ErrorStopsTheLineButKeepsEarlierCommands",
               {{"ATE0YV0\r", "ATE0YV0\r\r\nERROR\r\n"}, {"AT\r", kOk}}},
        Script{"ResetRestoresTheProfile",
               {{"ATE0V0S3=42\r", "ATE0V0S3=42\r0*"}, {"ATZ*", kOk}, {"AT\r", "AT\r\r\nOK\r\n"}}},
        Script{"FactoryDefaults",
               {{"ATE0V0\r", "ATE0V0\r0\r"}, {"AT&F\r", kOk}, {"AT\r", "AT\r\r\nOK\r\n"}}},
        Script{"OnlineWithoutCallIsNoCarrier", {kEchoOff, {"ATO\r", kNoCarrier}, {"ATH\r", kOk}}},
        Script{"VoiceDialReturnsToCommandState",
               {{"ATE0D123;E1\r", "ATE0D123;E1\r\r\nOK\r\n"}, {"AT\r", "AT\r\r\nOK\r\n"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- dialling: every configured outcome, verbose and numeric ----
struct DialCase {
  const char* name;
  DialOutcome outcome;
  const char* verbose;
  const char* numeric;
};

void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }

class DialOutcomeTest : public AtModemTest, public ::testing::WithParamInterface<DialCase> {};

// Guards what the dialler reads back for each network answer, and that only
// CONNECT raises the lines and enters data mode.
TEST_P(DialOutcomeTest, AnswersTheConfiguredOutcome) {
  const DialCase& c = GetParam();
  modem.SetDialOutcome(c.outcome);
  for (const char* format : {"V1", "V0"}) {
    SCOPED_TRACE(format);
    Send(0, std::string("ATE0") + format + "\r");
    EXPECT_EQ(Send(0, "ATDT#777\r"), format[1] == '1' ? c.verbose : c.numeric);
    EXPECT_EQ(modem.LastDialed(), "#777");
    const bool connected = c.outcome == DialOutcome::kConnect;
    EXPECT_EQ(modem.InCall(), connected);
    EXPECT_EQ(modem.InDataMode(), connected);
    EXPECT_EQ(modem.TakeLineStates(),
              connected ? std::vector<uint16_t>{kLineDcd | kLineDsr} : std::vector<uint16_t>{});
    if (c.outcome == DialOutcome::kSilent) {
      // Any character aborts a dial that is never answered.
      EXPECT_EQ(Send(0, "x"), format[1] == '1' ? kNoCarrier : "3\r");
    }
    modem.RemoteHangUp();
    modem.TakeOutput(0);
    modem.TakeLineStates();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DialOutcomeTest,
    ::testing::Values(DialCase{"Connect", DialOutcome::kConnect, kConnect, "1\r"},
                      DialCase{"Busy", DialOutcome::kBusy, "\r\nBUSY\r\n", "7\r"},
                      DialCase{"NoCarrier", DialOutcome::kNoCarrier, kNoCarrier, "3\r"},
                      DialCase{"NoAnswer", DialOutcome::kNoAnswer, "\r\nNO ANSWER\r\n", "8\r"},
                      DialCase{"NoDialtone", DialOutcome::kNoDialtone, "\r\nNO DIALTONE\r\n", "6\r"},
                      DialCase{"Silent", DialOutcome::kSilent, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only port 0 carries calls; the others refuse to dial.
TEST_F(AtModemTest, DialOnOtherPortsIsError) {
  for (int port : {1, 2}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(Send(port, "ATE0D#777\r"), "ATE0D#777\r\r\nERROR\r\n");
  }
  EXPECT_FALSE(modem.InCall());
}

// ---- data mode ----

// Guards the loopback used by benchmarks and integrity tests: call data is
// neither echoed nor parsed, every byte value comes back unchanged.
TEST_F(AtModemTest, DataModeLoopsBytesBackUnparsed) {
  Connect();
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  all += "ATH\r";
  EXPECT_EQ(Send(0, all), all);
  EXPECT_TRUE(modem.InCall());
  // The same transfer may carry the dial and the first data.
  modem.RemoteHangUp();
  EXPECT_EQ(modem.TakeOutput(0), kNoCarrier);
  EXPECT_EQ(Send(0, "ATD#777\rhello"), std::string(kConnect) + "hello");
}

// Guards the escape: silence, +++, silence gives OK and online command
// state; the call stays up and ATO resumes data.
TEST_F(AtModemTest, EscapeNeedsGuardTimeOnBothSides) {
  Connect();
  clock.Advance(1000);
  EXPECT_EQ(Send(0, "+++"), "+++");
  ASSERT_TRUE(modem.NextDeadline().has_value());
  EXPECT_EQ(*modem.NextDeadline(), clock.NowMs() + 1000);
  clock.Advance(999);
  modem.Poll();
  EXPECT_EQ(modem.TakeOutput(0), "");
  EXPECT_TRUE(modem.InDataMode());
  clock.Advance(1);
  modem.Poll();
  EXPECT_EQ(modem.TakeOutput(0), kOk);
  EXPECT_FALSE(modem.InDataMode());
  EXPECT_TRUE(modem.InCall());
  EXPECT_EQ(Send(0, "ATO\r"), kConnect);
  EXPECT_EQ(Send(0, "data"), "data");
}

// Guards against false escapes inside a data stream.
TEST_F(AtModemTest, EscapeIsNotTakenWithoutSilence) {
  struct Case {
    const char* name;
    uint64_t before;  // silence before the first '+'
    std::vector<std::string> parts;
    uint64_t between;  // time between the parts
  } cases[] = {
      {"NoSilenceBefore", 999, {"+++"}, 0},
      {"DataAfter", 1000, {"+++", "x"}, 500},
      {"PartOfData", 1000, {"a+++"}, 0},
      {"OnlyTwo", 1000, {"++"}, 0},
      {"GapBetweenPlusesRestartsCount", 1000, {"++", "+"}, 1000},
  };
  Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Advance(c.before);
    for (const std::string& p : c.parts) {
      Send(0, p);
      clock.Advance(c.between);
    }
    clock.Advance(5000);
    modem.Poll();
    EXPECT_EQ(modem.TakeOutput(0), "");
    EXPECT_TRUE(modem.InDataMode());
  }
  // A '+' after a full guard time of silence may start a new escape.
  clock.Advance(1000);
  Send(0, "+");
  clock.Advance(100);
  Send(0, "+");
  clock.Advance(100);
  Send(0, "+");
  clock.Advance(1000);
  modem.Poll();
  EXPECT_EQ(modem.TakeOutput(0), kOk);
}

// Guards S12: the guard time is S12 fiftieths of a second.
TEST_F(AtModemTest, GuardTimeFollowsS12) {
  ASSERT_EQ(Send(0, "ATS12=10\r"), "ATS12=10\r" + std::string(kOk));
  Connect();
  clock.Advance(200);
  Send(0, "+++");
  clock.Advance(199);
  modem.Poll();
  EXPECT_EQ(modem.TakeOutput(0), "");
  clock.Advance(1);
  modem.Poll();
  EXPECT_EQ(modem.TakeOutput(0), kOk);
}

// ---- one call for the whole modem ----

// Guards the dialer's hang-up path: ATH on another port ends the call,
// port 0 hears NO CARRIER and is back in command state.
TEST_F(AtModemTest, HangUpFromAnyPortEndsTheCall) {
  for (const char* cmd : {"ATH\r", "ATH0\r", "ATZ\r"}) {
    for (int port : {1, 2}) {
      SCOPED_TRACE(std::string(cmd) + " on port " + std::to_string(port));
      Connect();
      EXPECT_EQ(Send(port, cmd), std::string(cmd) + kOk);
      EXPECT_FALSE(modem.InCall());
      EXPECT_EQ(modem.TakeOutput(0), kNoCarrier);
      EXPECT_EQ(modem.TakeLineStates(), std::vector<uint16_t>{0});
      EXPECT_EQ(Send(0, "AT\r"), kOk);
      Send(port, "ATZ\r");
    }
  }
}

// The port that hangs up itself gets OK only; a dial while the call is up is
// refused.
TEST_F(AtModemTest, HangUpOnCallPortFromOnlineCommandState) {
  Connect();
  Escape();
  EXPECT_EQ(Send(0, "ATD#777\r"), "\r\nERROR\r\n");
  EXPECT_EQ(Send(0, "ATH\r"), kOk);
  EXPECT_FALSE(modem.InCall());
  EXPECT_EQ(modem.TakeLineStates(), std::vector<uint16_t>{0});
  EXPECT_EQ(Send(0, "ATO\r"), kNoCarrier);
}

// A silent dial is ended by ATH on another port the same way.
TEST_F(AtModemTest, HangUpFromOtherPortEndsASilentDial) {
  modem.SetDialOutcome(DialOutcome::kSilent);
  EXPECT_EQ(Send(0, "ATE0D#777\r"), "ATE0D#777\r");
  EXPECT_EQ(Send(1, "ATH\r"), "ATH\r" + std::string(kOk));
  EXPECT_EQ(modem.TakeOutput(0), kNoCarrier);
  EXPECT_EQ(Send(0, "AT\r"), kOk);
}

// Guards DTR handling on the call port for each &D setting.
TEST_F(AtModemTest, DtrDropFollowsAmpersandD) {
  struct Case {
    int mode;
    bool callStays;
    const char* port0;
  } cases[] = {{0, true, ""}, {1, true, kOk}, {2, false, kNoCarrier}, {3, false, kNoCarrier}};
  for (const Case& c : cases) {
    SCOPED_TRACE("&D" + std::to_string(c.mode));
    modem.SetDtr(0, true);
    Send(0, "ATZ\r");
    Send(0, "AT&D" + std::to_string(c.mode) + "\r");
    Connect();
    modem.SetDtr(1, false);  // another port's DTR has no say over the call
    modem.SetDtr(0, false);
    EXPECT_EQ(modem.InCall(), c.callStays);
    EXPECT_EQ(modem.TakeOutput(0), c.port0);
    EXPECT_EQ(modem.TakeLineStates(),
              c.callStays ? std::vector<uint16_t>{} : std::vector<uint16_t>{0});
    if (c.mode == 1) {
      EXPECT_FALSE(modem.InDataMode());
    }
    if (c.mode == 3) {  // &D3 also resets the profile: echo is back on
      EXPECT_EQ(Send(0, "AT\r"), "AT\r" + std::string(kOk));
    }
    modem.RemoteHangUp();
    modem.TakeOutput(0);
    modem.TakeLineStates();
  }
}

// Guards the flow control choice each port keeps: off by default, &K3 on,
// &K0 off, a reset or factory defaults restore it, other values refused.
TEST_F(AtModemTest, AmpersandKSelectsHardwareFlowControlPerPort) {
  auto on = [&] {
    std::vector<bool> out;
    for (int port = 0; port < AtModem::kPorts; ++port) {
      out.push_back(modem.HardwareFlowControl(port));
    }
    return out;
  };
  EXPECT_EQ(on(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(Send(1, "ATE0&K3\r"), "ATE0&K3\r" + std::string(kOk));
  EXPECT_EQ(on(), (std::vector<bool>{false, true, false}));
  const struct {
    const char* in;
    const char* out;
    bool on;
  } steps[] = {
      {"AT&K1\r", "\r\nERROR\r\n", true}, {"AT&K4\r", "\r\nERROR\r\n", true},
      {"AT&K0\r", kOk, false},               {"AT&K3\r", kOk, true},
      {"AT&K\r", kOk, false},  // no number reads as 0
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.in);
    EXPECT_EQ(Send(1, step.in), step.out);
    EXPECT_EQ(modem.HardwareFlowControl(1), step.on);
  }
  for (const char* reset : {"ATZ\r", "AT&F\r"}) {
    SCOPED_TRACE(reset);
    Send(2, "AT&K3\r");
    ASSERT_TRUE(modem.HardwareFlowControl(2));
    Send(2, reset);
    EXPECT_FALSE(modem.HardwareFlowControl(2));
  }
  EXPECT_FALSE(modem.HardwareFlowControl(-1));
  EXPECT_FALSE(modem.HardwareFlowControl(3));
}

// A DTR that was never raised cannot drop; the call survives.
TEST_F(AtModemTest, DtrNeverRaisedDoesNotHangUp) {
  Connect();
  modem.SetDtr(0, false);
  EXPECT_TRUE(modem.InCall());
}

// Guards the SERIAL_STATE bits: DCD follows the call under &C1 and stays on
// under &C0; DSR follows the call either way.
TEST_F(AtModemTest, CarrierDetectFollowsAmpersandC) {
  EXPECT_EQ(modem.LineState(), 0);
  Send(0, "AT&C0\r");
  EXPECT_EQ(modem.TakeLineStates(), std::vector<uint16_t>{kLineDcd});
  Connect();  // consumes {DCD|DSR}
  modem.RemoteHangUp();
  EXPECT_EQ(modem.TakeOutput(0), kNoCarrier);
  EXPECT_EQ(modem.TakeLineStates(), std::vector<uint16_t>{kLineDcd});
  Send(0, "AT&C1\r");
  EXPECT_EQ(modem.TakeLineStates(), std::vector<uint16_t>{0});
}

// Guards incoming calls: RING text with a ring pulse; ATA or S0 answers.
TEST_F(AtModemTest, RingAndAnswer) {
  Send(0, "ATE0\r");
  modem.Ring();
  EXPECT_EQ(modem.TakeOutput(0), "\r\nRING\r\n");
  EXPECT_EQ(modem.TakeLineStates(), (std::vector<uint16_t>{kLineRing, 0}));
  EXPECT_EQ(Send(0, "ATA\r"), kConnect);
  EXPECT_TRUE(modem.InDataMode());
  modem.RemoteHangUp();
  modem.TakeOutput(0);
  EXPECT_EQ(Send(0, "ATA\r"), kNoCarrier);  // nothing rings

  modem.SetDtr(0, true);  // a host to take the call: &D2 answers only then
  Send(0, "ATS0=2\r");
  modem.Ring();
  EXPECT_FALSE(modem.InCall());
  modem.Ring();
  EXPECT_TRUE(modem.InCall());
  EXPECT_EQ(modem.TakeOutput(0), "\r\nRING\r\n\r\nRING\r\n" + std::string(kConnect));
}

// Guards auto-answer against the host's DTR: under &D2 and &D3 the modem
// rings but does not pick up while DTR is off (never raised or dropped), and
// answers at the next ring once it is on; &D0 and &D1 answer whatever DTR is.
TEST(AtModemAutoAnswer, NeedsDtrUnderAmpersandD2AndD3) {
  enum class Line { kNeverRaised, kOn, kDropped };
  const struct {
    int mode;
    Line dtr;
    bool answers;
  } cases[] = {
      {0, Line::kNeverRaised, true}, {0, Line::kDropped, true}, {1, Line::kNeverRaised, true},
      {1, Line::kDropped, true},     {2, Line::kNeverRaised, false}, {2, Line::kDropped, false},
      {2, Line::kOn, true},          {3, Line::kNeverRaised, false}, {3, Line::kDropped, false},
      {3, Line::kOn, true},
  };
  const std::string ring = "\r\nRING\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE("&D" + std::to_string(c.mode) + " DTR " +
                 (c.dtr == Line::kOn ? "on" : c.dtr == Line::kDropped ? "dropped" : "never raised"));
    ManualModemClock clock;
    AtModem modem(&clock);
    modem.FromHost(0, "ATE0&D" + std::to_string(c.mode) + "S0=1\r");
    ASSERT_EQ(modem.TakeOutput(0), "ATE0&D" + std::to_string(c.mode) + "S0=1\r" + kOk);
    if (c.dtr != Line::kNeverRaised) modem.SetDtr(0, true);
    if (c.dtr == Line::kDropped) modem.SetDtr(0, false);
    modem.Ring();
    EXPECT_EQ(modem.InCall(), c.answers);
    EXPECT_EQ(modem.TakeOutput(0), c.answers ? ring + kConnect : ring);
    EXPECT_EQ(modem.TakeLineStates(),
              c.answers ? (std::vector<uint16_t>{kLineRing, 0, kLineDcd | kLineDsr})
                        : (std::vector<uint16_t>{kLineRing, 0}));
    if (!c.answers) {
      modem.SetDtr(0, true);
      modem.Ring();
      EXPECT_TRUE(modem.InCall()) << "held off only while DTR is off";
      EXPECT_EQ(modem.TakeOutput(0), ring + kConnect);
    }
  }
}

// Guards the dial nobody answers: NO CARRIER after S7 seconds (factory 50)
// and not a millisecond sooner, the deadline told to the owner, and port 0
// back in command state.
TEST_F(AtModemTest, UnansweredDialEndsAfterS7Seconds) {
  const struct {
    const char* setting;  // before the dial
    uint64_t waitMs;
  } cases[] = {{"", 50000}, {"S7=1", 1000}, {"S7=7", 7000}, {"S7=0", 0}};
  modem.SetDialOutcome(DialOutcome::kSilent);
  Send(0, "ATE0\r");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    ASSERT_EQ(Send(0, std::string("AT") + c.setting + "\r"), kOk);
    EXPECT_EQ(Send(0, "ATD#777\r"), "");
    ASSERT_TRUE(modem.NextDeadline().has_value());
    EXPECT_EQ(*modem.NextDeadline(), clock.NowMs() + c.waitMs);
    if (c.waitMs > 0) {
      clock.Advance(c.waitMs - 1);
      modem.Poll();
      EXPECT_EQ(modem.TakeOutput(0), "");
      clock.Advance(1);
    }
    modem.Poll();
    EXPECT_EQ(modem.TakeOutput(0), kNoCarrier);
    EXPECT_FALSE(modem.InCall());
    EXPECT_FALSE(modem.NextDeadline().has_value());
    EXPECT_EQ(modem.TakeLineStates(), std::vector<uint16_t>{});
    EXPECT_EQ(Send(0, "AT\r"), kOk) << "a character would have aborted a dial still going";
  }
}

// Guards the peer hook: without loopback call data leaves for the far end
// and far-end data reaches the host only in data mode.
TEST_F(AtModemTest, PeerCarriesDataWhenLoopbackIsOff) {
  modem.SetLoopback(false);
  modem.PeerSend(std::string("early"));
  Connect();
  EXPECT_EQ(Send(0, "to far end"), "");
  EXPECT_EQ(modem.TakePeerData(), "to far end");
  modem.PeerSend(std::string("to host"));
  EXPECT_EQ(modem.TakeOutput(0), "to host");
  Escape();
  modem.PeerSend(std::string("while in command state"));
  EXPECT_EQ(modem.TakeOutput(0), "");
}

}  // namespace
}  // namespace sim
