/*
 * Checks that UsageText puts the program path, unchanged, into the four places of a fixed text,
 * against a copy filled in by plain search and replace.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/usage.h"

namespace liftpass::cli {
namespace {

const char kFormat[] =
    "\n门禁卡程序 后端\n使用方式:\n%s start -config \"配置文件路径\"\n开始运行程序\n\n%s updatedb "
    "-config "
    "\"配置文件路径\"\n开始更新数据库。会自动创建表结构和索引，但是数据还是需要你自己导入\n\n%"
    "s democonfig\n生成示例配置文件\n\n%s version\n查看版本号\n\n";

std::string fill(const std::string& format, const std::string& exec) {
  std::string out;
  std::size_t from = 0;
  // The search runs over the format, not the output, so a "%s" inside the inserted path is not
  // expanded again.
  for (std::size_t p; (p = format.find("%s", from)) != std::string::npos; from = p + 2) {
    out += format.substr(from, p - from) + exec;
  }
  return out + format.substr(from);
}

TEST(UsageText, InsertsTheProgramPathVerbatimInFourPlaces) {
  ASSERT_EQ(sizeof kFormat - 1, 306u);
  for (std::string exec :
       {"./liftpass", "/usr/bin/liftpass", "", "a%sb %d\\n", "路径 with space"}) {
    EXPECT_EQ(UsageText(exec), fill(kFormat, exec)) << exec;
  }
}

}  // namespace
}  // namespace liftpass::cli
