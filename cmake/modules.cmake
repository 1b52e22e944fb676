# Module libraries. A module's sources see their own folder whole; a module that links it sees only
# its public headers (every header but internal.h), staged under build/modules: so an include of a
# module that is not linked, an upward include or another module's internals is not found. Each
# module links the third-party libraries it includes itself, and the include wall below checks that
# for the headers every module would find anyway.
set(TALVINE_MODULES ${CMAKE_BINARY_DIR}/modules)
set(TALVINE_WALLS ${CMAKE_BINARY_DIR}/walls)

# A symbolic link at `link` to `target`, made anew at each configure.
function(talvine_link target link)
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${target} ${link} SYMBOLIC)
endfunction()

# talvine_module(FOLDER [SUBFOLDERS] [BASE dir] [PUBLIC targets...] [PRIVATE targets...]): the
# library talvine_<folder with / as _> of FOLDER's *.cpp under BASE (src/ unless given); with
# SUBFOLDERS those of its subfolders too, their public headers staged under their subfolder paths.
# Without it a subfolder is left to a module of its own (platform/memory beside platform).
function(talvine_module folder)
  cmake_parse_arguments(arg "SUBFOLDERS" "BASE" "PUBLIC;PRIVATE" ${ARGN})
  if(NOT arg_BASE)
    set(arg_BASE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  string(REPLACE "/" "_" name ${folder})
  set(public ${TALVINE_MODULES}/public/${name})
  set(private ${TALVINE_MODULES}/private/${name})
  file(REMOVE_RECURSE ${public} ${private})
  talvine_link(${arg_BASE}/${folder} ${private}/${folder})
  file(MAKE_DIRECTORY ${public}/${folder})
  set(glob GLOB)
  if(arg_SUBFOLDERS)
    set(glob GLOB_RECURSE)
  endif()
  file(${glob} headers RELATIVE ${arg_BASE}/${folder} CONFIGURE_DEPENDS ${arg_BASE}/${folder}/*.h)
  foreach(header ${headers})
    get_filename_component(file ${header} NAME)
    if(NOT file STREQUAL "internal.h")
      talvine_link(${arg_BASE}/${folder}/${header} ${public}/${folder}/${header})
    endif()
  endforeach()
  file(${glob} sources CONFIGURE_DEPENDS ${arg_BASE}/${folder}/*.cpp)
  add_library(talvine_${name} STATIC ${sources})
  target_include_directories(talvine_${name} PRIVATE ${private} INTERFACE ${public})
  target_link_libraries(talvine_${name} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
  talvine_warnings(talvine_${name})
  list(TRANSFORM headers PREPEND ${arg_BASE}/${folder}/)
  set(public_headers ${headers})
  list(FILTER public_headers EXCLUDE REGEX "/internal\\.h$")
  talvine_include_wall(talvine_${name} FILES ${sources} ${headers} PUBLIC_FILES ${public_headers})
endfunction()

# An engine's whole folder as its include root, FOLDER/... and nothing beside it.
function(talvine_engine_includes target folder)
  set(root ${TALVINE_MODULES}/public/${target})
  file(REMOVE_RECURSE ${root})
  talvine_link(${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder})
  target_include_directories(${target} PUBLIC ${root})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h)
  talvine_include_wall(${target} FILES ${sources} ${headers} PUBLIC_FILES ${headers})
endfunction()

# talvine_include_wall(TARGET FILES files... PUBLIC_FILES headers...): before TARGET compiles, and
# again whenever one of FILES or its link list changes, cmake/include_wall.cmake checks that every
# third-party header FILES include belongs to a library TARGET links (PUBLIC when one of
# PUBLIC_FILES includes it), and that TARGET links no such library it does not include.
function(talvine_include_wall target)
  cmake_parse_arguments(arg "" "" "FILES;PUBLIC_FILES" ${ARGN})
  set(input ${TALVINE_WALLS}/${target}.cmake)
  set(stamp ${TALVINE_WALLS}/${target}.checked)
  file(GENERATE OUTPUT ${input} CONTENT "set(target ${target})
set(links \"$<TARGET_PROPERTY:${target},LINK_LIBRARIES>\")
set(interface_links \"$<TARGET_PROPERTY:${target},INTERFACE_LINK_LIBRARIES>\")
set(files \"${arg_FILES}\")
set(public_files \"${arg_PUBLIC_FILES}\")
")
  set(script ${CMAKE_SOURCE_DIR}/cmake/include_wall.cmake)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DSTAMP=${stamp} -DROOT=${CMAKE_SOURCE_DIR} -P ${script}
    DEPENDS ${script} ${input} ${arg_FILES}
    COMMENT "Checking the third-party includes of ${target}"
    VERBATIM)
  # A target of its own, so the check waits for nothing that TARGET links.
  add_custom_target(${target}_include_wall DEPENDS ${stamp})
  add_dependencies(${target} ${target}_include_wall)
endfunction()

# util/try.h and the util/error.h it includes, header-only: the one piece of util/ the engines use,
# staged on its own so they propagate errors as the tree does and see nothing else of the application.
add_library(talvine_try INTERFACE)
set(TALVINE_TRY_ROOT ${TALVINE_MODULES}/public/talvine_try)
file(REMOVE_RECURSE ${TALVINE_TRY_ROOT})
foreach(header try.h error.h)
  talvine_link(${CMAKE_SOURCE_DIR}/src/util/${header} ${TALVINE_TRY_ROOT}/util/${header})
endforeach()
target_include_directories(talvine_try INTERFACE ${TALVINE_TRY_ROOT})
