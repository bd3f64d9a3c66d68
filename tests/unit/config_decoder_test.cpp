/*
 * Checks how JSON text becomes a ServerConfig and how the values in it are then judged. The first
 * tests feed DecodeServerConfig documents with syntax errors, with type errors and with valid
 * content, comparing exact messages or fields. The later ones pass configurations, decoded or
 * built by hand, to CheckServerConfig and CheckField. Several of them loop over the rows of
 * ServerConfigFields, so a new key is tested as soon as it has a row, and fails if the row breaks
 * the rules on order, bounds or the fuzz dictionary.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include "config/server_config.h"
#include "config/server_config_fields.h"

namespace liftpass::config {
namespace {

std::string errorOf(std::string_view doc) { return DecodeServerConfig(doc).err.Text(); }

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. After a
// failed decode the caller still gets d.value, so its own comparisons may fail as well.
ServerConfig decodeOk(std::string_view doc) {
  DecodedConfig d = DecodeServerConfig(doc);
  EXPECT_FALSE(d.err) << doc << " -> " << d.err.Text();
  return d.value;
}

// The kind decides which member pointer is followed, text or number. An empty string or 0 counts
// as unset, so a key given as 0 looks the same as an absent one; tests that must see a field
// filled use other values.
bool isUnset(const ServerConfig& c, const ConfigField& f) {
  return f.kind == FieldKind::kText ? (c.*f.text).empty() : c.*f.number == 0;
}

// Goes by the table, so a member of ServerConfig that has no row is not looked at.
bool isEmpty(const ServerConfig& c) {
  for (const ConfigField& f : ServerConfigFields()) {
    if (!isUnset(c, f)) return false;
  }
  return true;
}

struct BadDoc {
  // Owns its bytes and length, so a document can hold a NUL in the middle, as one of the malformed
  // cases does.
  std::string doc;
  std::string error;
};

// Names each case after its document, so test names stay the same from build to build.
void PrintTo(const BadDoc& c, std::ostream* os) { *os << ::testing::PrintToString(c.doc); }

class SyntaxErrorTest : public ::testing::TestWithParam<BadDoc> {};

TEST_P(SyntaxErrorTest, IsRejectedWithItsDescription) {
  const BadDoc& c = GetParam();
  DecodedConfig d = DecodeServerConfig(c.doc);
  EXPECT_EQ(d.err.Text(), c.error) << c.doc;
  EXPECT_TRUE(isEmpty(d.value)) << "no field is filled before the whole text is checked";
}

// Each text stops where more input could still have made it valid, even inside a number, an escape
// or a literal, so no character is to blame. Text of white space alone counts as ended too early,
// like an empty one.
INSTANTIATE_TEST_SUITE_P(
    Truncated, SyntaxErrorTest,
    ::testing::Values(BadDoc{"", "unexpected end of JSON input"},
                      BadDoc{" \n\t\r ", "unexpected end of JSON input"},
                      BadDoc{"{", "unexpected end of JSON input"},
                      BadDoc{R"({"db_addr")", "unexpected end of JSON input"},
                      BadDoc{R"({"db_addr":)", "unexpected end of JSON input"},
                      BadDoc{R"({"db_addr":"x)", "unexpected end of JSON input"},
                      BadDoc{R"({"db_addr":"x\)", "unexpected end of JSON input"},
                      BadDoc{R"({"a":"\u12)", "unexpected end of JSON input"},
                      BadDoc{R"({"db_port":-)", "unexpected end of JSON input"},
                      BadDoc{R"({"db_port":1.)", "unexpected end of JSON input"},
                      BadDoc{R"({"db_port":1e)", "unexpected end of JSON input"},
                      BadDoc{R"({"a":[1,2)", "unexpected end of JSON input"},
                      BadDoc{R"({"a":tru)", "unexpected end of JSON input"},
                      BadDoc{R"({"a":1,)", "unexpected end of JSON input"},
                      BadDoc{"-", "unexpected end of JSON input"}));

// The message names the first character that cannot continue the text and what was being read at
// that point. In 0123 the 0 is already a complete number, so the 1 is reported as following a
// finished pair. A byte order mark is reported by its first byte, 0xEF, shown as the character
// U+00EF, which is C3 AF in UTF-8. The case with a NUL passes the length 9 explicitly, as the
// literal would otherwise be cut at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Malformed, SyntaxErrorTest,
    ::testing::Values(
        BadDoc{"x", "invalid character 'x' looking for beginning of value"},
        BadDoc{R"({"a" 1})", "invalid character '1' after object key"},
        BadDoc{R"({"a"})", "invalid character '}' after object key"},
        BadDoc{R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
        BadDoc{R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
        BadDoc{"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
        BadDoc{R"({"a":[1,]})", "invalid character ']' looking for beginning of value"},
        BadDoc{R"({"a":[1 2]})", "invalid character '2' after array element"},
        BadDoc{"{} x", "invalid character 'x' after top-level value"},
        BadDoc{"{}{}", "invalid character '{' after top-level value"},
        BadDoc{"{\"a\":1} // c", "invalid character '/' after top-level value"},
        BadDoc{"/* c */ {}", "invalid character '/' looking for beginning of value"},
        BadDoc{"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
        BadDoc{R"({"db_port":0123})", "invalid character '1' after object key:value pair"},
        BadDoc{R"({"db_port":+1})", "invalid character '+' looking for beginning of value"},
        BadDoc{R"({"db_port":-x})", "invalid character 'x' in numeric literal"},
        BadDoc{R"({"db_port":1.e3})",
               "invalid character 'e' after decimal point in numeric literal"},
        BadDoc{R"({"db_port":1e+})", "invalid character '}' in exponent of numeric literal"},
        BadDoc{R"({"db_port":.5})", "invalid character '.' looking for beginning of value"},
        BadDoc{R"({"a":nul})", "invalid character '}' in literal null (expecting 'l')"},
        BadDoc{R"({"a":True})", "invalid character 'T' looking for beginning of value"},
        BadDoc{R"({"a":tRue})", "invalid character 'R' in literal true (expecting 'r')"},
        BadDoc{"{\"a\":\"x\ny\"}", "invalid character '\\n' in string literal"},
        BadDoc{std::string("{\"a\":\"\0\"}", 9), "invalid character '\\x00' in string literal"},
        BadDoc{R"({"a":"\x"})", "invalid character 'x' in string escape code"},
        BadDoc{R"({"a":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
        // A syntax error late in the file wins over a type error early in it.
        BadDoc{R"({"db_port":"5432", "x": [})",
               "invalid character '}' looking for beginning of value"}));

struct TypeCase {
  std::string doc;
  std::string error;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.doc); }

class TypeErrorTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(TypeErrorTest, NamesKindFieldAndExpectedType) {
  EXPECT_EQ(errorOf(GetParam().doc), GetParam().error) << GetParam().doc;
}

// For a number the message repeats the literal as written; for other kinds it gives the kind
// alone. 5432.0 and 5e3 have whole values but are refused because they are not written as plain
// integers. 9223372036854775808 is one above the int64 maximum, and -9223372036854775809 is one
// below the minimum. A key written LISTEN_ADDR is reported in its lower-case spelling.
INSTANTIATE_TEST_SUITE_P(
    Fields, TypeErrorTest,
    ::testing::Values(
        TypeCase{R"({"db_port":"5432"})",
                 "cannot unmarshal string into ServerConfig.db_port of type int64"},
        TypeCase{R"({"db_port":5432.0})",
                 "cannot unmarshal number 5432.0 into ServerConfig.db_port of type int64"},
        TypeCase{R"({"db_port":5e3})",
                 "cannot unmarshal number 5e3 into ServerConfig.db_port of type int64"},
        TypeCase{R"({"db_port":9223372036854775808})",
                 "cannot unmarshal number 9223372036854775808 into ServerConfig.db_port of type "
                 "int64"},
        TypeCase{R"({"db_port":-9223372036854775809})",
                 "cannot unmarshal number -9223372036854775809 into ServerConfig.db_port of type "
                 "int64"},
        TypeCase{R"({"db_port":true})",
                 "cannot unmarshal bool into ServerConfig.db_port of type int64"},
        TypeCase{R"({"db_port":[1]})",
                 "cannot unmarshal array into ServerConfig.db_port of type int64"},
        TypeCase{R"({"db_addr":5})",
                 "cannot unmarshal number 5 into ServerConfig.db_addr of type string"},
        TypeCase{R"({"log_path":false})",
                 "cannot unmarshal bool into ServerConfig.log_path of type string"},
        TypeCase{R"({"LISTEN_ADDR":{"a":1}})",
                 "cannot unmarshal object into ServerConfig.listen_addr of type string"},
        TypeCase{R"({"admin_addr":9100})",
                 "cannot unmarshal number 9100 into ServerConfig.admin_addr of type string"},
        // The first type error is reported, after the whole document was read.
        TypeCase{R"({"db_name":1,"db_port":"x","db_addr":"ok"})",
                 "cannot unmarshal number 1 into ServerConfig.db_name of type string"}));

// With no object there is no key to name, so the message gives the type alone. null is missing
// here because it is accepted and leaves the configuration empty.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, TypeErrorTest,
    ::testing::Values(TypeCase{"[]", "cannot unmarshal array into value of type ServerConfig"},
                      TypeCase{R"("x")", "cannot unmarshal string into value of type ServerConfig"},
                      TypeCase{"12", "cannot unmarshal number 12 into value of type ServerConfig"},
                      TypeCase{"true", "cannot unmarshal bool into value of type ServerConfig"},
                      TypeCase{"false", "cannot unmarshal bool into value of type ServerConfig"}));

TEST(DecodeServerConfig, FillsEveryFieldFromItsKey) {
  // The values all differ, so two keys that filled each other's members would be noticed. The last
  // key is in mixed case on purpose of the match being case-insensitive.
  ServerConfig c = decodeOk(R"({
    "db_addr": "db.local", "db_port": 6543, "db_username": "u", "db_password": "p",
    "db_name": "n", "listen_addr": ":8080", "log_path": "/tmp/x.log",
    "Admin_Addr": "127.0.0.1:9100"
  })");
  EXPECT_EQ(c.DBServerAddr, "db.local");
  EXPECT_EQ(c.DBServerPort, 6543);
  EXPECT_EQ(c.DBServerUser, "u");
  EXPECT_EQ(c.DBServerPass, "p");
  EXPECT_EQ(c.DBName, "n");
  EXPECT_EQ(c.ListenAddr, ":8080");
  EXPECT_EQ(c.LogPath, "/tmp/x.log");
  EXPECT_EQ(c.AdminAddr, "127.0.0.1:9100");
}

TEST(DecodeServerConfig, NullEmptyObjectAndAbsentKeysLeaveFieldsEmpty) {
  // null is accepted for a text and for a number and stores nothing. Unknown keys are skipped with
  // everything nested in them.
  for (const char* doc : {"null", " null\n", "{}", "{ }", R"({"db_addr":null,"db_port":null})",
                          R"({"unknown":[{"deep":[1,2,{"x":null}]}],"other":"v"})"}) {
    EXPECT_TRUE(isEmpty(decodeOk(doc))) << doc;
  }
}

TEST(DecodeServerConfig, KeyCaseAndDuplicates) {
  struct Case {
    const char* doc;
    std::string want;
  };
  const Case cases[] = {
      {R"({"DB_ADDR":"a"})", "a"},
      {R"({"Db_Addr":"a"})", "a"},
      {R"({"db_addr":"a","db_addr":"b"})", "b"},
      {R"({"db_addr":"a","DB_ADDR":"b"})", "b"},
      {R"({"DB_ADDR":"a","db_addr":"b"})", "b"},
      {R"({"db_addr":"a","db_addr":null})", "a"},
      {R"({"db_addr":"a","db_addrx":"b"})", "a"},
      {R"({"db\u005faddr":"escaped key"})", "escaped key"},
      {"{\"db_addr\":\"x\"}\n", "x"},  // a final newline is fine
  };
  for (const Case& c : cases) EXPECT_EQ(decodeOk(c.doc).DBServerAddr, c.want) << c.doc;
  // Unicode simple folding: the long s matches 's'.
  EXPECT_EQ(decodeOk("{\"db_pa\xC5\xBFsword\":\"k\"}").DBServerPass, "k");
}

TEST(DecodeServerConfig, PortTakesInt64Integers) {
  struct Case {
    const char* doc;
    std::int64_t want;
  };
  // The lowest int64 has a magnitude one above the highest, so converting the digits as a positive
  // int64 and negating afterwards would fail on it. A repeated key in another case replaces the
  // number, as it does for texts.
  const Case cases[] = {
      {R"({"db_port":5432})", 5432},
      {R"({"db_port":-1})", -1},
      {R"({"db_port":0})", 0},
      {R"({"db_port":-0})", 0},
      {R"({"db_port":9223372036854775807})", INT64_MAX},
      {R"({"db_port":-9223372036854775808})", INT64_MIN},
      {R"({"db_port":1,"DB_PORT":2})", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeOk(c.doc).DBServerPort, c.want) << c.doc;
}

TEST(DecodeServerConfig, StringEscapesAndReplacementOfBadText) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // The UTF-8 form of U+FFFD, the replacement character, which stands in for text that cannot be
  // decoded.
  const std::string fffd = "\xEF\xBF\xBD";
  // Raw literals pass the escapes on to the decoder; the others put the bytes themselves into the
  // document. The pair d83d, de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1F600. A lone surrogate
  // escape becomes one replacement and the escape after it is still read on its own: of d83d,
  // d83d, de00 the first is replaced and the other two form a pair. Bad raw bytes are replaced one
  // by one, so ED A0 80 gives three.
  const Case cases[] = {
      {R"({"db_name":"a\"b\\c\/d\b\f\n\r\t"})", "a\"b\\c/d\b\f\n\r\t"},
      {R"({"db_name":"\u0041\u00e9\u4e2d"})", "A\xC3\xA9\xE4\xB8\xAD"},
      {R"({"db_name":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},  // surrogate pair
      {R"({"db_name":"\ud83d"})", fffd},                      // lone high surrogate
      {R"({"db_name":"\ude00x"})", fffd + "x"},               // lone low surrogate
      {R"({"db_name":"\ud83d\u0041"})", fffd + "A"},          // high then non-low
      {R"({"db_name":"\ud83d\ud83d\ude00"})", fffd + "\xF0\x9F\x98\x80"},
      {"{\"db_name\":\"\xFFz\"}", fffd + "z"},                 // invalid byte
      {"{\"db_name\":\"\xC0\xAF\"}", fffd + fffd},             // overlong form
      {"{\"db_name\":\"\xED\xA0\x80\"}", fffd + fffd + fffd},  // encoded surrogate
      {"{\"db_name\":\"\xE4\xB8\"}", fffd + fffd},             // truncated sequence
      {"{\"db_name\":\"\xE4\xB8\xAD\xF0\x9F\x98\x80\"}", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {R"({"db_name":"\u0000"})", std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeOk(c.doc).DBName, c.want) << c.doc;
}

TEST(DecodeServerConfig, DeepNestingInIgnoredValuesIsHandled) {
  // Deep enough that a decoder using a stack frame for each level would be likely to run out of
  // stack, even though the value is ignored.
  const std::size_t depth = 1000000;
  // The key after the nested value shows that the decoder finds its way back to the outer object.
  std::string ok =
      "{\"skip\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"db_name\":\"after\"}";
  EXPECT_EQ(decodeOk(ok).DBName, "after");
  // The first brace after "skip" opens an object, where a key must follow, so the second one is
  // already the error.
  std::string bad = "{\"skip\":" + std::string(depth, '{');
  EXPECT_EQ(errorOf(bad), "invalid character '{' looking for beginning of object key string");
  // Arrays may nest directly, so this text is valid up to its end and fails only for lack of
  // closing brackets.
  std::string open = "{\"skip\":" + std::string(depth, '[');
  EXPECT_EQ(errorOf(open), "unexpected end of JSON input");
}

}  // namespace
}  // namespace liftpass::config

namespace liftpass::config {
namespace {

// Every key of the table, whatever kind it is, fills its own member and nothing else,
// under any letter case, and a value of the other kind is a type error naming the key.
TEST(ServerConfigFields, EveryKeyFillsItsOwnMemberOnly) {
  for (const ConfigField& f : ServerConfigFields()) {
    const bool text = f.kind == FieldKind::kText;
    const std::string key(f.key);
    std::string upper = key;
    // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
    // the cast to unsigned char first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& spelled : {key, upper}) {
      // "v" and 7 both differ from the unset values, so isUnset can tell a filled member from an
      // untouched one.
      const std::string doc = "{\"" + spelled + "\": " + (text ? "\"v\"" : "7") + "}";
      const ServerConfig c = decodeOk(doc);
      if (text) {
        EXPECT_EQ(c.*f.text, "v") << doc;
      } else {
        EXPECT_EQ(c.*f.number, 7) << doc;
      }
      // Catches two rows that point to the same member: filling one would make the other look set
      // as well.
      for (const ConfigField& other : ServerConfigFields()) {
        if (other.key != f.key) {
          EXPECT_TRUE(isUnset(c, other)) << doc << " also set " << other.key;
        }
      }
    }
    // The value has the kind the row does not take: the number 1 for a text key, the string "1"
    // for a number key. The expected message repeats the digits for the number but not the content
    // of the string.
    const std::string wrong = "{\"" + key + "\": " + (text ? "1" : "\"1\"") + "}";
    EXPECT_EQ(errorOf(wrong), "cannot unmarshal " + std::string(text ? "number 1" : "string") +
                                  " into ServerConfig." + key + " of type " +
                                  (text ? "string" : "int64"));
  }
}

// Every key is checked by its row alone: the first seven take anything, as the parts that
// use them judge them; an optional number is refused outside its bounds (0, off, always
// passes), with one message naming the key, the value, the rule and what off means.
TEST(CheckServerConfig, EachKeyByItsRow) {
  for (const ConfigField& f : ServerConfigFields()) {
    const std::string key(f.key);
    if (f.kind == FieldKind::kText) {
      for (const std::string_view value : {"", "x", "verify_full"}) {
        ServerConfig c;
        c.*f.text = value;
        // Works out the verdict from the row itself: empty text passes, a row without choices
        // takes any text, and otherwise the value has to be in the list.
        const bool allowed =
            value.empty() || f.choices.empty() ||
            std::find(f.choices.begin(), f.choices.end(), value) != f.choices.end();
        EXPECT_EQ(!CheckServerConfig(c), allowed) << key << " " << value;
      }
      continue;
    }
    // The values go through JSON text, so both ends of int64 are also shown to survive decoding
    // before they are judged.
    for (const std::int64_t value : {std::int64_t{-1}, INT64_MIN, std::int64_t{0}, std::int64_t{1},
                                     std::int64_t{60}, INT64_MAX}) {
      const std::string doc = "{\"" + key + "\": " + std::to_string(value) + "}";
      const base::Error err = CheckServerConfig(decodeOk(doc));
      // Zero is tested apart from the bounds because a row may have a minimum above it: with a
      // minimum of 4, the values 1 to 3 are refused but 0 passes.
      const bool allowed = !f.Optional() || value == 0 || (value >= f.min && value <= f.max);
      EXPECT_EQ(!err, allowed) << doc << " -> " << err.Text();
      if (err) {
        // Only the start and the end of the message can be built from the row's key, value and off
        // text; the wording of the rule between them is compared in full in the next test.
        EXPECT_TRUE(err.Text().starts_with(key + " is " + std::to_string(value) + ": "))
            << err.Text();
        EXPECT_TRUE(err.Text().ends_with(" (0 or no key means " + std::string(f.off) + ")"))
            << err.Text();
      }
    }
  }
}

// The texts an operator sees, for the kinds of rule a row can have.
TEST(CheckServerConfig, TheRefusalsRead) {
  // The first key holds an acceptable value, so the error has to come from the second one and name
  // it.
  const base::Error negative =
      CheckServerConfig(decodeOk(R"({"idle_timeout_seconds": 60, "db_timeout_seconds": -5})"));
  EXPECT_TRUE(negative.IsInvalidArgument());
  EXPECT_EQ(negative.Text(),
            "db_timeout_seconds is -5: it may not be negative (0 or no key means no limit)");

  // Past the cap, a gate's wait or a grace would overflow the clock's nanoseconds.
  for (const std::string_view key : {"gate_max_wait_seconds", "shutdown_grace_seconds"}) {
    // 10000000000 s is 10^19 ns, above the int64 maximum of about 9.22 * 10^18, while the cap of
    // 2^31 s is about 2.15 * 10^18 ns and fits.
    const std::string doc = "{\"" + std::string(key) + "\": 10000000000}";
    EXPECT_EQ(CheckServerConfig(decodeOk(doc)).Text(),
              std::string(key) +
                  " is 10000000000: it must be at most 2147483648 (2^31 s) (0 or no key means " +
                  (key == "gate_max_wait_seconds" ? "no limit" : "no drain") + ")");
  }
  // This row has an upper cap as well, yet the message names only the bound that was broken,
  // unlike the "from 2 to 9" form below.
  EXPECT_EQ(CheckServerConfig(decodeOk(R"({"gate_max_wait_seconds": 3})")).Text(),
            "gate_max_wait_seconds is 3: it must be at least 4 (0 or no key means no limit)");

  ServerConfig c;
  constexpr std::string_view kModes[] = {"on", "off"};
  // These rows are made up and borrow existing members, so CheckField can be tried on kinds of
  // rule without depending on the real table. bounded and floor both read DBServerPort, so one
  // assignment serves both checks.
  const ConfigField bounded{.key = "tries",
                            .kind = FieldKind::kInt64,
                            .number = &ServerConfig::DBServerPort,
                            .off = "one",
                            .min = 2,
                            .max = 9};
  const ConfigField floor{.key = "wait",
                          .kind = FieldKind::kInt64,
                          .number = &ServerConfig::DBServerPort,
                          .off = "none",
                          .min = 5};
  const ConfigField chosen{.key = "mode",
                           .kind = FieldKind::kText,
                           .text = &ServerConfig::DBName,
                           .off = "off",
                           .choices = kModes};
  // Both bounds are inclusive: 10 and 1 are refused by the range 2 to 9, and 9 passes further
  // down. The value 0 passes too, though it lies below the minimum, because it means off.
  c.DBServerPort = 10;
  EXPECT_EQ(CheckField(bounded, c).Text(),
            "tries is 10: it must be from 2 to 9 (0 or no key means one)");
  c.DBServerPort = 1;
  EXPECT_EQ(CheckField(bounded, c).Text(),
            "tries is 1: it must be from 2 to 9 (0 or no key means one)");
  EXPECT_EQ(CheckField(floor, c).Text(),
            "wait is 1: it must be at least 5 (0 or no key means none)");
  c.DBServerPort = 0;
  EXPECT_FALSE(CheckField(bounded, c));
  c.DBServerPort = 9;
  EXPECT_FALSE(CheckField(bounded, c));
  // The refused text is quoted with its line break escaped, so the message stays on one line.
  c.DBName = "On\n";
  EXPECT_EQ(CheckField(chosen, c).Text(),
            "mode is \"On\\n\": it must be one of on, off (empty or no key means off)");
  c.DBName = "off";
  EXPECT_FALSE(CheckField(chosen, c));
}

// The seven keys of the original file have no off; every later one has, and a bound or a
// list only where it has an off.
TEST(ServerConfigFields, OptionalKeysComeAfterTheSeven) {
  const auto fields = ServerConfigFields();
  ASSERT_GE(fields.size(), 7u);
  // The position in the table matters: a new optional key has to be placed after the first seven
  // rows, since an insertion among them would shift a required row to index 7 and fail here.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const ConfigField& f = fields[i];
    EXPECT_EQ(f.Optional(), i >= 7) << f.key;
    if (!f.Optional()) {
      EXPECT_TRUE(f.choices.empty()) << f.key;
      EXPECT_EQ(f.min, INT64_MIN) << f.key;
      EXPECT_EQ(f.max, INT64_MAX) << f.key;
    }
    // With the bounds the wrong way round, no value but 0 could pass.
    EXPECT_LE(f.min, f.max) << f.key;
    if (std::string_view(f.key).ends_with("_seconds")) {
      // A length of time cannot be negative, so the minimum has to be set explicitly at 0 or
      // above; the int64 minimum would fail here.
      EXPECT_GE(f.min, 0) << f.key;
    }
  }
}

// Every length of time has an upper bound, so that no accepted value overflows the clock
// it is turned into: the cap itself passes, one second more is refused, for every row.
TEST(ServerConfigFields, EverySecondsKeyHasABound) {
  // Counts the rows that were tested, so the loop cannot pass by finding none, for instance after
  // the keys were renamed.
  int rows = 0;
  for (const ConfigField& f : ServerConfigFields()) {
    // Rows are chosen by the ending of the key, so a length of time whose key ends differently is
    // not covered by this test.
    if (!std::string_view(f.key).ends_with("_seconds")) continue;
    ++rows;
    EXPECT_EQ(f.max, kMaxSeconds) << f.key;
    const std::string key(f.key);
    struct Case {
      std::int64_t value;
      bool allowed;
    };
    // The cap is 2147483648, so 2147483649 is the smallest value refused for being too large.
    // INT64_MAX shows that the check holds at the far end of the type too.
    for (const Case& c : {Case{kMaxSeconds, true}, Case{kMaxSeconds + 1, false},
                          Case{10'000'000'000, false}, Case{INT64_MAX, false}}) {
      const std::string doc = "{\"" + key + "\": " + std::to_string(c.value) + "}";
      const base::Error err = CheckServerConfig(decodeOk(doc));
      EXPECT_EQ(!err, c.allowed) << doc << " -> " << err.Text();
      if (!c.allowed) {
        EXPECT_EQ(err.Text(), key + " is " + std::to_string(c.value) +
                                  ": it must be at most 2147483648 (2^31 s) (0 or no key means " +
                                  std::string(f.off) + ")");
      }
    }
  }
  // The three HTTP time-outs, the database's, the retry budget, the gate's wait, the grace.
  EXPECT_GE(rows, 7);
}

// The fuzzer's dictionary names every key, so that new keys are fuzzed too.
TEST(ServerConfigFields, TheFuzzDictionaryNamesEveryKey) {
  std::ifstream in(LIFTPASS_CONFIG_FUZZ_DICT);
  // Stops if the file cannot be opened; otherwise each key would be reported as missing and hide
  // the real cause.
  ASSERT_TRUE(in) << LIFTPASS_CONFIG_FUZZ_DICT;
  std::stringstream dict;
  dict << in.rdbuf();
  for (const ConfigField& f : ServerConfigFields()) {
    // For db_addr this is the text "\"db_addr\"", a quoted dictionary entry whose content is the
    // key with its JSON quotes. Searching with the quotes on both sides keeps a longer key that
    // contains this one from counting as a match.
    const std::string entry = "\"\\\"" + std::string(f.key) + "\\\"\"";
    EXPECT_NE(dict.str().find(entry), std::string::npos) << "missing " << entry;
  }
}

}  // namespace
}  // namespace liftpass::config
