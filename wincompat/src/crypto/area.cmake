# CNG's algorithm providers and key derivation over Mbed TLS.
find_library(WINC_MBEDCRYPTO mbedcrypto REQUIRED)
target_link_libraries(wincompat PRIVATE ${WINC_MBEDCRYPTO})
