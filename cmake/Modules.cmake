# Every folder below src/ is one static library, qv_<folder>, in one of five
# layers. A folder may include and link only itself, lib, and the folders it
# names after DEPENDS here; those must sit in a lower layer, or in its own
# layer and be declared above it (so the graph has no cycle):
#
#   app -> bridge -> subsystems -> base -> lib
#
# A declaration that points up stops the configuration; an #include of an
# undeclared folder stops the build (cmake/CheckIncludes.cmake). A folder
# below src/ with no line here stops the configuration too: add one line.
set(QV_LAYERS lib base subsystem bridge app)
set(QV_MODULES "")

function(qv_module name)
  cmake_parse_arguments(M "" "LAYER" "DEPENDS" ${ARGN})
  list(FIND QV_LAYERS "${M_LAYER}" layer)
  if(layer LESS 0)
    message(FATAL_ERROR "src/${name}: unknown layer '${M_LAYER}' (one of ${QV_LAYERS})")
  endif()
  set(deps ${M_DEPENDS})
  if(NOT name STREQUAL "lib")
    list(PREPEND deps lib)
    list(REMOVE_DUPLICATES deps)
  endif()
  foreach(dep ${deps})
    if(NOT dep IN_LIST QV_MODULES)
      message(FATAL_ERROR "src/${name} depends on '${dep}', which is not declared above it in cmake/Modules.cmake")
    endif()
    if(QV_LAYER_${dep} GREATER layer)
      message(FATAL_ERROR "src/${name} (${M_LAYER}) may not depend on src/${dep}, a higher layer "
                          "(allowed: app -> bridge -> subsystems -> base -> lib)")
    endif()
  endforeach()
  set(QV_LAYER_${name} ${layer} PARENT_SCOPE)
  set(QV_DEPENDS_${name} ${deps} PARENT_SCOPE)
  set(QV_MODULES ${QV_MODULES} ${name} PARENT_SCOPE)
endfunction()

# ---- the dependency table (bottom to top) ----------------------------------
qv_module(lib       LAYER lib)
# Base: the window shell, processes, the platform and the rules on paths.
qv_module(platform  LAYER base)
qv_module(pty       LAYER base DEPENDS platform)
qv_module(security  LAYER base DEPENDS platform)
qv_module(settings  LAYER base DEPENDS platform security)
qv_module(shell     LAYER base DEPENDS platform)
# Subsystems. A subsystem may use another one declared above it: the MCP
# server comes last, as its tools reach into the others.
qv_module(localdata LAYER subsystem DEPENDS platform security)
qv_module(auth      LAYER subsystem DEPENDS platform security)
qv_module(terminal  LAYER subsystem DEPENDS pty security settings)
qv_module(swarm     LAYER subsystem DEPENDS platform pty security terminal)
qv_module(messaging LAYER subsystem DEPENDS platform pty security settings terminal)
# The judgement client shares the sign-in clients' HTTPS client (auth/http_client).
qv_module(brisquel  LAYER subsystem DEPENDS platform auth)
qv_module(update    LAYER subsystem DEPENDS platform shell auth)
qv_module(voice     LAYER subsystem DEPENDS platform security shell auth)
qv_module(project   LAYER subsystem DEPENDS platform pty security shell)
qv_module(mcp       LAYER subsystem DEPENDS platform security settings shell localdata messaging terminal swarm brisquel)
# The agent CLIs: lookup, runs, MCP sync and the per-agent MCP wiring (which
# reads the running server's port and registers agents with the hub).
qv_module(agents    LAYER subsystem DEPENDS platform pty security settings swarm messaging mcp terminal)
qv_module(chat      LAYER subsystem DEPENDS platform pty security agents)
# The page's commands: decode arguments, call a subsystem, shape the reply.
qv_module(bridge    LAYER bridge DEPENDS platform security settings shell
                                         localdata auth mcp terminal swarm brisquel project agents update chat voice)
# The composition root: start-up, setup, window lifecycle, the command table.
qv_module(app       LAYER app DEPENDS platform pty security settings shell
                                      localdata auth messaging mcp terminal swarm agents chat brisquel update voice project bridge)
# -----------------------------------------------------------------------------

# Settings every library of the program shares: include paths from src/ and
# the generated headers, the system libraries, the version.
add_library(qv_base INTERFACE)
target_include_directories(qv_base INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(qv_base INTERFACE qv_deps)
target_compile_definitions(qv_base INTERFACE
  QV_VERSION="${PROJECT_VERSION}"
  $<$<CONFIG:Debug>:QV_DEBUG_BUILD=1>)

# Unity builds compile the sources of one library together. These sources
# are compiled on their own: some define file-local helpers under the same
# names as a neighbour, and the Xlib users leave macros (Status, None, Bool)
# that would break the sources after them.
set(QV_UNITY_ALONE
  src/agents/cli_lookup.cpp src/agents/cli_status.cpp src/agents/mcp_sync.cpp
  src/brisquel/wire.cpp
  src/mcp/path_checks.cpp src/mcp/task_board.cpp
  src/shell/plugins.cpp src/voice/delivery.cpp)

function(qv_unity_exclusions target)
  foreach(src ${QV_UNITY_ALONE})
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/${src} TARGET_DIRECTORY ${target}
                 PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Creates qv_<folder> for every folder below src/ and the include check.
function(qv_add_modules)
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${entry})
      get_filename_component(folder ${entry} NAME)
      if(NOT folder IN_LIST QV_MODULES)
        message(FATAL_ERROR "src/${folder} has no line in cmake/Modules.cmake: add "
                            "qv_module(${folder} LAYER <layer> DEPENDS <folders>)")
      endif()
    endif()
  endforeach()

  set(stamps "")
  foreach(name ${QV_MODULES})
    set(dir ${CMAKE_SOURCE_DIR}/src/${name})
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    # The web process extension is a shared library of its own (cmake/Shell.cmake).
    list(FILTER sources EXCLUDE REGEX "/src/shell/web_process/")
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.hpp ${dir}/*.h ${dir}/*.in)
    set(links "")
    foreach(dep ${QV_DEPENDS_${name}})
      if(TARGET qv_${dep})
        list(APPEND links qv_${dep})
      endif()
    endforeach()
    if(sources)
      add_library(qv_${name} STATIC ${sources})
      qv_unity_exclusions(qv_${name})
      target_link_libraries(qv_${name} PUBLIC qv_base ${links})
      qv_apply_settings(qv_${name})
      add_dependencies(qv_${name} qv_include_check)
    else()
      add_library(qv_${name} INTERFACE)
      target_link_libraries(qv_${name} INTERFACE qv_base ${links})
    endif()

    set(stamp ${CMAKE_BINARY_DIR}/include_check/${name}.ok)
    string(REPLACE ";" "," allowed "${QV_DEPENDS_${name}}")
    string(REPLACE ";" "," modules "${QV_MODULES}")
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DFOLDER=${name} -DDIR=${dir} -DALLOWED=${allowed} -DMODULES=${modules}
              -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/CheckIncludes.cmake
      DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/CheckIncludes.cmake ${CMAKE_SOURCE_DIR}/cmake/Modules.cmake
      COMMENT "Checking the includes of src/${name}"
      VERBATIM)
    list(APPEND stamps ${stamp})
  endforeach()
  add_custom_target(qv_include_check ALL DEPENDS ${stamps})
endfunction()
