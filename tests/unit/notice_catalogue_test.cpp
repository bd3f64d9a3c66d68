// The catalogue of messages against the messages table of docs/messages.md and the sources: a
// message the program writes that the table does not explain, or one written around the catalogue,
// fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "notice/catalogue.h"

namespace liftpass::notice {
namespace {

std::string readSource(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::filesystem::path kSource = LIFTPASS_SOURCE_DIR;

// The first cells of the table under "## Messages" that starts with "| text | meaning |".
std::vector<std::string> docMessages() {
  const std::string doc = readSource(kSource / "docs/messages.md");
  std::vector<std::string> cells;
  const std::size_t head = doc.find("\n| text | meaning | when |\n", doc.find("\n## Messages\n"));
  EXPECT_NE(head, std::string::npos) << "docs/messages.md has no messages table";
  if (head == std::string::npos) return cells;
  std::istringstream lines(doc.substr(head + 1));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);
  while (std::getline(lines, line) && line.starts_with("| ")) {
    cells.push_back(line.substr(2, line.find(" | ", 2) - 2));
  }
  return cells;
}

TEST(MessageCatalogue, ShowsTheOperandsInTheirPlaces) {
  EXPECT_EQ(Shown(kRecordFound), "找到 ID 的记录: FLOOR");
  EXPECT_EQ(Shown(kReadingConfig), "读取配置文件： PATH");
  EXPECT_EQ(Shown(kWelcome), "欢迎使用电梯门禁卡程序后端api");
  EXPECT_EQ(Format(kConnecting.text, {"db", "5432"}), "开始连接数据库 db:5432");
  EXPECT_EQ(Format("100%% %s %d %x", {"a"}), "100%% a %d %x") << "only as many as given";
}

// Each message once, every placeholder named.
TEST(MessageCatalogue, EveryMessageOnceWithItsOperandsNamed) {
  std::set<std::string> shown;
  for (const Message* m : Catalogue()) {
    EXPECT_TRUE(shown.insert(Shown(*m)).second) << "twice: " << m->text;
    std::size_t placeholders = 0;
    for (std::size_t i = 0; i + 1 < m->text.size(); ++i) {
      if (m->text[i] == '%' && (m->text[i + 1] == 's' || m->text[i + 1] == 'd')) ++placeholders;
    }
    const auto named = static_cast<std::size_t>(
        std::count_if(m->operands.begin(), m->operands.end(), [](auto o) { return !o.empty(); }));
    EXPECT_GE(named, placeholders) << m->text;
  }
  // Every constant of the header is in the list.
  const std::string header = readSource(kSource / "src/notice/catalogue.h");
  std::size_t declared = 0;
  for (std::size_t at = header.find("inline constexpr Message k"); at != std::string::npos;
       at = header.find("inline constexpr Message k", at + 1)) {
    ++declared;
  }
  EXPECT_EQ(declared, Catalogue().size()) << "a message of catalogue.h missing from Catalogue()";
}

// The messages table explains exactly the catalogue's messages, as Shown() writes them.
TEST(MessageCatalogue, MessagesDocExplainsEveryMessage) {
  const std::vector<std::string> cells = docMessages();
  const std::set<std::string> documented(cells.begin(), cells.end());
  std::set<std::string> catalogued;
  for (const Message* m : Catalogue()) {
    catalogued.insert(Shown(*m));
    EXPECT_TRUE(documented.count(Shown(*m))) << "docs/messages.md's messages table has no row \"| "
                                             << Shown(*m) << " | meaning | when |\"";
  }
  for (const std::string& cell : cells) {
    EXPECT_TRUE(catalogued.count(cell)) << "docs/messages.md explains \"" << cell
                                        << "\", which the catalogue (src/notice/catalogue.h) "
                                           "does not hold";
  }
}

// The program's log calls and its writes to standard error take their texts from the
// catalogue: a literal text there is a message nobody documented.
TEST(MessageCatalogue, SourcesWriteOnlyCataloguedTexts) {
  const std::regex literalLogCall(R"(log::(Printf|Println|Fatalf|Fatal)\(\s*")");
  const std::regex standardError(
      R"(WriteAll\(STDERR_FILENO|::write\(STDERR_FILENO|\bstd::cerr\b|\bstderr\b|\bperror\()");
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kSource / "src")) {
    const std::string ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    const std::string rel = std::filesystem::relative(entry.path(), kSource).string();
    if (rel.starts_with("src/notice/")) continue;
    ++files;
    std::istringstream lines(readSource(entry.path()));
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
      const std::string code = line.substr(0, line.find("//"));
      EXPECT_FALSE(std::regex_search(code, literalLogCall))
          << rel << ":" << number << ": a log text not from notice/catalogue.h: " << line;
      EXPECT_FALSE(std::regex_search(code, standardError))
          << rel << ":" << number << ": standard error written around notice::Tell: " << line;
    }
  }
  EXPECT_GT(files, 50);
}

}  // namespace
}  // namespace liftpass::notice
