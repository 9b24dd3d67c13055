# Every library comes from Debian's packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS json url)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)

add_library(qv_deps INTERFACE)
target_link_libraries(qv_deps INTERFACE
  Boost::json Boost::url Boost::headers
  spdlog::spdlog fmt::fmt Threads::Threads)
target_compile_definitions(qv_deps INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  SPDLOG_FMT_EXTERNAL)

# Optional system libraries are added here by the folders that need them
# with qv_use_pkg(<name> <pkg-config module>...).
function(qv_use_pkg name)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${ARGN})
  target_link_libraries(qv_deps INTERFACE PkgConfig::${name})
endfunction()

# The folder chooser and warning box (src/platform/folder_picker.cpp).
qv_use_pkg(QV_DIALOGS gtk+-3.0)

# The desktop credential store (Secret Service), platform/keychain.
qv_use_pkg(SECRET libsecret-1)
