// The catalogue's list and the composition of its texts.
#include "notice/catalogue.h"

namespace liftpass::notice {

// Scans once, left to right, so a "%s" inside an operand is copied as it stands and never filled.
// Spare operands are ignored.
std::string Format(std::string_view text, std::initializer_list<std::string_view> operands) {
  std::string out;
  auto next = operands.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool placeholder =
        text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 's' || text[i + 1] == 'd');
    // Once the operands run out, a placeholder stays in the text: "%s:%d" with the one operand
    // "db" gives "db:%d".
    if (placeholder && next != operands.end()) {
      out += *next++;
      // Steps over the letter after '%'; the loop's own increment passes the '%'.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Shown(const Message& m) {
  std::string out;
  std::size_t operand = 0;
  for (std::size_t i = 0; i < m.text.size(); ++i) {
    if (m.text[i] == '%' && i + 1 < m.text.size() &&
        (m.text[i + 1] == 's' || m.text[i + 1] == 'd')) {
      // Unlike Format, no check for running out: a text may hold at most four placeholders, the
      // size of the array, and one without a name becomes empty.
      out += m.operands[operand++];
      ++i;
    } else {
      out += m.text[i];
    }
  }
  // The spaced style's operand follows after a blank.
  for (; operand < m.operands.size() && !m.operands[operand].empty(); ++operand) {
    // kReadingConfig has no placeholder, so its PATH is still unused here and lands after the text
    // and a blank.
    out += " ";
    out += m.operands[operand];
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

namespace {

// Kept by hand in the header's order: a message declared there but not added here compiles, yet is
// absent from Catalogue().
constexpr const Message* kAll[] = {
    &kWelcome,
    &kReadingConfig,
    &kConfigReadFailed,
    &kConfigParseFailed,
    &kLogFileFailed,
    &kInitialising,
    &kInitialised,
    &kUpdateDone,
    &kUpdateFailed,
    &kFlagUndefined,
    &kFlagSyntax,
    &kFlagNeedsValue,
    &kFlagHelp,
    &kStandardStreamsFailed,
    &kOutOfMemory,
    &kThrowHookFailed,
    &kConnecting,
    &kConnectFailed,
    &kPrivilegedAccount,
    &kListening,
    &kListeningAdmin,
    &kListenFailed,
    &kNotifyFailed,
    &kDrainStarted,
    &kDrainStartedNoLimit,
    &kDrainEnded,
    &kDrainCut,
    &kHangup,
    &kLogReopenFailed,
    &kReloadReadFailed,
    &kReloadParseFailed,
    &kReloadKept,
    &kReloaded,
    &kReloadedUnchanged,
    &kRecordFound,
    &kRecordNotFound,
    &kLookupFailed,
    &kAcceptFailed,
    &kConnectionFailed,
    &kRecovered,
    &kLinesLost,
    &kLinesWrittenAgain,
};

}  // namespace

// The span views a static array, so it stays valid after the call.
std::span<const Message* const> Catalogue() { return kAll; }

}  // namespace liftpass::notice
