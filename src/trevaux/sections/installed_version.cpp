/*
 * Finds the version of the installed client and turns it into four numbers.
 * QueryInstalledClientVersion drives the chain: it gets a product code for an upgrade code,
 * ProductVersionText fetches that product's version text, and ParseClientVersion splits it. An
 * upgrade code without a product or a readable version passes the turn to the next one.
 */
#include "sections/installed_version.h"

#include <tvx/build_settings.h>
#include <tvx/installer.h>
#include <tvx/readings.h>

#include <string>
#include <vector>

namespace trevaux {
namespace {

bool ProductVersionText(const char16_t* product_code, std::u16string* text) {
  // Version texts are short; one retry with the size the installer asks for
  // covers any other.
  std::vector<char16_t> buffer(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto chars = static_cast<std::uint32_t>(buffer.size());
    const std::uint32_t status =
        tvx::msi::GetProductInfo(product_code, tvx::msi::kVersionStringProperty, buffer.data(), &chars);
    if (status == tvx::msi::kOk) {
      text->assign(buffer.data(), chars < buffer.size() ? chars : buffer.size());
      return true;
    }
    if (status != tvx::msi::kMoreData) return false;
    // The size the installer reports leaves out the ending null, hence one more unit.
    buffer.assign(static_cast<std::size_t>(chars) + 1, u'\0');
  }
  return false;
}

}  // namespace

ClientVersion ParseClientVersion(std::u16string_view text) {
  std::uint32_t pieces[4] = {0, 0, 0, 0};
  std::size_t start = 0;
  for (std::uint32_t& piece : pieces) {
    const std::size_t end = text.find(u'.', start);
    piece = tvx::rd::LeadingDigits(
        text.substr(start, end == std::u16string_view::npos ? text.npos : end - start));
    if (end == std::u16string_view::npos) break;
    // After a trailing dot, start equals the text's size, which substr still accepts: "5." gives
    // an empty second piece, read as 0.
    start = end + 1;
  }
  return {pieces[0], pieces[1], pieces[2], pieces[3]};
}

ClientVersion QueryInstalledClientVersion() {
  for (const char16_t* upgrade_code : tvx::build::kUpgradeCodes) {
    char16_t product_code[tvx::msi::kGuidChars] = {};
    if (tvx::msi::EnumRelatedProducts(upgrade_code, 0, 0, product_code) != tvx::msi::kOk) continue;
    std::u16string version;
    if (ProductVersionText(product_code, &version)) return ParseClientVersion(version);
  }
  return {};
}

}  // namespace trevaux
