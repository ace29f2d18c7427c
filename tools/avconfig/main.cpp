// avconfig: runs the antivirus configuration module's exported functions on
// this machine, as the client's configuration service does, for a person or a
// script.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "batch.h"
#include "command_line.h"
#include "commands.h"
#include "host_platform.h"
#include "test_services.h"

int main(int argc, char** argv) {
  using avconfig::ParsedCommandLine;
  avconfig::PrepareStandardStreams();
  avconfig::IgnoreFileSizeSignal();
  try {
    const std::vector<std::string> words = avconfig::CommandLineWords(argc, argv);
    const ParsedCommandLine parsed = avconfig::ParseCommandLine(words, /*batch_line=*/false);
    avconfig::Session session;
    switch (parsed.outcome) {
      case ParsedCommandLine::Outcome::kHelp:
        std::fputs(avconfig::UsageText().c_str(), stdout);
        return avconfig::kExitSuccess;
      case ParsedCommandLine::Outcome::kVersion:
        std::printf("%s\n", avconfig::VersionText().c_str());
        return avconfig::kExitSuccess;
      case ParsedCommandLine::Outcome::kUsageError:
        avconfig::ReportUsageError(session, parsed.message);
        return avconfig::kExitUsage;
      case ParsedCommandLine::Outcome::kRun:
        break;
    }

    session.globals = parsed.globals;
    avconfig::StartTestServices();
    const int started = avconfig::StartSession(&session);
    if (started != avconfig::kExitSuccess) return started;
    const int status = parsed.command.kind == avconfig::CommandKind::kBatch
                           ? avconfig::RunBatch(std::cin, session, parsed.command.status_lines)
                           : avconfig::RunCommand(session, parsed.command);
    avconfig::EndSession(&session);
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "avconfig: %s\n", error.what());
    return avconfig::kExitFailed;
  }
}
