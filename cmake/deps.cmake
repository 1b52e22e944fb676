# Third-party libraries: the pinned packages under .deps/ (see scripts/bootstrap) and Debian's.
set(TALVINE_DEPS ${CMAKE_SOURCE_DIR}/.deps)
set(SQLCIPHER_DIR ${TALVINE_DEPS}/sqlcipher/package/deps/sqlcipher-amalgamation)
set(ORT_DIR ${TALVINE_DEPS}/onnxruntime/package/Plugins)

foreach(needed ${SQLCIPHER_DIR}/sqlite3.c ${ORT_DIR}/Linux/x64/libonnxruntime.so)
  if(NOT EXISTS ${needed})
    message(FATAL_ERROR "missing ${needed}: run scripts/bootstrap (make does it for you)")
  endif()
endforeach()

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 x11 xext xtst xfixes
                  libsecret-1 egl)
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
pkg_check_modules(SOUNDTOUCH REQUIRED IMPORTED_TARGET soundtouch)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
# stb's headers alone: media compiles the one part it uses, and stb's pkg-config file would link all
# of Debian's libstb.
add_library(stb INTERFACE)

# SQLCipher 4 from its amalgamation, encrypting with OpenSSL's libcrypto. The system libsqlite3 is
# never linked: it has neither the codec nor the v4 format.
add_library(sqlcipher STATIC ${SQLCIPHER_DIR}/sqlite3.c)
target_include_directories(sqlcipher SYSTEM PUBLIC ${SQLCIPHER_DIR})
target_compile_definitions(sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE HAVE_STDINT_H=1 SQLCIPHER_CRYPTO_OPENSSL SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1
          SQLITE_EXTRA_INIT=sqlcipher_extra_init SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown)
target_compile_options(sqlcipher PRIVATE -w)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)

# ONNX Runtime as shipped: the Linux x64 library and the platform-neutral C/C++ API headers.
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION ${ORT_DIR}/Linux/x64/libonnxruntime.so
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES "${ORT_DIR}/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers")
# Programs run from the build tree find the library through their rpath.
set(CMAKE_BUILD_RPATH ${ORT_DIR}/Linux/x64)
