# The page files of ui/, Brotli-compressed at build time into a generated source that defines
# config::builtin_assets(). Node tests, packages and dot-files stay out of the program.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

add_executable(talvine_embed_assets ${CMAKE_SOURCE_DIR}/config/embed/embed_assets.cpp)
target_link_libraries(talvine_embed_assets PRIVATE PkgConfig::BROTLI)
talvine_warnings(talvine_embed_assets)

set(TALVINE_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
file(GLOB_RECURSE TALVINE_UI_FILES CONFIGURE_DEPENDS RELATIVE ${TALVINE_UI_DIR} ${TALVINE_UI_DIR}/*)
list(FILTER TALVINE_UI_FILES EXCLUDE REGEX "^(test|node_modules)/|(^|/)\\.|(^|/)package(-lock)?\\.json$")
list(SORT TALVINE_UI_FILES)
set(TALVINE_UI_ABSOLUTE ${TALVINE_UI_FILES})
list(TRANSFORM TALVINE_UI_ABSOLUTE PREPEND ${TALVINE_UI_DIR}/)

set(TALVINE_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/config/builtin_assets.cpp)
add_custom_command(
  OUTPUT ${TALVINE_ASSETS_CPP}
  COMMAND talvine_embed_assets ${TALVINE_ASSETS_CPP} ${TALVINE_UI_DIR} ${TALVINE_UI_FILES}
  DEPENDS talvine_embed_assets ${TALVINE_UI_ABSOLUTE}
  COMMENT "embedding the page files of ui/")
target_sources(talvine_config PRIVATE ${TALVINE_ASSETS_CPP})
target_link_libraries(talvine_config PRIVATE PkgConfig::BROTLI)
