# Windows builds: the resource compiler for the program's icon and version, and, when
# cross-building on Linux, Wine as the emulator that runs the Windows programs of this build (the
# icon export during the build, the tests under ctest).
enable_language(RC)

if(CMAKE_CROSSCOMPILING AND CMAKE_HOST_UNIX)
  # The DLLs the programs load: the dependency prefix's bin/ and the mingw runtime (libstdc++,
  # libgcc, winpthread, Debian's zlib for mingw). Wine reaches Linux folders through drive Z:.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                  OUTPUT_VARIABLE SARN_MINGW_STDCXX OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread-1.dll
                  OUTPUT_VARIABLE SARN_MINGW_PTHREAD OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=zlib1.dll
                  OUTPUT_VARIABLE SARN_MINGW_ZLIB OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(Qt5_PREFIX "${Qt5_DIR}/../../.." ABSOLUTE)
  set(SARN_WINDOWS_DLL_DIRS ${Qt5_PREFIX}/bin)
  foreach(dll ${SARN_MINGW_STDCXX} ${SARN_MINGW_PTHREAD} ${SARN_MINGW_ZLIB})
    get_filename_component(dir "${dll}" DIRECTORY)
    get_filename_component(dir "${dir}" REALPATH)
    list(APPEND SARN_WINDOWS_DLL_DIRS ${dir})
  endforeach()
  list(REMOVE_DUPLICATES SARN_WINDOWS_DLL_DIRS)
  set(SARN_QT_PLUGIN_DIR ${Qt5_PREFIX}/plugins)

  set(wine_path "")
  foreach(dir ${SARN_WINDOWS_DLL_DIRS})
    string(REPLACE "/" "\\" windows_dir "Z:${dir}")
    string(APPEND wine_path "${windows_dir};")
  endforeach()
  string(REPLACE "/" "\\" SARN_WINE_PLUGIN_PATH "Z:${SARN_QT_PLUGIN_DIR}")
  set(SARN_WINE_PATH "${wine_path}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()
