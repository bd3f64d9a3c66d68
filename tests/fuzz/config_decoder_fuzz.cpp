// Fuzz target: the strict configuration decoder, and that what it accepts survives re-encoding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/json_syntax.h"
#include "config/server_config.h"

namespace {

// Compares field by field; a field left out here could be lost in re-encoding unnoticed.
bool same(const liftpass::config::ServerConfig& a, const liftpass::config::ServerConfig& b) {
  return a.DBServerAddr == b.DBServerAddr && a.DBServerPort == b.DBServerPort &&
         a.DBServerUser == b.DBServerUser && a.DBServerPass == b.DBServerPass &&
         a.DBName == b.DBName && a.ListenAddr == b.ListenAddr && a.LogPath == b.LogPath;
}

// The fuzzer records abort() as a crash, and because this never returns, the code after a failed
// check may rely on that check.
[[noreturn]] void failed(const char* check) {
  std::fprintf(stderr, "config decoder check failed: %s\n", check);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const liftpass::config::DecodedConfig decoded = liftpass::config::DecodeServerConfig(bytes);
  // A refusal is a normal outcome, but its text must not be empty; decoded.value is not looked at.
  if (decoded.err) {
    if (decoded.err.Text().empty()) failed("a refusal says why");
    return 0;
  }
  // CheckJsonSyntax yields an error for malformed text, so a true result here means the decoder
  // let it through.
  if (liftpass::config::CheckJsonSyntax(bytes)) failed("only well-formed JSON is accepted");
  // The sample writer's form of what was read reads back the same.
  const liftpass::config::DecodedConfig again = liftpass::config::DecodeServerConfig(
      liftpass::config::EncodeServerConfigIndented(decoded.value));
  if (again.err) failed("the re-encoded record decodes");
  if (!same(again.value, decoded.value)) failed("the re-encoded record decodes the same");
  return 0;
}
