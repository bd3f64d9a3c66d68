/*
 * Pins the JSON text that the configuration encoder writes and checks that the decoder gives the
 * same values back. Awkward values go through both and are compared field by field. The last test
 * looks at the escapes themselves, which a round trip cannot show.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/server_config.h"

namespace liftpass::config {
namespace {

TEST(SampleServerConfig, EncodesByteForByte) {
  EXPECT_EQ(EncodeServerConfigIndented(SampleServerConfig()),
            "{\n"
            "    \"db_addr\": \"127.0.0.1\",\n"
            "    \"db_port\": 5432,\n"
            "    \"db_username\": \"user1\",\n"
            "    \"db_password\": \"SAMPLE_DATABASE_SECRET\",\n"
            "    \"db_name\": \"app_database\",\n"
            "    \"listen_addr\": \"0.0.0.0:7000\",\n"
            "    \"log_path\": \"/var/log/liftpass.log\"\n"
            "}");
}

// A field missing from this list could change in the round trip unnoticed.
void expectSame(const ServerConfig& a, const ServerConfig& b) {
  EXPECT_EQ(a.DBServerAddr, b.DBServerAddr);
  EXPECT_EQ(a.DBServerPort, b.DBServerPort);
  EXPECT_EQ(a.DBServerUser, b.DBServerUser);
  EXPECT_EQ(a.DBServerPass, b.DBServerPass);
  EXPECT_EQ(a.DBName, b.DBName);
  EXPECT_EQ(a.ListenAddr, b.ListenAddr);
  EXPECT_EQ(a.LogPath, b.LogPath);
}

TEST(EncodeServerConfigIndented, RoundTripsThroughTheDecoder) {
  ServerConfig odd;
  odd.DBServerAddr = "quote\" back\\ slash/";
  odd.DBServerPort = -9223372036854775807 - 1;
  // The literal holds 10 characters, so length 11 takes in its own terminator: with the one
  // appended, the value ends in two NUL bytes.
  odd.DBServerUser = std::string("ctl\x01\x1f\n\r\t\b\f", 11) + std::string(1, '\0');
  odd.DBServerPass = "<html> & \xE2\x80\xA8 \xE2\x80\xA9";
  odd.DBName = "中文 \xF0\x9F\x98\x80";
  odd.ListenAddr = "";
  odd.LogPath = "/var/log/x.log";
  for (const ServerConfig& c : {SampleServerConfig(), odd, ServerConfig{}}) {
    DecodedConfig d = DecodeServerConfig(EncodeServerConfigIndented(c));
    ASSERT_FALSE(d.err) << d.err.Text();
    expectSame(d.value, c);
  }
}

TEST(EncodeServerConfigIndented, EscapesWhatMustBeEscaped) {
  ServerConfig c;
  c.DBServerAddr = std::string("a\"\\\x01<>&\xFF/", 9);
  std::string out = EncodeServerConfigIndented(c);
  EXPECT_NE(out.find(R"("db_addr": "a\"\\\u0001\u003c\u003e\u0026\ufffd/",)"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace liftpass::config
