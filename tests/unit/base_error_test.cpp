// The error value: empty on success, a kind to decide by and a text to log.
#include <gtest/gtest.h>

#include "base/error.h"

namespace liftpass::base {
namespace {

TEST(Error, EmptyMeansSuccess) {
  const Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  EXPECT_EQ(ok.SqlState(), "");
  EXPECT_FALSE(ok.IsNotFound() || ok.IsInvalidArgument() || ok.IsIO() || ok.IsServer());
}

TEST(Error, EachKindAnswersOnlyItsOwnPredicate) {
  struct Case {
    Error err;
    bool notFound, invalid, io, server;
    std::string sqlstate;
  };
  const Case cases[] = {
      {Error::New("plain"), false, false, false, false, ""},
      {Error::NotFound("record not found"), true, false, false, false, ""},
      {Error::InvalidArgument("bad port"), false, true, false, false, ""},
      {Error::IO("connection refused"), false, false, true, false, ""},
      {Error::Server("57P01", "FATAL: x (SQLSTATE 57P01)"), false, false, false, true, "57P01"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.err) << c.err.Text();
    EXPECT_EQ(c.err.IsNotFound(), c.notFound) << c.err.Text();
    EXPECT_EQ(c.err.IsInvalidArgument(), c.invalid) << c.err.Text();
    EXPECT_EQ(c.err.IsIO(), c.io) << c.err.Text();
    EXPECT_EQ(c.err.IsServer(), c.server) << c.err.Text();
    EXPECT_EQ(c.err.SqlState(), c.sqlstate) << c.err.Text();
  }
}

TEST(Error, TextIsKeptByteForByteAndCopiesAgree) {
  const std::string text = "查询失败: \"x\" (SQLSTATE 42P01)\n";
  const Error original = Error::Server("42P01", text);
  const Error copy = original;
  EXPECT_EQ(copy.Text(), text);
  EXPECT_EQ(copy.SqlState(), "42P01");
  // A text that merely mentions a code gives no code: only the kind counts.
  EXPECT_EQ(Error::New(text).SqlState(), "");
  EXPECT_FALSE(Error::New("record not found").IsNotFound());
}

}  // namespace
}  // namespace liftpass::base
