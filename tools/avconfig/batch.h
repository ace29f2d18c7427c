// The batch command: one command a line from standard input, all run in this
// process so that the module's run context carries from line to line.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"

namespace avconfig {

struct SplitLine {
  bool ok = true;
  std::vector<std::string> words;  // empty for a blank or comment line
  std::string error;               // why the line could not be split
};

// Splits one line into words as a POSIX shell does, without any expansion:
// blanks separate words; '...' keeps everything literally; "..." keeps
// everything but \" \\ \$ and \` (the backslash then goes); outside quotes a
// backslash keeps the next character; an unquoted # at the start of a word
// comments out the rest of the line. A word with a NUL character is refused.
SplitLine SplitWords(std::string_view line);

// Runs every line of input (a UTF-8 byte-order mark at its start skipped);
// returns the highest exit status of its commands.
// With status_lines, each command line is followed by the line "status N"
// on standard output (N its exit status), written once the command's output
// on both streams is out, so that a program driving the batch knows where
// one command ends and how it ended.
int RunBatch(std::istream& input, Session& session, bool status_lines);

}  // namespace avconfig
