// The usage text and printUseage.
#include "cli/usage.h"

#include <unistd.h>

#include "base/write_all.h"

namespace liftpass::cli {

std::string UsageText(std::string_view exec) {
  // Pieces between the four places where the program path goes.
  static constexpr std::string_view kParts[] = {
      "\n门禁卡程序 后端\n使用方式:\n",
      " start -config \"配置文件路径\"\n开始运行程序\n\n",
      " updatedb -config \"配置文件路径\"\n"
      "开始更新数据库。会自动创建表结构和索引，但是数据还是需要你自己导入\n\n",
      " democonfig\n生成示例配置文件\n\n",
      " version\n查看版本号\n\n",
  };
  std::string out(kParts[0]);
  for (std::size_t i = 1; i < std::size(kParts); ++i) {
    out += exec;
    out += kParts[i];
  }
  return out;
}

void printUseage(std::string_view exec) { base::WriteAll(STDOUT_FILENO, UsageText(exec)); }

}  // namespace liftpass::cli
