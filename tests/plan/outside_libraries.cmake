# Checks that the headers of each library from outside are included in the room that owns it
# alone: OpenSSL's in crypto/, hiredis's in store/, curl's and libqrencode's in client/. Their
# headers sit on the system's include path, where the compiler finds them from every room, so no
# include path can refuse them; this check does. Each owner names a library by the start of its
# include paths (a regular expression) and the room it belongs to. Lists each offending line and
# fails when there is any.
# Run as cmake -DSOURCE_DIR=<src> -P outside_libraries.cmake
set(owners "openssl/ crypto" "hiredis/ store" "curl/ client" "qrencode[.]h client")
file(GLOB_RECURSE sources "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp")
if(NOT sources)
  message(FATAL_ERROR "no sources under ${SOURCE_DIR}")
endif()
set(offences "")
foreach(owner IN LISTS owners)
  string(REPLACE " " ";" owner "${owner}")
  list(GET owner 0 library)
  list(GET owner 1 room)
  foreach(source IN LISTS sources)
    string(FIND "${source}" "${SOURCE_DIR}/${room}/" at)
    if(at EQUAL 0)
      continue()
    endif()
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]${library}")
    foreach(line IN LISTS lines)
      string(APPEND offences "\n  ${source}: ${line} (${library} belongs to ${room}/)")
    endforeach()
  endforeach()
endforeach()
if(offences)
  message(FATAL_ERROR "headers of a library from outside, included outside its room:${offences}")
endif()
