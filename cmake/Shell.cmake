# The window shell's build steps: the compiled-in application configuration
# and the embedded front end (built with npm when frontend/ holds a project,
# then compressed into a generated source with its lookup table).
find_program(QV_NODE node REQUIRED)
find_program(QV_NPM npm)

set(QV_UPDATER_ENDPOINT "https://quorvelle.dev/updates/latest.json" CACHE STRING
    "Release manifest URL of the update feed")
set(QV_UPDATER_PUBKEY "" CACHE STRING
    "Base64 minisign public key that signs releases; empty: updating is not configured")

# Application configuration: JSON with the build settings filled in, embedded as text.
configure_file(${CMAKE_SOURCE_DIR}/src/shell/quorvelle.conf.json
               ${CMAKE_BINARY_DIR}/generated/quorvelle.conf.json @ONLY)
file(READ ${CMAKE_BINARY_DIR}/generated/quorvelle.conf.json QV_APP_CONFIG_TEXT)
configure_file(${CMAKE_SOURCE_DIR}/src/shell/app_config_text.hpp.in
               ${CMAKE_BINARY_DIR}/generated/app_config_text.hpp @ONLY)

set(QV_GEN_ASSETS ${CMAKE_SOURCE_DIR}/src/shell/gen_assets.mjs)
set(QV_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
set(QV_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)

if(EXISTS ${QV_FRONTEND_DIR}/package.json)
  if(NOT QV_NPM)
    message(FATAL_ERROR "npm is needed to build the front end (scripts/install-deps installs it)")
  endif()
  file(GLOB_RECURSE QV_FRONTEND_INPUTS CONFIGURE_DEPENDS
       ${QV_FRONTEND_DIR}/src/* ${QV_FRONTEND_DIR}/public/*)
  file(GLOB QV_FRONTEND_FILES CONFIGURE_DEPENDS
       ${QV_FRONTEND_DIR}/*.html ${QV_FRONTEND_DIR}/*.json ${QV_FRONTEND_DIR}/*.ts
       ${QV_FRONTEND_DIR}/*.js ${QV_FRONTEND_DIR}/*.mjs)
  add_custom_command(
    OUTPUT ${QV_ASSETS_CPP}
    COMMAND sh -c "[ -d node_modules ] || ${QV_NPM} ci --no-audit --no-fund --loglevel=error"
    COMMAND ${QV_NPM} run build --silent
    COMMAND ${QV_NODE} ${QV_GEN_ASSETS} ${QV_FRONTEND_DIR}/dist ${QV_ASSETS_CPP} embedded_assets
    WORKING_DIRECTORY ${QV_FRONTEND_DIR}
    DEPENDS ${QV_FRONTEND_INPUTS} ${QV_FRONTEND_FILES} ${QV_GEN_ASSETS}
    COMMENT "Building the front end and its embedded asset table"
    VERBATIM)
else()
  # No front-end project yet: embed the small page the asset tests use.
  set(QV_FIXTURE_DIST ${CMAKE_SOURCE_DIR}/tests/shell/assets_fixture)
  file(GLOB_RECURSE QV_FIXTURE_INPUTS CONFIGURE_DEPENDS ${QV_FIXTURE_DIST}/*)
  add_custom_command(
    OUTPUT ${QV_ASSETS_CPP}
    COMMAND ${QV_NODE} ${QV_GEN_ASSETS} ${QV_FIXTURE_DIST} ${QV_ASSETS_CPP} embedded_assets
    DEPENDS ${QV_FIXTURE_INPUTS} ${QV_GEN_ASSETS}
    COMMENT "Generating the embedded asset table from the placeholder page"
    VERBATIM)
endif()
target_sources(qv_shell PRIVATE ${QV_ASSETS_CPP})

# The web process extension (src/shell/web_process/): a shared library the web
# engine loads into its web processes, so built without the sanitizers (the
# web process does not start their run-time), stripped, and carried inside the
# program as a byte table (shell/web_process_extension.hpp).
add_library(qv_web_process MODULE ${CMAKE_SOURCE_DIR}/src/shell/web_process/extension.cpp)
set_target_properties(qv_web_process PROPERTIES
  OUTPUT_NAME quorvelle-web-process
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/web-process
  CXX_VISIBILITY_PRESET hidden
  POSITION_INDEPENDENT_CODE ON)
target_compile_options(qv_web_process PRIVATE -fno-sanitize=all -fPIC -g0)
target_link_options(qv_web_process PRIVATE -fno-sanitize=all -s)
# The engine's extension interface: the module links only the libraries it calls.
pkg_check_modules(QV_WEB_EXTENSION REQUIRED webkit2gtk-web-extension-4.1)
target_include_directories(qv_web_process SYSTEM PRIVATE ${QV_WEB_EXTENSION_INCLUDE_DIRS})
target_link_libraries(qv_web_process PRIVATE webkit2gtk-4.1 javascriptcoregtk-4.1 gio-2.0 gobject-2.0 glib-2.0
                      ${CMAKE_DL_LIBS})
set(QV_WEB_PROCESS_CPP ${CMAKE_BINARY_DIR}/generated/web_process_module.cpp)
add_custom_command(
  OUTPUT ${QV_WEB_PROCESS_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=$<TARGET_FILE:qv_web_process> -DOUTPUT=${QV_WEB_PROCESS_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/EmbedModule.cmake
  DEPENDS qv_web_process ${CMAKE_SOURCE_DIR}/cmake/EmbedModule.cmake
  COMMENT "Embedding the web process extension"
  VERBATIM)
target_sources(qv_shell PRIVATE ${QV_WEB_PROCESS_CPP})

# The asset tests run against a small fixture set of their own.
if(TARGET tests_shell)
  set(QV_FIXTURE_CPP ${CMAKE_BINARY_DIR}/generated/fixture_assets.cpp)
  file(GLOB_RECURSE QV_FIXTURE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/shell/assets_fixture/*)
  add_custom_command(
    OUTPUT ${QV_FIXTURE_CPP}
    COMMAND ${QV_NODE} ${QV_GEN_ASSETS} ${CMAKE_SOURCE_DIR}/tests/shell/assets_fixture ${QV_FIXTURE_CPP} fixture_assets
    DEPENDS ${QV_FIXTURE_FILES} ${QV_GEN_ASSETS}
    VERBATIM)
  add_custom_target(qv_fixture_assets DEPENDS ${QV_FIXTURE_CPP})
  set_source_files_properties(${QV_FIXTURE_CPP} TARGET_DIRECTORY tests_shell PROPERTIES GENERATED TRUE)
  add_dependencies(tests_shell qv_fixture_assets)
  target_sources(tests_shell PRIVATE ${QV_FIXTURE_CPP})
  target_link_libraries(tests_shell PRIVATE crypto)
endif()

# The window tests press keys through XTest.
if(TARGET tests_shell_window)
  pkg_check_modules(QV_XTST REQUIRED IMPORTED_TARGET xtst)
  target_link_libraries(tests_shell_window PRIVATE PkgConfig::QV_XTST)
endif()
