// "automatic_virus_submission" inside "on_demand_scanning": the mail account
// with which suspicious files go to the maker's analysis service.
#pragma once

#include <pugixml.hpp>
#include <string>

namespace trevaux {

// The submission account as the client uses it. The name and password are
// wiped when the object goes.
struct SubmissionSettings {
  SubmissionSettings() = default;
  ~SubmissionSettings();
  SubmissionSettings(const SubmissionSettings&) = delete;
  SubmissionSettings& operator=(const SubmissionSettings&) = delete;

  std::u16string smtp_server;
  std::u16string auth_name;
  std::u16string auth_pass;
};

// Fills settings from the defaults and the submission key; the server is
// never empty.
void LoadSubmissionSettings(SubmissionSettings* settings);

// Appends "automatic_virus_submission" to on_demand_scanning; the account is
// written encrypted with the run's pass phrase, or left out when that fails.
pugi::xml_node ExportVirusSubmission(pugi::xml_node on_demand_scanning);

// Stores what the element holds; 1 always.
int ImportVirusSubmission(pugi::xml_node automatic_virus_submission);

}  // namespace trevaux
