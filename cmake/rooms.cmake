# One static library per room (a folder of src/, or the agent's commands), built from the room
# table in CMakeLists.txt:
#   tolvane_room(NAME [DIR folder] [USES room...] [EXCLUDE regex] [SOURCES extra...] [NO_WINDOWS])
# makes tolvane_NAME from the folder's sources (src/NAME unless DIR says otherwise) and links it
# PUBLIC to the rooms in USES, which must come earlier in the table (so the layering has no
# cycle). Before the library compiles, cmake/check_rooms.py reads every file of the folder, both
# platforms' forms, and fails the build on an include from a room of src/ not in USES: the linker
# alone does not catch a header-only use. The first room holds the precompiled headers every
# other target reuses. NO_WINDOWS: the room is not built for Windows (it still has its place in
# the table).

set(TOLVANE_ROOM_CHECKER ${CMAKE_SOURCE_DIR}/cmake/check_rooms.py)

function(tolvane_room name)
  cmake_parse_arguments(PARSE_ARGV 1 room "NO_WINDOWS" "DIR;EXCLUDE" "USES;SOURCES")
  get_property(rooms GLOBAL PROPERTY TOLVANE_ROOMS)
  foreach(used IN LISTS room_USES)
    if(NOT used IN_LIST rooms)
      message(FATAL_ERROR "room ${name} uses ${used}, which is not a room above it in the table "
                          "(rooms are listed lowest first)")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TOLVANE_ROOMS ${name})
  if(room_NO_WINDOWS AND WIN32)
    return()
  endif()
  if(NOT room_DIR)
    set(room_DIR src/${name})
  endif()

  tolvane_sources(sources ${room_DIR})
  if(room_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${room_EXCLUDE}")
  endif()

  file(GLOB checked CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${room_DIR}/*.h ${CMAKE_SOURCE_DIR}/${room_DIR}/*.cpp)
  set(stamp ${CMAKE_BINARY_DIR}/rooms/${name}.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${TOLVANE_ROOM_CHECKER} --room ${name} --src ${CMAKE_SOURCE_DIR}/src
            --root ${CMAKE_SOURCE_DIR} --stamp ${stamp} --uses ${room_USES} -- ${checked}
    DEPENDS ${TOLVANE_ROOM_CHECKER} ${checked}
    COMMENT "Checking the includes of room ${name}"
    VERBATIM)
  # A target of its own, so that the check waits for nothing and the library's sources wait for
  # the check only (a custom command inside the library would wait for the libraries it links).
  add_custom_target(tolvane_${name}_includes DEPENDS ${stamp})

  add_library(tolvane_${name} STATIC ${sources} ${room_SOURCES})
  add_dependencies(tolvane_${name} tolvane_${name}_includes)
  target_include_directories(tolvane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  list(TRANSFORM room_USES PREPEND tolvane_ OUTPUT_VARIABLE linked)
  target_link_libraries(tolvane_${name} PUBLIC ${linked} tolvane_deps)

  get_property(pch GLOBAL PROPERTY TOLVANE_PCH_TARGET)
  if(NOT pch)
    set_property(GLOBAL PROPERTY TOLVANE_PCH_TARGET tolvane_${name})
    target_precompile_headers(tolvane_${name} PRIVATE
      <boost/asio.hpp> <boost/asio/ssl.hpp> <boost/beast/core.hpp> <boost/beast/websocket.hpp>
      <boost/json.hpp> <fmt/format.h> <string> <vector> <memory> <functional>)
  else()
    target_precompile_headers(tolvane_${name} REUSE_FROM ${pch})
  endif()
endfunction()

# Every folder of src/ must have its line in the table.
function(tolvane_rooms_complete)
  get_property(rooms GLOBAL PROPERTY TOLVANE_ROOMS)
  file(GLOB folders LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/src/*)
  foreach(folder IN LISTS folders)
    get_filename_component(room ${folder} NAME)
    if(IS_DIRECTORY ${folder} AND NOT room IN_LIST rooms)
      message(FATAL_ERROR "src/${room} has no line in the room table of CMakeLists.txt")
    endif()
  endforeach()
endfunction()
