# cmake -DINPUT=<file> -DSTAMP=<file> -DROOT=<source dir> -P include_wall.cmake
# The wall for third-party headers. Those under /usr/include are found by every target whether it
# links their library or not, so a target's own files are read here and each include of a
# third-party header is checked against the libraries the target links. INPUT, written at generate
# time, sets target, links, interface_links, files and public_files.

cmake_minimum_required(VERSION 3.25)

# The start of a header's name (a regular expression) = the library that owns it; the first match
# wins.
set(table
  sqlite3=sqlcipher
  onnxruntime_=onnxruntime
  openssl/ssl=OpenSSL::SSL
  openssl/=OpenSSL::Crypto
  nlohmann/=nlohmann_json::nlohmann_json
  curl/=CURL::libcurl
  archive=LibArchive::LibArchive
  boost/=Boost::headers
  uuid/=PkgConfig::UUID
  mpg123=PkgConfig::MPG123
  "(SoundTouch|soundtouch/)=PkgConfig::SOUNDTOUCH"
  unicode/=PkgConfig::ICU
  spng=PkgConfig::SPNG
  stb/=stb
  kiss_fft=PkgConfig::KISSFFT
  brotli/=PkgConfig::BROTLI
  pulse/=PkgConfig::PULSE
  "(X11|EGL|gtk|gdk|gio|glib|webkit2|libsecret|libayatana-appindicator)[/.]=PkgConfig::DESKTOP"
  gtest/=GTest::gtest
  gmock/=GTest::gmock
  benchmark/=benchmark::benchmark)

include(${INPUT})
list(FILTER interface_links EXCLUDE REGEX "^\\$<LINK_ONLY:")

set(problems "")
set(included "")
foreach(file ${files})
  file(RELATIVE_PATH shown ${ROOT} ${file})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+).*" "\\1" header "${line}")
    set(library "")
    foreach(entry ${table})
      string(REPLACE "=" ";" pair "${entry}")
      list(GET pair 0 start)
      if(header MATCHES "^${start}")
        list(GET pair 1 library)
        break()
      endif()
    endforeach()
    if(NOT library)
      continue()
    endif()
    list(APPEND included ${library})
    if(NOT library IN_LIST links)
      list(APPEND problems "${shown} includes <${header}> but ${target} does not link ${library}")
    elseif(file IN_LIST public_files AND NOT library IN_LIST interface_links)
      list(APPEND problems "${shown} is a public header and includes <${header}>, but ${target} links ${library} PRIVATE")
    endif()
  endforeach()
endforeach()

# The other way round: a library of the table that none of the target's files includes.
foreach(entry ${table})
  string(REGEX REPLACE "^[^=]*=" "" library "${entry}")
  if(library IN_LIST links AND NOT library IN_LIST included)
    list(APPEND problems "${target} links ${library} but none of its files includes a header of it")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "third-party includes and links of ${target} disagree:\n  ${text}")
endif()
file(TOUCH ${STAMP})
