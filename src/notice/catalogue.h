// The catalogue of the program's messages: every line it writes for an operator (the
// process log's own lines, and what goes to standard error or output beside the two logs)
// and the texts of its own errors that such lines carry. The messages table of docs/messages.md is
// held to it by a test, and the program's log calls and standard-error writes take their texts from
// here, so a new message is documented or a test fails.
#pragma once

#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace liftpass::notice {

// Where a message appears.
enum class Where {
  kProcessLog,      // a line of the process log (standard error or output, and the log file)
  kStandardError,   // a line to standard error beside the logs (notice::Tell)
  kStandardOutput,  // a line to standard output beside the logs
  kErrorText,       // the text of an error value, shown inside another message's line
};

// One message: its text as the program writes it, "%s" and "%d" where operands go, and the
// names docs/messages.md shows in their places ("ERR", "ADDR"), in order.
struct Message {
  std::string_view text;
  Where where;
  std::array<std::string_view, 4> operands = {};
};

// The text with each placeholder replaced by the next of `operands` (text or decimal
// alike) and without a final line break: what the messages table of docs/messages.md shows when
// given the message's operand names.
std::string Shown(const Message& message);

// The text with each "%s"/"%d" replaced by the next operand, nothing else changed.
std::string Format(std::string_view text, std::initializer_list<std::string_view> operands);

// The command front end.
inline constexpr Message kWelcome{"欢迎使用电梯门禁卡程序后端api", Where::kProcessLog};
inline constexpr Message kReadingConfig{"读取配置文件：", Where::kProcessLog, {"PATH"}};
inline constexpr Message kConfigReadFailed{"读取配置文件失败: %s", Where::kProcessLog, {"ERR"}};
inline constexpr Message kConfigParseFailed{"解析配置文件失败: %s", Where::kProcessLog, {"ERR"}};
inline constexpr Message kLogFileFailed{"写入日志文件失败: %s\n", Where::kStandardOutput, {"ERR"}};
inline constexpr Message kInitialising{"应用程序正在初始化...", Where::kProcessLog};
inline constexpr Message kInitialised{"应用程序初始化成功", Where::kProcessLog};
inline constexpr Message kUpdateDone{"更新数据库成功", Where::kProcessLog};
inline constexpr Message kUpdateFailed{"更新数据库失败: %s", Where::kProcessLog, {"ERR"}};
inline constexpr Message kFlagUndefined{
    "flag provided but not defined: -%s", Where::kStandardError, {"NAME"}};
inline constexpr Message kFlagSyntax{"bad flag syntax: %s", Where::kStandardError, {"ARG"}};
inline constexpr Message kFlagNeedsValue{
    "flag needs an argument: -%s", Where::kStandardError, {"NAME"}};
inline constexpr Message kFlagHelp{"Usage of %s:", Where::kStandardError, {"COMMAND"}};
inline constexpr Message kStandardStreamsFailed{
    "open /dev/null: %s", Where::kStandardError, {"ERR"}};
// The memory ballast.
inline constexpr Message kOutOfMemory{
    "内存不足: cannot allocate %s bytes: %s\n", Where::kStandardError, {"N", "ERR"}};
// The service's start.
inline constexpr Message kThrowHookFailed{"安装异常追踪失败: %s", Where::kProcessLog, {"ERR"}};
inline constexpr Message kConnecting{"开始连接数据库 %s:%d", Where::kProcessLog, {"HOST", "PORT"}};
inline constexpr Message kConnectFailed{"连接数据库失败: %s", Where::kProcessLog, {"ERR"}};
inline constexpr Message kPrivilegedAccount{
    "为了确保数据库安全，不允许使用root或admin账号连接数据库，请新建一个普通用户再连接",
    Where::kErrorText};
inline constexpr Message kListening{"开始监听: %s", Where::kProcessLog, {"ADDR"}};
inline constexpr Message kListeningAdmin{"开始监听管理接口: %s", Where::kProcessLog, {"ADDR"}};
inline constexpr Message kListenFailed{"监听端口失败: %s", Where::kProcessLog, {"ERR"}};
inline constexpr Message kNotifyFailed{
    "systemd notify %s: %s\n", Where::kStandardError, {"SOCKET", "ERR"}};
// The drain on SIGTERM or SIGINT (shutdown_grace_seconds).
inline constexpr Message kDrainStarted{
    "收到 %s，停止接受新连接，%d 个查询最多再等 %d 秒，%d 秒内退出\n",
    Where::kProcessLog,
    {"SIGTERM", "N", "S", "T"}};
inline constexpr Message kDrainStartedNoLimit{
    "收到 %s，停止接受新连接，%d 个查询在闸口最多再等 %d 秒，数据库查询没有时限\n",
    Where::kProcessLog,
    {"SIGTERM", "N", "S"}};
inline constexpr Message kDrainEnded{
    "停止服务: 答复 %d 个查询，拒绝 %d 个\n", Where::kProcessLog, {"N", "M"}};
inline constexpr Message kDrainCut{"再次收到 %s，立即退出\n", Where::kProcessLog, {"SIGTERM"}};
// The hangup (SIGHUP): the log file opened again, the configuration read again.
inline constexpr Message kHangup{
    "收到 SIGHUP，重新打开日志文件，重新读取配置文件 %s\n", Where::kProcessLog, {"PATH"}};
inline constexpr Message kLogReopenFailed{
    "重新打开日志文件失败，继续写入原来的文件: %s\n", Where::kProcessLog, {"ERR"}};
inline constexpr Message kReloadReadFailed{
    "重新读取配置文件失败，配置不变: %s\n", Where::kProcessLog, {"ERR"}};
inline constexpr Message kReloadParseFailed{
    "重新解析配置文件失败，配置不变: %s\n", Where::kProcessLog, {"ERR"}};
inline constexpr Message kReloadKept{
    "%s 的改动要重启后才生效，继续使用原来的值\n", Where::kProcessLog, {"KEY"}};
inline constexpr Message kReloaded{
    "配置已重新加载: %s\n", Where::kProcessLog, {"KEY OLD -> NEW, ..."}};
inline constexpr Message kReloadedUnchanged{"配置已重新加载，没有改动\n", Where::kProcessLog};
// The floor query.
inline constexpr Message kRecordFound{"找到 %s 的记录: %d\n", Where::kProcessLog, {"ID", "FLOOR"}};
inline constexpr Message kRecordNotFound{"没有找到 %s 的记录\n", Where::kProcessLog, {"ID"}};
inline constexpr Message kLookupFailed{
    "查询 %s 的记录失败: %s\n", Where::kProcessLog, {"ID", "ERR"}};
// The HTTP server.
inline constexpr Message kAcceptFailed{
    "http: Accept error: %s; retrying in %s\n", Where::kProcessLog, {"ERR", "PAUSE"}};
inline constexpr Message kConnectionFailed{"http: connection from %s closed: %s %s failed: %s\n",
                                           Where::kProcessLog,
                                           {"ADDR", "METHOD", "PATH", "EXCEPTION"}};
inline constexpr Message kRecovered{
    "[Recovery] %s panic recovered:", Where::kStandardError, {"DATE - TIME"}};
// The logs' losses.
inline constexpr Message kLinesLost{"log: %s; lines are lost until writing works again\n",
                                    Where::kStandardError,
                                    {"write FILE: ERR"}};
inline constexpr Message kLinesWrittenAgain{
    "log: writing to %s works again; %s could not be written\n",
    Where::kStandardError,
    {"FILE", "N lines"}};

// Every message above, in that order.
std::span<const Message* const> Catalogue();

}  // namespace liftpass::notice
