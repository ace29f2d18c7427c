// The conflict policy of the file and the conflict check with its log lines,
// on an in-memory security center.
#include "products/conflict_policy.h"

#include <gtest/gtest.h>
#include <kxsettings.h>

#include <string>
#include <tuple>
#include <vector>

#include "frame/call.h"
#include "products/enumeration.h"
#include "support/machine_fixture.h"
#include "unit/fake_security_center.h"

namespace tvx::test {
namespace {

// Drives the policy reader and the conflict check against an in-memory security center and
// compares return values, connection counts and exact log text. Set-up installs the fake and a log
// observer by raw pointer after the base set-up, and tear-down removes both before the base
// tear-down, so neither pointer is still installed when the members go. Log records collect in
// lines_ over a whole test, so a test that makes several rounds of calls has to clear it between
// them.
class ConflictPolicyTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    trevaux::SetSecurityCenterForTesting(&center_);
    kx_set_log_observer(&ConflictPolicyTest::Observe, this);
  }
  void TearDown() override {
    kx_set_log_observer(nullptr, nullptr);
    trevaux::SetSecurityCenterForTesting(nullptr);
    MachineTest::TearDown();
  }

  // Level and message of every record, without the time.
  static void Observe(void* context, const char* record) {
    std::string text(record);
    // Cuts at the first space, so "T INFO text" becomes "INFO text"; a record without a space is
    // kept whole rather than dropped.
    const std::size_t level = text.find(' ');
    static_cast<ConflictPolicyTest*>(context)->lines_.push_back(
        level == std::string::npos ? text : text.substr(level + 1));
  }

  FakeSecurityCenter center_;
  std::vector<std::string> lines_;
};

// Result 2 needs the exact word enable and 3 the exact word always_enable, inside
// real_time_protection. Another letter case, a leading space, a nested element or the element in
// another place falls back to 1, the same as no setting.
TEST_F(ConflictPolicyTest, ReadsThePolicyWord) {
  struct Case {
    const char* xml;
    std::int32_t policy;
  };
  const Case cases[] = {
      {"<antivirus/>", 1},
      {"<antivirus><real_time_protection/></antivirus>", 1},
      {"<antivirus><conflicting_rtp_action>enable</conflicting_rtp_action></antivirus>", 1},
      {"<antivirus><real_time_protection><conflicting_rtp_action>disable</conflicting_rtp_action>"
       "</real_time_protection></antivirus>",
       1},
      {"<antivirus><real_time_protection><conflicting_rtp_action>enable</conflicting_rtp_action>"
       "</real_time_protection></antivirus>",
       2},
      {"<antivirus><real_time_protection><conflicting_rtp_action>always_enable</conflicting_rtp_action>"
       "</real_time_protection></antivirus>",
       3},
      {"<antivirus><real_time_protection><conflicting_rtp_action>Enable</conflicting_rtp_action>"
       "</real_time_protection></antivirus>",
       1},
      {"<antivirus><real_time_protection><conflicting_rtp_action>ALWAYS_ENABLE</conflicting_rtp_action>"
       "</real_time_protection></antivirus>",
       1},
      {"<antivirus><real_time_protection><conflicting_rtp_action> enable</conflicting_rtp_action>"
       "</real_time_protection></antivirus>",
       1},
      {"<antivirus><real_time_protection><conflicting_rtp_action/></real_time_protection></antivirus>", 1},
      {"<antivirus><real_time_protection><conflicting_rtp_action><always_enable/></conflicting_rtp_action>"
       "</real_time_protection></antivirus>",
       1},
      {"<antivirus><real_time_protection><conflicting_rtp_action>enable<!-- x --></conflicting_rtp_action>"
       "</real_time_protection></antivirus>",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    pugi::xml_document document;
    // Comments are dropped by pugixml's default parsing. With them kept, the last case has a
    // comment node beside the word enable, and that is why it gives 1 and not 2.
    ASSERT_TRUE(document.load_string(c.xml, pugi::parse_default | pugi::parse_comments));
    EXPECT_EQ(trevaux::ReadConflictPolicy(document.document_element()), c.policy);
  }
  EXPECT_EQ(trevaux::ReadConflictPolicy(pugi::xml_node()), 1);
}

TEST_F(ConflictPolicyTest, AlwaysEnableAsksNothing) {
  // A product is registered here so that the false result comes from policy 3 and not from an
  // empty list; the count of thread initialisations then shows that no walk was started.
  center_.products = {{Text(u"{A}"), Text(u""), Text(u"A")}};
  EXPECT_FALSE(trevaux::CheckThirdPartyConflict(u"ImportRealTimeScanSettings", 3));
  EXPECT_EQ(center_.initialised, 0);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "INFO ImportRealTimeScanSettings(),RTP set to AlwaysEnabled, Do not call Enum3rdPartProgram()\n");
}

TEST_F(ConflictPolicyTest, ConflictLogsTheNamesForEachCaller) {
  // The %s in the second name must come out unchanged, which fails if a name is used as a format
  // string. The logged list puts a comma and a space after each name, the last one included.
  center_.products = {{Text(u"{A}"), Text(u""), Text(u"Alpha AV")},
                      {Text(u"{B}"), Text(u""), Text(u"Beta %s AV")}};
  EXPECT_TRUE(trevaux::CheckThirdPartyConflict(u"ImportRealTimeScanSettings", 1));
  EXPECT_TRUE(trevaux::CheckThirdPartyConflict(u"ImportScheduledTaskSettings", 1));
  const std::vector<std::string> expected = {
      "INFO ImportRealTimeScanSettings(), bExcludeVellmar: 0, rtpEnabledVal=1 Enum3rdPartProgram() returned "
      "2\n",
      "INFO Third-Party AV (Alpha AV, Beta %s AV, ) is installed. To avoid conflicts, real-time AV will not "
      "be "
      "enabled.\n",
      "INFO ImportScheduledTaskSettings(), bExcludeVellmar: 0, rtpEnabledVal=1 Enum3rdPartProgram() returned "
      "2\n",
      "INFO Third-Party AV (Alpha AV, Beta %s AV, ) is installed. To avoid conflicts, scheduled AV scans "
      "will not "
      "be imported.\n",
  };
  EXPECT_EQ(lines_, expected);
  EXPECT_TRUE(center_.AllReleased());
}

// One product gives opposite answers: policy 2 logs bExcludeVellmar 1 and drops it by its file's
// company name, policy 1 keeps it. Three lines result, because a count of 0 logs no second line.
TEST_F(ConflictPolicyTest, EnableAlsoExcludesTheMakersOtherCompanies) {
  center_.products = {{Text(u"{A}"), Text(u"C:\\p.exe"), Text(u"Partner AV")}};
  center_.resources = {{u"C:\\p.exe", CompanyResource(u"Vellmar Partners")}};
  EXPECT_FALSE(trevaux::CheckThirdPartyConflict(u"ImportRealTimeScanSettings", 2));
  EXPECT_TRUE(trevaux::CheckThirdPartyConflict(u"ImportRealTimeScanSettings", 1));
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0],
            "INFO ImportRealTimeScanSettings(), bExcludeVellmar: 1, rtpEnabledVal=2 Enum3rdPartProgram() "
            "returned 0\n");
  EXPECT_EQ(lines_[1],
            "INFO ImportRealTimeScanSettings(), bExcludeVellmar: 0, rtpEnabledVal=1 Enum3rdPartProgram() "
            "returned 1\n");
  EXPECT_EQ(lines_[2],
            "INFO Third-Party AV (Partner AV, ) is installed. To avoid conflicts, real-time AV will not be "
            "enabled.\n");
}

TEST_F(ConflictPolicyTest, TheChecksOfOneCallShareOneWalkOfTheProducts) {
  // A partner whose name cannot be read ends the walk unless the policy
  // excludes the maker's other companies; a product of the client is never
  // counted.
  center_.products = {{Text(u"{P}"), Text(u"C:\\p.exe"), Null()},
                      {Text(u"{S}"), Text(u""), Text(u"Sentrova Cloud")},
                      {Text(u"{B}"), Text(u""), Text(u"Beta AV")}};
  center_.resources = {{u"C:\\p.exe", CompanyResource(u"Vellmar Partners")}};
  // Policy 2 drops {P} by company, before its null name matters, passes over Sentrova Cloud and
  // counts Beta AV: true. Policy 1 does not drop {P}, so the null name ends the walk at 0: false.
  // The direct enumeration excludes as policy 2 does and lists one name.
  auto checks = [&] {
    const bool real_time = trevaux::CheckThirdPartyConflict(u"ImportRealTimeScanSettings", 2);
    const bool scheduled = trevaux::CheckThirdPartyConflict(u"ImportScheduledTaskSettings", 1);
    char16_t* names = nullptr;
    const std::int32_t count = trevaux::Enum3rdPartProgram(&names, true);
    const std::u16string listed = names != nullptr ? names : u"";
    if (names != nullptr) reg_free(names);
    return std::make_tuple(real_time, scheduled, count, listed);
  };
  const auto apart = checks();
  EXPECT_EQ(apart, std::make_tuple(true, false, 1, std::u16string(u"Beta AV\r\n")));
  // Outside a call the three checks each connect for themselves.
  EXPECT_EQ(center_.connects, 3);
  const std::vector<std::string> lines_apart = lines_;

  // In one exported call, one connection serves every check, with the same
  // results and log lines; the next call connects afresh.
  for (int call = 1; call <= 2; ++call) {
    trevaux::BeginCall(nullptr);
    lines_.clear();
    EXPECT_EQ(checks(), apart);
    EXPECT_EQ(lines_, lines_apart);
    trevaux::EndCall();
    // The total rises by one for each round, to 4 and then 5, so the first call's walk is not
    // reused after EndCall.
    EXPECT_EQ(center_.connects, 3 + call);
    EXPECT_EQ(center_.initialised, 3 + call);
  }
  EXPECT_TRUE(center_.AllReleased());
}

TEST_F(ConflictPolicyTest, NoProductsNoConflict) {
  // Also what an unreachable security center gives.
  center_.connect_result = tvx::sc::kInvalidNamespace;
  center_.products = {{Text(u"{A}"), Text(u""), Text(u"A")}};
  // The product is listed but cannot be reached, and the failure shows only as a count of 0 in the
  // log.
  EXPECT_FALSE(trevaux::CheckThirdPartyConflict(u"ImportScheduledTaskSettings", 1));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "INFO ImportScheduledTaskSettings(), bExcludeVellmar: 0, rtpEnabledVal=1 Enum3rdPartProgram() "
            "returned 0\n");
}

}  // namespace
}  // namespace tvx::test
