// An abandoned unit of work must behave as the registry itself: the same
// random sequence of calls is run once inside an abandoned unit of work and
// once for real, and every answer, and the keys and values at the end, must
// be the same. (On Windows the first run is the overlay and the second the
// system registry; on the store both are the store.)
#include <gtest/gtest.h>
#include <tvx/registry.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/machine_fixture.h"

namespace {

using namespace tvx::reg;

constexpr char16_t kBase[] = u"software\\Vellmar\\Fidelity";

constexpr char kMachine[] =
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Fidelity\\a]\n"
    "\"x\"=dword:00000001\n"
    "@=\"default\"\n"
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Fidelity\\a\\B]\n"
    "\"Y\"=hex:01,02,03\n"
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Fidelity\\c]\n"
    "\"z\"=\"text\"\n";

class CallScopeFidelityTest : public tvx::test::MachineTest {};

// Draws the calls from a seed, so that both runs make the same ones.
class Calls {
 public:
  explicit Calls(std::uint32_t seed) : random_(seed) {}

  int Below(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

  // A path of one to three names from a small set, in changing case.
  std::u16string Path() {
    static const char16_t* const kNames[] = {u"a", u"b", u"c"};
    std::u16string path;
    const int depth = 1 + Below(3);
    for (int i = 0; i < depth; ++i) {
      if (i > 0) path += u'\\';
      std::u16string name = kNames[Below(3)];
      if (Below(2) == 0) name[0] = static_cast<char16_t>(name[0] - u'a' + u'A');
      path += name;
    }
    return path;
  }

  const char16_t* ValueName() {
    static const char16_t* const kNames[] = {u"x", u"Y", u"z", u"X", u""};
    return kNames[Below(5)];
  }

 private:
  std::mt19937 random_;
};

std::string Code(long result) { return std::to_string(result); }

// Runs the calls of one seed and gives back everything they answered.
std::string RunCalls(std::uint32_t seed) {
  Calls calls(seed);
  Key base = nullptr;
  if (CreateKey(LocalMachine(), kBase, kKeyRead | kKeyWrite, &base) != kOk) return "no base key";
  std::array<Key, 4> slots{};
  std::array<bool, 4> writable{};
  std::string transcript;
  for (int step = 0; step < 600; ++step) {
    const auto chosen = static_cast<std::size_t>(calls.Below(4));
    Key& slot = slots[chosen];
    const bool through_slot = slot != nullptr && calls.Below(2) == 0;
    const Key target = through_slot ? slot : base;
    std::string line = std::to_string(step) + ": ";
    switch (calls.Below(11)) {
      case 0:
      case 1: {  // open or create into a slot
        if (slot != nullptr) CloseKey(slot);
        slot = nullptr;
        const std::u16string path = calls.Path();
        const std::uint32_t access = calls.Below(4) == 0 ? kKeyRead : kKeyRead | kKeyWrite;
        const bool create = calls.Below(2) == 0;
        const long result = create ? CreateKey(target, path.c_str(), access, &slot)
                                   : OpenKey(target, path.c_str(), access, &slot);
        if (result != kOk) slot = nullptr;
        writable[chosen] = access != kKeyRead;
        line += (create ? "create " : "open ") + Code(result);
        break;
      }
      case 2: {
        const std::uint32_t data = static_cast<std::uint32_t>(calls.Below(1000));
        line += "set " + Code(SetValue(target, calls.ValueName(), kTypeDword, &data, sizeof data));
        break;
      }
      case 3: {
        const std::u16string text = u"t" + std::u16string(static_cast<std::size_t>(calls.Below(40)), u'q');
        line += "set text " + Code(SetValue(target, calls.ValueName(), kTypeSz, text.c_str(),
                                            static_cast<std::uint32_t>((text.size() + 1) * 2)));
        break;
      }
      case 4:
        line += "delete value " + Code(DeleteValue(target, calls.ValueName()));
        break;
      case 5: {
        // An empty path deletes a slot's own key; the base key itself stays.
        // Through a handle that may not change its key, Windows deletes the
        // subkeys and then refuses to go on when there are values, where the
        // overlay refuses at once: no caller does that, so it is not asked.
        std::u16string path = calls.Below(5) == 0 ? std::u16string() : calls.Path();
        if (path.empty() && (!through_slot || !writable[chosen])) path = u"c";
        line += "delete tree " + Code(DeleteKeyTree(target, path.c_str()));
        break;
      }
      case 6: {
        std::uint8_t data[64] = {};
        std::uint32_t size = static_cast<std::uint32_t>(calls.Below(2) == 0 ? 3 : sizeof data);
        std::uint32_t type = 0;
        const long result = QueryValue(target, calls.ValueName(), &type, data, &size);
        line += "query " + Code(result);
        if (result == kOk) {
          line += " type " + std::to_string(type) + " data " + std::string(data, data + size);
        } else if (result == kMoreData) {
          line += " needs " + std::to_string(size);
        }
        break;
      }
      case 7: {
        line += "subkeys";
        char16_t name[kMaxKeyNameChars + 1];
        for (std::uint32_t index = 0;; ++index) {
          std::uint32_t chars = kMaxKeyNameChars + 1;
          const long result = EnumKey(target, index, name, &chars);
          if (result != kOk) {
            line += " end " + Code(result);
            break;
          }
          line += " " + tvx::test::U8(std::u16string(name, chars));
        }
        break;
      }
      case 8: {
        // The order of values is not the same on every registry; their names are.
        std::vector<std::string> names;
        char16_t name[64];
        long result = kOk;
        for (std::uint32_t index = 0;; ++index) {
          std::uint32_t chars = 64;
          result = EnumValue(target, index, name, &chars, nullptr, nullptr, nullptr);
          if (result != kOk) break;
          names.push_back(tvx::test::U8(std::u16string(name, chars)));
        }
        std::sort(names.begin(), names.end());
        line += "values";
        for (const std::string& value : names) line += " '" + value + "'";
        line += " end " + Code(result);
        break;
      }
      case 9: {
        // The first subkey into a buffer of one or two characters: what is
        // refused, and what is said of the size (sentinels show what is
        // touched).
        char16_t name[2] = {u'#', u'#'};
        std::uint32_t chars = static_cast<std::uint32_t>(1 + calls.Below(2));
        const long result = EnumKey(target, 0, name, &chars);
        line += "short subkey " + Code(result) + " chars " + std::to_string(chars);
        if (result == kOk) line += " name " + tvx::test::U8(std::u16string(name, chars));
        break;
      }
      case 10: {
        // The size of a value, asked for without a buffer.
        std::uint32_t size = 0xABAB;
        std::uint32_t type = 0xABAB;
        const long result = QueryValue(target, calls.ValueName(), &type, nullptr, &size);
        line += "size " + Code(result) + " " + std::to_string(size) + " type " + std::to_string(type);
        break;
      }
    }
    transcript += line + "\n";
  }
  for (Key slot : slots) {
    if (slot != nullptr) CloseKey(slot);
  }
  CloseKey(base);
  return transcript;
}

// The .reg text with each key's value lines in name order: registries differ
// in the order they enumerate values (by name under the emulator and on the
// store, as set on Windows), which no caller may rely on.
std::string ValuesInOrder(const std::string& reg_text) {
  std::string ordered;
  std::vector<std::string> values;
  const auto flush = [&] {
    std::sort(values.begin(), values.end());
    for (const std::string& value : values) ordered += value + "\n";
    values.clear();
  };
  std::size_t start = 0;
  while (start < reg_text.size()) {
    std::size_t end = reg_text.find('\n', start);
    if (end == std::string::npos) end = reg_text.size();
    const std::string line = reg_text.substr(start, end - start);
    if (!line.empty() && (line[0] == '"' || line[0] == '@')) {
      values.push_back(line);
    } else {
      flush();
      ordered += line + "\n";
    }
    start = end + 1;
  }
  flush();
  return ordered;
}

TEST_F(CallScopeFidelityTest, AnAbandonedUnitOfWorkAnswersAsTheRegistryDoes) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ApplyReg("[-HKEY_LOCAL_MACHINE\\software\\Vellmar\\Fidelity]\n" + std::string(kMachine));
    const std::string before = RegDump();

    std::string held_back;
    std::string held_back_machine;
    {
      CallScope scope;
      ASSERT_EQ(scope.Abandon(), kOk);
      held_back = RunCalls(seed);
      held_back_machine = ValuesInOrder(RegDump());
    }
    ASSERT_EQ(RegDump(), before);

    const std::string real = RunCalls(seed);
    EXPECT_EQ(held_back, real);
    EXPECT_EQ(held_back_machine, ValuesInOrder(RegDump()));
  }
}

}  // namespace
