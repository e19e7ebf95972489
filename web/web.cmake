# site::web: the files under web/static, compiled into the library as byte
# arrays (see web/tools/embed_files.cpp), plus robots.txt, written here from
# SITE_PUBLIC_URL. Nothing is read from disk at run time.

# robots.txt names the public base URL: https, a host (and port), no path.
string(REGEX REPLACE "/+$" "" SITE_ROBOTS_URL "${SITE_PUBLIC_URL}")
if(NOT SITE_ROBOTS_URL MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "SITE_PUBLIC_URL must be https://HOST without a path, not '${SITE_PUBLIC_URL}'")
endif()
set(SITE_WEB_ROBOTS ${CMAKE_CURRENT_BINARY_DIR}/static/robots.txt)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/robots.txt.in ${SITE_WEB_ROBOTS} @ONLY NEWLINE_STYLE UNIX)

add_executable(site_web_embed_files ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_files.cpp)
target_compile_options(site_web_embed_files PRIVATE ${SITE_WARNINGS})

# Every file of web/static except the reference robots.txt, which the
# configured one replaces.
file(GLOB_RECURSE site_web_static_files CONFIGURE_DEPENDS LIST_DIRECTORIES false
  RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/static/*)
list(REMOVE_ITEM site_web_static_files static/robots.txt)
# The preload extension of htmx is embedded only for a build without a
# script CDN; with one, pages load it from there.
if(NOT SITE_SCRIPT_CDN STREQUAL "")
  list(REMOVE_ITEM site_web_static_files static/js/htmx-ext-preload.min.js)
endif()
list(SORT site_web_static_files)
set(site_web_embed_args "")
set(site_web_embed_deps "")
foreach(f ${site_web_static_files})
  list(APPEND site_web_embed_args "${f}=${CMAKE_CURRENT_SOURCE_DIR}/${f}")
  list(APPEND site_web_embed_deps ${CMAKE_CURRENT_SOURCE_DIR}/${f})
endforeach()
list(APPEND site_web_embed_args "static/robots.txt=${SITE_WEB_ROBOTS}")
list(APPEND site_web_embed_deps ${SITE_WEB_ROBOTS})

set(site_web_generated ${CMAKE_CURRENT_BINARY_DIR}/embedded_files.cpp)
add_custom_command(
  OUTPUT ${site_web_generated}
  COMMAND site_web_embed_files ${site_web_generated} web/embedded_files.h site::web::internal
          ${site_web_embed_args}
  DEPENDS site_web_embed_files ${site_web_embed_deps}
  COMMENT "Embedding web/static"
  VERBATIM)

site_library(web
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/resource.cpp ${site_web_generated}
  DEPS site::base)
target_include_directories(site_web PUBLIC ${PROJECT_SOURCE_DIR})

site_test(web_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/resource_test.cpp
  DEPS site::web PkgConfig::SPNG)
if(TARGET web_test)
  target_compile_definitions(web_test PRIVATE SITE_ROBOTS_URL="${SITE_ROBOTS_URL}")
  if(SITE_SCRIPT_CDN STREQUAL "")
    target_compile_definitions(web_test PRIVATE SITE_EMBEDDED_PRELOAD=1)
  endif()
endif()
