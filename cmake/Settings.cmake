# Build settings for hosted endpoints and keys. Empty means "not configured":
# the features that need them say so in their own words.
set(QV_SETTINGS_HEADER ${CMAKE_BINARY_DIR}/generated/build_settings.hpp)

function(qv_apply_settings target)
  target_sources(${target} PRIVATE ${QV_SETTINGS_HEADER})
endfunction()

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.hpp.in ${QV_SETTINGS_HEADER} @ONLY)
