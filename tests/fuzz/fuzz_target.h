#pragma once
// One fuzz target is one function of (data, size). Built with SARN_LIBFUZZER it is the libFuzzer
// entry point of its own executable; otherwise it registers itself under its name, so that the
// replay tests of the ordinary build run every kept input (corpus and past crashes) through the
// very same code.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace fuzz {

using TargetFunction = int (*)(const uint8_t* data, size_t size);

// Every target of the replay build, by name.
inline std::map<std::string, TargetFunction>& targets() {
    static std::map<std::string, TargetFunction> registry;
    return registry;
}

struct Registration {
    Registration(const char* name, TargetFunction function) { targets()[name] = function; }
};

// What a replay reports when a target finds a broken invariant. Deliberately not a
// std::exception, so that no target's handling of the library's errors can swallow it.
struct InvariantBroken {
    std::string what;
};

// A broken invariant of the code under test. Under libFuzzer: print and abort, so that the input
// is kept as a crash. In the replay build: throw InvariantBroken.
[[noreturn]] void invariant_broken(const std::string& what);

}  // namespace fuzz

#ifdef SARN_LIBFUZZER
#define SARN_FUZZ_TARGET(name) \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#else
#define SARN_FUZZ_TARGET(name)                                                                 \
    static int sarn_fuzz_##name(const uint8_t* data, size_t size);                             \
    static const ::fuzz::Registration sarn_fuzz_registration_##name(#name, &sarn_fuzz_##name); \
    static int sarn_fuzz_##name(const uint8_t* data, size_t size)
#endif

#define SARN_FUZZ_CHECK(condition)                                                             \
    do {                                                                                       \
        if (!(condition))                                                                      \
            ::fuzz::invariant_broken(__FILE__ ":" SARN_FUZZ_STRING(__LINE__) ": " #condition); \
    } while (false)
#define SARN_FUZZ_STRING(x) SARN_FUZZ_STRING2(x)
#define SARN_FUZZ_STRING2(x) #x
