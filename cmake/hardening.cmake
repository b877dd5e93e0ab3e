# The platform's standard hardening of every binary of the build.
#
# Linux (Debian's hardening flags): a stack protector in every function with a local array or
# address taken, checked string and memory calls where the compiler knows the sizes
# (_FORTIFY_SOURCE needs optimisation, so not in Debug; the sanitizer builds check those calls
# themselves), and the relocations made read-only after start-up with every symbol bound at load
# (full RELRO). -fcf-protection puts Intel CET's landing pads in our own code, but a program is
# marked for CET only when every object linked carries the mark, and Debian 12's C start files
# (Scrt1.o, crti.o) carry none: no program of the build is marked, and none claims to be.
# Windows (mingw-w64's linker defaults, named so that they stay): ASLR with a 64-bit address
# space (DYNAMICBASE, HIGHENTROPYVA) and no code run from data pages (NX).
if(WIN32 AND NOT MSVC)
  add_link_options(-Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_compile_options(-fstack-protector-strong -fcf-protection)
  if(NOT SARN_ASAN AND NOT SARN_TSAN)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
