# Every library comes from Debian's packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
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
# GModule's link flags (through GTK) export every symbol of the program, for
# GtkBuilder's signal lookup, which the program does not use. Exported, our
# sanitizer-instrumented copies of libstdc++'s inline functions were bound by
# system libraries too (JavaScriptCore releasing a shared pointer failed the
# vptr check now and then), and the loader searched the big symbol table at
# every start: the flag is dropped.
function(qv_use_pkg name)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${ARGN})
  get_target_property(options PkgConfig::${name} INTERFACE_LINK_OPTIONS)
  if(options)
    list(REMOVE_ITEM options "-Wl,--export-dynamic")
    set_property(TARGET PkgConfig::${name} PROPERTY INTERFACE_LINK_OPTIONS "${options}")
  endif()
  target_link_libraries(qv_deps INTERFACE PkgConfig::${name})
endfunction()

# Window shell: GTK 3 + WebKitGTK 4.1, brotli for the embedded assets,
# libnotify for notifications, Xlib for global shortcuts.
qv_use_pkg(QV_SHELL gtk+-3.0 webkit2gtk-4.1 libbrotlidec libnotify x11)
# The folder chooser and warning box (src/platform/folder_picker.cpp).
qv_use_pkg(QV_DIALOGS gtk+-3.0)
# HTTPS client of the sign-in services (certificate verification always on).
qv_use_pkg(CURL libcurl)
# TLS for the tests' local fake HTTPS servers (Boost.Asio SSL).
qv_use_pkg(OPENSSL openssl)

# The desktop credential store (Secret Service), platform/keychain.
qv_use_pkg(SECRET libsecret-1)
qv_use_pkg(NOTIFY libnotify)
# Unicode properties for agent label checks (src/swarm) and UTS #46 host
# names in URLs (src/lib/url).
qv_use_pkg(ICU icu-uc icu-i18n)
# TOML validation for the MCP sync's format-preserving editor (src/agents).
qv_use_pkg(TOML tomlplusplus)
# Ed25519 and BLAKE2b for the update signatures (src/update/minisign).
qv_use_pkg(SODIUM libsodium)
# Dictation (src/voice): microphone capture through the PulseAudio client
# library, and the paste keys through XTest.
qv_use_pkg(QV_VOICE libpulse xtst x11)
