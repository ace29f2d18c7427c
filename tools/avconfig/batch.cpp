#include "batch.h"

#include <algorithm>
#include <cstdio>

namespace avconfig {
namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Inside double quotes a backslash escapes only these; before anything else
// it stands for itself.
bool EscapableInDoubleQuotes(char c) { return c == '"' || c == '\\' || c == '$' || c == '`'; }

}  // namespace

SplitLine SplitWords(std::string_view line) {
  SplitLine result;
  std::string word;
  bool in_word = false;  // also true for a word made only of quotes ("")
  std::size_t i = 0;
  auto fail = [&result](std::string message) {
    result.ok = false;
    result.words.clear();
    result.error = std::move(message);
    return result;
  };

  while (i < line.size()) {
    const char c = line[i];
    if (IsBlank(c)) {
      if (in_word) {
        result.words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
      ++i;
    } else if (c == '#' && !in_word) {
      break;
    } else if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return fail("unterminated single quote");
      word.append(line.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (;;) {
        if (j >= line.size()) return fail("unterminated double quote");
        if (line[j] == '"') break;
        if (line[j] == '\\' && j + 1 < line.size() && EscapableInDoubleQuotes(line[j + 1])) ++j;
        word.push_back(line[j]);
        ++j;
      }
      in_word = true;
      i = j + 1;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return fail("backslash at the end of the line");
      word.push_back(line[i + 1]);
      in_word = true;
      i += 2;
    } else {
      word.push_back(c);
      in_word = true;
      ++i;
    }
  }
  if (in_word) result.words.push_back(std::move(word));
  // A word is handed on as a C string (a file's name to the system, any word
  // to the module), which ends at a NUL: the word would name something else.
  for (const std::string& each : result.words) {
    if (each.find('\0') != std::string::npos) return fail("a NUL character in a word");
  }
  return result;
}

int RunBatch(std::istream& input, Session& session, bool status_lines) {
  int highest = kExitSuccess;
  std::string line;
  int line_number = 0;
  while (std::getline(input, line)) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Editors on Windows start a UTF-8 file with a byte-order mark; it is no
    // part of the first command.
    if (line_number == 1 && line.starts_with(kUtf8ByteOrderMark)) line.erase(0, kUtf8ByteOrderMark.size());
    session.context = "line " + std::to_string(line_number) + ": ";

    int status = kExitSuccess;
    const SplitLine split = SplitWords(line);
    const bool is_command = !split.ok || !split.words.empty();
    if (!split.ok) {
      ReportUsageError(session, split.error);
      status = kExitUsage;
    } else if (!split.words.empty()) {
      const ParsedCommandLine parsed = ParseCommandLine(split.words, /*batch_line=*/true);
      switch (parsed.outcome) {
        case ParsedCommandLine::Outcome::kHelp:
          std::fputs(UsageText().c_str(), stdout);
          break;
        case ParsedCommandLine::Outcome::kVersion:
          std::printf("%s\n", VersionText().c_str());
          break;
        case ParsedCommandLine::Outcome::kUsageError:
          ReportUsageError(session, parsed.message);
          status = kExitUsage;
          break;
        case ParsedCommandLine::Outcome::kRun:
          status = RunCommand(session, parsed.command);
          break;
      }
    }
    if (status_lines && is_command) {
      std::fflush(stderr);
      std::printf("status %d\n", status);
    }
    std::fflush(stdout);
    highest = std::max(highest, status);
  }
  session.context.clear();
  return highest;
}

}  // namespace avconfig
