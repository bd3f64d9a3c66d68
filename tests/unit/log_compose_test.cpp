/*
 * Checks how log text is built, before any writing: three composers turn a list of operands into a
 * message, and FormatLine puts the time in front of it. Operands may be texts, numbers or errors,
 * mixed in one list. ComposeSpaced ends its line itself; the other two add no newline, and
 * FormatLine supplies one where the message has none.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "calendar_time.h"
#include "log/process_log.h"

namespace liftpass::log {
namespace {

TEST(ComposeSpaced, SeparatesOperandsWithOneBlankAndEndsTheLine) {
  EXPECT_EQ(ComposeSpaced({"读取配置文件：", "conf/a.json"}), "读取配置文件： conf/a.json\n");
  EXPECT_EQ(ComposeSpaced({"应用程序正在初始化..."}), "应用程序正在初始化...\n");
  EXPECT_EQ(ComposeSpaced({"a", 7, base::Error::New("boom")}), "a 7 boom\n");
  // With no operands the newline still comes, so the result is an empty line, not an empty string.
  EXPECT_EQ(ComposeSpaced({}), "\n");
}

TEST(ComposeFormatted, ReplacesPlaceholdersAndAddsNothing) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {ComposeFormatted("更新数据库成功", {}), "更新数据库成功"},
      {ComposeFormatted("读取配置文件失败: %s",
                        {base::Error::New("open x: no such file or directory")}),
       "读取配置文件失败: open x: no such file or directory"},
      {ComposeFormatted("找到 %s 的记录: %d\n", {"abc", 17}), "找到 abc 的记录: 17\n"},
      {ComposeFormatted("开始连接数据库 %s:%d", {"127.0.0.1", 5432L}),
       "开始连接数据库 127.0.0.1:5432"},
      {ComposeFormatted("100%% sure", {}), "100% sure"},
      // Operands are inserted as they stand, never read as formats themselves.
      {ComposeFormatted("%s!", {"%d %s"}), "%d %s!"},
      // Mismatches stay visible rather than being silently dropped.
      {ComposeFormatted("%s and %s", {"one"}), "one and %!s(MISSING)"},
      {ComposeFormatted("x", {"extra"}), "x%!(EXTRA extra)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ComposeJoined, ConcatenatesTextsAndSpacesOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(ComposeJoined({"连接数据库失败: ", "cannot parse"}), "连接数据库失败: cannot parse");
  // 1 and 2 are both non-texts, so a blank parts them; "x" is a text, so neither 2 nor 3 gets a
  // blank beside it.
  EXPECT_EQ(ComposeJoined({1, 2, "x", 3, "y"}), "1 2x3y");
  EXPECT_EQ(ComposeJoined({base::Error::New("e1"), 5}), "e1 5");
  EXPECT_EQ(ComposeJoined({}), "");
}

TEST(FormatLine, HeaderIsZeroFilledLocalDateAndTime) {
  EXPECT_EQ(FormatLine(testing::CalendarTime(2024, 1, 5, 7, 3, 9), "hi\n"),
            "2024/01/05 07:03:09 hi\n");
  // A year below 1000 is filled to four digits: 5 becomes 0005.
  EXPECT_EQ(FormatLine(testing::CalendarTime(5, 12, 31, 23, 59, 58), "x\n"),
            "0005/12/31 23:59:58 x\n");
}

TEST(FormatLine, AddsANewlineOnlyWhenTheMessageLacksOne) {
  const std::tm t = testing::CalendarTime(2000, 1, 1, 0, 0, 0);
  const std::string header = "2000/01/01 00:00:00 ";
  struct Case {
    const char* message;
    const char* rest;
  };
  // Only the last character decides: a break inside the message does not count, and two at the end
  // both stay.
  const Case cases[] = {
      {"更新数据库成功", "更新数据库成功\n"},
      {"没有找到 x 的记录\n", "没有找到 x 的记录\n"},
      {"", "\n"},
      {"\n", "\n"},
      {"two\nlines", "two\nlines\n"},  // continuation lines carry no header
      {"ends twice\n\n", "ends twice\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLine(t, c.message), header + c.rest) << c.message;
}

}  // namespace
}  // namespace liftpass::log
