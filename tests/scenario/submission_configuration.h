// Configuration files of the avconfig scenarios that carry the virus
// submission account through an export.
#pragma once

namespace tvx::test {

// A partial configuration that sets the submission account.
inline constexpr const char* kSubmissionXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<sentrova_configuration>
    <sentrova_version>5.4.0</sentrova_version>
    <partial_configuration>1</partial_configuration>
    <antivirus>
        <on_demand_scanning>
            <automatic_virus_submission>
                <enabled>1</enabled>
                <smtp_server>relay.corp.example</smtp_server>
                <username>relay-user</username>
                <password>Tr0ub4dor-and-3</password>
            </automatic_virus_submission>
        </on_demand_scanning>
    </antivirus>
</sentrova_configuration>
)";

// A file without an antivirus element, for an export to fill.
inline constexpr const char* kEmptyConfiguration = R"(<?xml version="1.0" encoding="UTF-8"?>
<sentrova_configuration>
    <sentrova_version>5.4.0</sentrova_version>
    <partial_configuration>0</partial_configuration>
</sentrova_configuration>
)";

}  // namespace tvx::test
