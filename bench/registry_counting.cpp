// Registry calls counted on the builds whose registry is the machine store:
// the suite's executable defines the registry functions itself, so that the
// module's calls and the settings library's land here, counts each one and
// hands it on to the store's own definition. (On Windows the registry
// library counts its calls itself.)
#include <dlfcn.h>
#include <tvx/call_counts.h>
#include <tvx/registry.h>

#include <stdexcept>
#include <string>

// Each function below looks up the next definition of itself on its first call, keeps it in a
// static, adds one to the counter of its kind and passes arguments and result through unchanged.
// CallCounts::Of resets and reads those counters around a call. Default visibility keeps the
// functions exported even when the build hides symbols, which the shared libraries need in order
// to bind to them.
#define TVX_BENCH_EXPORT __attribute__((visibility("default")))

namespace {

// RTLD_NEXT searches behind the executable; an ordinary lookup could find the caller itself and
// recurse without end. The mangled name encodes the parameter types, and the cast to Function is
// unchecked, so a changed signature has to be carried into both.
template <typename Function>
Function Next(const char* mangled_name) {
  void* found = dlsym(RTLD_NEXT, mangled_name);
  if (found == nullptr) throw std::runtime_error(std::string("the registry library lacks ") + mangled_name);
  return reinterpret_cast<Function>(found);
}

}  // namespace

namespace tvx::reg {

TVX_BENCH_EXPORT long OpenKey(Key parent, const char16_t* path, std::uint32_t access, Key* out) {
  static const auto next =
      Next<long (*)(Key, const char16_t*, std::uint32_t, Key*)>("_ZN3tvx3reg7OpenKeyEPvPKDsjPS1_");
  // Counting comes before the call, so calls that fail are counted as well.
  counts::Count(counts::kRegistryOpen);
  return next(parent, path, access, out);
}

TVX_BENCH_EXPORT long CreateKey(Key parent, const char16_t* path, std::uint32_t access, Key* out) {
  static const auto next =
      Next<long (*)(Key, const char16_t*, std::uint32_t, Key*)>("_ZN3tvx3reg9CreateKeyEPvPKDsjPS1_");
  // Creating a key counts as an open.
  counts::Count(counts::kRegistryOpen);
  return next(parent, path, access, out);
}

TVX_BENCH_EXPORT long QueryValue(Key key, const char16_t* name, std::uint32_t* type, void* data,
                                 std::uint32_t* size) {
  static const auto next = Next<long (*)(Key, const char16_t*, std::uint32_t*, void*, std::uint32_t*)>(
      "_ZN3tvx3reg10QueryValueEPvPKDsPjS1_S4_");
  // Asking for a value's size and then for its data makes two queries.
  counts::Count(counts::kRegistryQuery);
  return next(key, name, type, data, size);
}

TVX_BENCH_EXPORT long SetValue(Key key, const char16_t* name, std::uint32_t type, const void* data,
                               std::uint32_t size) {
  static const auto next = Next<long (*)(Key, const char16_t*, std::uint32_t, const void*, std::uint32_t)>(
      "_ZN3tvx3reg8SetValueEPvPKDsjPKvj");
  counts::Count(counts::kRegistrySet);
  return next(key, name, type, data, size);
}

TVX_BENCH_EXPORT long DeleteValue(Key key, const char16_t* name) {
  static const auto next = Next<long (*)(Key, const char16_t*)>("_ZN3tvx3reg11DeleteValueEPvPKDs");
  counts::Count(counts::kRegistryDelete);
  return next(key, name);
}

TVX_BENCH_EXPORT long DeleteKeyTree(Key parent, const char16_t* path) {
  static const auto next = Next<long (*)(Key, const char16_t*)>("_ZN3tvx3reg13DeleteKeyTreeEPvPKDs");
  // A whole tree is one delete, however many keys lie under it.
  counts::Count(counts::kRegistryDelete);
  return next(parent, path);
}

TVX_BENCH_EXPORT long EnumKey(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars) {
  static const auto next =
      Next<long (*)(Key, std::uint32_t, char16_t*, std::uint32_t*)>("_ZN3tvx3reg7EnumKeyEPvjPDsPj");
  // Each index asked for counts, including the one that finds no more keys: a loop over three keys
  // that runs until the call fails counts four.
  counts::Count(counts::kRegistryEnumerate);
  return next(key, index, name, name_chars);
}

TVX_BENCH_EXPORT long EnumValue(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars,
                                std::uint32_t* type, void* data, std::uint32_t* size) {
  static const auto next =
      Next<long (*)(Key, std::uint32_t, char16_t*, std::uint32_t*, std::uint32_t*, void*, std::uint32_t*)>(
          "_ZN3tvx3reg9EnumValueEPvjPDsPjS3_S1_S3_");
  counts::Count(counts::kRegistryEnumerate);
  return next(key, index, name, name_chars, type, data, size);
}

}  // namespace tvx::reg
