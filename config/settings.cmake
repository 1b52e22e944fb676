# Built-in settings with their production values. A build can point them elsewhere
# (cmake -DTALVINE_CLOUD_BASE=...); tests override them in-process instead.
set(TALVINE_CLOUD_BASE "https://api.talvine.app" CACHE STRING "cloud service base URL")
set(TALVINE_MODEL_HOST "https://models.talvine.app" CACHE STRING "host of the provider model files")
set(TALVINE_MODEL_HUB "https://huggingface.co" CACHE STRING "public model hub")
set(TALVINE_UPDATE_ENDPOINT
    "https://api.talvine.app/api/updates/{{target}}/{{arch}}/{{current_version}}"
    CACHE STRING "update manifest endpoint; the placeholders are filled in at check time")
set(TALVINE_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzhGRkE4NTY5QkI1NzVBMApSV1FLVjF1NVpZci9qQ1VibU5yRnlYVFRzWDlYUkw2K1R0eXdTVzdKbUNGMGdYK0M3T3F3RFhyUAo="
    CACHE STRING "minisign public key file, Base64")
configure_file(${CMAKE_SOURCE_DIR}/config/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/config/build_settings.h @ONLY)
