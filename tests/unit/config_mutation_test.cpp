// Feeds many deterministic mutations of valid documents to the decoder: it must
// never crash, must describe every rejection in one of its known forms, and every
// record it accepts must survive an encode/decode round trip unchanged.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "config/server_config.h"

namespace liftpass::config {
namespace {

bool knownErrorForm(const std::string& text) {
  return text == "unexpected end of JSON input" || text.rfind("invalid character '", 0) == 0 ||
         text.rfind("cannot unmarshal ", 0) == 0;
}

std::string mutate(std::string doc, std::mt19937& rng) {
  static const std::string kAlphabet = "{}[]\":,\\ nul-0.eE+9tfaxu\x01\xC3\xFF\xED\xA0";
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    std::size_t pos = doc.empty() ? 0 : rng() % (doc.size() + 1);
    char pick = kAlphabet[rng() % kAlphabet.size()];
    switch (rng() % 5) {
      case 0:  // replace a byte
        if (pos < doc.size()) doc[pos] = pick;
        break;
      case 1:  // insert a byte
        doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(pos), pick);
        break;
      case 2:  // delete a byte
        if (pos < doc.size()) doc.erase(pos, 1);
        break;
      case 3:  // truncate
        doc.resize(pos);
        break;
      default:  // duplicate a slice
        if (pos < doc.size()) doc.insert(pos, doc.substr(pos, rng() % 16));
        break;
    }
  }
  return doc;
}

TEST(DecoderMutation, NeverCrashesAndAcceptedRecordsRoundTrip) {
  const std::string seeds[] = {
      EncodeServerConfigIndented(SampleServerConfig()),
      R"({"DB_PORT":-12,"db_name":"\ud83d\ude00\u00e9","x":[{"y":[true,false,null,1.5e-3]}]})",
      R"({"listen_addr":"\"q\"","log_path":null,"db_addr":"a\\b\/c"})",
      "null",
      "[[[[]]]]",
  };
  std::mt19937 rng(20240601);  // fixed seed: the same documents on every run
  int accepted = 0;
  int rejected = 0;
  for (const std::string& seed : seeds) {
    for (int i = 0; i < 4000; ++i) {
      std::string doc = mutate(seed, rng);
      DecodedConfig d = DecodeServerConfig(doc);
      if (d.err) {
        ++rejected;
        ASSERT_TRUE(knownErrorForm(d.err.Text())) << d.err.Text() << "\n" << doc;
        continue;
      }
      ++accepted;
      DecodedConfig again = DecodeServerConfig(EncodeServerConfigIndented(d.value));
      ASSERT_FALSE(again.err) << again.err.Text() << "\n" << doc;
      ASSERT_EQ(EncodeServerConfigIndented(again.value), EncodeServerConfigIndented(d.value))
          << doc;
    }
  }
  // Both outcomes must actually be exercised for the loop to mean anything.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(rejected, 100);
}

}  // namespace
}  // namespace liftpass::config
