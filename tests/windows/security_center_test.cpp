// The module's WMI client code against products the tests' in-process WMI
// serves: property kinds as WMI hands them over, walks that stop early, a
// refused connection, and the connection kept from one call to the next.
#include <gtest/gtest.h>
#include <kxsettings.h>

#include <functional>
#include <string>
#include <vector>

#include "products/enumeration.h"
#include "support/emulated_wmi_win32.h"
#include "support/machine_fixture.h"

namespace tvx::test {
namespace {

using wmi::Property;
using wmi::Wbem;

constexpr wchar_t kNamespace[] = L"\\\\.\\root\\SecurityCenter2";

Property Text(const wchar_t* name, const wchar_t* text) { return {name, VT_BSTR, text, 0}; }
Property Number(const wchar_t* name, VARTYPE type, std::uint64_t number) { return {name, type, L"", number}; }

// A product of another vendor; its productState is given as WMI may give it.
wmi::Product Other(const wchar_t* id, const wchar_t* name, Property state) {
  return {{Text(L"instanceGuid", id), Text(L"displayName", name), state}};
}

struct Outcome {
  std::int32_t count = 0;
  std::u16string names;
};

Outcome Enumerate() {
  Outcome outcome;
  char16_t* names = nullptr;
  outcome.count = trevaux::Enum3rdPartProgram(&names, false);
  if (names != nullptr) {
    outcome.names = names;
    reg_free(names);
  }
  return outcome;
}

class SecurityCenterTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    source_.namespaces.push_back({kNamespace, S_OK, {}});
    wmi::ServeProducts(&source_);
  }
  wmi::Answer& Answer() { return source_.namespaces[0].answer; }

  wmi::TableSource source_;
};

TEST_F(SecurityCenterTest, ProductsWithEveryKindOfState) {
  // productState is not read: however WMI types it, or leaves it out, the
  // product counts.
  Answer().products = {
      Other(L"{1}", L"Signed AV", Number(L"productState", VT_I4, 0xFFFFFFFFu)),
      Other(L"{2}", L"Unsigned AV", Number(L"productState", VT_UI4, 397568)),
      Other(L"{3}", L"Text AV", Text(L"productState", L"266240")),
      Other(L"{4}", L"Null AV", Property{L"productState", VT_NULL, L"", 0}),
      {{Text(L"instanceGuid", L"{5}"), Text(L"displayName", L"Stateless AV")}},
      Other(L"{d68ddc3a-831f-4fae-9e44-da132c1acf46}", L"Defender", Text(L"productState", L"1")),
      Other(L"{7}", L"Sentrova", Text(L"productState", L"1")),
  };
  const Outcome outcome = Enumerate();
  EXPECT_EQ(outcome.count, 5);
  EXPECT_EQ(outcome.names, u"Signed AV\r\nUnsigned AV\r\nText AV\r\nNull AV\r\nStateless AV\r\n");
}

TEST_F(SecurityCenterTest, DisplayNamesConvertToTextOrEndTheWalk) {
  struct Case {
    const char* what;
    std::vector<Property> name;  // the displayName property, none when empty
    std::int32_t count;
    std::u16string names;
  };
  const Case cases[] = {
      {"a signed number", {Number(L"displayName", VT_I4, 0xFFFFFFFFu)}, 2, u"-1\r\nLast\r\n"},
      {"an unsigned number", {Number(L"displayName", VT_UI4, 0xFFFFFFFFu)}, 2, u"4294967295\r\nLast\r\n"},
      {"a 64-bit number", {Number(L"displayName", VT_UI8, 1ull << 40)}, 2, u"1099511627776\r\nLast\r\n"},
      {"an empty text", {Text(L"displayName", L"")}, 2, u"\r\nLast\r\n"},
      {"a null", {Property{L"displayName", VT_NULL, L"", 0}}, 0, u""},
      {"an array", {Property{L"displayName", VT_ARRAY | VT_BSTR, L"", 0}}, 0, u""},
      {"no such property", {}, 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wmi::Product first{{Text(L"instanceGuid", L"{1}")}};
    first.properties.insert(first.properties.end(), c.name.begin(), c.name.end());
    Answer().products = {first, {{Text(L"instanceGuid", L"{2}"), Text(L"displayName", L"Last")}}};
    const Outcome outcome = Enumerate();
    EXPECT_EQ(outcome.count, c.count);
    EXPECT_EQ(outcome.names, c.names);
  }
}

TEST_F(SecurityCenterTest, WalksThatStopEarlyKeepWhatCameBefore) {
  const std::vector<wmi::Product> three = {
      Other(L"{1}", L"One", Text(L"productState", L"1")),
      Other(L"{2}", L"Two", Text(L"productState", L"1")),
      Other(L"{3}", L"Three", Text(L"productState", L"1")),
  };
  struct Case {
    const char* what;
    std::size_t stop_after;
    HRESULT stop;
    std::int32_t count;
  };
  const Case cases[] = {
      {"all of it", three.size(), WBEM_S_FALSE, 3},
      {"a failure half way", 2, Wbem(WBEM_E_FAILED), 2},
      {"a lost server half way", 1, RPC_E_DISCONNECTED, 1},
      {"a timeout half way", 1, WBEM_S_TIMEDOUT, 1},
      {"a failure at once", 0, Wbem(WBEM_E_OUT_OF_MEMORY), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer().products = three;
    Answer().stop_after = c.stop_after;
    Answer().stop = c.stop;
    EXPECT_EQ(Enumerate().count, c.count);
  }
  Answer().stop_after = static_cast<std::size_t>(-1);
  Answer().products = {};
  const Outcome none = Enumerate();
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.names, u"");
}

TEST_F(SecurityCenterTest, RefusalsCountNothingAndImportGoesAhead) {
  Answer().products = {Other(L"{1}", L"Other AV", Text(L"productState", L"1"))};
  ApplyReg("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n\"enabled\"=dword:1\n");
  const auto file = WriteFile(
      "config.xml",
      "<sentrova_configuration><sentrova_version>5.4.0</sentrova_version><antivirus><real_time_protection>"
      "<enabled>1</enabled></real_time_protection></antivirus></sentrova_configuration>");
  const int queries = source_.queries;
  for (const HRESULT refusal : {Wbem(WBEM_E_ACCESS_DENIED), Wbem(WBEM_E_INVALID_NAMESPACE)}) {
    source_.namespaces[0].connect = refusal;
    EXPECT_EQ(Enumerate().count, 0);
  }
  EXPECT_EQ(source_.queries, queries) << "a refused connection is not queried";
  source_.namespaces[0].connect = S_OK;
  Answer().query = Wbem(WBEM_E_INVALID_CLASS);
  EXPECT_EQ(Enumerate().count, 0);
  Answer().query = S_OK;
  source_.namespaces[0].connect = Wbem(WBEM_E_ACCESS_DENIED);
  tvx::sc::Platform().CloseKeptConnection();
  EXPECT_EQ(Import(file), 0);
  EXPECT_EQ(Dword(u"software\\Vellmar\\Sentrova\\KX_FMON", u"enabled"), 1u);
  EXPECT_NE(LogText().find("Enum3rdPartProgram() returned 0\n"), std::string::npos) << LogText();
}

TEST_F(SecurityCenterTest, OneConnectionServesEveryCallAndEachCallQueries) {
  Answer().products = {Other(L"{1}", L"One", Text(L"productState", L"1"))};
  EXPECT_EQ(Enumerate().count, 1);
  Answer().products.push_back(Other(L"{2}", L"Two", Text(L"productState", L"1")));
  EXPECT_EQ(Enumerate().names, u"One\r\nTwo\r\n");
  EXPECT_EQ(source_.connects, 1);
  EXPECT_EQ(source_.queries, 2);

  // The server behind the kept connection went away: the call connects
  // again and still sees the products.
  source_.failing_queries = 1;
  source_.query_failure = RPC_E_DISCONNECTED;
  EXPECT_EQ(Enumerate().names, u"One\r\nTwo\r\n");
  EXPECT_EQ(source_.connects, 2);
  EXPECT_EQ(source_.queries, 4);

  // Another namespace (an older system) is a connection of its own.
  source_.namespaces.push_back({L"\\\\.\\root\\SecurityCenter", S_OK, {}});
  source_.namespaces[1].answer.products = {Other(L"{4}", L"Legacy", Text(L"productState", L"1"))};
  ApplyReg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation]\n\"os_is_windows_Vista\"=dword:0\n");
  EXPECT_EQ(Enumerate().names, u"Legacy\r\n");
  EXPECT_EQ(source_.connects, 3);
}

// Runs body on a thread of its own, in the process's multithreaded
// apartment, to its end; the thread's identifier.
DWORD RunOnThread(const std::function<void()>& body) {
  const auto start = [](void* context) -> DWORD {
    const HRESULT apartment = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    (*static_cast<const std::function<void()>*>(context))();
    if (SUCCEEDED(apartment)) ::CoUninitialize();
    return 0;
  };
  DWORD id = 0;
  const HANDLE thread = ::CreateThread(nullptr, 0, start, const_cast<std::function<void()>*>(&body), 0, &id);
  if (thread == nullptr) return 0;
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  return id;
}

// The products of source served to the threads of the multithreaded
// apartment (a class object serves the apartment that registered it) for
// the life of the object.
class ServedToEveryThread {
 public:
  explicit ServedToEveryThread(wmi::TableSource* source) : source_(source) {
    wmi::ServeProducts(nullptr);
    ready_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    done_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = ::CreateThread(nullptr, 0, &ServedToEveryThread::Serve, this, 0, nullptr);
    ::WaitForSingleObject(ready_, INFINITE);
  }
  ~ServedToEveryThread() {
    ::SetEvent(done_);
    ::WaitForSingleObject(thread_, INFINITE);
    for (const HANDLE handle : {thread_, ready_, done_}) ::CloseHandle(handle);
  }
  ServedToEveryThread(const ServedToEveryThread&) = delete;
  ServedToEveryThread& operator=(const ServedToEveryThread&) = delete;

 private:
  static DWORD WINAPI Serve(void* context) {
    auto* self = static_cast<ServedToEveryThread*>(context);
    const HRESULT apartment = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    wmi::ServeProducts(self->source_);
    ::SetEvent(self->ready_);
    ::WaitForSingleObject(self->done_, INFINITE);
    wmi::ServeProducts(nullptr);
    if (SUCCEEDED(apartment)) ::CoUninitialize();
    return 0;
  }

  wmi::TableSource* source_;
  HANDLE ready_ = nullptr;
  HANDLE done_ = nullptr;
  HANDLE thread_ = nullptr;
};

// A thread that ends leaves its connection behind. A later thread never
// uses it, not even one that the system gives the same identifier: each
// connects for itself, and the first of them keeps its own connection.
TEST_F(SecurityCenterTest, AThreadThatEndedLeavesItsConnectionToNoOther) {
  Answer().products = {Other(L"{1}", L"One", Text(L"productState", L"1"))};
  const ServedToEveryThread served(&source_);
  Outcome first;
  const DWORD ended = RunOnThread([&] { first = Enumerate(); });
  ASSERT_NE(ended, 0u);
  EXPECT_EQ(first.names, u"One\r\n");
  EXPECT_EQ(source_.connects, 1);

  // The system gives identifiers of ended threads to new ones after a few
  // hundred others.
  Outcome same_number;
  bool reused = false;
  for (int attempt = 0; attempt < 2000 && !reused; ++attempt) {
    RunOnThread([&] {
      if (::GetCurrentThreadId() != ended) return;
      reused = true;
      same_number = Enumerate();
    });
  }
  if (reused) {
    EXPECT_EQ(same_number.names, u"One\r\n");
    EXPECT_EQ(source_.connects, 2) << "a thread of the same number used the ended thread's connection";
  }
  const int connects = source_.connects;
  RunOnThread([&] {
    EXPECT_EQ(Enumerate().names, u"One\r\n");
    EXPECT_EQ(Enumerate().names, u"One\r\n");
  });
  EXPECT_EQ(source_.connects, connects + 1) << "the later thread keeps a connection of its own";
}

}  // namespace
}  // namespace tvx::test
