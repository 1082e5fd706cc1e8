# Builds the web client (web/client, Vue + Vite) into ${CMAKE_BINARY_DIR}/web-dist and hands
# its files to the resource embedding through AVTO_WEB_EXTRA:
#
#   web/avto/assets/js/<app><ver>.js      the client bundle (IIFE exposing `WebClient`)
#   web/avto/assets/css/<app><ver>.css    the bundle's style sheet
#   web/common/assets/js/axios.min.js     the HTTP client library the bundle uses
#
# <app><ver> is the project name followed by its version without dots ("avto800").
# With AVTO_BUILD_WEB=OFF the same logical paths get the small files of web/placeholder, so a
# C++-only build needs neither Node.js nor npm.
#
# Included from the top CMakeLists.txt (not a function), so the variables set here are seen
# there.

string(REPLACE "." "" _avto_web_ver "${PROJECT_VERSION}")
set(AVTO_WEB_BUNDLE "${PROJECT_NAME}${_avto_web_ver}")
set(AVTO_WEB_DIST "${CMAKE_BINARY_DIR}/web-dist")
set(_avto_web_src "${CMAKE_SOURCE_DIR}/web/client")

if(AVTO_BUILD_WEB)
  find_program(AVTO_NPM npm)
  if(NOT AVTO_NPM)
    message(FATAL_ERROR "AVTO_BUILD_WEB needs npm (Node.js 18 or newer): run scripts/setup.sh, "
                        "or configure with -DAVTO_BUILD_WEB=OFF to build without the web client")
  endif()

  # The client is built in a copy under the build folder: its packages (node_modules), its
  # sources and its configuration. Two build folders of one checkout never share a file, so
  # they can build at once, and the source tree stays clean.
  set(_avto_web_work "${CMAKE_BINARY_DIR}/web-client")
  set(_avto_web_stamp "${_avto_web_work}/npm-ci.stamp")
  file(MAKE_DIRECTORY "${_avto_web_work}")
  # The stamp says node_modules matches the lock file. A removed node_modules under an old
  # build folder must install again.
  if(NOT EXISTS "${_avto_web_work}/node_modules/.package-lock.json")
    file(REMOVE "${_avto_web_stamp}")
  endif()

  add_custom_command(
    OUTPUT "${_avto_web_stamp}"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different
            "${_avto_web_src}/package.json" "${_avto_web_src}/package-lock.json"
            "${_avto_web_work}"
    COMMAND "${AVTO_NPM}" ci --no-audit --no-fund --loglevel=error
    COMMAND "${CMAKE_COMMAND}" -E touch "${_avto_web_stamp}"
    DEPENDS "${_avto_web_src}/package.json" "${_avto_web_src}/package-lock.json"
    WORKING_DIRECTORY "${_avto_web_work}"
    COMMENT "Installing the web client's packages (npm ci)"
    VERBATIM)

  file(GLOB_RECURSE _avto_web_inputs CONFIGURE_DEPENDS "${_avto_web_src}/src/*")
  list(APPEND _avto_web_inputs "${_avto_web_src}/vite.config.js")

  set(_avto_web_outputs
      "${AVTO_WEB_DIST}/${AVTO_WEB_BUNDLE}.js"
      "${AVTO_WEB_DIST}/${AVTO_WEB_BUNDLE}.css"
      "${AVTO_WEB_DIST}/axios.min.js")
  add_custom_command(
    OUTPUT ${_avto_web_outputs}
    # A fresh copy of the sources, so that a file removed from the source tree is gone here.
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${_avto_web_work}/src"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${_avto_web_src}/src" "${_avto_web_work}/src"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${_avto_web_src}/vite.config.js"
            "${_avto_web_work}"
    COMMAND "${CMAKE_COMMAND}" -E env
            "AVTO_WEB_OUT=${AVTO_WEB_DIST}" "AVTO_WEB_BUNDLE=${AVTO_WEB_BUNDLE}"
            "${AVTO_NPM}" run --silent build
    # Vite leaves a file alone when its content did not change; touch the outputs so the
    # build does not run again for nothing.
    COMMAND "${CMAKE_COMMAND}" -E touch_nocreate ${_avto_web_outputs}
    DEPENDS "${_avto_web_stamp}" ${_avto_web_inputs}
    WORKING_DIRECTORY "${_avto_web_work}"
    COMMENT "Building the web client (${AVTO_WEB_BUNDLE}.js, ${AVTO_WEB_BUNDLE}.css)"
    VERBATIM)
  add_custom_target(avto_web DEPENDS ${_avto_web_outputs})

  set(_avto_web_js "${AVTO_WEB_DIST}/${AVTO_WEB_BUNDLE}.js")
  set(_avto_web_css "${AVTO_WEB_DIST}/${AVTO_WEB_BUNDLE}.css")
  set(_avto_web_axios "${AVTO_WEB_DIST}/axios.min.js")
else()
  set(_avto_web_js "${CMAKE_SOURCE_DIR}/web/placeholder/client.js")
  set(_avto_web_css "${CMAKE_SOURCE_DIR}/web/placeholder/client.css")
  set(_avto_web_axios "${CMAKE_SOURCE_DIR}/web/placeholder/axios.min.js")
endif()

list(APPEND AVTO_WEB_EXTRA
     "web/${PROJECT_NAME}/assets/js/${AVTO_WEB_BUNDLE}.js=${_avto_web_js}"
     "web/${PROJECT_NAME}/assets/css/${AVTO_WEB_BUNDLE}.css=${_avto_web_css}"
     "web/common/assets/js/axios.min.js=${_avto_web_axios}")
