# Precompiled headers: every translation unit here includes Qt's and GoogleTest's headers, whose
# parsing is most of a build's time. Each target gets the headers of what it links (Qt Core,
# Qt Widgets, GoogleTest) precompiled once; the sources include what they use as before, so a
# build without them (SARN_PRECOMPILED_HEADERS=OFF) still compiles.
option(SARN_PRECOMPILED_HEADERS "Precompile Qt's and GoogleTest's headers for each target" ON)

set(SARN_PCH_CORE
  <QByteArray> <QString> <QStringList> <QList> <QHash> <QMap> <QVector> <QObject> <QDebug>
  <QJsonDocument> <QJsonObject> <QJsonArray> <QJsonValue> <QFile> <QDir> <QFileInfo>
  <QDateTime> <QProcess> <QProcessEnvironment> <QTemporaryDir>
  <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional>
  <stdexcept> <string> <thread> <vector>)
set(SARN_PCH_WIDGETS <QApplication> <QWidget> <QLabel> <QPushButton> <QLineEdit> <QTimer>)
set(SARN_PCH_TEST <gtest/gtest.h>)

# sarn_precompile_headers(<target>...): each named target that exists, by what it links.
function(sarn_precompile_headers)
  if(NOT SARN_PRECOMPILED_HEADERS)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    if(NOT TARGET ${target})
      continue()
    endif()
    # Making the header costs about as much as compiling six sources: not worth it for fewer.
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources source_count)
    if(source_count LESS 8)
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT links)
      set(links "")
    endif()
    # What a target links through its own libraries counts too (tests link assistant_core).
    set(all_links ${links})
    foreach(lib IN LISTS links)
      if(TARGET ${lib})
        get_target_property(interface ${lib} INTERFACE_LINK_LIBRARIES)
        if(interface)
          list(APPEND all_links ${interface})
        endif()
      endif()
    endforeach()
    set(headers ${SARN_PCH_CORE})
    if(all_links MATCHES "Qt5::Widgets|assistant_core")
      list(APPEND headers ${SARN_PCH_WIDGETS})
    endif()
    if(all_links MATCHES "GTest::|test_support")
      list(APPEND headers ${SARN_PCH_TEST})
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
  endforeach()
endfunction()

# Every library and program defined in the given folder and the folders below it.
function(sarn_precompile_headers_below dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE")
      sarn_precompile_headers(${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    sarn_precompile_headers_below(${sub})
  endforeach()
endfunction()
