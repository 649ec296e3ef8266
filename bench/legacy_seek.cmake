target_link_libraries(bench_legacy_seek PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,TembrixD3D11Playback_code>")
set_target_properties(bench_legacy_seek PROPERTIES ENABLE_EXPORTS ON)
