# Build settings for hosted endpoints and keys. Empty means "not configured":
# the features that need them say so in their own words.
set(QV_SETTINGS_HEADER ${CMAKE_BINARY_DIR}/generated/build_settings.hpp)

function(qv_apply_settings target)
  target_sources(${target} PRIVATE ${QV_SETTINGS_HEADER})
endfunction()

# The hosted account service (sign-in). A value containing "placeholder"
# leaves the build without a service: the program then runs as a local account.
set(QV_ACCOUNT_SERVICE_ENDPOINT "https://placeholder.url" CACHE STRING "Account service HTTPS endpoint (scheme and host)")
set(QV_ACCOUNT_SERVICE_ANON_KEY "placeholder-anonymous-access-token" CACHE STRING "Account service anonymous access token")

# The hosted judgement service's API host (for example "api.example.com").
# Empty: only the BRISQUEL_API_URL variable names an endpoint.
set(QV_BRISQUEL_API_HOST "" CACHE STRING "Judgement service HTTPS API host")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.hpp.in ${QV_SETTINGS_HEADER} @ONLY)
